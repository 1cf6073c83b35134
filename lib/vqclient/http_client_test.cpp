// The VQ client's HTTP side against a real peer on a loopback socket: a raw TCP server that writes
// exactly the bytes each case needs, odd answers included.
#include "lib/vqclient/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"
#include "lib/vqclient/client.h"
#include "lib/vqclient/json.h"

namespace plo::vqclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Steady = std::chrono::steady_clock;

// How long the raw server waits for the client at any one step: only a faulty client makes it
// wait that long.
constexpr auto kPeerPatience = 10s;
// A request timeout that no case reaches: a client that waits for it fails the case first.
constexpr auto kLongTimeout = 60s;
constexpr std::string_view kPath = "/api/v1/states/near-stop";
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

// Values the server's thread hands to the test's.
template <typename T>
class Handed {
 public:
  void Add(T value) {
    MutexLock lock(mutex_);
    values_.push_back(std::move(value));
  }
  std::vector<T> Get() const {
    MutexLock lock(mutex_);
    return values_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<T> values_ PLO_GUARDED_BY(mutex_);
};

// One accepted connection of RawServer.
class RawConnection {
 public:
  explicit RawConnection(int fd) : fd_(fd) {}

  // One request, its head and its Content-Length body; none when the client ends the connection
  // or sends nothing for kPeerPatience.
  std::optional<std::string> ReadRequest() {
    size_t headEnd = 0;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (Fill() != Got::Data) return std::nullopt;
    }
    headEnd += 4;
    const size_t size = headEnd + ContentLength(pending_.substr(0, headEnd));
    while (pending_.size() < size) {
      if (Fill() != Got::Data) return std::nullopt;
    }
    std::string request = pending_.substr(0, size);
    pending_.erase(0, size);
    return request;
  }
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // True when the client ends the connection, sending nothing more, within kPeerPatience.
  bool ClosedByClient() { return Fill() == Got::End; }

 private:
  enum class Got { Data, End, Nothing };

  static size_t ContentLength(std::string_view head) {
    constexpr std::string_view kField = "\r\nContent-Length: ";
    const size_t at = head.find(kField);
    return at == std::string_view::npos ? 0
                                        : std::stoul(std::string(head.substr(at + kField.size())));
  }
  Got Fill() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    const int timeoutMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(kPeerPatience).count();
    if (::poll(&p, 1, timeoutMs) != 1) return Got::Nothing;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return Got::End;
    pending_.append(buffer, static_cast<size_t>(n));
    return Got::Data;
  }

  const int fd_;
  std::string pending_;  // received, not yet taken as a request
};

// A real HTTP peer: listens on a loopback address at a free port and hands each connection, one
// at a time, to the test's script on its own thread.
class RawServer {
 public:
  using Script = std::function<void(RawConnection&)>;

  RawServer(const std::string& address, Script script) : script_(std::move(script)) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (address.find(':') != std::string::npos) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) return;
      size = sizeof(sockaddr_in6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) return;
      size = sizeof(sockaddr_in);
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
      ::close(fd);
      return;
    }
    port_ =
        ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    listener_ = fd;
    thread_ = std::jthread([this] { Serve(); });
  }
  ~RawServer() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    {
      MutexLock lock(mutex_);
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);  // ends a script's wait on the client
    }
    thread_.join();
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  bool Listening() const { return listener_ >= 0; }
  uint16_t Port() const { return port_; }
  size_t Connections() const {
    MutexLock lock(mutex_);
    return connections_;
  }

 private:
  void Serve() {
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        MutexLock lock(mutex_);
        ++connections_;
        current_ = fd;
      }
      RawConnection connection(fd);
      script_(connection);
      {
        MutexLock lock(mutex_);
        current_ = -1;
      }
      ::close(fd);
    }
  }

  const Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable Mutex mutex_;
  size_t connections_ PLO_GUARDED_BY(mutex_) = 0;
  int current_ PLO_GUARDED_BY(mutex_) = -1;  // the connection the script is serving
  std::jthread thread_;                      // declared last
};

// Answers a 204 to every request and hands each request over.
RawServer::Script NoContentRecording(Handed<std::string>& requests) {
  return [&requests](RawConnection& c) {
    while (auto request = c.ReadRequest()) {
      requests.Add(*request);
      c.Write(kNoContent);
    }
  };
}

Result<HTTPClient::Response> Put(HTTPClient& client) {
  chainmonitoring::Store store;
  chainmonitoring::Spooler spooler(store);
  auto trace = chainmonitoring::WithPathClientTrace(spooler, "ToKOVA_VQ", kPath);
  if (!trace) return Fail(trace.error());
  return client.Do("PUT", kPath, R"({"text":"x"})", **trace);
}

// One exchange of a scripted conversation.
struct Answer {
  std::string interim;  // interim answers written first
  std::string final;    // then the final answer
  int status;           // what the request must end with
  bool endsConnection;  // the client must close the connection on its own after it
};

