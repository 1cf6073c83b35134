#include "lib/vqclient/http_client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

namespace plo::vqclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr int kHTTPVersion = 11;
// VQ's answers are not used; a larger body is not read and the connection is closed instead.
constexpr uint64_t kMaxResponseBody = 64 * 1024;
constexpr std::string_view kContentType = "application/json";
constexpr int kStatusSwitchingProtocols = 101;

// An interim answer: another answer to the same request follows it. 101 is final: it hands the
// connection to another protocol.
bool IsInterim(unsigned status) { return status / 100 == 1 && status != kStatusSwitchingProtocols; }

// A failure on a kept-alive connection before any of the answer arrived: the peer closed the
// idle connection, and the request can go again on a new one.
bool IsStaleConnection(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// A TCP connection whose every wait ends at the current request's deadline. Beast reads and
// writes on it synchronously; the socket is non-blocking and the stream waits for it with ppoll
// until the deadline, so that a request to a ready peer costs one send, one wait and one receive
// (an event loop costs a speculative receive and a second wait more).
class DeadlineStream {
 public:
  explicit DeadlineStream(asio::io_context& io) : socket_(io) {}

  Tcp::socket& Socket() { return socket_; }
  void SetDeadline(SteadyClock::time_point deadline) { deadline_ = deadline; }

  // A new connection to endpoint; past the deadline it fails with operation_aborted.
  beast::error_code Connect(const Tcp::endpoint& endpoint) {
    beast::error_code ec;
    socket_.close(ec);  // the previous address's failed attempt
    socket_.open(endpoint.protocol(), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return ec;
    if (::connect(socket_.native_handle(), endpoint.data(), endpoint.size()) == 0) return {};
    if (errno != EINPROGRESS && errno != EINTR) return SystemError(errno);
    if (!Wait(POLLOUT, ec)) return ec;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      return SystemError(errno);
    }
    return SystemError(error);
  }

  // Beast's SyncReadStream and SyncWriteStream. The overloads without an error code are only
  // declared, for the concepts' checks: Beast's reads and writes with an error code (the only
  // ones used here) call the others.
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers);
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    // The answer comes after the request went: wait first.
    while (Wait(POLLIN, ec)) {
      const size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
    }
    return 0;
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers);
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    // The socket's send buffer has room: write first.
    do {
      const size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
    } while (Wait(POLLOUT, ec));
    return 0;
  }

 private:
  static beast::error_code SystemError(int error) {
    return {error, boost::system::system_category()};
  }

  // Waits until the socket is ready for events (or has failed: the next call on it tells how).
  // Past the deadline it returns false with operation_aborted, as a cancelled operation would.
  bool Wait(short events, beast::error_code& ec) {
    while (true) {
      const auto left = deadline_ - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        ec = asio::error::operation_aborted;
        return false;
      }
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{.tv_sec = seconds.count(), .tv_nsec = (left - seconds).count()};
      pollfd p{.fd = socket_.native_handle(), .events = events, .revents = 0};
      const int ready = ::ppoll(&p, 1, &timeout, nullptr);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        ec = SystemError(errno);
        return false;
      }
    }
  }

  Tcp::socket socket_;
  SteadyClock::time_point deadline_;
};

}  // namespace

struct HTTPClient::Connection {
  Connection(URL url, std::chrono::nanoseconds timeout, NameLookup::LookupFunc lookup)
      : Url(std::move(url)),
        HostHeader(Url.Authority()),
        Timeout(timeout),
        Lookup(Url.Host, Url.Port, std::move(lookup)) {}

  // One exchange on the current connection, opening one first when there is none. stale is set
  // when it failed on a reused connection before any of the answer arrived.
  Result<Response> Exchange(std::string_view method, std::string_view target, std::string_view body,
                            chainmonitoring::HttpClientTrace& trace,
                            SteadyClock::time_point deadline, bool& stale);
  Error Connect(chainmonitoring::HttpClientTrace& trace, SteadyClock::time_point deadline);
  void CloseConnection();

  const URL Url;
  const std::string HostHeader;
  const std::chrono::nanoseconds Timeout;
  NameLookup Lookup;
  asio::io_context Io;  // the socket's; nothing runs on it
  DeadlineStream Stream{Io};
  beast::flat_buffer Buffer;
  bool Connected = false;  // Stream holds a connection that may be reused
};

void HTTPClient::Connection::CloseConnection() {
  beast::error_code ignored;
  Stream.Socket().shutdown(Tcp::socket::shutdown_both, ignored);
  Stream.Socket().close(ignored);
  Buffer.clear();
  Connected = false;
}

