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
// Records a failed conversion at path (nothing for a success value).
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

template <typename T>
void FindUnknownKeys(const Value& value, const std::string& path, std::vector<UnknownKey>& out);

namespace detail {

// Collects the keys of a record's fields.
struct KeyCollector {
  std::vector<std::string> Keys;
  template <typename F>
  void operator()(std::string_view key, F&) {
    Keys.emplace_back(key);
  }
};

// Walks the entries that a record's fields take, as the Decoder finds them.
class UnknownKeyWalker {
 public:
  UnknownKeyWalker(const Value::Dict& dict, const std::string& path, std::vector<UnknownKey>& out,
                   std::vector<const Value*>& taken)
      : dict_(dict), path_(path), out_(out), taken_(taken) {}
  template <typename F>
  void operator()(std::string_view key, F&) {
    if (const Value* value = Lookup(dict_, key)) {
      taken_.push_back(value);
      FindUnknownKeys<F>(*value, ChildPath(path_, key), out_);
    }
  }

 private:
  const Value::Dict& dict_;
  const std::string& path_;
  std::vector<UnknownKey>& out_;
  std::vector<const Value*>& taken_;
};

}  // namespace detail

// Appends every key below value (the value at path of a field of type T) that decoding into T
// would pass over, in the tree's order.
template <typename T>
void FindUnknownKeys(const Value& value, const std::string& path, std::vector<UnknownKey>& out) {
  if constexpr (detail::kIsOptional<T>) {
    FindUnknownKeys<typename T::value_type>(value, path, out);
  } else if constexpr (detail::kIsVector<T>) {
    if (const auto* list = std::get_if<Value::List>(&value.Data)) {
      for (size_t i = 0; i < list->size(); ++i) {
        FindUnknownKeys<typename T::value_type>((*list)[i], ElementPath(path, i), out);
      }
    } else {
      FindUnknownKeys<typename T::value_type>(value, path, out);
    }
  } else if constexpr (detail::kIsTextMap<T>) {
    if (const Value::Dict* dict = value.AsDict()) {
      for (const auto& [key, element] : *dict) {
        FindUnknownKeys<typename T::mapped_type>(element, ChildPath(path, key), out);
      }
    }
  } else if constexpr (Record<T> && !kIsTextRecord<T>) {
    const Value::Dict* dict = value.AsDict();
    if (dict == nullptr) return;
    T scratch{};
    detail::KeyCollector collector;
    Fields<T>::Describe(collector, scratch);
    std::vector<const Value*> taken;
    detail::UnknownKeyWalker walker(*dict, path, out, taken);
    Fields<T>::Describe(walker, scratch);
    for (const auto& [key, element] : *dict) {
      if (std::find(taken.begin(), taken.end(), &element) != taken.end()) continue;
      out.push_back({ChildPath(path, key), ClosestKey(key, collector.Keys)});
    }
  }
}

// The keys of the whole tree that no field of record's type takes.
template <Record T>
std::vector<UnknownKey> FindUnknownKeys(const Value& tree) {
  std::vector<UnknownKey> out;
  FindUnknownKeys<T>(tree, "", out);
  return out;
}

// Decodes the whole tree into record; the failures of all fields, joined, one line each.
template <Record T>
Error Decode(const Value& tree, T& record) {
  std::vector<Error> errors;
  DecodeValue(tree, record, "", errors);
  return Error::Join(std::move(errors));
}

}  // namespace plo::configloader
