#include "lib/httpserver/server.h"

#include <fmt/chrono.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/mutex.h"
#include "lib/httpserver/request_parser.h"
#include "lib/httpserver/worker_pool.h"
#include "lib/logging/log.h"

namespace plo::httpserver {

const Error ErrServerClosed = Error::New("http: Server closed");

namespace detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = net::ip::tcp;
using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

namespace {

// After an answer that ends the connection, unread request bytes are drained for at most this
// long and this much, so that the peer reads the answer instead of a connection reset.
constexpr auto kLingerTimeout = std::chrono::milliseconds(500);
constexpr size_t kMaxDrainBytes = 256 << 10;
constexpr size_t kDrainChunk = 16 << 10;
// Room reserved for reading a request, the most Beast reads at once. Without it the buffer stays
// at Beast's minimum read size (a string body takes every chunk out of the buffer), and a 75 KB
// snapshot arrives in some 150 receive calls instead of two. An idle connection gives it back.
constexpr size_t kReadBufferBytes = 64 << 10;
// Room past the end of a body of declared length, for readers that scan it in wide words (the
// JSON decoder reads up to 64 bytes past the end): reserved before the body arrives, it spares
// them a copy of the whole body to make that room.
constexpr size_t kBodyTailRoom = 64;
// Storage of finished request bodies kept for the next ones (ServerCore::BorrowBodyStorage): a
// snapshot of a thousand measurements is some 75 KB, and storage freshly taken from the system
// costs a page fault per 4 KiB on the first write and a TLB flush when the allocator hands it
// back. At most this many are kept, each between these sizes, so that they hold a few MiB at
// most and a small body does not take a large one.
constexpr size_t kSpareBodies = 16;
constexpr size_t kMinSpareBodyBytes = 16 << 10;
constexpr size_t kMaxSpareBodyBytes = 256 << 10;
// A body at least this large, once its request is done, makes the allocator give its free memory
// back to the system: decoding it may have taken many times its size.
constexpr size_t kTrimAfterBodyBytes = 1 << 20;
// Requests for the inline paths with bodies up to this size are handled on the I/O thread;
// larger ones, whose decoding would hold up every connection, on the worker pool.
constexpr size_t kMaxInlineBodyBytes = 64 << 10;
// Pause before accepting again after a failed accept (for example, out of descriptors); it
// doubles while accepting keeps failing, up to the maximum, and a connection of the server that
// closes ends it early. One warning starts a run of failures, then one per interval at most.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kMaxAcceptRetryDelay = std::chrono::seconds(1);
constexpr auto kAcceptErrorLogInterval = std::chrono::minutes(1);
// The last part of the shutdown grace (this fraction of it) is kept for refusing with 503 the
// requests read but still unanswered, so that none is dropped without an answer.
constexpr int kRefusalShareOfGrace = 10;
constexpr unsigned kHttp11 = 11;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";
constexpr std::string_view kSchemeEnd = "://";

std::string FormatEndpoint(const Tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// A malformed request (answered 400), as opposed to a connection that failed or ended.
bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string ExceptionText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The path and query of a target: an origin-form target as it is; an absolute-form one
// (http://host:port/path?query, which HTTP/1.1 servers must accept) without scheme and authority.
std::string_view PathAndQuery(std::string_view target) {
  if (target.starts_with('/')) return target;
  const size_t authority = target.find(kSchemeEnd);
  if (authority == std::string_view::npos) return target;
  const size_t rest = target.find_first_of("/?", authority + kSchemeEnd.size());
  return rest == std::string_view::npos ? std::string_view() : target.substr(rest);
}

Request ToRequest(BeastRequest&& message, const std::string& remote) {
  Request request;
  request.Method = std::string(message.method_string());
  request.Target = std::string(message.target());
  const std::string_view pathAndQuery = PathAndQuery(request.Target);
  const size_t query = pathAndQuery.find('?');
  request.Path = pathAndQuery.substr(0, query);
  if (request.Path.empty()) request.Path = "/";  // http://host or http://host?query
  if (query != std::string::npos) request.Query = pathAndQuery.substr(query + 1);
  request.RemoteAddr = remote;
  for (const auto& field : message) {
    request.Header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  request.Body = std::move(message.body());
  return request;
}

BeastResponse ToBeastResponse(const ResponseWriter& writer, unsigned version, bool keepAlive,
                              bool head) {
  BeastResponse response;
  response.version(version);
  response.result(static_cast<unsigned>(writer.Status()));  // throws beyond 999
  for (const auto& [name, value] : writer.Header()) response.insert(name, value);
  if (!writer.Body().empty() && !writer.Header().Has("Content-Type")) {
    response.set(http::field::content_type, kDefaultContentType);
  }
  response.set(http::field::date,
               fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(std::time(nullptr))));
  response.body() = writer.Body();
  response.keep_alive(keepAlive);
  response.prepare_payload();         // throws for a body where the status allows none
  if (head) response.body().clear();  // Content-Length still tells the size
  return response;
}

}  // namespace

class Session;

// The state of one server. Sessions and the acceptor live on the single I/O thread, so none of
// their state needs a lock: one thread is plenty for a train's request rate, and handlers that
// may block, the only slow part, run on the worker pool. It is also the executor of the work that
// finishes deferred answers.
class ServerCore final : public Executor {
 public:
  ServerCore(WaitGroup& wg, Handler handler, ServerOptions options)
      : wg_(wg),
        handler_(std::move(handler)),
        options_(options),
        pool_(options.MaxHandlerThreads) {}

