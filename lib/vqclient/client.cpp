/*
 * Runs the VQ client's send path. The worker thread takes each envelope from the queue, validates
 * and marshals it, then SendWithRetry repeats SendAttempt. SendAttempt asks the breaker, makes one
 * request through TracedRequest and records the outcome. TracedRequest joins and escapes the
 * envelope path, times the HTTP call with a chain-monitoring trace and returns the status. After
 * each attempt UpdateState publishes whether the breaker is open under lock_, which State and the
 * breaker's Threshold callback also take.
 */
#include "lib/vqclient/client.h"

#include <fmt/format.h>

#include <condition_variable>

#include "lib/base/mutex.h"
#include "lib/base/time.h"
#include "lib/chainmonitoring/prefix.h"
#include "lib/logging/log.h"

namespace plo::vqclient {
namespace {

// Statuses from here on are failed attempts; below, 200 and 204 are successes and the others end
// the envelope silently.
constexpr int kFirstServerErrorStatus = 500;

// RFC 3986 pchar and "/": what a request target's path may carry unescaped.
bool IsPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// The path as a request target: every byte outside pchar and "/" percent-encoded, so that no
// configured path can break the request line.
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (IsPathChar(c)) {
      out += c;
    } else {
      // Bytes outside the set become %XX, so "a b%" turns into "a%20b%25". The cast keeps bytes
      // above 0x7F positive, so 0xC3 becomes "%C3".
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

std::string JoinPath(std::string_view path) {
  std::string joined;  // "/" and a segment for each segment kept
  joined.reserve(path.size() + 1);
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // ".." removes the last kept segment: with "/api/v1/.." joined goes from "/api/v1" to
      // "/api". When nothing is kept, rfind gives npos and min leaves joined empty.
      joined.resize(std::min(joined.size(), joined.rfind('/')));  // the last one kept goes
    } else if (!segment.empty() && segment != ".") {
      joined += '/';
      joined += segment;
    }
    start = end + 1;
  }
  // "/../.." leaves joined empty and becomes "/", and "/api/v1/" gets its trailing slash back.
  if (joined.empty() || path.ends_with('/')) joined += '/';
  return joined;
}

Result<std::unique_ptr<Client>> NewClient(Config config, EnvelopeQueue& queue,
                                          chainmonitoring::Spooler& spooler) {
  Result<URL> url = config.GetURL();
  if (!url) return Fail(url.error());
  if (Error err = config.ValidateTimeout()) return Fail(err);
  // The constructor is private and reachable through this friend, which is why std::make_unique
  // cannot be used here.
  return std::unique_ptr<Client>(new Client(std::move(config), *url, queue, spooler));
}

Client::Client(Config config, URL url, EnvelopeQueue& queue, chainmonitoring::Spooler& spooler)
    : config_(std::move(config)), url_(std::move(url)), queue_(queue), spooler_(spooler) {}

Client::~Client() { Stop(); }

std::chrono::nanoseconds Client::Timeout() const {
  return config_.Timeout.value_or(kDefaultTimeout);
}

void Client::Start() {
  log::Info("Starting {} client", kClientName);
  // The breaker keeps the default steady clock. Its Threshold callback takes a reader lock because
  // circuitBreakerConsecutiveFailures_ is guarded by lock_.
  breaker_ = std::make_unique<CircuitBreaker>(CircuitBreaker::Settings{
      .Name = std::string(kClientName),
      .OpenPeriod = config_.CircuitBreakerTimeout.value_or(kDefaultCircuitBreakerTimeout),
      .Threshold =
          [this] {
            ReaderLock lock(lock_);
            return circuitBreakerConsecutiveFailures_;
          },
  });
  http_ = std::make_unique<HTTPClient>(url_, Timeout());
  // The worker is started last, so breaker_ and http_ exist before it touches them.
  worker_ = std::jthread([this](std::stop_token stop) { Worker(stop); });
}

void Client::Stop() {
  // Returns at once before Start or after an earlier Stop, so repeated calls and the destructor's
  // call do nothing.
  if (!worker_.joinable()) return;
  // The stop request ends both Receive's wait and the retry wait.
  worker_.request_stop();
  worker_.join();
}

int Client::State() const {
  ReaderLock lock(lock_);
  return state_;
}

void Client::Worker(std::stop_token stop) {
  while (true) {
    // Receive hands out queued envelopes even after a stop request: ask first.
    std::optional<Envelope> envelope = stop.stop_requested() ? std::nullopt : queue_.Receive(stop);
    if (!envelope) {
      log::Info("Shutting down {} client", kClientName);
      return;
    }
    // An envelope that fails validation or marshalling is dropped without a request, so it never
    // reaches the breaker.
    if (Error err = envelope->Validate()) {
      log::WithError(err).Error("Cannot validate envelope");
      continue;
    }
    Result<std::string> body = envelope->Marshal();
    if (!body) {
      log::WithError(body.error()).Error("Cannot marshal message content");
      continue;
    }
    SendWithRetry(*envelope, *body, stop);
  }
}

void Client::SendWithRetry(const Envelope& envelope, const std::string& body,
                           std::stop_token stop) {
  Mutex waitMutex;  // only for the retry wait
  std::condition_variable_any retryWait;
  // Any failed attempt, breaker refusals included, is repeated only when the envelope asks for
  // Retry, and the rest of the queue waits behind it. With the default 1s timeout and a 30s open
  // period, a retried envelope is refused about 30 times before the half-open trial.
  while (!SendAttempt(envelope, body).Ok() && envelope.Retry) {
    log::Trace("Retrying after {}", DurationText(Timeout()));
    MutexLock lock(waitMutex);
    // Nothing notifies retryWait and the predicate is always false, so this is a sleep of
    // Timeout() that a stop request cuts short. stop_requested tells which of the two ended it.
    if (retryWait.wait_for(lock, stop, Timeout(), [] { return false; }) || stop.stop_requested()) {
      return;
    }
  }
}

Error Client::SendAttempt(const Envelope& envelope, const std::string& body) {
  Error err = breaker_->Allow();
  // A refusal by the breaker makes no request and records nothing.
  if (err.Ok()) {
    // Statuses below 500, such as 404, count as successes for the breaker.
    Result<int> status = Request(envelope, body);
    if (!status) {
      err = status.error();
    } else if (*status >= kFirstServerErrorStatus) {
      err = Error::New(fmt::format("failed to send request: response code {}", *status));
    }
    breaker_->Record(err.Ok());
  }
  // ErrOpenState is not logged, since it repeats on each retry while the breaker is open. After
  // the failure that opens the breaker, State is no longer Closed, so that failure logs at Debug
  // beside the breaker's own Error line.
  if (err && !Is(err, ErrOpenState)) {
    if (breaker_->State() == BreakerState::Closed) {
      log::WithError(err).Warn("Cannot send message to {}", kClientName);
    } else {
      log::WithError(err).Debug("Cannot send message to {}", kClientName);
    }
  }
  UpdateState();
  return err;
}

Result<int> Client::Request(const Envelope& envelope, const std::string& body) {
  // http_ is null only before Start.
  if (http_ == nullptr) return Fail(Error::New("invalid HTTP client"));
  return TracedRequest(*http_, spooler_, envelope, body);
}

Result<int> TracedRequest(HTTPClient& http, chainmonitoring::Spooler& spooler,
                          const Envelope& envelope, std::string_view body) {
  const std::string path = JoinPath(envelope.Path);
  if (path.empty()) return Fail(Error::New("path is empty"));
  // The method is checked before a trace starts, so an invalid request leaves no trace.
  if (!HTTPClient::IsMethod(envelope.Method)) {
    return Fail(Error::New(fmt::format(
        "failed to create HTTP request: net/http: invalid method \"{}\"", envelope.Method)));
  }
  auto trace = chainmonitoring::WithPathClientTrace(
      spooler, chainmonitoring::GetName(chainmonitoring::Prefix::ToKOVA, kClientName), path);
  if (!trace) {
    return Fail(Errorf(trace.error(), "failed to start client trace: {}", trace.error()));
  }
  // The trace is named by the joined path, while the request carries its escaped form.
  Result<HTTPClient::Response> response = http.Do(envelope.Method, EscapePath(path), body, **trace);
  if (!response) {
    return Fail(Errorf(response.error(), "failed to send content: {}", response.error()));
  }
  // A trace that cannot be ended fails the request even though VQ answered, so the breaker counts
  // it as a failure.
  if (Error err = (*trace)->End(response->Status, path, response->HeaderAt)) {
    return Fail(Errorf(err, "failed to end client trace: {}", err));
  }
  return response->Status;
}

void Client::UpdateState() {
  // The breaker is read outside lock_ because only the worker uses it; half-open counts as 1.
  const int state = breaker_->State() == BreakerState::Open ? 0 : 1;
  MutexLock lock(lock_);
  state_ = state;
}

}  // namespace plo::vqclient
