#include "lib/httpserver/testing/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace plo::httpserver::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = net::ip::tcp;

namespace {

constexpr unsigned kHttp11 = 11;
constexpr std::string_view kLoopback = "127.0.0.1";

// Produces "what: message", for example "connect: Connection refused".
Error ToError(std::string_view what, const beast::error_code& ec) {
  return Error::New(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

struct Connection::State {
  net::io_context io;
  Tcp::socket socket{io};
  beast::flat_buffer buffer;
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::Dial(uint16_t port, std::chrono::milliseconds readTimeout) {
  auto state = std::make_unique<State>();
  beast::error_code ec;
  state->socket.connect(Tcp::endpoint(net::ip::make_address(kLoopback), port), ec);
  if (ec) return Fail(ToError("connect", ec));
  state->socket.set_option(Tcp::no_delay(true), ec);  // no Nagle delay between header and body
  if (ec) return Fail(ToError("set TCP_NODELAY", ec));
  // duration_cast truncates, so 1500 ms becomes tv_sec 1 plus a remainder of tv_usec 500000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(readTimeout);
  timeval timeout{};
  timeout.tv_sec = seconds.count();
  timeout.tv_usec =
      std::chrono::duration_cast<std::chrono::microseconds>(readTimeout - seconds).count();
  // Sets the receive timeout on the native handle, which makes a blocked synchronous read return
  // an error once the timeout passes.
  if (::setsockopt(state->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                   sizeof(timeout)) != 0) {
    return Fail(Error::New("setsockopt SO_RCVTIMEO failed"));
  }
  return Connection(std::move(state));
}

Result<Response> Connection::Do(std::string_view method, std::string_view target,
                                std::string_view body, const Headers& headers) {
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(kHttp11);
  request.set(http::field::host, kLoopback);
  for (const auto& [name, value] : headers) request.insert(name, value);
  request.body() = std::string(body);
  // An empty body gets no length header from here, only whatever the caller passed.
  if (!body.empty()) request.prepare_payload();
  beast::error_code ec;
  http::write(state_->socket, request, ec);
  if (ec) return Fail(ToError("write request", ec));
  // An answer to HEAD declares a length but carries no body, so the parser must not wait for one.
  return Read(method == "HEAD");
}

Error Connection::Send(std::string_view bytes) {
  beast::error_code ec;
  net::write(state_->socket, net::buffer(bytes), ec);
  if (ec) return ToError("write", ec);
  return {};
}

Error Connection::CloseWrite() {
  beast::error_code ec;
  state_->socket.shutdown(Tcp::socket::shutdown_send, ec);
  if (ec) return ToError("shutdown", ec);
  return {};
}

Result<Response> Connection::Read(bool toHead) {
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default body size limit, so large test bodies parse in full.
  parser.body_limit(boost::none);
  parser.skip(toHead);
  beast::error_code ec;
  http::read(state_->socket, state_->buffer, parser, ec);
  if (ec) return Fail(ToError("read response", ec));
  auto& message = parser.get();
  Response response;
  response.Status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    response.Header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  response.Body = std::move(message.body());
  return response;
}

// Reads one byte, which is consumed if data arrives. A timeout gives an error other than eof or
// reset, so it returns false.
bool Connection::ClosedByPeer() {
  char byte = 0;
  beast::error_code ec;
  state_->socket.read_some(net::buffer(&byte, 1), ec);
  return ec == net::error::eof || ec == net::error::connection_reset;
}

Result<Response> Do(uint16_t port, std::string_view method, std::string_view target,
                    std::string_view body, const Headers& headers) {
  // Uses kDefaultReadTimeout.
  auto connection = Connection::Dial(port);
  if (!connection) return Fail(connection.error());
  return connection->Do(method, target, body, headers);
}

}  // namespace plo::httpserver::testing
