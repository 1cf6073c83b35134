/*
 * Implements the shared HTTP types: headers matched by name without regard to ASCII case, the
 * writer's status rules and deferral. Headers keep an ordered vector: Get and Has scan it, Set
 * removes every field of that name and appends the new one, and Add keeps duplicates. A status is
 * fixed by the first WriteHeader or Write. Fail clears the answer but keeps the hooks, and Defer
 * hands the writer to the server's deferrer.
 */
#include "lib/httpserver/http.h"

#include <algorithm>
#include <stdexcept>

#include "lib/base/ascii.h"

namespace plo::httpserver {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    // The first match in insertion order wins.
    if (EqualFoldASCII(k, name)) return v;
  }
  // A missing name and an empty value look alike here; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(entries_,
                             [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  // name is read here before it is moved on the next line. Appending puts the replaced field last.
  std::erase_if(entries_, [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::WriteHeader(int status) {
  // status_ 0 means unset, so only the first call takes effect.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  // Writing fixes the status at 200, so a later WriteHeader is ignored.
  if (status_ == 0) status_ = kDefaultStatus;
  body_.append(data);
}

void ResponseWriter::Fail(int status) {
  // hooks_ and deferrer_ are kept.
  header_ = Headers();
  body_.clear();
  status_ = status;
}

void ResponseWriter::RunFinishHooks() const {
  for (const FinishHook& hook : hooks_) hook(*this);
}

DeferredAnswer ResponseWriter::Defer() {
  // A default-constructed writer has no deferrer.
  if (deferrer_ == nullptr) throw std::logic_error("this response writer cannot defer its answer");
  // This is set before the move; a bool is copied by the move, so the writer left behind still
  // reports Deferred, which Respond checks.
  deferred_ = true;
  return DeferredAnswer(deferrer_->Defer(std::move(*this)));
}

}  // namespace plo::httpserver