  Error Listen(std::string_view host, int64_t port, const std::string& address);
  // Accepts on the I/O thread from now on.
  void Serve();
  // Logs why serving ended and leaves the wait group.
  void EndServing(const Error& reason);
  void Stop();
  uint16_t Port() const { return port_; }

  // For sessions.
  const ServerOptions& Options() const { return options_; }
  net::io_context& Io() { return io_; }
  bool ShuttingDown() const { return shuttingDown_; }  // I/O thread only
  void Submit(std::function<void()> job) { pool_.Submit(std::move(job)); }
  bool RunsInline(const Request& request) const {
    return request.Body.size() <= kMaxInlineBodyBytes &&
           std::find(options_.InlinePaths.begin(), options_.InlinePaths.end(), request.Path) !=
               options_.InlinePaths.end();
  }
  // Runs the handler on the calling thread and builds the answer to send; nothing when the handler
  // deferred it (the deferred answer is sent to the session once finished).
  std::optional<BeastResponse> Respond(const std::shared_ptr<Session>& session, Request& request,
                                       unsigned version, bool keepAlive, bool head);
  // Deferred answers not finished yet: Stop waits for them while the I/O thread and the worker
  // pool still run the work that finishes them.
  WaitGroup& OpenDeferrals() { return openDeferrals_; }

  // Where the work of deferred answers runs: the I/O thread, the worker pool, and the I/O
  // thread's timers.
  void Post(std::function<void()> job) override { net::post(io_, std::move(job)); }
  void Block(std::function<void()> job) override { pool_.Submit(std::move(job)); }
  std::function<void()> At(Context::Clock::time_point when, std::function<void()> job) override;
  void Unregister(uint64_t id);
  // Read buffers lent to the requests being read and given back when their connection goes idle,
  // so that an idle connection holds none and a busy server does not allocate (and fault in) a
  // fresh one per request. I/O thread only.
  beast::flat_buffer BorrowReadBuffer();
  void ReturnReadBuffer(beast::flat_buffer buffer);
  // Body storage of at least bytes capacity, from a finished request's, or an empty string when
  // none fits; bodies given back after their handler ran. Any thread.
  std::string BorrowBodyStorage(size_t bytes);
  void ReturnBodyStorage(std::string body);
  // The request body budget shared by all connections (ServerOptions::MaxBodyBytesHeld).
  bool HoldBody(size_t bytes);
  void ReleaseBody(size_t bytes) { bodyBytesHeld_ -= bytes; }

 private:
  // Accepts the next connection unless one is being accepted, accepting waits for a retry, or
  // the server is at its connection limit (then the next connection that closes resumes it).
  void Accept();
  void OnAccept(const beast::error_code& ec, Tcp::socket socket);
  void RetryAccept(const beast::error_code& ec);
  // True when no more connections may be opened; the next one that closes then resumes
  // accepting.
  bool AtConnectionLimit();
  void StartSession(Tcp::socket socket);
  void BeginShutdown();
  std::vector<std::shared_ptr<Session>> LiveSessions();
  // False when sessions are still open after the timeout.
  bool AwaitSessionsGone(std::chrono::nanoseconds timeout);
  void RunIo();

  WaitGroup& wg_;
  const Handler handler_;
  const ServerOptions options_;

  // Declared before io_: sessions destroyed with the I/O context's queued handlers unregister.
  Mutex sessionsMutex_;
  std::condition_variable_any sessionsGone_;
  std::map<uint64_t, std::weak_ptr<Session>> sessions_ PLO_GUARDED_BY(sessionsMutex_);
  bool resumeAcceptOnClose_ PLO_GUARDED_BY(sessionsMutex_) = false;

