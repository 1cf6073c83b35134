// Test support: a VQ message record holding one number, for the cases where the number cannot
// be written as JSON (NaN or an infinity) and the message must fail to marshal.
#pragma once

#include <string>
#include <utility>

#include "lib/vqclient/envelope.h"
#include "lib/vqclient/json.h"

namespace plo::vqclient::testing {

struct NumberRecord final : Record {
  NumberRecord(std::string k, double v) : key(std::move(k)), value(v) {}
  void WriteJSON(JSONWriter& w) const override {
    w.ObjectStart();
    w.Key(key);
    w.Number(value);
    w.ObjectEnd();
  }
  std::string key;
  double value;
};

}  // namespace plo::vqclient::testing
