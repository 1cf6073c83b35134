// How the server reads a request head: Beast's request parser with the server's limits, refusing
// a header field too large for Beast's field store instead of throwing, and the checks a parsed
// head must pass before its body is read. Internal to the server; its own unit for tests and
// fuzzing.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace plo::httpserver::detail {

// Largest request header block accepted; larger ones are answered 431.
inline constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// Largest header field name or value: Beast's field store keeps a name or value with its two
// bytes of separator in 16 bits, and throws beyond. Longer fields are answered 431 like a header
// block over kMaxHeaderBytes.
inline constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;

class RequestParser final
    : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  // A parser for one request, with a body of at most maxBodyBytes.
  explicit RequestParser(size_t maxBodyBytes);

 private:
  // A field over kMaxFieldBytes ends the parse with http::error::header_limit.
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
};

// The status a parsed request head is refused with, if any: 501 for a transfer coding other
// than a single "chunked" (a body read any other way would leave its bytes to be taken as the
// next request), 400 for an HTTP/1.1 request without Host.
std::optional<boost::beast::http::status> CheckHead(
    const boost::beast::http::request<boost::beast::http::string_body>& head);

}  // namespace plo::httpserver::detail
