#include "lib/vqclient/client.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>

#include "lib/chainmonitoring/prefix.h"
#include "lib/logging/log.h"

namespace plo::vqclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr int kHTTPVersion = 11;
constexpr int kStatusOK = 200;
constexpr int kStatusNoContent = 204;
constexpr int kFirstServerErrorStatus = 500;
// VQ's answers are not used; a larger body is not read and the connection is closed instead.
constexpr uint64_t kMaxResponseBody = 64 * 1024;
constexpr std::string_view kContentType = "application/json";

// "1s", "250ms", "1500us": the delay as written in the retry line.
std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % seconds(1) == nanoseconds::zero()) return fmt::format("{}", duration_cast<seconds>(d));
  if (d % milliseconds(1) == nanoseconds::zero()) {
    return fmt::format("{}", duration_cast<milliseconds>(d));
  }
  return fmt::format("{}", d);
}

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

// A failure on a kept-alive connection before any of the response arrived: the peer closed the
// idle connection, and the request can go again on a new one.
bool IsStaleConnection(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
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

// ---- HTTPClient ----

HTTPClient::HTTPClient(URL url, std::chrono::nanoseconds timeout)
    : url_(std::move(url)),
      hostHeader_(fmt::format("{}:{}", url_.Host, url_.Port)),
      timeout_(timeout) {}

void HTTPClient::closeConnection() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  buffer_.clear();
  connected_ = false;
}

void HTTPClient::runUntil(const bool& done, SteadyClock::time_point deadline) {
  io_.restart();
  while (!done) {
    if (io_.run_one_until(deadline) == 0 && !done) {
      // Past the deadline: abort what is pending and let its handler see the error.
      resolver_.cancel();
      closeConnection();
      while (!done && io_.run_one() > 0) {
      }
      return;
    }
  }
}

Error HTTPClient::connect(chainmonitoring::HttpClientTrace& trace,
                          SteadyClock::time_point deadline) {
  beast::error_code ec;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
  const asio::ip::address literal = asio::ip::make_address(url_.Host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, url_.Port);
  } else {
    trace.DNSStart();
    resolver_.async_resolve(url_.Host, std::to_string(url_.Port),
                            [&](beast::error_code e, const tcp::resolver::results_type& results) {
                              ec = e;
                              for (const auto& entry : results) endpoints.push_back(entry);
                              done = true;
                            });
    runUntil(done, deadline);
    trace.DNSDone();
    if (ec) return Error::New(fmt::format("dial tcp: lookup {}: {}", url_.Host, ec.message()));
  }
  trace.ConnectStart();
  done = false;
  stream_.expires_at(deadline);
  stream_.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  runUntil(done, deadline);
  if (ec) {
    closeConnection();
    return Error::New(fmt::format("dial tcp {}: {}", hostHeader_, ec.message()));
  }
  connected_ = true;
  trace.GotConn();
  return {};
}