  net::io_context io_{1};
  // Keeps the I/O thread running while handlers are busy and nothing else is pending.
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  Tcp::acceptor acceptor_{io_};
  net::steady_timer acceptRetry_{io_};
  bool acceptPending_ = false;  // I/O thread only: an accept or its retry is under way
  std::chrono::steady_clock::duration acceptRetryDelay_ = kAcceptRetryDelay;  // I/O thread only
  std::optional<std::chrono::steady_clock::time_point> acceptErrorLogged_;    // I/O thread only
  uint16_t port_ = 0;           // set by Listen, before any other thread exists
  bool listening_ = false;      // set by Serve, before the I/O thread starts
  bool shuttingDown_ = false;   // I/O thread only
  uint64_t nextSessionId_ = 0;  // I/O thread only
  // As many as requests were read at once; I/O thread only.
  std::vector<beast::flat_buffer> spareReadBuffers_;
  Mutex spareBodiesMutex_;
  std::vector<std::string> spareBodies_ PLO_GUARDED_BY(spareBodiesMutex_);
  std::atomic<bool> stopCalled_{false};
  WaitGroup openDeferrals_;
  // Request body bytes held by all connections. Taken on the I/O thread; given back there too,
  // except by a connection whose last holder is a worker.
  std::atomic<size_t> bodyBytesHeld_{0};

  // Destroyed before io_: running handlers finish, their queued answers die with io_.
  WorkerPool pool_;
  std::jthread ioThread_;
};

// One connection: reads requests one after another (keep-alive), hands each to the worker pool
// and writes the answer. Lives on the I/O thread; the worker holds it only to post the answer.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, Tcp::socket socket, uint64_t id)
      : server_(server), id_(id), socket_(std::move(socket)), timer_(server.Io()) {}
  ~Session() {
    ReleaseBody();
    server_.Unregister(id_);
  }

  void Start();
  // Closes a kept-alive connection that waits for its next request, and says whether it did
  // (at shutdown; at the connection limit, to make room). A new connection is left its header
  // deadline: its first request may already be on its way.
  bool CloseIfIdle() {
    if (state_ != State::Idle || firstRequest_) return false;
    Close();
    return true;
  }
  // The shutdown grace is ending: a request read but not answered is refused with 503 (its
  // handler never runs if it has not started); a connection still reading one is closed.
  void Refuse();
  void Close();
  // Sends the answer of the request being handled, from any thread; dropped when it comes after a
  // refusal.
  void PostAnswer(BeastResponse response);

 private:
  enum class State { Idle, Reading, Handling, Writing, Lingering, Closed };

  // A completion handler that runs step while holding this session. An exception from step is
  // logged and ends the connection: it never leaves the handler, where it would be lost with the
  // session's place in the protocol.
  template <typename Step>
  auto Guarded(Step step) {
    return [self = shared_from_this(), step = std::move(step)](auto&&... args) mutable {
      try {
        step(std::forward<decltype(args)>(args)...);
      } catch (...) {
        log::With("remote", self->remote_)
            .Error("http: I/O handler failed: {}", ExceptionText(std::current_exception()));
        self->Close();
      }
    };
  }

  // What the timer guards: until the header is in, the connection closes when it expires; while
  // a body is read, when no body bytes came for BodyProgressTimeout; while lingering, always.
  enum class Deadline { Header, Body, Linger };

  void ArmTimer(Deadline deadline);
  void AwaitRequest();
  void ReadHeader();
  void OnHeader(const beast::error_code& ec);
  void ReadBody();
  void ReadBodyPiece();
  void OnBody(const beast::error_code& ec);
  // Counts this connection's body storage as bytes (a total, not an increment) against the
  // server's budget; false when the budget cannot take it.
  bool HoldBody(size_t bytes);
  // Gives this connection's share of the budget back once its request is done with.
  void ReleaseBody();
  void Dispatch(Error bodyError);
  void Write(BeastResponse response);
  void OnWrite(const beast::error_code& ec, bool keepAlive);
  void AnswerAndClose(http::status status);
  void Linger();
  void Drain();

  ServerCore& server_;
  const uint64_t id_;
  Tcp::socket socket_;
  net::steady_timer timer_;  // the current Deadline
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<BeastResponse> response_;  // kept alive while it is written
  std::string remote_;
  State state_ = State::Idle;
  bool firstRequest_ = true;
  bool awaitingHeader_ = true;
  std::chrono::steady_clock::time_point bodyProgress_;  // when body bytes last came
  size_t bodyBytesHeld_ = 0;      // this connection's share of the server's body budget
  uint64_t timerGeneration_ = 0;  // tells a stale timer completion from the current one
  size_t drained_ = 0;
  // Set by the worker that runs the current request's handler, or by its refusal at shutdown:
  // whichever comes first, so that a refused request is never handled.
  std::atomic<bool> handlerClaimed_{false};
  // The method and target of the request being handled, for a refusal at shutdown.
  std::string handlingMethod_;
  std::string handlingTarget_;
};

void Session::Start() {
  beast::error_code ec;
  const Tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) remote_ = FormatEndpoint(peer);
  // The first request's header deadline runs from accept, including the wait for its first byte.
  timer_.expires_after(server_.Options().ReadHeaderTimeout);
  ArmTimer(Deadline::Header);
  AwaitRequest();
}

