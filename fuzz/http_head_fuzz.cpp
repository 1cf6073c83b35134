// libFuzzer entry for a request as the API server reads it: the head through the server's parser
// and checks, then the body, with the input arriving in reads of a size its first byte picks. Any
// bytes give a request or a refusal, never a crash or an exception; a head the checks pass that
// names a transfer coding is read as chunked, so no body can be taken for the next request.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>

#include "lib/httpserver/request_parser.h"

namespace {

namespace http = boost::beast::http;
using plo::httpserver::detail::CheckHead;
using plo::httpserver::detail::RequestParser;

constexpr size_t kMaxBodyBytes = 64 << 10;
constexpr size_t kReadSizes = 64;

// Feeds the input to the parser as reads of readSize bytes would, until the parser stops for the
// head (not eager) or for the whole message, or the input ends. False on a parse error.
bool Feed(RequestParser& parser, const uint8_t* data, size_t size, size_t readSize,
          size_t& consumed) {
  size_t available = consumed;
  while (!parser.is_done() && (parser.eager() || !parser.is_header_done())) {
    available = std::min(size, available + readSize);
    boost::beast::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(data + consumed, available - consumed), ec);
    consumed += used;
    if (ec && ec != http::error::need_more) return false;
    if (available == size && (ec || used == 0)) return true;  // the input ended first
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t readSize = 1 + data[0] % kReadSizes;
  ++data;
  --size;
  RequestParser parser(kMaxBodyBytes);
  parser.eager(false);  // the server reads the head alone first
  size_t consumed = 0;
  if (!Feed(parser, data, size, readSize, consumed) || !parser.is_header_done()) return 0;
  if (CheckHead(parser.get())) return 0;
  if (parser.get().count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
    __builtin_trap();
  }
  parser.eager(true);
  Feed(parser, data, size, readSize, consumed);
  return 0;
}
