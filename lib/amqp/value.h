// The dynamically typed value of AMQP payloads and properties, as plain C++ (no AMQP client in
// sight). Every alternative is encoded on the wire as exactly one AMQP 1.0 type: there is no
// widening, so a uint32_t travels as uint and a uint64_t as ulong.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace plo::amqp {

class Value;

// AMQP null: the absent value.
struct Null {
  bool operator==(const Null&) const = default;
};

// AMQP binary: an opaque byte sequence.
struct Binary {
  std::vector<uint8_t> Bytes;
  bool operator==(const Binary&) const = default;
};

// AMQP uuid: 16 bytes in network order.
struct Uuid {
  static constexpr size_t kSize = 16;
  std::array<uint8_t, kSize> Bytes{};
  bool operator==(const Uuid&) const = default;
};

// AMQP list.
using List = std::vector<Value>;

// AMQP map whose entries keep the order in which they were first set.
class Map {
 public:
  using Entry = std::pair<Value, Value>;

  Map();
  Map(std::initializer_list<Entry> entries);
  // Defined where Value is complete, so that the variant can hold a Map while Value is still
  // being declared.
  Map(const Map& other);
  Map(Map&& other) noexcept;
  Map& operator=(const Map& other);
  Map& operator=(Map&& other) noexcept;
  ~Map();

  // Sets key to value: an existing entry keeps its position and takes the new value.
  void Set(Value key, Value value);
  // The value of key, or nullptr.
  const Value* Find(const Value& key) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  size_t Size() const;
  bool Empty() const;

  bool operator==(const Map& other) const;

 private:
  std::vector<Entry> entries_;
};

// The kinds in the order of the Value alternatives; KindName gives the AMQP type of each.
enum class Kind {
  Null,
  Boolean,
  UByte,
  UShort,
  UInt,
  ULong,
  Byte,
  Short,
  Int,
  Long,
  Float,
  Double,
  String,
  Binary,
  Uuid,
  List,
  Map,
};

// The AMQP type name of a kind: "null", "boolean", "ubyte", ..., "list", "map".
std::string_view KindName(Kind kind);

namespace detail {
using ValueVariant =
    std::variant<Null, bool, uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t, int32_t,
                 int64_t, float, double, std::string, Binary, Uuid, List, Map>;
template <typename T, size_t... I>
constexpr bool IsAlternativeOf(std::index_sequence<I...> /*unused*/) {
  return (std::is_same_v<T, std::variant_alternative_t<I, ValueVariant>> || ...);
}
template <typename T>
concept ValueAlternative =
    IsAlternativeOf<T>(std::make_index_sequence<std::variant_size_v<ValueVariant>>{});
}  // namespace detail

class Value {
 public:
  using Variant = detail::ValueVariant;

  // Null.
  Value() = default;

  // Only the exact alternative types convert implicitly, so that the C++ type written by the
  // caller is the AMQP type on the wire (a long long or a char does not compile).
  template <typename T>
  requires detail::ValueAlternative<std::remove_cvref_t<T>> Value(T&& v)
      : v_(std::forward<T>(v)) {}                          // NOLINT(google-explicit-constructor)
  Value(const char* text) : v_(std::string(text)) {}       // NOLINT(google-explicit-constructor)
  Value(std::string_view text) : v_(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  // Precondition: Is<T>().
  template <typename T>
  const T& As() const {
    return std::get<T>(v_);
  }
  // The alternative, or nullptr when the value holds another one.
  template <typename T>
  const T* GetIf() const {
    return std::get_if<T>(&v_);
  }
  const Variant& Get() const { return v_; }

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Variant v_;
};

// The value in its default text form: texts as they are, numbers in decimal, "<nil>" for null,
// lists as "[a b]", maps as "map[k:v]", binary as its bytes in a list, UUIDs in 8-4-4-4-12 form.
std::string ToString(const Value& value);

}  // namespace plo::amqp

template <>
struct fmt::formatter<plo::amqp::Value> : fmt::formatter<std::string_view> {
  auto format(const plo::amqp::Value& value, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(plo::amqp::ToString(value), ctx);
  }
};
