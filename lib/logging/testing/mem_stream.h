// Helpers for the logging library's own tests: an in-memory stream that stands in for standard
// output or standard error, and the lines of a text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace plo::log::testing {

// A FILE* whose output is kept in memory. Whatever writes to it must be gone before it is.
class MemStream {
 public:
  MemStream() : file_(::open_memstream(&buffer_, &size_)) {
    if (file_ == nullptr) std::abort();
  }
  ~MemStream() {
    std::fclose(file_);
    std::free(buffer_);
  }
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;

  FILE* File() const { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace plo::log::testing
