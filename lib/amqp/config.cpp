/*
 * Renders an AMQP Config as one JSON object: strings go through AppendJSONString, durations become
 * nanosecond counts, and Credential, Secret and MaxFailuresUntilReconnect are left out.
 */
#include "lib/amqp/config.h"

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace plo::amqp {
namespace {

// A JSON string literal.
std::string Quote(std::string_view text) {
  std::string out;
  AppendJSONString(text, out);
  return out;
}

}  // namespace

std::string MarshalJSON(const Config& config) {
  // Doubled braces are literal braces to fmt; a 5 s SendTimeout is written as 5000000000, and
  // DebugTLS as true or false.
  return fmt::format(
      R"({{"Url":{},"Authentication":{},"SendTimeout":{},"ReceiveTimeout":{},)"
      R"("AcceptMessageTimeout":{},"MaxTimeoutsUntilReconnect":{},"Identifier":{},"DebugTLS":{}}})",
      Quote(config.Url), Quote(config.Authentication), config.SendTimeout.count(),
      config.ReceiveTimeout.count(), config.AcceptMessageTimeout.count(),
      config.MaxTimeoutsUntilReconnect, Quote(config.Identifier), config.DebugTLS);
}

}  // namespace plo::amqp