// Sends one request per answer from one client and checks each outcome: the status, that the
// request is timed up to its final answer, and that the connection is kept exactly when it may be.
void ExpectConversation(const std::vector<Answer>& answers) {
  Handed<Steady::time_point> finalSentAt;
  Handed<bool> closedByClient;
  size_t next = 0;  // used by the server's thread only
  RawServer server("127.0.0.1", [&](RawConnection& c) {
    while (next < answers.size() && c.ReadRequest()) {
      const Answer& answer = answers[next++];
      c.Write(answer.interim);
      finalSentAt.Add(Steady::now());
      c.Write(answer.final);
      if (answer.endsConnection) {
        closedByClient.Add(c.ClosedByClient());
        return;
      }
    }
  });
  ASSERT_TRUE(server.Listening());
  HTTPClient client(URL{.Host = "127.0.0.1", .Port = server.Port()}, kLongTimeout);
  size_t connections = 1;
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].interim + answers[i].final);
    auto response = Put(client);
    ASSERT_OK(response);
    EXPECT_EQ(response->Status, answers[i].status);
    ASSERT_EQ(finalSentAt.Get().size(), i + 1);
    EXPECT_GE(response->HeaderAt, finalSentAt.Get()[i]);
    if (answers[i].endsConnection && i + 1 < answers.size()) ++connections;
  }
  EXPECT_EQ(server.Connections(), connections);
  for (bool closed : closedByClient.Get()) EXPECT_TRUE(closed);
}

