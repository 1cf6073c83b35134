#include "lib/vqclient/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace plo::vqclient {
namespace {

// Characters that end or split a URL's host part.
bool BreaksHost(char c) {
  return c == '/' || c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) <= ' ' ||
         c == 0x7f;
}

}  // namespace

Result<URL> Config::GetURL() const {
  if (Host.empty()) return Fail(Error::New("host cannot be empty"));
  if (Port == 0) return Fail(Error::New("port cannot be zero"));
  const std::string text = fmt::format("http://{}:{}", Host, Port);
  if (std::ranges::any_of(Host, BreaksHost)) {
    return Fail(Error::New(fmt::format("parse \"{}\": invalid host", text)));
  }
  if (Port < 0 || Port > std::numeric_limits<uint16_t>::max()) {
    return Fail(
        Error::New(fmt::format("parse \"{}\": invalid port \":{}\" after host", text, Port)));
  }
  return URL{.Host = Host, .Port = static_cast<uint16_t>(Port)};
}

}  // namespace plo::vqclient
