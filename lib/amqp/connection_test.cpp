#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "lib/amqp/amqp_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"

namespace plo::amqp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port that nothing listens on: bound once to learn a free number, then released.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Config UnreachableConfig() {
  Config config;
  config.Url = fmt::format("amqp://127.0.0.1:{}", ClosedPort());
  return config;
}

// The captured entries with this message.
std::vector<log::CapturedEntry> EntriesWith(const log::Capture& capture, std::string_view message) {
  std::vector<log::CapturedEntry> out;
  for (auto& e : capture.Entries()) {
    if (e.Message == message) out.push_back(e);
  }
  return out;
}

TEST(GetSenderOptionsTest, PubSubAddressesGetTheTopicCapability) {
  struct Case {
    std::string address;
    std::vector<std::string> capabilities;
  };
  const Case cases[] = {
      {"pubsub/kova/toshore/1234/plo/events.v1", {"topic"}},
      {"pubsub", {"topic"}},
      {"pubsu", {}},
      {"", {}},
      {"/topic/plo.events", {}},
      {"PUBSUB/x", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::GetSenderOptions(c.address, std::nullopt).TargetCapabilities, c.capabilities)
        << c.address;
  }
}

TEST(GetSenderOptionsTest, KeepsTheCallersOptionsAndAppends) {
  SenderOptions given{"xel-plo-dorn-events",
                      TerminusDurability::UnsettledState,
                      TerminusDurability::UnsettledState,
                      {"shared"}};
  SenderOptions got = detail::GetSenderOptions("pubsub/x", given);
  EXPECT_EQ(got.Name, "xel-plo-dorn-events");
  EXPECT_EQ(got.Durability, TerminusDurability::UnsettledState);
  EXPECT_EQ(got.TargetDurability, TerminusDurability::UnsettledState);
  EXPECT_EQ(got.TargetCapabilities, (std::vector<std::string>{"shared", "topic"}));
}

TEST(AMQPConnectionTest, UnreachableBrokerIsNoErrorAndSendsReportNoConnection) {
  log::Capture capture;
  WaitGroup wg;
  Config config = UnreachableConfig();
  auto conn = NewAMQPConnection(Context::Background(), wg, config);
  ASSERT_OK(conn);

  auto failed = EntriesWith(capture, "failed to connect to AMQP endpoint");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Level, log::Level::Error);
  EXPECT_EQ(failed[0].FieldText("package"), "qzamqp");
  EXPECT_EQ(failed[0].FieldText("endpoint"), config.Url);
  EXPECT_THAT(failed[0].FieldText("error"), HasSubstr("connection failed to " + config.Url));

  EXPECT_EQ((*conn)->IsOperational(), ErrNoConnection);
  // Exactly the sentinel, not wrapped.
  EXPECT_EQ((*conn)->SendWithOpts(Context::Background(), "name", "pubsub/x", proton::message("x"),
                                  std::nullopt),
            ErrNoConnection);
  EXPECT_OK((*conn)->Close());
  EXPECT_TRUE(wg.WaitFor(10s)) << "the reconnection task did not end after Close";
}

TEST(AMQPConnectionTest, AfterCloseEverySendIsRefusedAsDestroyed) {
  log::Capture capture;
  WaitGroup wg;
  auto conn = NewAMQPConnection(Context::Background(), wg, UnreachableConfig());
  ASSERT_OK(conn);
  EXPECT_OK((*conn)->Close());
  EXPECT_EQ((*conn)->IsOperational(), ErrDestroyed);
  EXPECT_EQ(
      (*conn)->SendWithOpts(Context::Background(), "n", "a", proton::message("x"), std::nullopt),
      ErrDestroyed);
  EXPECT_OK((*conn)->Close()) << "a second Close has nothing to close";
  EXPECT_TRUE(wg.WaitFor(10s));
  EXPECT_EQ(capture.Count("closing amqp reconnection loop - instance destroyed"), 1u);
}

