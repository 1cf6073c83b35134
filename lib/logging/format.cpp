#include "lib/logging/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "lib/base/strings.h"
#include "lib/base/time.h"

namespace plo::log::detail {

namespace {

// A field whose key is one of the entry's own keys is written under this prefix, so that it
// can neither hide nor duplicate the time, level, message or caller.
constexpr std::string_view kClashPrefix = "fields.";

constexpr std::array<std::string_view, 5> kJSONOwnKeys = {"@timestamp", "level", "message", "func",
                                                          "file"};
constexpr std::array<std::string_view, 5> kTextOwnKeys = {"time", "level", "msg", "func", "file"};

// A key written as prefix + name, compared as that concatenation without building it.
struct Key {
  std::string_view prefix;
  std::string_view name;

  char At(size_t i) const { return i < prefix.size() ? prefix[i] : name[i - prefix.size()]; }
  size_t size() const { return prefix.size() + name.size(); }
};

bool operator<(const Key& a, const Key& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(a.At(i));
    const auto cb = static_cast<unsigned char>(b.At(i));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

struct Item {
  Key key;
  FieldValue value;
};

// Own keys, then the fields (last value of a repeated key wins), in the form's key order.
constexpr size_t kMaxItems = kJSONOwnKeys.size() + Entry::kMaxFields;
using Items = std::array<Item, kMaxItems>;

template <size_t N>
size_t AppendFields(std::span<const Field> fields, const std::array<std::string_view, N>& ownKeys,
                    Items& items, size_t count) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string_view key = fields[i].Key;
    const bool repeatedLater =
        std::any_of(fields.begin() + static_cast<std::ptrdiff_t>(i) + 1, fields.end(),
                    [&](const Field& f) { return f.Key == key; });
    if (repeatedLater || count == items.size()) continue;
    const bool clashes = std::find(ownKeys.begin(), ownKeys.end(), key) != ownKeys.end();
    items[count++] = Item{Key{clashes ? kClashPrefix : std::string_view(), key}, fields[i].Value};
  }
  return count;
}

// --- JSON ---------------------------------------------------------------------------------

void AppendJSONValue(const FieldValue& value, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          AppendJSONString(v, out);
        } else if constexpr (std::is_same_v<T, const ::plo::Error*>) {
          AppendJSONString(v->Message(), out);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinities: they are written as strings.
          if (std::isnan(v)) {
            AppendJSONString("NaN", out);
          } else if (std::isinf(v)) {
            AppendJSONString(v > 0 ? "+Inf" : "-Inf", out);
          } else {
            fmt::format_to(std::back_inserter(out), "{}", v);
          }
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

void AppendJSON(const Record& record, std::string& out) {
  std::string time;
  AppendLocalTime(record.Time, true, time);
  Items items;
  size_t count = 0;
  items[count++] = Item{Key{{}, kJSONOwnKeys[0]}, std::string_view(time)};
  items[count++] = Item{Key{{}, kJSONOwnKeys[1]}, LevelName(record.Level)};
  items[count++] = Item{Key{{}, kJSONOwnKeys[2]}, record.Message};
  if (!record.Func.empty()) items[count++] = Item{Key{{}, kJSONOwnKeys[3]}, record.Func};
  if (!record.File.empty()) items[count++] = Item{Key{{}, kJSONOwnKeys[4]}, record.File};
  count = AppendFields(record.Fields, kJSONOwnKeys, items, count);
  std::sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count),
            [](const Item& a, const Item& b) { return a.key < b.key; });
  out += '{';
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += '"';
    AppendJSONEscaped(items[i].key.prefix, out);
    AppendJSONEscaped(items[i].key.name, out);
    out += "\":";
    AppendJSONValue(items[i].value, out);
  }
  out += "}\n";
}

// --- Text ---------------------------------------------------------------------------------

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    return !plain;
  });
}

// Plain when it holds only letters, digits and -._/@^+ ; otherwise double-quoted with \" \\ \n
// \r \t and \xNN for other control characters. Bytes from 0x80 up are kept as they are.
void AppendTextString(std::string_view s, std::string& out) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  AppendQuoted(s, out);
}