Error HTTPClient::Connection::Connect(chainmonitoring::HttpClientTrace& trace,
                                      SteadyClock::time_point deadline) {
  beast::error_code ec;
  NameLookup::Endpoints endpoints;
  const asio::ip::address literal = asio::ip::make_address(Url.Host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, Url.Port);
  } else {
    trace.DNSStart();
    Result<NameLookup::Endpoints> resolved = Lookup.Resolve(deadline);
    trace.DNSDone();
    if (!resolved) {
      return Error::New(fmt::format("dial tcp: lookup {}: {}", Url.Host, resolved.error()));
    }
    endpoints = std::move(*resolved);
  }
  trace.ConnectStart();
  // Each address in turn until one connects; the deadline ends the whole attempt.
  ec = asio::error::not_found;
  for (const Tcp::endpoint& endpoint : endpoints) {
    ec = Stream.Connect(endpoint);
    if (!ec || ec == asio::error::operation_aborted) break;
  }
  if (ec) {
    CloseConnection();
    return Error::New(fmt::format("dial tcp {}: {}", HostHeader, ec.message()));
  }
  Connected = true;
  trace.GotConn();
  return {};
}

Result<HTTPClient::Response> HTTPClient::Connection::Exchange(
    std::string_view method, std::string_view target, std::string_view body,
    chainmonitoring::HttpClientTrace& trace, SteadyClock::time_point deadline, bool& stale) {
  stale = false;
  Stream.SetDeadline(deadline);
  const bool reused = Connected;
  if (reused) {
    trace.GotConn();
  } else if (Error err = Connect(trace, deadline)) {
    return Fail(err);
  }

  // The body is sent from the caller's text, not copied into the request.
  http::request<http::span_body<const char>> req{http::string_to_verb(method), target,
                                                 kHTTPVersion};
  req.set(http::field::host, HostHeader);
  req.set(http::field::content_type, kContentType);
  req.body() = {body.data(), body.size()};
  req.prepare_payload();

  beast::error_code ec;
  http::write(Stream, req, ec);

  // A parser reads one answer: each interim answer takes one, and so does the final answer.
  std::optional<http::response_parser<http::string_body>> parser;
  bool answered = false;  // some of an answer arrived
  while (!ec && (!parser || IsInterim(parser->get().result_int()))) {
    parser.emplace();
    parser->body_limit(kMaxResponseBody);
    http::read_header(Stream, Buffer, *parser, ec);
    answered = answered || parser->got_some();
  }
  if (ec) {
    stale = reused && !answered && IsStaleConnection(ec);
    const bool timedOut = SteadyClock::now() >= deadline;
    CloseConnection();
    return Fail(Error::New(fmt::format("{} \"http://{}{}\": {}", method, HostHeader, target,
                                       timedOut ? "Client.Timeout exceeded" : ec.message())));
  }
  const Response response{.Status = static_cast<int>(parser->get().result_int()),
                          .HeaderAt = SteadyClock::now()};

  // The body is not used. One that only the end of the connection ends would hold the request
  // until its timeout, and after 101 the connection speaks another protocol: close it unread.
  if (parser->need_eof() || response.Status == kStatusSwitchingProtocols) {
    CloseConnection();
    return response;
  }
  // Otherwise read the body so that the connection can carry the next request.
  if (!parser->is_done()) http::read(Stream, Buffer, *parser, ec);
  if (ec || !parser->get().keep_alive()) CloseConnection();
  return response;
}

HTTPClient::HTTPClient(URL url, std::chrono::nanoseconds timeout, NameLookup::LookupFunc lookup)
    : conn_(std::make_unique<Connection>(std::move(url), timeout, std::move(lookup))) {}

HTTPClient::~HTTPClient() = default;

bool HTTPClient::IsMethod(std::string_view method) {
  return http::string_to_verb(method) != http::verb::unknown;
}

Result<HTTPClient::Response> HTTPClient::Do(std::string_view method, std::string_view target,
                                            std::string_view body,
                                            chainmonitoring::HttpClientTrace& trace) {
  const SteadyClock::time_point deadline = SteadyClock::now() + conn_->Timeout;
  bool stale = false;
  Result<Response> response = conn_->Exchange(method, target, body, trace, deadline, stale);
  if (stale) response = conn_->Exchange(method, target, body, trace, deadline, stale);
  return response;
}

}  // namespace plo::vqclient