TEST(AMQPConnectionTest, CancelledServiceContextEndsTheReconnectionTask) {
  log::Capture capture;
  WaitGroup wg;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto conn = NewAMQPConnection(ctx, wg, UnreachableConfig());
  ASSERT_OK(conn);
  cancel();
  EXPECT_TRUE(wg.WaitFor(10s));
  EXPECT_EQ(capture.Count("closing amqp reconnection loop"), 1u);
  EXPECT_OK((*conn)->Close());
}

TEST(AMQPConnectionTest, ReconnectionAttemptsBackOff) {
  log::Capture capture;
  WaitGroup wg;
  auto conn = NewAMQPConnection(Context::Background(), wg, UnreachableConfig());
  ASSERT_OK(conn);
  // Attempts at about 0.5 s and 1.5 s: two failures, logged with the next delays.
  for (int i = 0;
       i < 100 &&
       EntriesWith(capture, "failed to connect to AMQP endpoint retrying in 2000ms").empty();
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  auto first = EntriesWith(capture, "failed to connect to AMQP endpoint retrying in 1000ms");
  auto second = EntriesWith(capture, "failed to connect to AMQP endpoint retrying in 2000ms");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].Level, log::Level::Debug);
  EXPECT_EQ(first[0].FieldText("package"), "qzamqp");
  EXPECT_THAT(first[0].FieldText("error"), HasSubstr("connection failed to"));
  EXPECT_EQ(capture.Count("reconnecting to amqp server"), 2u);
  EXPECT_OK((*conn)->Close());
}

// What a client opened a connection with, as a raw TCP listener saw it.
struct Opening {
  std::string header;     // the 8-byte protocol header
  std::string mechanism;  // the SASL mechanism of the client's sasl-init; empty without SASL
};

// Accepts one connection on a free loopback port and records its protocol header; to a SASL
// header it answers as a broker offering ANONYMOUS and PLAIN, and records the mechanism chosen.
class RawListener {
 public:
  static constexpr std::string_view kSaslHeader{"AMQP\x03\x01\x00\x00", 8};
  static constexpr std::string_view kAmqpHeader{"AMQP\x00\x01\x00\x00", 8};
  static constexpr uint32_t kMaxFrame = 1 << 16;

  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~RawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  Opening Wait() {
    thread_.join();
    return opening_;
  }