Result<HTTPClient::Response> HTTPClient::exchange(std::string_view method, std::string_view target,
                                                  std::string_view body,
                                                  chainmonitoring::HttpClientTrace& trace,
                                                  SteadyClock::time_point deadline, bool& stale) {
  stale = false;
  const bool reused = connected_;
  if (reused) {
    trace.GotConn();
  } else if (Error err = connect(trace, deadline)) {
    return Fail(err);
  }

  http::request<http::string_body> req{http::string_to_verb(method), target, kHTTPVersion};
  req.set(http::field::host, hostHeader_);
  req.set(http::field::content_type, kContentType);
  req.body() = std::string(body);
  req.prepare_payload();

  beast::error_code ec;
  bool done = false;
  stream_.expires_at(deadline);
  http::async_write(stream_, req, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  runUntil(done, deadline);

  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  if (!ec) {
    done = false;
    http::async_read_header(stream_, buffer_, parser, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    runUntil(done, deadline);
  }
  if (ec) {
    stale = reused && !parser.got_some() && IsStaleConnection(ec);
    const bool timedOut = SteadyClock::now() >= deadline;
    closeConnection();
    return Fail(Error::New(fmt::format("{} \"http://{}{}\": {}", method, hostHeader_, target,
                                       timedOut ? "Client.Timeout exceeded" : ec.message())));
  }
  const Response response{.status = static_cast<int>(parser.get().result_int()),
                          .headerAt = SteadyClock::now()};

  // The body is not used: read it so that the connection can carry the next request.
  if (!parser.is_done()) {
    done = false;
    http::async_read(stream_, buffer_, parser, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    runUntil(done, deadline);
  }
  if (ec || !parser.get().keep_alive()) closeConnection();
  return response;
}

Result<HTTPClient::Response> HTTPClient::Do(std::string_view method, std::string_view target,
                                            std::string_view body,
                                            chainmonitoring::HttpClientTrace& trace) {
  const SteadyClock::time_point deadline = SteadyClock::now() + timeout_;
  bool stale = false;
  Result<Response> response = exchange(method, target, body, trace, deadline, stale);
  if (stale) response = exchange(method, target, body, trace, deadline, stale);
  return response;
}

// ---- Client ----

Result<std::unique_ptr<Client>> NewClient(Config config, EnvelopeQueue& queue,
                                          Channel<int>* stateChannel) {
  Result<URL> url = config.GetURL();
  if (!url) return Fail(url.error());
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
            std::shared_lock lock(lock_);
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
  std::shared_lock lock(lock_);
  return state_;
}

void Client::worker(std::stop_token stop) {
  while (true) {
    // Receive hands out queued envelopes even after a stop request: ask first.
    std::optional<Envelope> envelope =
        stop.stop_requested() ? std::nullopt : queue_.Receive(stop);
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
  std::mutex waitMutex;  // only for the retry wait
  std::condition_variable_any retryWait;
  while (!sendAttempt(envelope, body).ok() && envelope.Retry) {
    log::Trace("Retrying after {}", DurationText(timeout()));
    std::unique_lock lock(waitMutex);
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
        result.err.ok() || (result.status != 0 && result.status < kFirstServerErrorStatus);
    breaker_->Record(success);
    if (!success) err = result.err;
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
  if (http_ == nullptr) return {.err = Error::New("invalid HTTP client")};
  const std::string path = JoinPath(envelope.Path);
  if (path.empty()) return {.err = Error::New("path is empty")};
  if (beast::http::string_to_verb(envelope.Method) == beast::http::verb::unknown) {
    return {.err = Error::New(fmt::format("failed to create HTTP request: net/http: invalid method "
                                          "\"{}\"",
                                          envelope.Method))};
  }
  auto trace = chainmonitoring::WithPathClientTrace(
      chainmonitoring::GetName(chainmonitoring::Prefix::ToKOVA, kClientName), path);
  if (!trace) {
    return {.err = Errorf(trace.error(), "failed to start client trace: {}", trace.error())};
  }
  Result<HTTPClient::Response> response =
      http_->Do(envelope.Method, EscapePath(path), body, **trace);
  if (!response) {
    return {.err = Errorf(response.error(), "failed to send content: {}", response.error())};
  }
  if (Error err = (*trace)->End(response->status, path, response->headerAt)) {
    return {.err = Errorf(err, "failed to end client trace: {}", err)};
  }
  if (response->status == kStatusOK || response->status == kStatusNoContent) return {};
  return {
      .err = Error::New(fmt::format("failed to send request: response code {}", response->status)),
      .status = response->status};
}

void Client::updateState() {
  const int state = breaker_->State() == BreakerState::Open ? 0 : 1;
  bool changed = false;
  {
    std::unique_lock lock(lock_);
    changed = state_ != state;
    state_ = state;
  }
  // The worker is the only writer, so posting after the lock keeps the order of changes.
  if (changed && stateChannel_ != nullptr) stateChannel_->Send(state);
}

}  // namespace plo::vqclient
