/*
 * Gives Map its insertion-ordered, linearly searched entries. It turns any Value into its default
 * text by visiting the variant and recursing into lists and maps. Kind names are looked up by
 * alternative index.
 */
#include "lib/amqp/value.h"

#include <algorithm>

namespace plo::amqp {

namespace {

// Sized by the alternative count. The order must match Kind, which GetKind takes from the variant
// index.
constexpr std::array<std::string_view, std::variant_size_v<Value::Variant>> kKindNames = {
    "null", "boolean", "ubyte",  "ushort", "uint",   "ulong", "byte", "short", "int",
    "long", "float",   "double", "string", "binary", "uuid",  "list", "map",
};

// Hyphens of the 8-4-4-4-12 form sit before these byte positions.
constexpr std::array<size_t, 4> kUuidGroupStarts = {4, 6, 8, 10};

// Declared ahead so the visitor can recurse into list items and map entries.
void Append(std::string& out, const Value& value);

template <typename Range, typename Fn>
void AppendJoined(std::string& out, const Range& range, Fn&& appendOne) {
  bool first = true;
  for (const auto& item : range) {
    // A space goes before every item but the first. An empty range appends nothing, so an empty
    // list prints "[]".
    if (!first) out += ' ';
    first = false;
    appendOne(item);
  }
}

void Append(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, Binary>) {
          out += '[';
          // Bytes print in decimal, so {1, 2} becomes "[1 2]".
          AppendJoined(out, v.Bytes,
                       [&out](uint8_t b) { fmt::format_to(std::back_inserter(out), "{}", b); });
          out += ']';
        } else if constexpr (std::is_same_v<T, Uuid>) {
          for (size_t i = 0; i < v.Bytes.size(); ++i) {
            // Hyphens before bytes 4, 6, 8 and 10 split the 32 hex digits into 8-4-4-4-12.
            if (std::find(kUuidGroupStarts.begin(), kUuidGroupStarts.end(), i) !=
                kUuidGroupStarts.end()) {
              out += '-';
            }
            fmt::format_to(std::back_inserter(out), "{:02x}", v.Bytes[i]);
          }
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          AppendJoined(out, v, [&out](const Value& item) { Append(out, item); });
          out += ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          out += "map[";
          AppendJoined(out, v.Entries(), [&out](const Map::Entry& entry) {
            Append(out, entry.first);
            out += ':';
            Append(out, entry.second);
          });
          out += ']';
        } else {
          // The remaining alternatives are the numbers, printed by fmt, with one-byte integers as
          // numbers, such as 255 and -128.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value.Get());
}

}  // namespace

Map::Map() = default;
Map::Map(const Map& other) = default;
Map::Map(Map&& other) noexcept = default;
Map& Map::operator=(const Map& other) = default;
Map& Map::operator=(Map&& other) noexcept = default;
Map::~Map() = default;

Map::Map(std::initializer_list<Entry> entries) {
  // A repeated key keeps its first position and takes the last value.
  for (const auto& [key, value] : entries) Set(key, value);
}

void Map::Set(Value key, Value value) {
  // Linear search, one comparison per entry. Keys match only with the same kind, so uint32_t 7 and
  // uint64_t 7 are different keys.
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const Value* Map::Find(const Value& key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

size_t Map::Size() const { return entries_.size(); }

bool Map::Empty() const { return entries_.empty(); }

// Entries compare in order, so the same entries set in another order make unequal maps.
bool Map::operator==(const Map& other) const { return entries_ == other.entries_; }

// at throws std::out_of_range for a kind outside the table.
std::string_view KindName(Kind kind) { return kKindNames.at(static_cast<size_t>(kind)); }

std::string ToString(const Value& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace plo::amqp