void Session::ArmTimer(Deadline deadline) {
  const uint64_t generation = ++timerGeneration_;
  timer_.async_wait(Guarded([this, generation, deadline](beast::error_code ec) {
    if (ec || generation != timerGeneration_) return;
    if (deadline == Deadline::Header && !awaitingHeader_) return;
    if (deadline == Deadline::Body) {
      const auto cut = bodyProgress_ + server_.Options().BodyProgressTimeout;
      if (state_ != State::Reading) return;
      if (cut > std::chrono::steady_clock::now()) {  // bytes came since the timer was set
        timer_.expires_at(cut);
        return ArmTimer(Deadline::Body);
      }
    }
    Close();
  }));
}

void Session::AwaitRequest() {
  state_ = State::Idle;
  awaitingHeader_ = true;
  if (buffer_.size() > 0) {  // a pipelined request is already here
    ReadHeader();
    return;
  }
  server_.ReturnReadBuffer(std::move(buffer_));  // an idle connection holds no buffer
  if (!firstRequest_) {  // the first request's header deadline runs since accept
    timer_.expires_after(server_.Options().IdleTimeout);
    ArmTimer(Deadline::Header);
  }
  socket_.async_wait(Tcp::socket::wait_read, Guarded([this](beast::error_code ec) {
                       if (state_ != State::Idle) return;
                       if (ec) return Close();
                       ReadHeader();
                     }));
}

void Session::ReadHeader() {
  state_ = State::Reading;
  if (!firstRequest_) {
    timer_.expires_after(server_.Options().ReadHeaderTimeout);
    ArmTimer(Deadline::Header);
  }
  if (buffer_.capacity() == 0) buffer_ = server_.BorrowReadBuffer();
  buffer_.reserve(kReadBufferBytes);
  parser_.emplace(server_.Options().MaxBodyBytes);
  http::async_read_header(socket_, buffer_, *parser_,
                          Guarded([this](beast::error_code ec, size_t) { OnHeader(ec); }));
}

void Session::OnHeader(const beast::error_code& ec) {
  if (state_ == State::Closed) return;
  awaitingHeader_ = false;
  firstRequest_ = false;
  timer_.cancel();
  if (ec == http::error::body_limit) return AnswerAndClose(http::status::payload_too_large);
  if (ec == http::error::header_limit) {
    return AnswerAndClose(http::status::request_header_fields_too_large);
  }
  if (IsParseError(ec)) return AnswerAndClose(http::status::bad_request);
  if (ec) return Close();
  const BeastRequest& request = parser_->get();
  if (const auto refused = CheckHead(request)) return AnswerAndClose(*refused);
  // A declared length is held in full from the start: the body's storage is reserved for it.
  if (!HoldBody(parser_->content_length().value_or(0))) {
    return AnswerAndClose(http::status::service_unavailable);
  }
  if (request.version() == kHttp11 && !parser_->is_done() &&
      beast::iequals(request[http::field::expect], "100-continue")) {
    net::async_write(socket_, net::buffer(kContinue),
                     Guarded([this](beast::error_code writeEc, size_t) {
                       if (state_ == State::Closed) return;
                       if (writeEc) return Close();
                       ReadBody();
                     }));
    return;
  }
  ReadBody();
}

// The body is read piece by piece, so that its storage is counted against the server's body
// budget as it grows and a body that stops coming is noticed.
void Session::ReadBody() {
  if (parser_->is_done()) return Dispatch({});
  if (const auto length = parser_->content_length()) {
    std::string& body = parser_->get().body();
    body = server_.BorrowBodyStorage(*length + kBodyTailRoom);
    body.reserve(*length + kBodyTailRoom);
  }
  bodyProgress_ = std::chrono::steady_clock::now();
  timer_.expires_at(bodyProgress_ + server_.Options().BodyProgressTimeout);
  ArmTimer(Deadline::Body);
  ReadBodyPiece();
}

void Session::ReadBodyPiece() {
  http::async_read_some(socket_, buffer_, *parser_,
                        Guarded([this](beast::error_code ec, size_t) { OnBody(ec); }));
}

// A body that cannot be read whole (bad chunking, the connection ended before the declared
// length) is the handler's to report: it gets the request with the read error.
void Session::OnBody(const beast::error_code& ec) {
  if (state_ == State::Closed) return;
  if (ec == http::error::body_limit) return AnswerAndClose(http::status::payload_too_large);
  if (ec) return Dispatch(Error::New(fmt::format("reading the request body: {}", ec.message())));
  if (!HoldBody(parser_->get().body().capacity())) {
    return AnswerAndClose(http::status::service_unavailable);
  }
  if (!parser_->is_done()) {
    bodyProgress_ = std::chrono::steady_clock::now();
    return ReadBodyPiece();
  }
  Dispatch({});
}

