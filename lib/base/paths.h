// Lexical path handling shared by the loaders of configuration and enumeration files: joining a
// base folder and a file name and cleaning the result, without touching the file system.
#pragma once

#include <string>
#include <string_view>

namespace plo {

// Lexical path cleaning: repeated slashes collapse, "." and ".." are resolved (".." at the root
// stays at the root), a trailing slash goes; the empty path becomes ".".
std::string CleanPath(std::string_view path);

// base and name joined with one slash and cleaned; a name beginning with a slash is still taken
// relative to base. Empty parts are skipped; both empty gives the empty text.
std::string JoinPath(std::string_view base, std::string_view name);

}  // namespace plo
