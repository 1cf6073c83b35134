// Lenient decoding of a key tree into a record. C++ has no reflection, so a record lists its
// fields to a visitor, each with its configuration key:
//
//   struct ServerConfig {
//     int64_t Port = 0;
//     template <typename V> void Describe(V& v) { v("port", Port); }
//   };
//
// A type that cannot carry the member (one owned by another library) is described by
// specialising Fields<T> instead:
//
//   template <> struct plo::configloader::Fields<Other> {
//     template <typename V> static void Describe(V& v, Other& o) { v("key", o.key); }
//   };
//
// Field types: bool; integer types; std::string and text records (a type whose one field of
// interest is a public std::string Text);
// std::chrono::nanoseconds; std::optional<T> (absent unless the key is present);
// std::vector<T>; std::map<std::string, T>; records.
//
// Decoding works in place: a field whose key is absent, or whose value is null, keeps the value
// it had, so the record's own values act as the lowest layer of the tree.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"
#include "lib/configloader/value.h"

namespace plo::configloader {

// The customisation point through which the decoder learns a record's fields.
template <typename T>
struct Fields {
  template <typename V>
  requires requires(T& record, V& v) { record.Describe(v); }
  static void Describe(V& v, T& record) { record.Describe(v); }
};

namespace detail {
struct AnyVisitor {
  template <typename F>
  void operator()(std::string_view key, F& field);
};
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <typename T>
inline constexpr bool kIsVector = false;
template <typename T, typename A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <typename T>
inline constexpr bool kIsTextMap = false;
template <typename T, typename C, typename A>
inline constexpr bool kIsTextMap<std::map<std::string, T, C, A>> = true;
}  // namespace detail

// A text record: decoded from a scalar into its Text, like a plain string.
template <typename T>
inline constexpr bool kIsTextRecord = requires(T& t) {
  { t.Text } -> std::same_as<std::string&>;
};

template <typename T>
concept Record = requires(T& record, detail::AnyVisitor& v) {
  Fields<T>::Describe(v, record);
};

// Lenient text conversions.
// Integers: optional sign, then decimal; 0x, 0o or 0b (either case) selects base 16, 8 or 2 and
// a leading 0 alone base 8; the empty text is 0.
Result<Integer> ParseInteger(std::string_view text);
// 1, t, T, true, TRUE, True; 0, f, F, false, FALSE, False and the empty text.
Result<bool> ParseBool(std::string_view text);
// A signed sequence of decimal numbers, each with an optional fraction and a unit (ns, us, ms,
// s, m, h): "1m30s", "2.5s", "-1h". A bare integer counts as nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Conversions of one tree value to a leaf type; the error says what was wrong, not where.
Error DecodeScalar(const Value& value, bool& out);
Error DecodeScalar(const Value& value, std::string& out);
Error DecodeScalar(const Value& value, std::chrono::nanoseconds& out);
Result<Integer> ToInteger(const Value& value);
Result<int64_t> ToSigned(const Integer& value, int64_t min, int64_t max);
Result<uint64_t> ToUnsigned(const Integer& value, uint64_t max);

// The entry for a field's key: the exact key, else the first key (in byte order) that equals it
// without regard to case; null when there is none.
const Value* Lookup(const Value::Dict& dict, std::string_view key);

namespace detail {
// Records a failed conversion at path (nothing for a success value); the error carries path as
// its place's key.
void AddError(std::vector<Error>& errors, std::string_view path, const Error& cause);
Error NotADictionary(const Value& value);
}  // namespace detail

template <typename T>
void DecodeValue(const Value& value, T& out, const std::string& path, std::vector<Error>& errors);

// The visitor handed to a record's Describe: decodes each named field from the record's
// dictionary, collecting the failures of all fields.
class Decoder {
 public:
  Decoder(const Value::Dict& dict, std::string path, std::vector<Error>& errors)
      : dict_(dict), path_(std::move(path)), errors_(errors) {}

  template <typename F>
  void operator()(std::string_view key, F& field) {
    if (const Value* value = Lookup(dict_, key)) {
      DecodeValue(*value, field, ChildPath(path_, key), errors_);
    }
  }

