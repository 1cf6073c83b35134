// Test support: records every entry logged while a Capture is alive, in structured form,
// so tests can assert on messages and fields without parsing output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/logging/log.h"
#include "lib/logging/logger.h"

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
class Capture : private detail::Observer {
 public:
  explicit Capture(Level level = Level::Trace);
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEntry> Entries() const;
  // Number of entries whose message equals the text.
  size_t Count(std::string_view message) const;
  void Clear();

 private:
  void Observe(const detail::Record& record) override;

  Level previousLevel_ = Level::Info;  // the overall level before the capture began
  mutable Mutex mutex_;
  std::vector<CapturedEntry> entries_ PLO_GUARDED_BY(mutex_);
};

}  // namespace plo::log
