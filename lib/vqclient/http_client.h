// The HTTP/1.1 side of the VQ client: one host and port, one connection kept open between
// requests, each request bounded as a whole by the timeout (the name lookup included), and the
// client trace's hooks fired where the client really resolves, connects and obtains (or reuses)
// its connection.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "lib/chainmonitoring/client_trace.h"
#include "lib/vqclient/config.h"
#include "lib/vqclient/name_lookup.h"

namespace plo::vqclient {

// Not thread-safe: one request at a time.
class HTTPClient {
 public:
  struct Response {
    int Status = 0;
    // When the status line and headers had arrived: the end of the traced time.
    std::chrono::steady_clock::time_point HeaderAt;
  };

  // lookup resolves url's host when it is a name.
  HTTPClient(URL url, std::chrono::nanoseconds timeout,
             NameLookup::LookupFunc lookup = NameLookup::SystemLookup);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // An HTTP method this client can send.
  static bool IsMethod(std::string_view method);

  // method to target (a path, escaped) with a JSON body. Interim answers (1xx other than 101)
  // are skipped; the final answer's body is read and dropped, or, when only the end of the
  // connection would end it, left unread and the connection closed. A kept-alive connection that
  // the peer closed while idle is replaced once.
  Result<Response> Do(std::string_view method, std::string_view target, std::string_view body,
                      chainmonitoring::HttpClientTrace& trace);

 private:
  struct Connection;  // the Beast/Asio state
  std::unique_ptr<Connection> conn_;
};

}  // namespace plo::vqclient