bool Session::HoldBody(size_t bytes) {
  if (bytes <= bodyBytesHeld_) return true;
  if (!server_.HoldBody(bytes - bodyBytesHeld_)) return false;
  bodyBytesHeld_ = bytes;
  return true;
}

void Session::ReleaseBody() { server_.ReleaseBody(std::exchange(bodyBytesHeld_, 0)); }

void Session::Dispatch(Error bodyError) {
  state_ = State::Handling;
  BeastRequest message = parser_->release();
  parser_.reset();
  const unsigned version = message.version();
  // After an unreadable body the connection's framing is lost: it ends after the answer.
  const bool keepAlive = !bodyError && message.keep_alive();
  const bool head = message.method() == http::verb::head;
  Request request = ToRequest(std::move(message), remote_);
  request.BodyError = std::move(bodyError);
  if (server_.Options().OnOwnAnswer) {
    handlingMethod_ = request.Method;
    handlingTarget_ = request.Target;
  }
  if (server_.RunsInline(request)) {
    std::optional<BeastResponse> response =
        server_.Respond(shared_from_this(), request, version, keepAlive, head);
    server_.ReturnBodyStorage(std::move(request.Body));
    if (response) Write(std::move(*response));
    return;
  }
  handlerClaimed_ = false;
  server_.Submit([self = shared_from_this(), request = std::move(request), version, keepAlive,
                  head]() mutable {
    if (self->handlerClaimed_.exchange(true)) return;  // refused while it waited
    std::optional<BeastResponse> response =
        self->server_.Respond(self, request, version, keepAlive, head);
    self->server_.ReturnBodyStorage(std::move(request.Body));
    if (response) self->PostAnswer(std::move(*response));
  });
}

void Session::PostAnswer(BeastResponse response) {
  net::post(server_.Io(), Guarded([this, response = std::move(response)]() mutable {
              Write(std::move(response));
            }));
}

void Session::Write(BeastResponse response) {
  // Not after an answer: a handler's answer that comes after the refusal at shutdown is dropped.
  if (state_ != State::Reading && state_ != State::Handling) return;
  ReleaseBody();  // the handler is done with the request
  state_ = State::Writing;
  const bool keepAlive = response.keep_alive() && !server_.ShuttingDown();
  response.keep_alive(keepAlive);
  response_ = std::move(response);
  http::async_write(socket_, *response_, Guarded([this, keepAlive](beast::error_code ec, size_t) {
                      OnWrite(ec, keepAlive);
                    }));
}

void Session::OnWrite(const beast::error_code& ec, bool keepAlive) {
  response_.reset();
  if (state_ == State::Closed) return;
  if (ec) return Close();
  if (!keepAlive || server_.ShuttingDown()) return Linger();
  AwaitRequest();
}

void Session::AnswerAndClose(http::status status) {
  if (const auto& observe = server_.Options().OnOwnAnswer) {
    // Before the request is handed on, its parser holds as much of its head as was read.
    if (state_ == State::Handling || !parser_) {
      observe(handlingMethod_, handlingTarget_, static_cast<int>(status));
    } else {
      observe(parser_->get().method_string(), parser_->get().target(), static_cast<int>(status));
    }
  }
  ResponseWriter writer;
  writer.WriteHeader(static_cast<int>(status));
  writer.Write(
      fmt::format("{} {}\n", static_cast<unsigned>(status), http::obsolete_reason(status)));
  Write(ToBeastResponse(writer, kHttp11, false, false));
}

void Session::Refuse() {
  if (state_ == State::Handling) {
    handlerClaimed_ = true;
    return AnswerAndClose(http::status::service_unavailable);
  }
  if (state_ == State::Idle || state_ == State::Reading) Close();
}

void Session::Linger() {
  state_ = State::Lingering;
  beast::error_code ignored;
  socket_.shutdown(Tcp::socket::shutdown_send, ignored);
  timer_.expires_after(kLingerTimeout);
  ArmTimer(Deadline::Linger);
  Drain();
}

void Session::Drain() {
  buffer_.consume(buffer_.size());
  socket_.async_read_some(buffer_.prepare(kDrainChunk),
                          Guarded([this](beast::error_code ec, size_t n) {
                            if (state_ == State::Closed) return;
                            drained_ += n;
                            if (ec || drained_ >= kMaxDrainBytes) return Close();
                            Drain();
                          }));
}

void Session::Close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  ReleaseBody();
  beast::error_code ignored;
  socket_.close(ignored);  // pending operations complete with operation_aborted
  timer_.cancel();
}

