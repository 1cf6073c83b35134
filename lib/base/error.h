// Errors as values: an Error is empty on success, otherwise a message with optional causes.
// Wrapping keeps the cause recognisable (Is finds a sentinel anywhere in the chain), and Join
// collects independent failures into one error whose text has one line per failure. Neither an
// Error nor a Result can be dropped unseen: a caller that means to drop one says so with
// IgnoreError() and a comment on why.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plo {

// Where in an input an error was met, as data beside the error's text (which names it too): the
// path of a configuration key or the line of a file.
struct ErrorPlace {
  std::string Key;  // empty: not about one key
  int Line = 0;     // 1-based; 0: not about one line
};

class [[nodiscard]] Error {
 public:
  // The success value.
  Error() = default;

  // A new error with the given text; also the way to declare a sentinel.
  static Error New(std::string message);

  // An error with its own full text that wraps the causes (fmt's "%w" in spirit): Is() finds
  // each cause and whatever they wrap. Empty causes are dropped.
  static Error Wrapping(std::string message, std::vector<Error> causes);

  // "context: cause text", wrapping cause. Wrap of a success is a success.
  static Error Wrap(const Error& cause, std::string_view context);

  // Independent failures joined: the text is their texts, one per line. Success values are
  // skipped; when every value is a success the result is a success.
  static Error Join(std::vector<Error> errors);

  bool Ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The text; empty for success.
  const std::string& Message() const;

  // The errors this one wraps or joins (empty for a leaf or success).
  const std::vector<Error>& Causes() const;

  // True when target is err itself or anywhere in its chain of causes. Identity, not text.
  friend bool Is(const Error& err, const Error& target);

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // This error's text, wrapping it, with the place it was met attached. A success stays one.
  Error At(ErrorPlace place) const;
  // The place attached with At; empty when none was.
  const ErrorPlace& Place() const;

  // Drops the error on purpose; the caller says why beside the call.
  void IgnoreError() const {}

 private:
  struct Node {
    std::string Message;
    std::vector<Error> Causes;
    ErrorPlace Place;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

// Formats a text with fmt and wraps the given cause, so that Is() still finds it.
template <typename... Args>
Error Errorf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrapping(fmt::format(format, std::forward<Args>(args)...), {cause});
}

// A value or the error that prevented it: std::expected with Error, marked [[nodiscard]].
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;

  // Drops the value or the error on purpose; the caller says why beside the call.
  void IgnoreError() const {}
};

// Values read as far as they went and the errors met on the way: what a reader returns that
// keeps what decodes and reports the rest. Error joins the errors met (Causes() lists them, one
// each, in the order met); success when there were none.
template <typename T>
struct Partial {
  T Values;
  plo::Error Error;
};

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace plo

template <>
struct fmt::formatter<plo::Error> : fmt::formatter<std::string_view> {
  auto format(const plo::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
