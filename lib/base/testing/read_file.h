// Test support: a whole file read into a string, for tests that check what a unit wrote or that
// feed an example file to one.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace plo {

// The file's bytes as they are; empty when it cannot be opened.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace plo
