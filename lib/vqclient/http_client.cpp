#include "lib/vqclient/http_client.h"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>

#include "lib/vqclient/deadline_stream.h"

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
  void CloseConnection();

  const URL Url;
  const std::string HostHeader;
  const std::chrono::nanoseconds Timeout;
  NameLookup Lookup;
  DeadlineStream Stream{Timeout};
  beast::flat_buffer Buffer;
  bool Connected = false;  // Stream holds a connection that may be reused
};

void HTTPClient::Connection::CloseConnection() {
  Stream.Close();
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
