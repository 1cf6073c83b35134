// Test support: a small blocking HTTP/1.1 client for tests that talk to a real server on
// 127.0.0.1. Every read gives up after a timeout, so a server that never answers fails the
// test instead of hanging it. Inside namespace plo::httpserver, name GoogleTest's own namespace
// ::testing, as this one is plo::httpserver::testing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/httpserver/http.h"

namespace plo::httpserver::testing {

inline constexpr std::chrono::seconds kDefaultReadTimeout{15};

struct Response {
  int Status = 0;
  Headers Header;
  std::string Body;
};

// One connection to 127.0.0.1:port; requests on it reuse it while the server keeps it open.
class Connection {
 public:
  static Result<Connection> Dial(uint16_t port,
                                 std::chrono::milliseconds readTimeout = kDefaultReadTimeout);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Sends a request (with Host and, for a body, Content-Length) and reads the answer.
  Result<Response> Do(std::string_view method, std::string_view target, std::string_view body = {},
                      const Headers& headers = {});
  // Writes raw bytes, for requests a well-behaved client would not send.
  Error Send(std::string_view bytes);
  // Ends the sending half: the server reads end of stream, the answer can still be read.
  Error CloseWrite();
  // Reads one answer; the answer to a HEAD request has no body whatever its length says.
  Result<Response> Read(bool toHead = false);
  // Waits for the server to end the connection: true on end of stream or reset, false when
  // data arrives or the read times out.
  bool ClosedByPeer();

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One request on a new connection.
Result<Response> Do(uint16_t port, std::string_view method, std::string_view target,
                    std::string_view body = {}, const Headers& headers = {});

}  // namespace plo::httpserver::testing
