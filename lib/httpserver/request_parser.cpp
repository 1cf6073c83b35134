/*
 * Configures Beast's request parser with the server's header and body limits, and vets a parsed
 * head before its body is read. A field too long for Beast's field store ends the parse with
 * header_limit, which the server answers 431. CheckHead then refuses unsupported transfer codings
 * and HTTP/1.1 requests without Host.
 */
#include "lib/httpserver/request_parser.h"

#include <boost/beast/core/string.hpp>

namespace plo::httpserver::detail {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr unsigned kHttp11 = 11;
constexpr std::string_view kChunked = "chunked";

}  // namespace

RequestParser::RequestParser(size_t maxBodyBytes) {
  header_limit(kMaxHeaderBytes);
  body_limit(maxBodyBytes);
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameString,
                                  beast::string_view value, beast::error_code& ec) {
  // Setting ec before insert stops the parse, so the field never reaches Beast's store.
  if (nameString.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, nameString, value);
}

std::optional<http::status> CheckHead(const http::request<http::string_body>& head) {
  const auto codings = head.equal_range(http::field::transfer_encoding);
  // Two or more Transfer-Encoding fields are refused, and so is a single one that is not "chunked"
  // (ignoring case). "gzip, chunked" in one field is refused, since the whole value is compared.
  if (codings.first != codings.second && (std::next(codings.first) != codings.second ||
                                          !beast::iequals(codings.first->value(), kChunked))) {
    return http::status::not_implemented;
  }
  // Version 11 is HTTP/1.1; an HTTP/1.0 request without Host passes.
  if (head.version() == kHttp11 && head.find(http::field::host) == head.end()) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

}  // namespace plo::httpserver::detail
