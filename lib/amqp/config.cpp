#include "lib/amqp/config.h"

#include <fmt/format.h>

namespace plo::amqp {
namespace {

// A JSON string literal: quotes, backslashes and control characters escaped.
std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string MarshalJSON(const Config& config) {
  return fmt::format(
      R"({{"Url":{},"Authentication":{},"SendTimeout":{},"ReceiveTimeout":{},)"
      R"("AcceptMessageTimeout":{},"MaxTimeoutsUntilReconnect":{},"Identifier":{},"DebugTLS":{}}})",
      Quote(config.Url), Quote(config.Authentication), config.SendTimeout.count(),
      config.ReceiveTimeout.count(), config.AcceptMessageTimeout.count(),
      config.MaxTimeoutsUntilReconnect, Quote(config.Identifier), config.DebugTLS);
}

}  // namespace plo::amqp
