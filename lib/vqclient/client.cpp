#include "lib/vqclient/client.h"

#include <fmt/format.h>

#include <condition_variable>

#include "lib/base/mutex.h"
#include "lib/base/time.h"
#include "lib/chainmonitoring/prefix.h"
#include "lib/logging/log.h"

namespace plo::vqclient {
namespace {

constexpr int kStatusOK = 200;
constexpr int kStatusNoContent = 204;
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
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

std::string JoinPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string joined;
  for (std::string_view segment : kept) {
    joined += '/';
    joined += segment;
  }
  if (joined.empty() || path.ends_with('/')) joined += '/';
  return joined;
}

Result<std::unique_ptr<Client>> NewClient(Config config, EnvelopeQueue& queue,
                                          Channel<int>* stateChannel) {
  Result<URL> url = config.GetURL();
  if (!url) return Fail(url.error());
  if (Error err = config.ValidateTimeout()) return Fail(err);
  return std::unique_ptr<Client>(new Client(std::move(config), *url, queue, stateChannel));
}

Client::Client(Config config, URL url, EnvelopeQueue& queue, Channel<int>* stateChannel)
    : config_(std::move(config)),
      url_(std::move(url)),
      queue_(queue),
      stateChannel_(stateChannel) {}

Client::~Client() { Stop(); }

std::chrono::nanoseconds Client::timeout() const {
  return config_.Timeout.value_or(kDefaultTimeout);
}

void Client::Start() {
  log::Info("Starting {} client", kClientName);
  breaker_ = std::make_unique<CircuitBreaker>(CircuitBreaker::Settings{
      .Name = std::string(kClientName),
      .OpenPeriod = config_.CircuitBreakerTimeout.value_or(kDefaultCircuitBreakerTimeout),
      .Threshold =
          [this] {
            ReaderLock lock(lock_);
            return circuitBreakerConsecutiveFailures_;
          },
  });
  http_ = std::make_unique<HTTPClient>(url_, timeout());
  worker_ = std::jthread([this](std::stop_token stop) { worker(stop); });
}

void Client::Stop() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  worker_.join();
}

int Client::State() const {
  ReaderLock lock(lock_);
  return state_;
}

void Client::worker(std::stop_token stop) {
  while (true) {
    // Receive hands out queued envelopes even after a stop request: ask first.
    std::optional<Envelope> envelope = stop.stop_requested() ? std::nullopt : queue_.Receive(stop);
    if (!envelope) {
      log::Info("Shutting down {} client", kClientName);
      return;
    }
    if (Error err = envelope->Validate()) {
      log::WithError(err).Error("Cannot validate envelope");
      continue;
    }
    Result<std::string> body = envelope->Marshal();
    if (!body) {
      log::WithError(body.error()).Error("Cannot marshal message content");
      continue;
    }
    sendWithRetry(*envelope, *body, stop);
  }
}

void Client::sendWithRetry(const Envelope& envelope, const std::string& body,
                           std::stop_token stop) {
  Mutex waitMutex;  // only for the retry wait
  std::condition_variable_any retryWait;
  while (!sendAttempt(envelope, body).ok() && envelope.Retry) {
    log::Trace("Retrying after {}", DurationText(timeout()));
    MutexLock lock(waitMutex);
    if (retryWait.wait_for(lock, stop, timeout(), [] { return false; }) || stop.stop_requested()) {
      return;
    }
  }
}

Error Client::sendAttempt(const Envelope& envelope, const std::string& body) {
  Error err = breaker_->Allow();
  if (err.ok()) {
    RequestResult result = request(envelope, body);
    const bool success =
        result.Err.ok() || (result.Status != 0 && result.Status < kFirstServerErrorStatus);
    breaker_->Record(success);
    if (!success) err = result.Err;
  }
  if (err && !Is(err, ErrOpenState)) {
    if (breaker_->State() == BreakerState::Closed) {
      log::WithError(err).Warn("Cannot send message to {}", kClientName);
    } else {
      log::WithError(err).Debug("Cannot send message to {}", kClientName);
    }
  }
  updateState();
  return err;
}

RequestResult Client::request(const Envelope& envelope, const std::string& body) {
  if (http_ == nullptr) return {.Err = Error::New("invalid HTTP client")};
  const std::string path = JoinPath(envelope.Path);
  if (path.empty()) return {.Err = Error::New("path is empty")};
  if (!HTTPClient::IsMethod(envelope.Method)) {
    return {.Err = Error::New(fmt::format("failed to create HTTP request: net/http: invalid method "
                                          "\"{}\"",
                                          envelope.Method))};
  }
  auto trace = chainmonitoring::WithPathClientTrace(
      chainmonitoring::GetName(chainmonitoring::Prefix::ToKOVA, kClientName), path);
  if (!trace) {
    return {.Err = Errorf(trace.error(), "failed to start client trace: {}", trace.error())};
  }
  Result<HTTPClient::Response> response =
      http_->Do(envelope.Method, EscapePath(path), body, **trace);
  if (!response) {
    return {.Err = Errorf(response.error(), "failed to send content: {}", response.error())};
  }
  if (Error err = (*trace)->End(response->Status, path, response->HeaderAt)) {
    return {.Err = Errorf(err, "failed to end client trace: {}", err)};
  }
  if (response->Status == kStatusOK || response->Status == kStatusNoContent) return {};
  return {
      .Err = Error::New(fmt::format("failed to send request: response code {}", response->Status)),
      .Status = response->Status};
}

void Client::updateState() {
  const int state = breaker_->State() == BreakerState::Open ? 0 : 1;
  bool changed = false;
  {
    MutexLock lock(lock_);
    changed = state_ != state;
    state_ = state;
  }
  // The worker is the only writer, so posting after the lock keeps the order of changes.
  if (changed && stateChannel_ != nullptr) stateChannel_->Send(state);
}

}  // namespace plo::vqclient