 private:
  // Reads exactly n bytes, or fewer when the peer ends the connection or stays silent.
  static std::string ReadN(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // The mechanism symbol of a sasl-init frame (descriptor 0x41), the first field of its list.
  static std::string Mechanism(const std::string& frame) {
    const size_t at = frame.find(std::string_view("\x00\x53\x41", 3));
    if (at == std::string::npos) return "?";
    size_t pos = at + 3;
    const auto byte = [&frame](size_t i) { return static_cast<uint8_t>(frame.at(i)); };
    pos += byte(pos) == 0xc0 ? 3 : 9;  // list8 or list32: constructor, size, count
    const bool sym8 = byte(pos) == 0xa3;
    size_t length = sym8 ? byte(pos + 1) : 0;
    if (!sym8) {
      for (size_t i = 1; i <= 4; ++i) length = (length << 8) | byte(pos + i);
    }
    return frame.substr(pos + (sym8 ? 2 : 5), length);
  }

  void Serve() {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    ::shutdown(fd_, SHUT_RDWR);  // one connection only: later dials are refused
    if (conn < 0) return;
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    opening_.header = ReadN(conn, kSaslHeader.size());
    if (opening_.header == kSaslHeader) {
      // sasl-mechanisms [ANONYMOUS, PLAIN] in a SASL frame (type 1) on channel 0.
      const std::string_view mechanisms(
          "\x00\x00\x00\x22\x02\x01\x00\x00"
          "\x00\x53\x40\xc0\x15\x01\xe0\x12\x02\xa3\x09"
          "ANONYMOUS\x05PLAIN",
          34);
      std::string reply(kSaslHeader);
      reply += mechanisms;
      EXPECT_EQ(::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(reply.size()));
      const std::string size = ReadN(conn, 4);
      uint32_t n = 0;
      for (char c : size) n = (n << 8) | static_cast<uint8_t>(c);
      if (size.size() == 4 && n > 8 && n < kMaxFrame) {
        try {
          opening_.mechanism = Mechanism(ReadN(conn, n - 4));
        } catch (const std::out_of_range&) {
          opening_.mechanism = "?";  // not a sasl-init this parser understands
        }
      }
    }
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  Opening opening_;  // written by the thread, read after joining it
  std::jthread thread_;
};

// SASL is spoken only when asked for: authentication "SASL" (exactly), "AZURESB", or user
// information in the URL; anything else opens with the plain AMQP header.
TEST(AMQPConnectionTest, SaslOnlyWhenAuthenticationOrTheURLAsksForIt) {
  struct Case {
    std::string name;
    std::string authentication;
    std::string credential;
    std::string userInfo;  // written into the URL before the host
    std::string_view header;
    std::string mechanism;
  };
  const std::string_view sasl = RawListener::kSaslHeader;
  const std::string_view plain = RawListener::kAmqpHeader;
  const std::vector<Case> cases = {
      {"empty", "", "", "", plain, ""},
      {"lower-case sasl", "sasl", "user", "", plain, ""},
      {"another word", "PLAIN", "user", "", plain, ""},
      {"SASL without credential", "SASL", "", "", sasl, "ANONYMOUS"},
      {"SASL anonymous", "SASL", "anonymous", "", sasl, "ANONYMOUS"},
      {"SASL with a credential", "SASL", "user", "", sasl, "PLAIN"},
      {"AZURESB", "AZURESB", "key-name", "", sasl, "PLAIN"},
      {"user information in the URL", "", "", "user:secret@", sasl, "PLAIN"},
  };
  for (const Case& c : cases) {
    RawListener listener;
    Config config;
    config.Url = fmt::format("amqp://{}127.0.0.1:{}", c.userInfo, listener.Port());
    config.Authentication = c.authentication;
    config.Credential = c.credential;
    config.Secret = "secret";
    log::Capture capture;
    WaitGroup wg;
    auto conn = NewAMQPConnection(Context::Background(), wg, config);
    ASSERT_OK(conn) << c.name;
    const Opening opening = listener.Wait();
    EXPECT_EQ(opening.header, c.header) << c.name;
    EXPECT_EQ(opening.mechanism, c.mechanism) << c.name;
    EXPECT_OK((*conn)->Close());
  }
}

TEST(AMQPConnectionTest, AzureServiceBusPutsTheCredentialIntoTheEndpointAndMasksIt) {
  log::Capture capture;
  WaitGroup wg;
  Config config = UnreachableConfig();
  config.Authentication = "AZURESB";
  config.Credential = "RootManageSharedAccessKey";
  config.Secret = "s3cr3t/key=";
  auto conn = NewAMQPConnection(Context::Background(), wg, config);
  ASSERT_OK(conn);
  std::string hostPort = config.Url.substr(std::string("amqp://").size());
  EXPECT_EQ((*conn)->MaskedEndpoint(), "amqp://RootManageSharedAccessKey:xxxxx@" + hostPort);
  EXPECT_OK((*conn)->Close());
  for (const auto& e : capture.Entries()) {
    for (const auto& [key, value] : e.Fields) {
      EXPECT_THAT(value, Not(HasSubstr("s3cr3t"))) << e.Message << " " << key;
    }
    EXPECT_THAT(e.Message, Not(HasSubstr("s3cr3t")));
  }
  auto failed = EntriesWith(capture, "failed to connect to AMQP endpoint");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0].FieldText("error"),
              HasSubstr("connection failed to amqp://RootManageSharedAccessKey:xxxxx@"));
}

