#include "lib/vqclient/http_client.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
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
  // Runs the io_context until done is set; past the deadline the pending operation is aborted
  // and completes with an error. This is the only timeout: the stream arms no timers of its own
  // (they cost two timer-fd updates per request).
  void RunUntil(const bool& done, SteadyClock::time_point deadline);
  void CloseConnection();

  const URL Url;
  const std::string HostHeader;
  const std::chrono::nanoseconds Timeout;
  NameLookup Lookup;
  asio::io_context Io;
  beast::tcp_stream Stream{Io};
  beast::flat_buffer Buffer;
  bool Connected = false;  // stream_ holds a connection that may be reused
};

void HTTPClient::Connection::CloseConnection() {
  beast::error_code ignored;
  Stream.socket().shutdown(Tcp::socket::shutdown_both, ignored);
  Stream.close();
  Buffer.clear();
  Connected = false;
}

void HTTPClient::Connection::RunUntil(const bool& done, SteadyClock::time_point deadline) {
  Io.restart();
  while (!done) {
    if (Io.run_one_until(deadline) == 0 && !done) {
      // Past the deadline: abort what is pending and let its handler see the error.
      CloseConnection();
      while (!done && Io.run_one() > 0) {
      }
      return;
    }
  }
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
  bool done = false;
  Stream.async_connect(endpoints, [&](beast::error_code e, const Tcp::endpoint&) {
    ec = e;
    done = true;
  });
  RunUntil(done, deadline);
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
  const bool reused = Connected;
  if (reused) {
    trace.GotConn();
  } else if (Error err = Connect(trace, deadline)) {
    return Fail(err);
  }

  http::request<http::string_body> req{http::string_to_verb(method), target, kHTTPVersion};
  req.set(http::field::host, HostHeader);
  req.set(http::field::content_type, kContentType);
  req.body() = std::string(body);
  req.prepare_payload();

  beast::error_code ec;
  bool done = false;
  http::async_write(Stream, req, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  RunUntil(done, deadline);

  // A parser reads one answer: each interim answer takes one, and so does the final answer.
  std::optional<http::response_parser<http::string_body>> parser;
  bool answered = false;  // some of an answer arrived
  while (!ec && (!parser || IsInterim(parser->get().result_int()))) {
    parser.emplace();
    parser->body_limit(kMaxResponseBody);
    done = false;
    http::async_read_header(Stream, Buffer, *parser, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    RunUntil(done, deadline);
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
  if (!parser->is_done()) {
    done = false;
    http::async_read(Stream, Buffer, *parser, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    RunUntil(done, deadline);
  }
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
