// The HTTP vocabulary shared by the servers, the router and every handler of the service:
// a received request, the response a handler builds, handlers and middleware. Nothing here
// depends on the HTTP stack underneath.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/executor.h"

namespace plo::httpserver {

// What the service answers when it failed, and what the server answers for a handler that throws.
inline constexpr int kStatusInternalServerError = 500;

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value under the name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value under the name by this one.
  void Set(std::string name, std::string value);
  // Adds a value, keeping those already there.
  void Add(std::string name, std::string value);

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// One received request. A handler may attach request-scoped values for the handlers and
// middleware after it (route name, readiness conditions); the request lives as long as the
// handler call, and is used by one thread at a time.
class Request {
 public:
  std::string Method;      // "GET", "PUT", ...
  std::string Target;      // as received: path, and "?" and query if any
  std::string Path;        // Target's path (for an absolute-form target, after the authority)
  std::string Query;       // Target after the "?", empty when there is none
  std::string Pattern;     // the route pattern a router matched; empty before routing
  std::string RemoteAddr;  // the peer as address:port
  Headers Header;
  std::string Body;
  // Set when the body could not be read whole (bad chunking, fewer bytes than declared, the
  // connection cut mid-body); Body then holds what arrived. The connection ends after the answer.
  Error BodyError;

  // Attaches a value under the key, replacing any value there.
  template <typename T>
  void SetValue(std::string_view key, T value) {
    for (auto& [k, v] : values_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(std::string(key), std::move(value));
  }

  // The value under the key, or null when there is none or it is of another type.
  template <typename T>
  const T* Value(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, std::any>> values_;  // few entries: a vector beats a map
};

class ResponseWriter;
class DeferredAnswer;

namespace detail {

// The answer of a request whose handler returned before it was complete (ResponseWriter::Defer),
// as the server keeps it until it is finished.
class Deferral {
 public:
  virtual ~Deferral() = default;
  virtual ResponseWriter& Writer() = 0;
  virtual Executor& Runner() = 0;
  virtual void Finish() = 0;
};

// What a server gives each request's writer so that its handler can defer the answer.
class Deferrer {
 public:
  virtual ~Deferrer() = default;
  // Takes over what was written so far.
  virtual std::shared_ptr<Deferral> Defer(ResponseWriter writer) = 0;
};

}  // namespace detail

// The response a handler builds; the server sends it once the handler has returned, or, when the
// handler deferred it, once it is finished. The status stays readable afterwards, so a middleware
// can record it.
class ResponseWriter {
 public:
  static constexpr int kDefaultStatus = 200;
  using FinishHook = std::function<void(const ResponseWriter&)>;

  ResponseWriter() = default;
  // A writer whose handler may defer the answer to deferrer (a server's).
  explicit ResponseWriter(detail::Deferrer* deferrer) : deferrer_(deferrer) {}

  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }

  // Sets the status (100 to 999). Only the first call counts; Write implies 200 when no status
  // was set before it.
  void WriteHeader(int status);
  // Appends to the body.
  void Write(std::string_view data);

  // The status set, or 200 when none was.
  int Status() const { return status_ == 0 ? kDefaultStatus : status_; }
  const std::string& Body() const { return body_; }

  // Calls hook with the answer as it is sent (hooks in the order they were given): the handler's,
  // or a 500 when the handler threw or dropped a deferred answer unfinished.
  void OnFinish(FinishHook hook) { hooks_.push_back(std::move(hook)); }
  // For servers: drops what was written and sets status instead (the handler failed); the hooks
  // stay.
  void Fail(int status);
  // For servers: runs the hooks, once the answer is final.
  void RunFinishHooks() const;

  // The answer is not complete when the handler returns: the handler (or whoever it hands the
  // returned answer to) writes it with DeferredAnswer::Writer and sends it with Finish, from any
  // thread. What was written so far, hooks included, moves to the deferred answer; this writer is
  // not used again. Only for writers of a server that defers (the API server does).
  DeferredAnswer Defer();
  // Whether the handler deferred the answer.
  bool Deferred() const { return deferred_; }

 private:
  Headers header_;
  std::string body_;
  int status_ = 0;  // 0 until set
  std::vector<FinishHook> hooks_;
  detail::Deferrer* deferrer_ = nullptr;
  bool deferred_ = false;
};

// An answer that a handler deferred (ResponseWriter::Defer). Copies share it. Finished once; when
// the last copy of an unfinished answer goes, the request is answered 500.
class DeferredAnswer {
 public:
  explicit DeferredAnswer(std::shared_ptr<detail::Deferral> deferral)
      : deferral_(std::move(deferral)) {}

  ResponseWriter& Writer() { return deferral_->Writer(); }
  // Where the work that finishes the answer may continue; it runs for as long as some answer is
  // unfinished, even while its server stops.
  Executor& Runner() { return deferral_->Runner(); }
  // Sends the answer as written. Once.
  void Finish() { deferral_->Finish(); }

 private:
  std::shared_ptr<detail::Deferral> deferral_;
};

// Handlers are called concurrently from several threads.
using Handler = std::function<void(Request&, ResponseWriter&)>;
// Takes the next handler and returns the handler that wraps it.
using Middleware = std::function<Handler(Handler)>;

}  // namespace plo::httpserver