Error ServerCore::Listen(std::string_view host, int64_t port, const std::string& address) {
  auto failure = [&](const beast::error_code& ec) {
    return Error::New(fmt::format("listen tcp {}: {}", address, ec.message()));
  };
  if (port < 0 || port > std::numeric_limits<uint16_t>::max()) {
    return Error::New(fmt::format("listen tcp {}: invalid port", address));
  }
  beast::error_code ec;
  Tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket, or IPv4 alone where IPv6 is off.
    endpoint = Tcp::endpoint(Tcp::v6(), static_cast<uint16_t>(port));
    acceptor_.open(Tcp::v6(), ec);
    if (!ec) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      endpoint = Tcp::endpoint(Tcp::v4(), static_cast<uint16_t>(port));
      ec.clear();
      acceptor_.open(Tcp::v4(), ec);
    }
  } else {
    Tcp::resolver resolver(io_);
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return failure(ec);
    endpoint = results.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return failure(ec);
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return failure(ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return failure(ec);
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failure(ec);
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void ServerCore::Serve() {
  listening_ = true;
  Accept();
  ioThread_ = std::jthread([this] { RunIo(); });
}

void ServerCore::RunIo() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // A failing completion handler loses its connection, not the server.
      log::Error("http: I/O handler failed: {}", ExceptionText(std::current_exception()));
    }
  }
}

void ServerCore::Accept() {
  if (shuttingDown_ || acceptPending_) return;
  acceptPending_ = true;
  if (AtConnectionLimit()) {
    // Once a connection waits to be accepted, the oldest idle kept-alive connection makes room
    // for it (its end resumes accepting), so that idle clients cannot keep others out; without
    // one, accepting waits for a connection to end.
    acceptor_.async_wait(Tcp::acceptor::wait_read, [this](beast::error_code ec) {
      acceptPending_ = false;
      if (ec || shuttingDown_) return;
      if (!AtConnectionLimit()) return Accept();  // room was made meanwhile
      for (const auto& session : LiveSessions()) {
        if (session->CloseIfIdle()) return;
      }
    });
    return;
  }
  acceptor_.async_accept([this](beast::error_code ec, Tcp::socket socket) {
    acceptPending_ = false;
    OnAccept(ec, std::move(socket));
  });
}

bool ServerCore::AtConnectionLimit() {
  MutexLock lock(sessionsMutex_);
  if (sessions_.size() < options_.MaxConnections) return false;
  resumeAcceptOnClose_ = true;
  return true;
}

void ServerCore::OnAccept(const beast::error_code& ec, Tcp::socket socket) {
  if (shuttingDown_) return;
  if (ec) return RetryAccept(ec);
  acceptRetryDelay_ = kAcceptRetryDelay;
  acceptErrorLogged_.reset();
  try {
    StartSession(std::move(socket));
  } catch (...) {  // the connection is lost, the server keeps accepting
    log::Error("http: I/O handler failed: {}", ExceptionText(std::current_exception()));
  }
  Accept();
}

void ServerCore::RetryAccept(const beast::error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  if (!acceptErrorLogged_ || now - *acceptErrorLogged_ >= kAcceptErrorLogInterval) {
    acceptErrorLogged_ = now;
    log::WithError(Error::New(ec.message()))
        .Warn("http: Accept error; retrying in {}",
              std::chrono::duration_cast<std::chrono::milliseconds>(acceptRetryDelay_));
  }
  acceptPending_ = true;
  acceptRetry_.expires_after(acceptRetryDelay_);
  acceptRetryDelay_ =
      std::min<std::chrono::steady_clock::duration>(2 * acceptRetryDelay_, kMaxAcceptRetryDelay);
  {
    MutexLock lock(sessionsMutex_);
    resumeAcceptOnClose_ = true;
  }
  // Cancelled by a connection that closes (a descriptor came free) or by shutdown.
  acceptRetry_.async_wait([this](beast::error_code) {
    acceptPending_ = false;
    Accept();
  });
}

void ServerCore::StartSession(Tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  const uint64_t id = nextSessionId_++;
  auto session = std::make_shared<Session>(*this, std::move(socket), id);
  {
    MutexLock lock(sessionsMutex_);
    sessions_.emplace(id, session);
  }
  session->Start();
}

void ServerCore::EndServing(const Error& reason) {
  if (!Is(reason, ErrServerClosed)) {
    log::WithError(reason).Error("http server stopped unexpectedly");
  }
  log::WithError(reason).Info("http server stopped");
  wg_.Done();
}

void ServerCore::BeginShutdown() {
  shuttingDown_ = true;
  {
    MutexLock lock(sessionsMutex_);
    resumeAcceptOnClose_ = false;  // nothing is posted to the I/O context once it may stop
  }
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  EndServing(ErrServerClosed);
  for (const auto& session : LiveSessions()) session->CloseIfIdle();
}

std::vector<std::shared_ptr<Session>> ServerCore::LiveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  MutexLock lock(sessionsMutex_);
  for (const auto& [id, weak] : sessions_) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