TEST(HTTPClientTest, InterimAnswersAreSkippedAndTheFinalAnswerEndsTheRequest) {
  ExpectConversation({
      {"HTTP/1.1 100 Continue\r\n\r\n", std::string(kNoContent), 204, false},
      {"", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 404, false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", 500, false},
      {"HTTP/1.1 100 Continue\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 503, false},
      {"", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, false},
      // 101 is no interim answer: it is final, and the connection is no longer HTTP.
      {"", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       101, true},
      {"HTTP/1.1 100 Continue\r\n\r\n", std::string(kNoContent), 204, false},
  });
}

TEST(HTTPClientTest, ABodyWithoutLengthIsLeftUnreadAndItsConnectionClosed) {
  ExpectConversation({
      {"", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nthe body goes on until the end", 200,
       true},
      {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 503 Service Unavailable\r\n\r\nbusy", 503, true},
      {"", std::string(kNoContent), 204, false},
  });
}

TEST(HTTPClientTest, ASlowNameLookupIsBoundedByTheRequestTimeout) {
  Handed<std::string> requests;
  RawServer server("127.0.0.1", NoContentRecording(requests));
  ASSERT_TRUE(server.Listening());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> lookups = 0;
  std::atomic<bool> lookupEnded = false;
  // A resolver that answers only when the test lets it (a faulty client waits for it until the
  // peer's patience ends).
  auto slowLookup = [&](const std::string&, uint16_t port) -> Result<NameLookup::Endpoints> {
    ++lookups;
    released.wait_for(kPeerPatience);
    lookupEnded = true;
    return NameLookup::Endpoints{{boost::asio::ip::make_address("127.0.0.1"), port}};
  };
  HTTPClient client(URL{.Host = "vq.test", .Port = server.Port()}, 1s, slowLookup);

  auto first = Put(client);
  EXPECT_FALSE(lookupEnded) << "the request waited for the lookup";
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "dial tcp: lookup vq.test: i/o timeout");

  // The next request takes the answer of the lookup still running instead of starting another,
  // and its connection is kept for the one after.
  release.set_value();
  for (int i = 0; i < 2; ++i) {
    auto response = Put(client);
    ASSERT_OK(response);
    EXPECT_EQ(response->Status, 204);
  }
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(server.Connections(), 1u);
  ASSERT_EQ(requests.Get().size(), 2u);
  EXPECT_THAT(requests.Get()[0], HasSubstr(fmt::format("\r\nHost: vq.test:{}\r\n", server.Port())));
}

// A receive blocks for at most a quarter of the request timeout at a time (the socket's receive
// timeout): an answer that takes longer than that, but comes within the timeout, ends the request.
TEST(HTTPClientTest, AnAnswerLaterThanTheSocketsReceiveTimeoutIsWaitedFor) {
  constexpr auto kTimeout = 2s;
  constexpr auto kAnswerAfter = 600ms;  // more than a quarter of kTimeout, far less than all of it
  RawServer server("127.0.0.1", [&](RawConnection& c) {
    while (c.ReadRequest()) {
      std::this_thread::sleep_for(kAnswerAfter);
      c.Write(kNoContent);
    }
  });
  ASSERT_TRUE(server.Listening());
  HTTPClient client(URL{.Host = "127.0.0.1", .Port = server.Port()}, kTimeout);
  auto response = Put(client);
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 204);
}

TEST(HTTPClientTest, TheAddressesOfANameAreTriedInTurnUntilOneConnects) {
  Handed<std::string> requests;
  RawServer server("127.0.0.1", NoContentRecording(requests));
  ASSERT_TRUE(server.Listening());
  // A loopback port that is bound but not listening refuses every connection.
  struct BoundSocket {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~BoundSocket() { ::close(fd); }
  } bound;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const uint16_t refusing = ntohs(address.sin_port);

  struct {
    std::vector<uint16_t> ports;  // of the addresses the lookup answers, in its order
    std::string error;            // none: the request reaches the server
  } cases[] = {
      {{refusing, server.Port()}, ""},
      {{refusing, refusing}, fmt::format("dial tcp vq.test:{}: Connection refused", server.Port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto lookup = [&](const std::string&, uint16_t) -> Result<NameLookup::Endpoints> {
      NameLookup::Endpoints endpoints;
      for (uint16_t port : c.ports)
        endpoints.emplace_back(boost::asio::ip::address_v4::loopback(), port);
      return endpoints;
    };
    HTTPClient client(URL{.Host = "vq.test", .Port = server.Port()}, kLongTimeout, lookup);
    auto response = Put(client);
    if (c.error.empty()) {
      ASSERT_OK(response);
      EXPECT_EQ(response->Status, 204);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().Message(), c.error);
    }
  }
  EXPECT_EQ(requests.Get().size(), 1u);
}

TEST(HTTPClientTest, ANameIsLookedUpByTheSystemResolver) {
  Handed<std::string> requests;
  RawServer server("127.0.0.1", NoContentRecording(requests));
  ASSERT_TRUE(server.Listening());
  HTTPClient client(URL{.Host = "localhost", .Port = server.Port()}, kLongTimeout);
  auto response = Put(client);
  ASSERT_OK(response);
  EXPECT_EQ(response->Status, 204);
  ASSERT_EQ(requests.Get().size(), 1u);
  EXPECT_THAT(requests.Get()[0],
              HasSubstr(fmt::format("\r\nHost: localhost:{}\r\n", server.Port())));
}

TEST(HTTPClientTest, AnIPv6AddressBareOrInBracketsReachesVQWithAValidHostHeader) {
  Handed<std::string> requests;
  RawServer server("::1", NoContentRecording(requests));
  if (!server.Listening()) GTEST_SKIP() << "::1 cannot be bound here";
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto url = Config{.Host = host, .Port = server.Port()}.GetURL();
    ASSERT_OK(url);
    HTTPClient client(*url, kLongTimeout);
    auto response = Put(client);
    ASSERT_OK(response);
    EXPECT_EQ(response->Status, 204);
    ASSERT_FALSE(requests.Get().empty());
    EXPECT_THAT(requests.Get().back(),
                HasSubstr(fmt::format("\r\nHost: [::1]:{}\r\n", server.Port())));
  }
}

struct EmptyMessage final : Record {
  void WriteJSON(JSONWriter& w) const override {
    w.ObjectStart();
    w.ObjectEnd();
  }
};

// Waits for done, polling, for at most kPeerPatience.
template <typename F>
bool WaitFor(F done) {
  for (const auto deadline = Steady::now() + kPeerPatience; Steady::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ClientTest, InterimAnswersLeaveTheBreakerToTheFinalStatuses) {
  log::Capture capture(log::Level::Trace);
  std::atomic<bool> recovered = false;
  std::atomic<uint32_t> received = 0;
  RawServer server("127.0.0.1", [&](RawConnection& c) {
    while (c.ReadRequest()) {
      ++received;
      c.Write("HTTP/1.1 100 Continue\r\n\r\n");
      c.Write(recovered ? kNoContent
                        : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    }
  });
  ASSERT_TRUE(server.Listening());
  EnvelopeQueue queue(kQueueCapacity);
  chainmonitoring::Store store;
  chainmonitoring::Spooler spooler(store);
  auto client = NewClient(Config{.Host = "127.0.0.1",
                                 .Port = server.Port(),
                                 .Timeout = kLongTimeout,
                                 .CircuitBreakerTimeout = 100ms},
                          queue, spooler);
  ASSERT_OK(client);
  (*client)->Start();
  const Envelope state{.Path = std::string(kPath),
                       .Method = "PUT",
                       .Message = std::make_shared<EmptyMessage>(),
                       .Retry = false};

  // Five 503s behind a 100 each open the breaker.
  for (uint32_t i = 0; i < kCircuitBreakerConsecutiveFailures; ++i) queue.Send(state);
  ASSERT_TRUE(WaitFor(
      [&] { return received == kCircuitBreakerConsecutiveFailures && (*client)->State() == 0; }));

  // VQ recovers: the first trial after the open period closes the breaker, and every request
  // after it succeeds (the worker has finished with a request when the next one arrives).
  recovered = true;
  ASSERT_TRUE(WaitFor([&] {
    queue.Send(state);
    return (*client)->State() == 1;
  }));
  capture.Clear();
  const uint32_t after = received + 5;
  ASSERT_TRUE(WaitFor([&] {
    queue.Send(state);
    return received > after;
  }));
  EXPECT_EQ(capture.Count("Cannot send message to VQ"), 0u);
  EXPECT_EQ((*client)->State(), 1);
  (*client)->Stop();
}

}  // namespace
}  // namespace plo::vqclient