TEST(AMQPConnectionTest, AzureServiceBusWithAnUnparsableURLFailsConstruction) {
  log::Capture capture;
  WaitGroup wg;
  Config config;
  config.Url = "amqps://bad host";
  config.Authentication = "AZURESB";
  auto conn = NewAMQPConnection(Context::Background(), wg, config);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "azuresb configuration failed");
  EXPECT_EQ(wg.Count(), 0);
}

TEST(AMQPConnectionTest, EndpointWithPasswordIsMaskedInLogs) {
  log::Capture capture;
  WaitGroup wg;
  Config config;
  config.Url = fmt::format("amqp://plo:topsecret@127.0.0.1:{}", ClosedPort());
  auto conn = NewAMQPConnection(Context::Background(), wg, config);
  ASSERT_OK(conn);
  EXPECT_OK((*conn)->Close());
  auto failed = EntriesWith(capture, "failed to connect to AMQP endpoint");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0].FieldText("endpoint"), HasSubstr("amqp://plo:xxxxx@127.0.0.1:"));
  for (const auto& e : capture.Entries()) {
    for (const auto& [key, value] : e.Fields) EXPECT_THAT(value, Not(HasSubstr("topsecret")));
  }
}

class DebugTLSTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove(std::string(kTLSKeyLogFile)); }
  void TearDown() override { std::filesystem::remove(std::string(kTLSKeyLogFile)); }
};

TEST_F(DebugTLSTest, PlainSchemeWritesNoKeyLogFile) {
  log::Capture capture;
  WaitGroup wg;
  Config config = UnreachableConfig();
  config.DebugTLS = true;
  auto conn = NewAMQPConnection(Context::Background(), wg, config);
  ASSERT_OK(conn);
  EXPECT_OK((*conn)->Close());
  EXPECT_EQ(capture.Count("enabling keylogging for tls tracing in wireshark"), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::string(kTLSKeyLogFile)));
}

