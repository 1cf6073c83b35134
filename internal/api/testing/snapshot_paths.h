// The two ways a snapshot's measurements reach the intake, side by side: decoded into the
// message and converted, or read straight from the parsed body (ReadMeasurementsV1/V2). The
// tests and the fuzz target compare them: they must never differ.
#pragma once

#include <fmt/format.h>
#include <simdjson.h>

#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/api/measurements_internal.h"
#include "lib/proto/json_decoder.h"

namespace plo::api::testing {

// What a body gave on one path.
struct SnapshotPath {
  std::string Error;                 // of decoding or converting; empty: Entries hold the result
  bool Read = false;                 // the reader took the measurements
  std::vector<std::string> Entries;  // each as EntryText gives it

  bool operator==(const SnapshotPath&) const = default;
};

// An entry's name, kind, exact value (a float by its bits, so that NaN equals itself and -0
// differs from 0) and status.
inline std::string EntryText(const measurements::Entry& entry) {
  const std::string value = std::visit(
      [](auto v) -> std::string {
        if constexpr (std::is_same_v<decltype(v), float>) {
          return fmt::format("{:#x}", std::bit_cast<uint32_t>(v));
        } else {
          return fmt::format("{}", v);
        }
      },
      entry.Value);
  return fmt::format("{}|{}|{}|{}", entry.Name, entry.Value.index(), value, entry.Status);
}

// The body (a copy: the decoder pads it) decoded as Message, with or without the reader.
template <typename Message>
SnapshotPath DecodeSnapshot(std::string body, bool withReader) {
  using Steps = SnapshotSteps<Message>;
  SnapshotPath out;
  Message message;
  const proto::JsonParser parser = proto::BorrowJsonParser();
  std::vector<measurements::Entry> entries;
  proto::FieldReader reader;
  if (withReader) {
    reader.Field = Steps::MeasurementsField();
    reader.Read = [&](simdjson::dom::array array) {
      return out.Read = Steps::kRead(array, entries);
    };
  }
  if (Error err = proto::DecodeJson(body, message, parser, reader)) {
    out.Error = err.Message();
    return out;
  }
  std::vector<measurements::Entry>* read = out.Read ? &entries : nullptr;
  auto converted = Steps::kConvert(message, read);
  if (!converted) {
    out.Error = converted.error().Message();
    return out;
  }
  for (const measurements::Entry& entry : converted->Entries) {
    out.Entries.push_back(EntryText(entry));
  }
  return out;
}

}  // namespace plo::api::testing
