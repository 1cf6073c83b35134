#include "lib/vqclient/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <limits>

#include "lib/base/time.h"

namespace plo::vqclient {
namespace {

// Characters that end or split a URL's host part.
bool BreaksHost(char c) {
  return c == '/' || c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) <= ' ' ||
         c == 0x7f;
}

bool IsIPv6(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(host, ec);
  return !ec;
}

// The host without the brackets of an IPv6 address; empty when it is no valid host: brackets
// around anything but an IPv6 address, or a colon in anything but one.
std::string_view BareHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    return IsIPv6(host) ? host : std::string_view();
  }
  if (host.find_first_of("[]") != std::string_view::npos) return {};
  if (host.find(':') != std::string_view::npos && !IsIPv6(host)) return {};
  return host;
}

}  // namespace

std::string URL::Authority() const {
  if (Host.find(':') == std::string::npos) return fmt::format("{}:{}", Host, Port);
  return fmt::format("[{}]:{}", std::string_view(Host).substr(0, Host.find('%')), Port);
}

Result<URL> Config::GetURL() const {
  if (Host.empty()) return Fail(Error::New("host cannot be empty"));
  if (Port == 0) return Fail(Error::New("port cannot be zero"));
  const std::string text = fmt::format("http://{}:{}", Host, Port);
  const std::string_view host = BareHost(Host);
  if (host.empty() || std::ranges::any_of(Host, BreaksHost)) {
    return Fail(Error::New(fmt::format("parse \"{}\": invalid host", text)));
  }
  if (Port < 0 || Port > std::numeric_limits<uint16_t>::max()) {
    return Fail(
        Error::New(fmt::format("parse \"{}\": invalid port \":{}\" after host", text, Port)));
  }
  return URL{.Host = std::string(host), .Port = static_cast<uint16_t>(Port)};
}

Error Config::ValidateTimeout() const {
  if (!Timeout || *Timeout > std::chrono::nanoseconds::zero()) return {};
  return Error::New(fmt::format("vq.timeout is {}: the request timeout must be above zero",
                                DurationText(*Timeout)));
}

}  // namespace plo::vqclient
