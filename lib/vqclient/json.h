// The JSON writer of the VQ messages: compact output in the order the caller writes it, texts
// through the project's JSON string escaper in its HTML-safe form, numbers in the shortest form
// that reads back to the same double. A non-finite number cannot be written: the writer then
// remembers the failure and the message must be dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plo::vqclient {

class JSONWriter {
 public:
  void ObjectStart() { Open('{'); }
  void ObjectEnd() { out_ += '}'; }
  void ArrayStart() { Open('['); }
  void ArrayEnd() { out_ += ']'; }
  // A key of the object being written; the value follows.
  void Key(std::string_view key);
  void String(std::string_view value);
  // Plain decimal for magnitudes from 1e-6 up to below 1e21, exponent form outside; a
  // non-finite value fails the writer.
  void Number(double value);
  void Integer(int64_t value);
  void Bool(bool value);

  // The first failure, or success.
  const Error& Err() const { return err_; }
  std::string Take() { return std::move(out_); }

 private:
  // Separates the next value or key from the one before it.
  void Separate();
  void Open(char bracket) {
    Separate();
    out_ += bracket;
  }

  std::string out_;
  Error err_;
};

// value written as a JSON number by the rules of JSONWriter::Number; false when not finite.
bool AppendJSONNumber(double value, std::string& out);

}  // namespace plo::vqclient
