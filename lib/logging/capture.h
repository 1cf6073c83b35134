// Test support: records every entry logged while a Capture is alive, in structured form,
// so tests can assert on messages and fields without parsing output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/logging/log.h"

namespace plo::log {

struct CapturedEntry {
  log::Level Level;
  std::string Message;
  std::vector<std::pair<std::string, std::string>> Fields;  // in the order given
  std::string Func;
  std::string File;
  // The field's text form, or empty when absent.
  std::string FieldText(std::string_view key) const;
};

// While alive, the overall level is `level` and every entry that passes it is recorded
// (besides going to the sinks). One capture at a time.
class Capture {
 public:
  explicit Capture(Level level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEntry> Entries() const;
  // Number of entries whose message equals the text.
  size_t Count(std::string_view message) const;
  void Clear();
};

}  // namespace plo::log