TEST_F(DebugTLSTest, SecureSchemeWarnsAndTruncatesAnOwnerOnlyFile) {
  {
    std::ofstream old{std::string(kTLSKeyLogFile)};
    old << "old keys\n";
  }
  ::chmod(std::string(kTLSKeyLogFile).c_str(), 0644);
  log::Capture capture;
  WaitGroup wg;
  Config config;
  config.Url = fmt::format("amqps://localhost:{}", ClosedPort());
  config.DebugTLS = true;
  auto conn = NewAMQPConnection(Context::Background(), wg, config);
  ASSERT_OK(conn);
  EXPECT_OK((*conn)->Close());
  auto warned = EntriesWith(capture, "enabling keylogging for tls tracing in wireshark");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Level, log::Level::Warning);
  EXPECT_EQ(capture.Count("tls key logging is not available with this AMQP client: no keys are "
                          "written"),
            1u);
  struct stat st {};
  ASSERT_EQ(::stat(std::string(kTLSKeyLogFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(DebugTLSTest, UnopenableKeyLogFileFailsConstruction) {
  std::filesystem::create_directory(std::string(kTLSKeyLogFile));
  log::Capture capture;
  WaitGroup wg;
  Config config;
  config.Url = "amqps://localhost:1";
  config.DebugTLS = true;
  auto conn = NewAMQPConnection(Context::Background(), wg, config);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "tsldebug configuration failed");
}

// The classification of failures, on a connection that never connected.
class CheckForConnectionErrorTest : public ::testing::Test {
 protected:
  std::shared_ptr<AMQPConnection> Make(int64_t maxTimeouts) {
    Config config = UnreachableConfig();
    config.MaxTimeoutsUntilReconnect = maxTimeouts;
    auto conn = NewAMQPConnection(Context::Background(), wg_, config);
    EXPECT_OK(conn);
    return *conn;
  }
  log::Capture capture_;
  WaitGroup wg_;
};

TEST_F(CheckForConnectionErrorTest, CancellationAndSuccessPassUnchanged) {
  auto conn = Make(1);
  EXPECT_EQ(detail::CheckForConnectionError(*conn, Error()), Error());
  Error cancelled = Errorf(ErrCanceled, "waiting: {}", ErrCanceled);
  EXPECT_EQ(detail::CheckForConnectionError(*conn, cancelled), cancelled);
  EXPECT_EQ(detail::CheckForConnectionError(*conn, ErrCanceled), ErrCanceled);
  conn->Close().IgnoreError();  // cleanup; AMQPConnectionTest checks what Close reports
}

TEST_F(CheckForConnectionErrorTest, TimeoutsBreakTheConnectionAtTheLimit) {
  auto conn = Make(3);
  const Error ioTimeout = Error::New("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  const Error timeouts[] = {ErrDeadlineExceeded, ioTimeout,
                            Errorf(ErrDeadlineExceeded, "wait: {}", ErrDeadlineExceeded)};
  EXPECT_EQ(detail::CheckForConnectionError(*conn, timeouts[0]), timeouts[0]);
  EXPECT_EQ(detail::CheckForConnectionError(*conn, timeouts[1]), timeouts[1]);
  Error third = detail::CheckForConnectionError(*conn, timeouts[2]);
  EXPECT_THAT(third, IsError(ErrMaxTimeoutsHit));
  EXPECT_THAT(third, IsError(ErrDeadlineExceeded));
  EXPECT_EQ(third.Message(), "max timeouts hit: wait: context deadline exceeded");
  // At or above the limit further time-outs pass unchanged.
  EXPECT_EQ(detail::CheckForConnectionError(*conn, ErrDeadlineExceeded), ErrDeadlineExceeded);
  conn->Close().IgnoreError();  // cleanup; AMQPConnectionTest checks what Close reports
}

// Time-outs that end together are counted one by one: exactly one of them reaches the limit.
TEST_F(CheckForConnectionErrorTest, SimultaneousTimeoutsReportTheLimitOnce) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 16;
  for (int round = 0; round < kRounds; ++round) {
    auto conn = Make(kThreads / 2);
    std::atomic<int> hits{0};
    std::latch start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          if (Is(detail::CheckForConnectionError(*conn, ErrDeadlineExceeded), ErrMaxTimeoutsHit))
            ++hits;
        });
      }
    }
    ASSERT_EQ(hits.load(), 1) << "round " << round;
    conn->Close().IgnoreError();  // cleanup; AMQPConnectionTest checks what Close reports
  }
}

TEST_F(CheckForConnectionErrorTest, ZeroLimitNeverBreaksOnTimeouts) {
  auto conn = Make(0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(detail::CheckForConnectionError(*conn, ErrDeadlineExceeded), ErrDeadlineExceeded);
  }
  conn->Close().IgnoreError();  // cleanup; AMQPConnectionTest checks what Close reports
}

TEST_F(CheckForConnectionErrorTest, OtherFailuresAreAMQPErrors) {
  auto conn = Make(3);
  Error detached = Error::New("amqp:link:detach-forced: gone");
  Error got = detail::CheckForConnectionError(*conn, detached);
  EXPECT_THAT(got, IsError(ErrAMQPError));
  EXPECT_THAT(got, IsError(detached));
  EXPECT_EQ(got.Message(), "amqp error detected: amqp:link:detach-forced: gone");
  // "timeout" elsewhere in the text is no time-out.
  EXPECT_THAT(detail::CheckForConnectionError(*conn, Error::New("i/o timeout: later")),
              IsError(ErrAMQPError));
  conn->Close().IgnoreError();  // cleanup; AMQPConnectionTest checks what Close reports
}

}  // namespace
}  // namespace plo::amqp
