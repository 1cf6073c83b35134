/*
 * Implements Error as a shared, immutable Node of message, causes and place, with a null node
 * meaning success. Wrapping and Join drop successes from the causes, Wrap and At build a new node
 * around the old one, and Is walks the cause tree comparing nodes by identity.
 */
#include "lib/base/error.h"

namespace plo {

namespace {
// The accessors return these by reference for a success, which has no node.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
const ErrorPlace kNowhere;
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, {}}));
}

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return e.Ok(); });
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), {}}));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  if (cause.Ok()) return {};
  return Wrapping(fmt::format("{}: {}", context, cause.Message()), {cause});
}

Error Error::Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return e.Ok(); });
  if (errors.empty()) return {};
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  return Wrapping(std::move(text), std::move(errors));
}

const std::string& Error::Message() const { return node_ ? node_->Message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->Causes : kNoCauses; }

Error Error::At(ErrorPlace place) const {
  if (Ok()) return {};
  // The new node copies the message and has this error as its only cause, so Is still matches
  // through it.
  return Error(std::make_shared<const Node>(Node{node_->Message, {*this}, std::move(place)}));
}

const ErrorPlace& Error::Place() const { return node_ ? node_->Place : kNowhere; }

bool Is(const Error& err, const Error& target) {
  // Two successes match; a success and a failure never do.
  if (err.Ok() || target.Ok()) return err.Ok() && target.Ok();
  if (err.node_ == target.node_) return true;
  for (const Error& cause : err.node_->Causes) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace plo