beast::flat_buffer ServerCore::BorrowReadBuffer() {
  if (spareReadBuffers_.empty()) return {};
  beast::flat_buffer buffer = std::move(spareReadBuffers_.back());
  spareReadBuffers_.pop_back();
  return buffer;
}

void ServerCore::ReturnReadBuffer(beast::flat_buffer buffer) {
  // One that grew for a large header block is let go.
  if (buffer.capacity() > 0 && buffer.capacity() <= kReadBufferBytes) {
    buffer.clear();
    spareReadBuffers_.push_back(std::move(buffer));
  }
}

std::string ServerCore::BorrowBodyStorage(size_t bytes) {
  if (bytes < kMinSpareBodyBytes || bytes > kMaxSpareBodyBytes) return {};
  MutexLock lock(spareBodiesMutex_);
  // The smallest that fits, and not more than twice the size asked for.
  auto best = spareBodies_.end();
  for (auto it = spareBodies_.begin(); it != spareBodies_.end(); ++it) {
    if (it->capacity() >= bytes && it->capacity() <= 2 * bytes &&
        (best == spareBodies_.end() || it->capacity() < best->capacity())) {
      best = it;
    }
  }
  if (best == spareBodies_.end()) return {};
  std::string body = std::move(*best);
  *best = std::move(spareBodies_.back());
  spareBodies_.pop_back();
  return body;
}

void ServerCore::ReturnBodyStorage(std::string body) {
  if (body.capacity() >= kTrimAfterBodyBytes) {
    // The request is done with (its handler has returned): after one this large the allocator
    // holds far more free memory than the service uses; it goes back to the system.
    body = std::string();
    ::malloc_trim(0);
    return;
  }
  if (body.capacity() < kMinSpareBodyBytes || body.capacity() > kMaxSpareBodyBytes) return;
  body.clear();
  MutexLock lock(spareBodiesMutex_);
  if (spareBodies_.size() < kSpareBodies) spareBodies_.push_back(std::move(body));
}

bool ServerCore::HoldBody(size_t bytes) {
  if (bodyBytesHeld_.load() + bytes > options_.MaxBodyBytesHeld) return false;
  bodyBytesHeld_ += bytes;  // only the I/O thread adds: no other can pass the check meanwhile
  return true;
}

void ServerCore::Unregister(uint64_t id) {
  bool resume = false;
  {
    MutexLock lock(sessionsMutex_);
    sessions_.erase(id);
    resume = std::exchange(resumeAcceptOnClose_, false);
    if (sessions_.empty()) sessionsGone_.notify_all();
  }
  if (resume) {
    net::post(io_, [this] {
      acceptRetry_.cancel();  // a waiting retry runs now and accepts
      Accept();
    });
  }
}

namespace {

// The answer as the handler left it, or a 500 when it cannot be sent as it is (a status beyond
// 999, a body where the status allows none).
BeastResponse Answer(const ResponseWriter& writer, const Request& request, unsigned version,
                     bool keepAlive, bool head) {
  try {
    return ToBeastResponse(writer, version, keepAlive, head);
  } catch (...) {
    log::With("remote", request.RemoteAddr)
        .Error("http: panic serving {} {}: {}", request.Method, request.Target,
               ExceptionText(std::current_exception()));
  }
  ResponseWriter failed;
  failed.WriteHeader(kStatusInternalServerError);
  return ToBeastResponse(failed, version, false, head);
}

// A deferred answer of one request: sent to its session when finished, a 500 when dropped
// unfinished.
class SessionDeferral final : public Deferral {
 public:
  SessionDeferral(ServerCore& server, std::shared_ptr<Session> session, Request request,
                  ResponseWriter writer, unsigned version, bool keepAlive, bool head)
      : server_(server),
        session_(std::move(session)),
        request_(std::move(request)),
        writer_(std::move(writer)),
        version_(version),
        keepAlive_(keepAlive),
        head_(head) {
    server_.OpenDeferrals().Add(1);
  }
  ~SessionDeferral() override {
    if (finished_) return;
    writer_.Fail(kStatusInternalServerError);
    keepAlive_ = false;
    Finish();
  }
  SessionDeferral(const SessionDeferral&) = delete;
  SessionDeferral& operator=(const SessionDeferral&) = delete;

  ResponseWriter& Writer() override { return writer_; }
  Executor& Runner() override { return server_; }

  void Finish() override {
    if (std::exchange(finished_, true)) return;
    writer_.RunFinishHooks();
    session_->PostAnswer(Answer(writer_, request_, version_, keepAlive_, head_));
    session_.reset();
    server_.OpenDeferrals().Done();  // last: the server may stop once none is open
  }

