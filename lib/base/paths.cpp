/*
 * Cleans paths by text alone: it splits on slashes and rebuilds from a stack of parts. JoinPath
 * puts a slash between its two parts and lets CleanPath collapse any doubled slash, so a name
 * starting with "/" stays under base.
 */
#include "lib/base/paths.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace plo {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes path.size(), so the text after the last slash is read. A trailing slash
  // yields an empty part, which is skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." after another ".." is kept, so "rel" + "../../x.yaml" gives "../x.yaml". Under the
      // root it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  cleaned += fmt::format("{}", fmt::join(parts, "/"));
  return cleaned.empty() ? "." : cleaned;
}

std::string JoinPath(std::string_view base, std::string_view name) {
  if (base.empty() && name.empty()) return "";
  if (base.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(base);
  return CleanPath(fmt::format("{}/{}", base, name));
}

}  // namespace plo