 private:
  const Value::Dict& dict_;
  std::string path_;
  std::vector<Error>& errors_;
};

template <typename T>
void DecodeValue(const Value& value, T& out, const std::string& path, std::vector<Error>& errors) {
  if (value.IsNull()) return;
  if constexpr (std::same_as<T, bool> || std::same_as<T, std::chrono::nanoseconds>) {
    detail::AddError(errors, path, DecodeScalar(value, out));
  } else if constexpr (std::same_as<T, std::string>) {
    detail::AddError(errors, path, DecodeScalar(value, out));
  } else if constexpr (kIsTextRecord<T>) {
    detail::AddError(errors, path, DecodeScalar(value, out.Text));
  } else if constexpr (std::integral<T>) {
    auto integer = ToInteger(value);
    if (!integer) return detail::AddError(errors, path, integer.error());
    using Limits = std::numeric_limits<T>;
    if constexpr (std::is_signed_v<T>) {
      auto v = ToSigned(*integer, Limits::min(), Limits::max());
      if (!v) return detail::AddError(errors, path, v.error());
      out = static_cast<T>(*v);
    } else {
      auto v = ToUnsigned(*integer, Limits::max());
      if (!v) return detail::AddError(errors, path, v.error());
      out = static_cast<T>(*v);
    }
  } else if constexpr (detail::kIsOptional<T>) {
    if (!out) out.emplace();
    DecodeValue(value, *out, path, errors);
  } else if constexpr (detail::kIsVector<T>) {
    // A later layer's list replaces the whole list; a single value makes a one-element list.
    T result;
    if (const auto* list = std::get_if<Value::List>(&value.Data)) {
      for (size_t i = 0; i < list->size(); ++i) {
        DecodeValue((*list)[i], result.emplace_back(), ElementPath(path, i), errors);
      }
    } else {
      DecodeValue(value, result.emplace_back(), path, errors);
    }
    out = std::move(result);
  } else if constexpr (detail::kIsTextMap<T>) {
    const Value::Dict* dict = value.AsDict();
    if (dict == nullptr) return detail::AddError(errors, path, detail::NotADictionary(value));
    for (const auto& [key, element] : *dict) {
      DecodeValue(element, out[key], ChildPath(path, key), errors);
    }
  } else {
    static_assert(Record<T>, "a configuration field must be a leaf, optional, list, map or record");
    const Value::Dict* dict = value.AsDict();
    if (dict == nullptr) return detail::AddError(errors, path, detail::NotADictionary(value));
    Decoder decoder(*dict, path, errors);
    Fields<T>::Describe(decoder, out);
  }
}

// A key of the tree that no field of the record takes; the decoder passes over it in silence.
struct UnknownKey {
  std::string Path;        // where it stands, as written ("server.prot")
  std::string Suggestion;  // the closest key the record knows at that level, or empty
};

// Of the known keys, the one closest to key: the fewest single-character edits (insert, delete,
// replace, swap two neighbours), at most a third of key's length but at least one; the first of
// equally close ones. Empty when none is that close.
std::string ClosestKey(std::string_view key, std::span<const std::string> known);

// A duration given as a bare number, which the decoder reads as nanoseconds: almost always a
// unit left out (frequency: 10).
struct BareDuration {
  std::string Path;    // the key ("enumerations.files[0].frequency")
  std::string Number;  // the number as given ("10")
};

// The number as given when value is a bare non-zero number that a duration field would read as
// nanoseconds (an integer, an integral float, or a text of decimal digits with optional sign);
// nullopt for zero, texts with a unit and everything else.
std::optional<std::string> BareDurationNumber(const Value& value);

namespace detail {

template <typename T, typename Visitor>
void WalkFields(const Value& value, const std::string& path, Visitor& visitor);

// Collects the keys of a record's fields.
struct KeyCollector {
  std::vector<std::string> Keys;
  template <typename F>
  void operator()(std::string_view key, F&) {
    Keys.emplace_back(key);
  }
};

// Walks the entries that a record's fields take, as the Decoder finds them.
template <typename Visitor>
class FieldWalker {
 public:
  FieldWalker(const Value::Dict& dict, const std::string& path, Visitor& visitor,
              std::vector<const Value*>& taken)
      : dict_(dict), path_(path), visitor_(visitor), taken_(taken) {}
  template <typename F>
  void operator()(std::string_view key, F&) {
    if (const Value* value = Lookup(dict_, key)) {
      taken_.push_back(value);
      WalkFields<F>(*value, ChildPath(path_, key), visitor_);
    }
  }