 private:
  ServerCore& server_;
  std::shared_ptr<Session> session_;
  const Request request_;  // method, target and remote address only, for a log line
  ResponseWriter writer_;
  const unsigned version_;
  bool keepAlive_;
  const bool head_;
  bool finished_ = false;
};

// The deferrer of one request, for as long as its handler runs.
class RequestDeferrer final : public Deferrer {
 public:
  RequestDeferrer(ServerCore& server, const std::shared_ptr<Session>& session,
                  const Request& request, unsigned version, bool keepAlive, bool head)
      : server_(server),
        session_(session),
        request_(request),
        version_(version),
        keepAlive_(keepAlive),
        head_(head) {}

  std::shared_ptr<Deferral> Defer(ResponseWriter writer) override {
    Request about;
    about.Method = request_.Method;
    about.Target = request_.Target;
    about.RemoteAddr = request_.RemoteAddr;
    return std::make_shared<SessionDeferral>(server_, session_, std::move(about), std::move(writer),
                                             version_, keepAlive_, head_);
  }

 private:
  ServerCore& server_;
  const std::shared_ptr<Session>& session_;
  const Request& request_;
  const unsigned version_;
  const bool keepAlive_;
  const bool head_;
};

}  // namespace

std::optional<BeastResponse> ServerCore::Respond(const std::shared_ptr<Session>& session,
                                                 Request& request, unsigned version, bool keepAlive,
                                                 bool head) {
  RequestDeferrer deferrer(*this, session, request, version, keepAlive, head);
  ResponseWriter writer(&deferrer);
  bool failed = false;
  try {
    handler_(request, writer);
  } catch (...) {
    log::With("remote", request.RemoteAddr)
        .Error("http: panic serving {} {}: {}", request.Method, request.Target,
               ExceptionText(std::current_exception()));
    failed = true;
  }
  // A deferred answer is sent when finished, a 500 if it is dropped unfinished.
  if (writer.Deferred()) return std::nullopt;
  if (failed) writer.Fail(kStatusInternalServerError);
  writer.RunFinishHooks();
  return Answer(writer, request, version, keepAlive && !failed, head);
}

std::function<void()> ServerCore::At(Context::Clock::time_point when, std::function<void()> job) {
  auto timer = std::make_shared<net::steady_timer>(io_, when);
  // The wait holds the timer until it fires or is cancelled.
  timer->async_wait([timer, job = std::move(job)](const beast::error_code& ec) {
    if (!ec) job();
  });
  // The timer is the I/O thread's to touch.
  return [this, timer] { net::post(io_, [timer] { timer->cancel(); }); };
}

bool ServerCore::AwaitSessionsGone(std::chrono::nanoseconds timeout) {
  MutexLock lock(sessionsMutex_);
  return sessionsGone_.wait_for(
      lock, timeout, [this]() PLO_REQUIRES(sessionsMutex_) { return sessions_.empty(); });
}

void ServerCore::Stop() {
  if (stopCalled_.exchange(true)) return;
  if (listening_) {
    net::post(io_, [this] { BeginShutdown(); });
    const auto refusing = options_.ShutdownTimeout / kRefusalShareOfGrace;
    if (!AwaitSessionsGone(options_.ShutdownTimeout - refusing)) {
      log::Info("http server shutdown error: {}", ErrDeadlineExceeded);
      // Queued after beginShutdown, so it runs after it.
      net::post(io_, [this] {
        for (const auto& session : LiveSessions()) session->Refuse();
      });
      // What is not gone by then (a refusal still being written, a lingering connection) is
      // closed below.
      AwaitSessionsGone(refusing);
    }
    net::post(io_, [this] {
      for (const auto& session : LiveSessions()) session->Close();
    });
    // Each ends by its own deadline; the I/O thread and the pool run their work until then.
    openDeferrals_.Wait();
    net::post(io_, [this] { io_.stop(); });
    ioThread_.join();
    pool_.Close();
  }
  log::Info("http server shutdown complete");
}

}  // namespace detail

Server::Server(std::unique_ptr<detail::ServerCore> core) : core_(std::move(core)) {}

Server::~Server() { core_->Stop(); }

std::unique_ptr<Server> Server::Start(WaitGroup& wg, std::string_view host, int64_t port,
                                      Handler handler, ServerOptions options) {
  const std::string address = fmt::format("{}:{}", host, port);
  log::Info("HTTP interface starting on {}", address);
  auto core = std::make_unique<detail::ServerCore>(wg, std::move(handler), options);
  wg.Add(1);
  if (Error err = core->Listen(host, port, address)) {
    core->EndServing(err);
  } else {
    core->Serve();
  }
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

uint16_t Server::Port() const { return core_->Port(); }

void Server::Stop() { core_->Stop(); }

std::function<void()> StartServer(WaitGroup& wg, std::string_view host, int64_t port,
                                  Handler handler, ServerOptions options) {
  std::shared_ptr<Server> server = Server::Start(wg, host, port, std::move(handler), options);
  return [server] { server->Stop(); };
}

}  // namespace plo::httpserver
