// How many receive calls the server makes to read a request. This binary stands in for the C
// library's recv, through which the server's socket reads go, and counts the calls. The count is
// exact because the whole request waits in the socket before the server reads it: the server's
// I/O thread is held in an inline handler meanwhile.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "lib/base/testing/error_matchers.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/testing/client.h"

namespace {

std::atomic<size_t> receiveCalls{0};

}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  receiveCalls.fetch_add(1, std::memory_order_relaxed);
  return syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}

namespace plo::httpserver {
namespace {

namespace client = ::plo::httpserver::testing;
using namespace std::chrono_literals;

constexpr std::string_view kHoldPath = "/hold";
// How long the request may take to reach the server's socket in whole: far more than loopback
// ever needs, only a bound for a socket whose window cannot take the request.
constexpr auto kQueueDeadline = 10s;

// A blocking client socket of its own, whose send queue the test can watch.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }

  bool Connected() const { return connected_; }

  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Waits until the peer's kernel has taken every byte sent (nothing unsent or unacknowledged).
  bool AwaitQueuedAtPeer() {
    const auto deadline = std::chrono::steady_clock::now() + kQueueDeadline;
    int pending = 0;
    while (::ioctl(fd_, SIOCOUTQ, &pending) == 0 && pending > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return pending == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Lets the held I/O thread go on, at the latest when the test ends (a failed assertion must not
// leave the server's stop waiting for it).
class Release {
 public:
  explicit Release(std::promise<void>& promise) : promise_(promise) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { Now(); }

  void Now() {
    if (!done_) promise_.set_value();
    done_ = true;
  }

 private:
  std::promise<void>& promise_;
  bool done_ = false;
};

TEST(ServerRead, RequestWaitingInTheSocketIsReadInOneCall) {
  // Header and body together fit one read of the server.
  constexpr size_t kBodyBytes = 60'000;
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<size_t> callsAtHandler;
  WaitGroup wg;
  auto server = Server::Start(
      wg, "127.0.0.1", 0,
      [&](Request& r, ResponseWriter& w) {
        if (r.Path == kHoldPath) {
          holding.set_value();
          released.wait();
          return;
        }
        callsAtHandler.set_value(receiveCalls.load());
        w.Write(std::to_string(r.Body.size()));
      },
      ServerOptions{.InlinePaths = {std::string(kHoldPath)}});
  ASSERT_NE(server->Port(), 0);
  Release releaseHeld(release);  // destroyed before the server

  auto holder = client::Connection::Dial(server->Port());
  ASSERT_OK(holder);
  ASSERT_OK(holder->Send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  holding.get_future().wait();

  RawClient sender(server->Port());
  ASSERT_TRUE(sender.Connected());
  const std::string request =
      "PUT /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBodyBytes) +
      "\r\n\r\n" + std::string(kBodyBytes, 'x');
  ASSERT_TRUE(sender.SendAll(request));
  const bool queued = sender.AwaitQueuedAtPeer();
  const size_t before = receiveCalls.load();
  releaseHeld.Now();
  ASSERT_TRUE(queued) << "the request did not fit the server's socket";

  EXPECT_EQ(callsAtHandler.get_future().get() - before, 1u);
  auto held = holder->Read();
  ASSERT_OK(held);
  EXPECT_EQ(held->Status, 200);
}

}  // namespace
}  // namespace plo::httpserver
