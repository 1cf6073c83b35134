// The key tree the configuration loader builds: YAML files and environment variables become
// Values, which are merged layer by layer and then decoded into a record. Scalars keep the type
// they were given (a YAML 1.2 core-schema type, or text for the environment); the lenient
// conversion to a field's type happens only when decoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace plo::configloader {

// Separates the levels of a key in the tree ("states.near_stop.interval").
inline constexpr char kKeySeparator = '.';

inline constexpr int kBinary = 2;
inline constexpr int kOctal = 8;
inline constexpr int kDecimal = 10;
inline constexpr int kHex = 16;
// The magnitude of the most negative int64_t.
inline constexpr uint64_t kMostNegativeMagnitude = uint64_t{1} << 63;

// An integer as written: sign and magnitude, so that every value of int64_t and of uint64_t
// fits. Zero is never negative.
struct Integer {
  bool Negative = false;
  uint64_t Magnitude = 0;
  friend bool operator==(const Integer&, const Integer&) = default;
};

struct Value {
  using List = std::vector<Value>;
  // Ordered by key, so that anything that walks a dictionary does so deterministically.
  using Dict = std::map<std::string, Value, std::less<>>;

  std::variant<std::monostate, bool, Integer, double, std::string, List, Dict> Data;

  bool IsNull() const { return std::holds_alternative<std::monostate>(Data); }
  const Dict* AsDict() const { return std::get_if<Dict>(&Data); }
  Dict* AsDict() { return std::get_if<Dict>(&Data); }
  // A short name of the kind of value, for error messages ("text", "list", ...).
  std::string_view KindName() const;

  friend bool operator==(const Value&, const Value&) = default;
};

// The path of a dictionary entry ("server.port") and of a list element ("states.speeds[2]"), as
// errors and findings name them.
std::string ChildPath(std::string_view parent, std::string_view key);
std::string ElementPath(std::string_view list, size_t index);

// Removes a leading '-' or '+' from s; true when it was '-'.
bool TakeSign(std::string_view& s);

// Digits of the base only (no sign, no prefix), at least one; nullopt when the text is not such
// a number or does not fit in 64 bits.
std::optional<uint64_t> ParseMagnitude(std::string_view digits, int base);

// Where each key of a document stands: its dotted path (list elements as "key[2]") -> line,
// counted from 1.
using KeyLines = std::map<std::string, int, std::less<>>;

// Parses one YAML document, resolving plain scalars with the YAML 1.2 core schema: null, true
// and false in their three spellings, decimal, 0o and 0x integers, floats including .inf and
// .nan; every other scalar, and every quoted or block scalar, is text (so yes and on stay text).
// A mapping that repeats a key is an error. An empty document is a null Value. Cyclic aliases
// and documents that expand beyond the bounds of lib/yaml/yaml.h are errors. With lines, the line
// of every key and list element is recorded there.
Result<Value> ParseYAML(std::string_view content, KeyLines* lines = nullptr);

// Merges `from` into `into`: where both hold a dictionary they are merged key by key, otherwise
// `from` replaces `into` (a later list replaces the whole earlier list).
void Merge(Value& into, Value from);

// Sets the value at a dotted key, creating (or replacing non-dictionary values with)
// dictionaries along the way.
void SetPath(Value::Dict& root, std::string_view dottedKey, Value value);

}  // namespace plo::configloader