void AppendTextValue(const FieldValue& value, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          AppendTextString(v, out);
        } else if constexpr (std::is_same_v<T, const ::plo::Error*>) {
          AppendTextString(v->Message(), out);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          // Numbers need no quoting: digits, sign, '.', 'e', "inf" and "nan" are all plain.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

void AppendTextPair(std::string_view prefix, std::string_view key, const FieldValue& value,
                    std::string& out) {
  out += ' ';
  out.append(prefix).append(key);
  out += '=';
  AppendTextValue(value, out);
}

void AppendText(const Record& record, bool milliseconds, std::string& out) {
  std::string time;
  AppendLocalTime(record.Time, milliseconds, time);
  out += kTextOwnKeys[0];
  out += '=';
  AppendTextString(time, out);
  AppendTextPair({}, kTextOwnKeys[1], LevelName(record.Level), out);
  AppendTextPair({}, kTextOwnKeys[2], record.Message, out);
  if (!record.Func.empty()) AppendTextPair({}, kTextOwnKeys[3], record.Func, out);
  if (!record.File.empty()) AppendTextPair({}, kTextOwnKeys[4], record.File, out);
  Items items;
  const size_t count = AppendFields(record.Fields, kTextOwnKeys, items, 0);
  std::sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count),
            [](const Item& a, const Item& b) { return a.key < b.key; });
  for (size_t i = 0; i < count; ++i) {
    AppendTextPair(items[i].key.prefix, items[i].key.name, items[i].value, out);
  }
  out += '\n';
}

// --- Function names -----------------------------------------------------------------------

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// When s[i] starts the word "operator", the length of the whole operator name ("operator()",
// "operator<<", "operator bool"), else 0. The name ends before its parameter list.
size_t OperatorNameLength(std::string_view s, size_t i) {
  constexpr std::string_view kOperator = "operator";
  if (s.substr(i, kOperator.size()) != kOperator) return 0;
  if (i > 0 && IsIdentifierChar(s[i - 1])) return 0;
  size_t end = i + kOperator.size();
  if (end < s.size() && IsIdentifierChar(s[end])) return 0;
  if (s.substr(end, 2) == "()") return end + 2 - i;
  while (end < s.size() && s[end] != '(') ++end;
  return end - i;
}

// When s[i] starts clang's "(anonymous namespace)", its length, else 0. The name gives it as g++
// does, "{anonymous}", so that log lines read the same whichever compiler built the binary.
size_t AnonymousNamespaceLength(std::string_view s, size_t i) {
  constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  return s.substr(i, kClangAnonymous.size()) == kClangAnonymous ? kClangAnonymous.size() : 0;
}

bool IsOpening(char c) { return c == '(' || c == '<' || c == '[' || c == '{'; }
bool IsClosing(char c) { return c == ')' || c == '>' || c == ']' || c == '}'; }

}  // namespace

void AppendRecord(const Record& record, Form form, std::string& out) {
  switch (form) {
    case Form::JSON:
      AppendJSON(record, out);
      return;
    case Form::Text:
      AppendText(record, true, out);
      return;
    case Form::DefaultText:
      AppendText(record, false, out);
      return;
  }
}

void AppendFunctionName(std::string_view prettyName, std::string& out) {
  // GCC appends template bindings: "void plo::Tpl<U>::Go() [with U = int]".
  std::string_view s = prettyName.substr(0, prettyName.find(" [with "));

  // The name begins after the last top-level space before the first top-level '(' (what lies
  // before that space is the return type and specifiers such as "static").
  size_t nameStart = 0;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (const size_t n = std::max(OperatorNameLength(s, i), AnonymousNamespaceLength(s, i))) {
      i += n - 1;
      continue;
    }
    const char c = s[i];
    if (c == '(' && depth == 0) break;
    if (IsOpening(c)) {
      ++depth;
    } else if (IsClosing(c)) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      nameStart = i + 1;
    }
  }

  // Copy the name, leaving out every top-level parameter list and the qualifiers after it up to
  // the next "::" ("Start(int)::<lambda()>" gives "Start::<lambda()>").
  const size_t outStart = out.size();
  depth = 0;
  for (size_t i = nameStart; i < s.size(); ++i) {
    if (const size_t n = OperatorNameLength(s, i)) {
      out.append(s.substr(i, n));
      i += n - 1;
      continue;
    }
    if (const size_t n = AnonymousNamespaceLength(s, i)) {
      out.append("{anonymous}");
      i += n - 1;
      continue;
    }
    const char c = s[i];
    if (c == '(' && depth == 0) {
      int parens = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == '(') ++parens;
        if (s[i] == ')' && --parens == 0) break;
      }
      const size_t next = s.find("::", i);
      if (next == std::string_view::npos) break;
      i = next - 1;
      continue;
    }
    if (IsOpening(c)) {
      ++depth;
    } else if (IsClosing(c)) {
      --depth;
    }
    out += c;
  }
  // Shapes this does not understand (a function returning a function pointer) keep the
  // compiler's text rather than an empty name.
  if (out.size() == outStart) out.append(prettyName);
}

}  // namespace plo::log::detail
