// The `amqp` section of the configuration file: how the service reaches its AMQP 1.0 broker.
// The loader fills it verbatim (AMQP_URL, AMQP_CREDENTIAL and AMQP_SECRET override three keys);
// defaults for the time-outs are applied by the connection, not here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace plo::amqp {

// How the connection authenticates, compared exactly: "SASL" (ANONYMOUS for an empty or
// "anonymous" credential, otherwise PLAIN), "AZURESB" (credential and secret become the URL's
// user information). Anything else, the empty text included, configures no authentication.
using AuthenticationType = std::string;

inline constexpr std::string_view kAuthenticationSASL = "SASL";
inline constexpr std::string_view kAuthenticationAzureSB = "AZURESB";

struct Config {
  std::string Url;  // "amqp://host[:5672]" or "amqps://host[:5671]"
  AuthenticationType Authentication;
  std::string Credential;                            // user name, or key name for Azure Service Bus
  std::string Secret;                                // password, or key
  std::chrono::nanoseconds SendTimeout{0};           // zero or negative: 5 s
  std::chrono::nanoseconds ReceiveTimeout{0};        // zero or negative: none
  std::chrono::nanoseconds AcceptMessageTimeout{0};  // accepted and ignored (fixed 5 s)
  int64_t MaxFailuresUntilReconnect = 0;             // accepted and ignored
  int64_t MaxTimeoutsUntilReconnect = 0;  // zero or negative: time-outs never break the link
  std::string Identifier;                 // container id; empty: the client chooses one
  bool DebugTLS = false;                  // TLS key-log file for packet analysers (amqps only)
};

}  // namespace plo::amqp
