// Runs an HTTP/1.1 server for one handler: one I/O thread reads requests and writes responses,
// handlers run on a worker pool (they may block) or defer their answers (ResponseWriter::Defer),
// and the stop operation shuts the server down gracefully within a bounded time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/waitgroup.h"
#include "lib/httpserver/http.h"

namespace plo::httpserver {

namespace detail {
class ServerCore;
}  // namespace detail

// The reason serving ended when the server was shut down on purpose.
extern const Error ErrServerClosed;

// Limits of a server. The defaults are the production values; tests shorten them.
struct ServerOptions {
  // From the moment a request's first byte is awaited (for a new connection, from accept; for
  // a kept-alive one, from its next byte) until its headers are in; then the connection is cut.
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // Larger request bodies are answered 413 and the connection is closed; a declared length
  // over the limit is refused before any of the body is read.
  size_t MaxBodyBytes = size_t{16} << 20;
  // Request body bytes that all connections together may hold at once, from the moment a body
  // starts to be read until its request is answered. A request that would go over is answered
  // 503 and its connection closed, so that many clients cannot together take the memory.
  size_t MaxBodyBytesHeld = size_t{64} << 20;
  // A request body that gets no bytes for this long is cut: the connection closes unanswered.
  std::chrono::nanoseconds BodyProgressTimeout = std::chrono::seconds(10);
  // A kept-alive connection that sends nothing for this long after an answer is closed.
  std::chrono::nanoseconds IdleTimeout = std::chrono::minutes(2);
  // Connections open at once, so that clients cannot take every descriptor of the process. At
  // the limit, a connection waiting to be accepted makes the server close its oldest idle
  // kept-alive connection; while none is idle, new connections wait in the listen queue until
  // one closes.
  size_t MaxConnections = 256;
  // How long Stop waits for the requests in flight.
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(10);
  // Upper bound of handler threads (started on demand). TCMS is one client with a few requests
  // in flight; 16 leaves room for several sends that wait on the broker while the health
  // routes still get a thread.
  size_t MaxHandlerThreads = 16;
  // Requests for these paths with bodies up to 64 KiB are handled on the I/O thread as soon as
  // they are read, never queued behind busy handler threads; their handlers must not block (the
  // health routes; the forwarding routes, which defer their answers). Larger bodies go to the
  // worker pool.
  std::vector<std::string> InlinePaths{};
  // Told of every answer the server makes itself, without a handler (413, 431, 400, 501, 503 at
  // a limit or at shutdown): the request's method and target as far as they were read (empty
  // when its header was not) and the status. Runs on the I/O thread: must not block.
  std::function<void(std::string_view method, std::string_view target, int status)> OnOwnAnswer{};
};

class Server {
 public:
  // Listens on host:port (an empty host: every interface; port 0: a free port; a port outside
  // 0..65535 cannot be listened on, it is never wrapped) and serves
  // requests with the handler, which must be safe for concurrent calls. Logs "HTTP interface
  // starting on host:port" and counts one activity in wg until serving ends. When it cannot
  // listen it logs why serving ended, leaves wg again at once and returns a server that does
  // not serve (Port() is 0); its Stop still works. wg must outlive the server.
  static std::unique_ptr<Server> Start(WaitGroup& wg, std::string_view host, int64_t port,
                                       Handler handler, ServerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops (if Stop was not called) and waits for the handlers still running.
  ~Server();

  // The port listened on; 0 when the server could not listen.
  uint16_t Port() const;

  // Graceful shutdown: refuse new connections, close idle ones, wait up to ShutdownTimeout
  // for the requests in flight. Those read but still unanswered in the last tenth of it are
  // answered 503 (a handler that has not started never runs), then whatever is left is closed.
  // Handlers still running then are not interrupted: the destructor waits for them. Deferred
  // answers are waited for (each ends by its own deadline), with the I/O thread and the worker
  // pool still running their work. Safe from any thread but a handler's; only the first call acts.
  void Stop();

 private:
  explicit Server(std::unique_ptr<detail::ServerCore> core);
  std::unique_ptr<detail::ServerCore> core_;
};

// Starts a server (with the production limits unless options say otherwise) and returns its stop
// operation, which may be called from any thread (once). The server lives as long as the
// returned operation.
std::function<void()> StartServer(WaitGroup& wg, std::string_view host, int64_t port,
                                  Handler handler, ServerOptions options = {});

}  // namespace plo::httpserver