 private:
  const Value::Dict& dict_;
  const std::string& path_;
  Visitor& visitor_;
  std::vector<const Value*>& taken_;
};

// Walks value (the value at path of a field of type T) as decoding into T would: a record's
// fields in their declared order, then the keys that none of them takes. Calls
// visitor.template Leaf<F>(value, path) for every value a leaf field of type F takes, and
// visitor.Unknown(path, key, knownKeys) for every key of a record that no field takes.
template <typename T, typename Visitor>
void WalkFields(const Value& value, const std::string& path, Visitor& visitor) {
  if constexpr (kIsOptional<T>) {
    WalkFields<typename T::value_type>(value, path, visitor);
  } else if constexpr (kIsVector<T>) {
    if (const auto* list = std::get_if<Value::List>(&value.Data)) {
      for (size_t i = 0; i < list->size(); ++i) {
        WalkFields<typename T::value_type>((*list)[i], ElementPath(path, i), visitor);
      }
    } else {
      WalkFields<typename T::value_type>(value, path, visitor);
    }
  } else if constexpr (kIsTextMap<T>) {
    if (const Value::Dict* dict = value.AsDict()) {
      for (const auto& [key, element] : *dict) {
        WalkFields<typename T::mapped_type>(element, ChildPath(path, key), visitor);
      }
    }
  } else if constexpr (Record<T> && !kIsTextRecord<T>) {
    const Value::Dict* dict = value.AsDict();
    if (dict == nullptr) return;
    T scratch{};
    KeyCollector collector;
    Fields<T>::Describe(collector, scratch);
    std::vector<const Value*> taken;
    FieldWalker<Visitor> walker(*dict, path, visitor, taken);
    Fields<T>::Describe(walker, scratch);
    for (const auto& [key, element] : *dict) {
      if (std::find(taken.begin(), taken.end(), &element) != taken.end()) continue;
      visitor.Unknown(ChildPath(path, key), key, collector.Keys);
    }
  } else {
    visitor.template Leaf<T>(value, path);
  }
}

struct UnknownKeyFinder {
  std::vector<UnknownKey> Found;
  void Unknown(std::string path, std::string_view key, std::span<const std::string> known) {
    Found.push_back({std::move(path), ClosestKey(key, known)});
  }
  template <typename F>
  void Leaf(const Value&, const std::string&) {}
};

struct BareDurationFinder {
  std::vector<BareDuration> Found;
  void Unknown(const std::string&, std::string_view, std::span<const std::string>) {}
  template <typename F>
  void Leaf(const Value& value, const std::string& path) {
    if constexpr (std::same_as<F, std::chrono::nanoseconds>) {
      if (auto number = BareDurationNumber(value)) Found.push_back({path, std::move(*number)});
    }
  }
};

}  // namespace detail

// The keys of the whole tree that no field of record's type takes.
template <Record T>
std::vector<UnknownKey> FindUnknownKeys(const Value& tree) {
  detail::UnknownKeyFinder finder;
  detail::WalkFields<T>(tree, "", finder);
  return std::move(finder.Found);
}

// The duration fields of record's type that the tree gives as bare non-zero numbers.
template <Record T>
std::vector<BareDuration> FindBareDurations(const Value& tree) {
  detail::BareDurationFinder finder;
  detail::WalkFields<T>(tree, "", finder);
  return std::move(finder.Found);
}

// Decodes the whole tree into record; the failures of all fields, joined, one line each.
template <Record T>
Error Decode(const Value& tree, T& record) {
  std::vector<Error> errors;
  DecodeValue(tree, record, "", errors);
  return Error::Join(std::move(errors));
}

}  // namespace plo::configloader
