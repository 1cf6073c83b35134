/*
 * Turns YAML text into the loader's Value tree and combines such trees. ParseYAML loads a document
 * and Convert walks it, keeping quoted scalars as text and resolving plain ones by the YAML 1.2
 * core schema through ResolvePlain, CoreInteger and IsCoreFloat. Convert also records each key's
 * source line when asked. Merge overlays one tree on another and SetPath writes a single dotted
 * key, which is where file and variable layers meet. ChildPath and ElementPath spell the key paths
 * used in lines and errors.
 */
#include "lib/configloader/value.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "lib/yaml/yaml.h"

namespace plo::configloader {

namespace {

// yaml-cpp tags quoted and block scalars "!" (always text) and plain ones "?" (resolved by the
// schema).
constexpr std::string_view kNonSpecificTag = "!";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// The core schema's integer forms: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
std::optional<Integer> CoreInteger(std::string_view s) {
  // Prefixed forms take no sign: "-0x10" falls to the decimal parse, fails there, and ends as
  // text.
  if (s.starts_with("0o")) {
    if (auto m = ParseMagnitude(s.substr(2), kOctal)) return Integer{false, *m};
    return std::nullopt;
  }
  if (s.starts_with("0x")) {
    if (auto m = ParseMagnitude(s.substr(2), kHex)) return Integer{false, *m};
    return std::nullopt;
  }
  bool negative = TakeSign(s);
  auto m = ParseMagnitude(s, kDecimal);
  if (!m) return std::nullopt;
  // kMostNegativeMagnitude bounds negative numbers, while a positive one may use the whole
  // unsigned range; "-0" becomes a non-negative zero.
  if (negative && *m > kMostNegativeMagnitude) return std::nullopt;
  return Integer{negative && *m != 0, *m};
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The core schema's float form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  // Trace "-1.5e+3": the sign goes, the exponent "+3" loses its sign and is all digits, and the
  // mantissa "1.5" splits into "1" and "5", so it is a float. "." fails because both parts are
  // empty.
  TakeSign(s);
  size_t exp = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, exp);
  if (exp != std::string_view::npos) {
    std::string_view e = s.substr(exp + 1);
    TakeSign(e);
    if (e.empty() || !AllDigits(e)) return false;
  }
  size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  if (dot == std::string_view::npos) return !whole.empty() && AllDigits(whole);
  std::string_view fraction = mantissa.substr(dot + 1);
  if (!AllDigits(whole) || !AllDigits(fraction)) return false;
  // A bare dot needs digits on at least one side: ".5" and "1." both pass.
  return whole.empty() ? !fraction.empty() : true;
}

Value ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value{};
  if (s == "true" || s == "True" || s == "TRUE") return Value{true};
  if (s == "false" || s == "False" || s == "FALSE") return Value{false};
  // Integers are tried first, so "12" is an integer though it also fits the float form.
  // "99999999999999999999" overflows 64 bits, fails here and becomes a double.
  if (auto i = CoreInteger(s)) return Value{*i};
  if (IsCoreFloat(s)) {
    // strtod saturates to infinity or zero where from_chars would refuse the text.
    return Value{std::strtod(s.c_str(), nullptr)};
  }
  std::string_view unsignedPart = s;
  bool negative = TakeSign(unsignedPart);
  // Only infinity accepts a sign; "-.nan" stays text.
  if (unsignedPart == ".inf" || unsignedPart == ".Inf" || unsignedPart == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return Value{negative ? -inf : inf};
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value{std::numeric_limits<double>::quiet_NaN()};
  }
  return Value{s};
}

Error AtLine(const YAML::Node& node, std::string_view what) {
  // Mark().line counts from zero, so adding one gives the line number a reader sees.
  return Error::New(fmt::format("line {}: {}", node.Mark().line + 1, what));
}

