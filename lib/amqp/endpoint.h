// Endpoint URLs of the broker: parsing, the text form with user information added, and the
// masked form that is the only one ever logged or quoted in an error.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plo::amqp {

// The password part of the user information in logged endpoints.
inline constexpr std::string_view kPasswordMask = "xxxxx";
// The scheme of an endpoint reached over TLS.
inline constexpr std::string_view kSecureScheme = "amqps";

// "scheme://[user[:password]@]host[:port][/path...]" taken apart; user and password are decoded.
// The user information runs up to the last '@' of the URL, so a secret written unescaped may hold
// '/', '?', '#', ':' or '@'.
struct EndpointURL {
  std::string Scheme;
  bool HasUser = false;
  std::string User;
  bool HasPassword = false;
  std::string Password;
  std::string Host;  // as written, brackets of an IPv6 literal included
  std::string Port;  // digits, or empty
  std::string Rest;  // path, query and fragment as written, from the first '/', '?' or '#'

  // The URL without user information: what the AMQP client dials.
  std::string Address() const;
  // The full text form; user name and password are percent-escaped as user information must be.
  std::string String() const;
};

// Fails on a missing scheme, control characters or spaces, an invalid percent escape in the
// user information, or a port that is not a number.
Result<EndpointURL> ParseEndpointURL(std::string_view text);

// The endpoint with the password of its user information (from its first ':' to the last '@' of
// the URL) replaced by kPasswordMask; the user name and everything else stay readable. Text that is
// not a URL comes back unchanged.
std::string MaskEndpoint(std::string_view endpoint);

// Fails for a TLS endpoint (kSecureScheme) whose host is an IPv4 or IPv6 address: the AMQP
// library checks the broker's certificate against host names only (its DNS names and common
// name, never its IP address entries), so every connection to it would fail verification. Any
// other endpoint passes, one that does not parse too (the connection reports that).
Error CheckTLSHost(std::string_view endpoint);

}  // namespace plo::amqp
