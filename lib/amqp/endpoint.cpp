#include "lib/amqp/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace plo::amqp {
namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kAuthorityEnd = "/?#";
constexpr int kHexBase = 16;

bool IsUnreservedInUserInfo(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // Unreserved marks and the sub-delimiters that user information may carry unescaped.
  return std::string_view("-_.~$&+,;=").find(c) != std::string_view::npos;
}

std::string EscapeUserInfo(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (IsUnreservedInUserInfo(c)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // The escape is not quoted: it is part of a secret.
      return Fail(Error::New("invalid URL escape in user information"));
    }
    out.push_back(static_cast<char>(hi * kHexBase + lo));
    i += 2;
  }
  return out;
}

// The authority of the text after the scheme separator: user information up to its last '@'
// (none when there is no '@'), then host and port up to the first '/', '?' or '#'. A secret
// written unescaped may hold any of "/?#:@", so the user information ends only at the last '@'
// of the text; an '@' in a path then reads as user information, which hides more, never less.
struct Authority {
  std::string_view userInfo;  // without the '@'
  bool hasUserInfo = false;
  std::string_view hostPort;
  std::string_view rest;
};

Authority SplitAuthority(std::string_view afterScheme) {
  Authority out;
  size_t at = afterScheme.rfind('@');
  std::string_view hostPart = afterScheme;
  if (at != std::string_view::npos) {
    out.hasUserInfo = true;
    out.userInfo = afterScheme.substr(0, at);
    hostPart = afterScheme.substr(at + 1);
  }
  size_t end = std::min(hostPart.find_first_of(kAuthorityEnd), hostPart.size());
  out.hostPort = hostPart.substr(0, end);
  out.rest = hostPart.substr(end);
  return out;
}

// An IPv4 address in any form the resolver takes (127.0.0.1, 127.1, 0x7f000001) or a bracketed
// IPv6 address.
bool IsIPAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) return true;
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
}

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Appends appear one by one: GCC 12 warns wrongly (-Wrestrict) about `":" + text` here.
std::string EndpointURL::Address() const {
  std::string out = Scheme;
  out += kSchemeSeparator;
  out += Host;
  if (!Port.empty()) {
    out += ':';
    out += Port;
  }
  out += Rest;
  return out;
}

std::string EndpointURL::String() const {
  std::string out = Scheme;
  out += kSchemeSeparator;
  if (HasUser) {
    out += EscapeUserInfo(User);
    if (HasPassword) {
      out += ':';
      out += EscapeUserInfo(Password);
    }
    out += '@';
  }
  out += Host;
  if (!Port.empty()) {
    out += ':';
    out += Port;
  }
  out += Rest;
  return out;
}

Result<EndpointURL> ParseEndpointURL(std::string_view text) {
  auto parseError = [&](std::string_view what) {
    return Fail(Error::New(fmt::format("parse \"{}\": {}", MaskEndpoint(text), what)));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return parseError("invalid character in URL");
    }
  }
  size_t sep = text.find(kSchemeSeparator);
  if (sep == std::string_view::npos || sep == 0) return parseError("missing protocol scheme");
  EndpointURL url;
  url.Scheme = std::string(text.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(url.Scheme[0])) ||
      !std::all_of(url.Scheme.begin(), url.Scheme.end(), IsSchemeChar)) {
    return parseError("invalid scheme");
  }
  Authority parts = SplitAuthority(text.substr(sep + kSchemeSeparator.size()));
  std::string_view authority = parts.hostPort;
  url.Rest = std::string(parts.rest);
  if (parts.hasUserInfo) {
    size_t colon = parts.userInfo.find(':');
    auto user = Unescape(parts.userInfo.substr(0, colon));
    if (!user) return parseError(user.error().Message());
    url.HasUser = true;
    url.User = *user;
    if (colon != std::string_view::npos) {
      auto password = Unescape(parts.userInfo.substr(colon + 1));
      if (!password) return parseError(password.error().Message());
      url.HasPassword = true;
      url.Password = *password;
    }
  }

  size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos &&
      authority.find(']', portColon) == std::string_view::npos) {
    url.Host = std::string(authority.substr(0, portColon));
    url.Port = std::string(authority.substr(portColon + 1));
    if (!std::all_of(url.Port.begin(), url.Port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return parseError(fmt::format("invalid port \":{}\" after host", url.Port));
    }
  } else {
    url.Host = std::string(authority);
  }
  return url;
}

std::string MaskEndpoint(std::string_view endpoint) {
  size_t sep = endpoint.find(kSchemeSeparator);
  if (sep == std::string_view::npos) return std::string(endpoint);
  size_t start = sep + kSchemeSeparator.size();
  Authority parts = SplitAuthority(endpoint.substr(start));
  size_t colon = parts.userInfo.find(':');
  if (!parts.hasUserInfo || colon == std::string_view::npos) return std::string(endpoint);
  std::string out(endpoint.substr(0, start + colon + 1));
  out += kPasswordMask;
  out += endpoint.substr(start + parts.userInfo.size());
  return out;
}

Error CheckTLSHost(std::string_view endpoint) {
  auto url = ParseEndpointURL(endpoint);
  if (!url || url->Scheme != kSecureScheme || !IsIPAddress(url->Host)) return {};
  return Error::New(fmt::format(
      "{} names the broker by its IP address {}: TLS checks the broker's certificate against "
      "host names only; use the host name the certificate is issued for",
      MaskEndpoint(endpoint), url->Host));
}

}  // namespace plo::amqp
