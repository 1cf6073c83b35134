/*
 * Turns TCMS measurement requests of both versions into measurements::Measurements.
 * ReadMeasurementsV1/V2 read the entries straight from the parsed JSON array, but only when every
 * element is a plain object with known fields, at most one value and no repeated field. Otherwise
 * they return false with no entries, and ToMeasurementsV1/V2 convert the decoded protobuf items
 * instead, warning about and skipping those without a usable value. The Validate functions report
 * a missing header or topology. ToMeasurements copies the header and topology fields and then
 * either takes the pre-read entries or converts the items.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/api/measurements_internal.h"
#include "lib/logging/log.h"
#include "lib/proto/enums.h"

namespace plo::api {

namespace v1 = tcms_kova_interface::v1;
namespace v2 = tcms_kova_interface::v2;

namespace {

// TCMS puts flags above the train-set number; only the low 15 bits are the number.
constexpr uint32_t kTrainSetNumberMask = 0x7FFF;

// The kinds of value each version carries; nullopt for any other kind.
std::optional<measurements::EntryValue> ValueOf(const v1::Measurement& item) {
  // Only the analog and digital members are read. The caller handles VALUE_NOT_SET before calling,
  // so nullopt here means a member of another kind.
  switch (item.value_case()) {
    case v1::Measurement::kAnalogValue:
      return item.analog_value();
    case v1::Measurement::kDigitalValue:
      return item.digital_value();
    default:
      return std::nullopt;
  }
}

std::optional<measurements::EntryValue> ValueOf(const v2::Measurement& item) {
  switch (item.value_case()) {
    case v2::Measurement::kAnalogValue:
      return item.analog_value();
    case v2::Measurement::kDigitalValue:
      return item.digital_value();
    case v2::Measurement::kStringValue:
      // A view into the message's own string, usable only while the request lives.
      return std::string_view(item.string_value());
    case v2::Measurement::kUnsignedValue:
      // The explicit uint64_t and int64_t select the matching alternative of EntryValue.
      return uint64_t{item.unsigned_value()};
    case v2::Measurement::kSignedValue:
      return int64_t{item.signed_value()};
    default:
      return std::nullopt;
  }
}

using simdjson::dom::element_type;

// The keys of a message type's fields, by JSON name and by declared name, with their numbers.
template <typename Message>
const std::vector<std::pair<std::string_view, int>>& FieldKeys() {
  // Built once per message type on first use and then shared. JSON names come first, then each
  // declared name that differs, both paired with the field's number, so a key in either form maps
  // to the same field.
  static const auto kEys = [] {
    std::vector<std::pair<std::string_view, int>> out;
    const google::protobuf::Descriptor& descriptor = *Message::descriptor();
    for (int i = 0; i < descriptor.field_count(); ++i) {
      out.emplace_back(descriptor.field(i)->json_name(), descriptor.field(i)->number());
    }
    for (int i = 0; i < descriptor.field_count(); ++i) {
      const google::protobuf::FieldDescriptor& field = *descriptor.field(i);
      if (field.name() != field.json_name()) out.emplace_back(field.name(), field.number());
    }
    return out;
  }();
  return kEys;
}

// The number of the field key names, or 0.
template <typename Message>
int FieldNumber(std::string_view key) {
  // A linear scan over the few keys of a message. Protobuf field numbers start at 1, so 0 marks an
  // unknown key.
  for (const auto& [name, number] : FieldKeys<Message>()) {
    if (name == key) return number;
  }
  return 0;
}

// A float as the decoder reads a plain JSON number; nullopt for anything else (numbers in
// strings, NaN) and for what the decoder refuses (a magnitude that rounds to infinity).
std::optional<float> PlainFloat(simdjson::dom::element value) {
  // Integers of either sign are widened to double first, so 1500000 becomes 1.5e6 and then the
  // float 1.5e6.
  double v = 0;
  switch (value.type()) {
    case element_type::INT64:
      v = static_cast<double>(value.get_int64().value_unsafe());
      break;
    case element_type::UINT64:
      v = static_cast<double>(value.get_uint64().value_unsafe());
      break;
    case element_type::DOUBLE:
      v = value.get_double().value_unsafe();
      break;
    default:
      return std::nullopt;
  }
  // A magnitude from FLT_MAX plus half a unit in the last place on rounds to infinity.
  static_assert(std::numeric_limits<float>::is_iec559);
  const auto f = static_cast<float>(v);
  // 1e39 is beyond the float range and becomes infinity, so the reader leaves the body to the
  // decoder, which refuses it with a 400.
  if (std::isinf(f)) return std::nullopt;
  return f;
}

// An integer as the decoder reads a JSON integer or a string of plain decimal digits (a sign
// only for a signed type, no leading zero); nullopt for anything else (fraction or exponent
// forms, out of range).
template <typename T>
std::optional<T> PlainInteger(simdjson::dom::element value) {
  using Limits = std::numeric_limits<T>;
  switch (value.type()) {
    case element_type::INT64: {
      const int64_t v = value.get_int64().value_unsafe();
      // A negative JSON integer fits only a signed type.
      if (v < 0 && !Limits::is_signed) return std::nullopt;
      return static_cast<T>(v);
    }
    case element_type::UINT64: {
      // simdjson types an integer as UINT64 only when it exceeds the int64 range. This check
      // therefore refuses every such value for int64_t and passes every one for uint64_t.
      const uint64_t v = value.get_uint64().value_unsafe();
      if (v > static_cast<uint64_t>(Limits::max())) return std::nullopt;
      return static_cast<T>(v);
    }
    case element_type::STRING: {
      const std::string_view text = value.get_string().value_unsafe();
      // The minus sign is stripped only for the digit checks; from_chars still parses the whole
      // text. For example, "18446744073709551615" parses as uint64, "007" and "" are refused, "0"
      // is accepted, and "-5" fails for uint64 because the sign stays in front of the digits.
      const std::string_view digits =
          Limits::is_signed && text.starts_with('-') ? text.substr(1) : text;
      if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
      T v{};
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole string must be consumed and in range, so "12x" and one past the maximum both
      // give nullopt.
      if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

// One field of a plain measurement into its parts; false for anything but a plain value.
template <typename Item>
bool ReadMeasurementField(int number, simdjson::dom::element value, std::string_view& name,
                          std::optional<measurements::EntryValue>& entryValue, bool& status) {
  constexpr bool kV2 = std::is_same_v<Item, v2::Measurement>;
  auto set = [&entryValue](auto v) {
    if (!v || entryValue) return false;  // unreadable, or a second member of the oneof
    entryValue = *v;
    return true;
  };
  // Fields common to both versions. A wrong JSON type for the name, status or digital value makes
  // the field not plain.
  switch (number) {
    case Item::kNameFieldNumber:
      return value.get_string().get(name) == simdjson::SUCCESS;
    case Item::kStatusFieldNumber:
      return value.get_bool().get(status) == simdjson::SUCCESS;
    case Item::kDigitalValueFieldNumber: {
      bool v = false;
      return value.get_bool().get(v) == simdjson::SUCCESS && set(std::optional<bool>(v));
    }
    case Item::kAnalogValueFieldNumber:
      return set(PlainFloat(value));
    default:
      break;
  }
  // The v2-only members exist only on the v2 type, so they are compiled in for it alone. Any other
  // number, including 0 for an unknown key, is not plain.
  if constexpr (kV2) {
    switch (number) {
      case Item::kStringValueFieldNumber: {
        std::string_view v;
        return value.get_string().get(v) == simdjson::SUCCESS &&
               set(std::optional<std::string_view>(v));
      }
      case Item::kUnsignedValueFieldNumber:
        return set(PlainInteger<uint64_t>(value));
      case Item::kSignedValueFieldNumber:
        return set(PlainInteger<int64_t>(value));
      default:
        break;
    }
  }
  return false;
}

template <typename Request>
bool ReadPlainMeasurements(simdjson::dom::array array, std::vector<measurements::Entry>& entries) {
  using Item = std::decay_t<decltype(std::declval<Request>().measurements(0))>;
  constexpr int kBits = std::numeric_limits<uint32_t>::digits;
  entries.clear();
  entries.reserve(array.size());
  for (simdjson::dom::element element : array) {
    simdjson::dom::object object;
    // A non-object element stops the loop, and the size check below turns that into failure.
    if (element.get_object().get(object) != simdjson::SUCCESS) break;
    std::string_view name;
    std::optional<measurements::EntryValue> value;
    // Status stays false when the object has no Status key.
    bool status = false;
    uint32_t seen = 0;
    bool plain = true;
    for (auto [key, field] : object) {
      const int number = FieldNumber<Item>(key);
      // Each field number from 1 to 31 gets its own bit in seen. Number 0 (an unknown key) or 32
      // and above gives bit 0 and ends the read, as does a key that repeats a field, even under
      // its other name.
      const uint32_t bit = number > 0 && number < kBits ? uint32_t{1} << number : 0;
      plain = bit != 0 && (seen & bit) == 0 &&
              ReadMeasurementField<Item>(number, field, name, value, status);
      if (!plain) break;
      seen |= bit;
    }
    // Without a value the decoder reads it, and the conversion warns about it.
    if (!plain || !value) break;
    entries.push_back({name, *value, status});
  }
  // All or nothing: any early break leaves fewer entries than elements, and the vector is emptied
  // so the caller uses the decoded message. For example, [{"Name":"NOTHING","Status":true}] stops
  // at the missing value, giving 0 of 1 and false. An empty array returns true with no entries.
  if (entries.size() == array.size()) return true;
  entries.clear();
  return false;
}

template <typename Request>
Error ValidateHeaderAndTopology(const Request& request) {
  std::vector<Error> errors;
  // Both checks always run, so a request missing both reports both errors.
  if (!request.has_header()) errors.push_back(ErrMissingHeader);
  if (!request.has_topology()) errors.push_back(ErrMissingTopology);
  return Error::Join(std::move(errors));
}

template <typename Request>
Result<measurements::Measurements> ToMeasurements(const Request& request,
                                                  std::vector<measurements::Entry>* read) {
  constexpr bool kV1 = std::is_same_v<Request, v1::Measurements>;
  // Checked again here because protobuf accessors of an unset message field return a default
  // instance rather than failing.
  if (!request.has_header() || !request.has_topology()) return Fail(ErrInvalidMeasurementsRequest);
  const auto& topology = request.topology();
  measurements::Measurements out;
  out.DateAndTime = request.header().date_and_time();
  out.Destination = request.destination();
  // Enum fields are stored by their value names.
  out.DestinationStatus = proto::EnumName(request.destination_status());
  out.OperationalMode = proto::EnumName(request.operational_mode());
  // Only the low 15 bits are kept, e.g. 32769 & 0x7FFF = 1.
  out.TrainSetNumber1 = topology.trainsetnumber_trainset_1() & kTrainSetNumberMask;
  out.OrientationTrainset1 = topology.orientation_trainset_1();
  out.TrainSetNumber2 = topology.trainsetnumber_trainset_2() & kTrainSetNumberMask;
  out.OrientationTrainset2 = topology.orientation_trainset_2();
  out.TrainSetNumber3 = topology.trainsetnumber_trainset_3() & kTrainSetNumberMask;
  out.OrientationTrainset3 = topology.orientation_trainset_3();
  // Entries already read from the JSON are moved in and the item loop is skipped, leaving the
  // caller's vector moved-from.
  if (read != nullptr) {
    out.Entries = std::move(*read);
    return out;
  }
  out.Entries.reserve(request.measurements_size());
  for (const auto& item : request.measurements()) {
    // A valueless item is warned about and skipped; the others are still stored.
    if (item.value_case() == std::decay_t<decltype(item)>::VALUE_NOT_SET) {
      if constexpr (kV1) {
        log::Warn("v1 measurement '{}' had no value, not storing it", item.name());
      } else {
        log::Warn("v2 measurement '{}' had no value, not storing it", item.name());
      }
      continue;
    }
    std::optional<measurements::EntryValue> value = ValueOf(item);
    if (!value) {
      if constexpr (kV1) {
        log::Warn("v1 measurement '{}' was niether digital or analog, not storing it", item.name());
      } else {
        log::Warn("v2 measurement '{}' was niether digital/analog or string, not storing it",
                  item.name());
      }
      continue;
    }
    out.Entries.push_back({item.name(), *value, item.status()});
  }
  return out;
}

}  // namespace

// These texts are what a 400's warning carries in its error field, joined by a newline when both
// are missing.
const Error ErrMissingHeader = Error::New("missing header field");
const Error ErrMissingTopology = Error::New("missing topology field");
const Error ErrInvalidMeasurementsRequest = Error::New("invalid measurements request");

Error ValidateMeasurementsV1Request(const v1::Measurements& request) {
  return ValidateHeaderAndTopology(request);
}

Error ValidateMeasurementsV2Request(const v2::Measurements& request) {
  return ValidateHeaderAndTopology(request);
}

// Named entry points per version for the templates above.
bool ReadMeasurementsV1(simdjson::dom::array array, std::vector<measurements::Entry>& entries) {
  return ReadPlainMeasurements<v1::Measurements>(array, entries);
}

bool ReadMeasurementsV2(simdjson::dom::array array, std::vector<measurements::Entry>& entries) {
  return ReadPlainMeasurements<v2::Measurements>(array, entries);
}

Result<measurements::Measurements> ToMeasurementsV1(const v1::Measurements& request,
                                                    std::vector<measurements::Entry>* read) {
  return ToMeasurements(request, read);
}

Result<measurements::Measurements> ToMeasurementsV2(const v2::Measurements& request,
                                                    std::vector<measurements::Entry>* read) {
  return ToMeasurements(request, read);
}

}  // namespace plo::api