// Converts node, the value at path; records where every key and element stands when lines is
// given.
Result<Value> Convert(const YAML::Node& node, const std::string& path, KeyLines* lines) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Value{};
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // Quoted and block scalars carry the "!" tag, so a quoted "8080" stays text.
      if (tag == kNonSpecificTag || tag == kStrTag) return Value{node.Scalar()};
      if (tag == kNullTag) return Value{};
      // Plain scalars, and scalars with another tag, are resolved by their text.
      return ResolvePlain(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      Value::List list;
      list.reserve(node.size());
      for (const YAML::Node& element : node) {
        std::string elementPath = ElementPath(path, list.size());
        if (lines != nullptr) lines->emplace(elementPath, element.Mark().line + 1);
        auto v = Convert(element, elementPath, lines);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value{std::move(list)};
    }
    case YAML::NodeType::Map: {
      Value::Dict dict;
      for (const auto& entry : node) {
        // A null key becomes the empty-string key; a sequence or map used as a key is an error
        // naming its line.
        if (!entry.first.IsScalar() && !entry.first.IsNull()) {
          return Fail(AtLine(entry.first, "mapping keys must be scalars"));
        }
        std::string key = entry.first.IsNull() ? "" : entry.first.Scalar();
        // Duplicate keys are rejected with the line of the second one rather than letting it
        // overwrite the first.
        if (dict.contains(key)) {
          return Fail(AtLine(entry.first, fmt::format("mapping key \"{}\" already defined", key)));
        }
        std::string entryPath = ChildPath(path, key);
        if (lines != nullptr) lines->emplace(entryPath, entry.first.Mark().line + 1);
        auto v = Convert(entry.second, entryPath, lines);
        if (!v) return v;
        dict.emplace(std::move(key), std::move(*v));
      }
      return Value{std::move(dict)};
    }
  }
  return Value{};
}

}  // namespace

std::string ChildPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}{}{}", parent, kKeySeparator, key);
}

std::string ElementPath(std::string_view list, size_t index) {
  return fmt::format("{}[{}]", list, index);
}

bool TakeSign(std::string_view& s) {
  if (s.empty() || (s[0] != '-' && s[0] != '+')) return false;
  bool negative = s[0] == '-';
  s.remove_prefix(1);
  return negative;
}

// from_chars must consume every digit and fit in 64 bits: "12a" and an empty string fail, and an
// overflow returns no value.
std::optional<uint64_t> ParseMagnitude(std::string_view digits, int base) {
  uint64_t value = 0;
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(digits.data(), last, value, base);
  if (digits.empty() || ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::string_view Value::KindName() const {
  switch (Data.index()) {
    case 0:
      return "null";
    case 1:
      return "boolean";
    case 2:
      return "integer";
    case 3:
      return "float";
    case 4:
      return "text";
    case 5:
      return "list";
    default:
      return "dictionary";
  }
}

Result<Value> ParseYAML(std::string_view content, KeyLines* lines) {
  auto root = yaml::Load(content);
  if (!root) return Fail(root.error());
  return Convert(*root, "", lines);
}

// Merging {server:{port:8080,host:a}} with {server:{port:9000}} gives {server:{port:9000,host:a}};
// when either side is not a dictionary, the source replaces the target whole.
void Merge(Value& into, Value from) {
  Value::Dict* target = into.AsDict();
  Value::Dict* source = from.AsDict();
  if (target == nullptr || source == nullptr) {
    into = std::move(from);
    return;
  }
  for (auto& [key, value] : *source) {
    auto it = target->find(key);
    if (it == target->end()) {
      target->emplace(key, std::move(value));
    } else {
      Merge(it->second, std::move(value));
    }
  }
}

void SetPath(Value::Dict& root, std::string_view dottedKey, Value value) {
  Value::Dict* dict = &root;
  for (;;) {
    size_t sep = dottedKey.find(kKeySeparator);
    std::string key(dottedKey.substr(0, sep));
    if (sep == std::string_view::npos) {
      (*dict)[key] = std::move(value);
      return;
    }
    Value& next = (*dict)[key];
    // An intermediate key holding a scalar or list is replaced by an empty dictionary so that the
    // deeper key can be set.
    if (next.AsDict() == nullptr) next = Value{Value::Dict{}};
    dict = next.AsDict();
    // Skips one character past the separator, so "amqp.url" walks into amqp and then sets url.
    dottedKey.remove_prefix(sep + 1);
  }
}

}  // namespace plo::configloader
