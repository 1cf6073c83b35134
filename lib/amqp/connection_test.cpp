#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/amqp/amqp_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/capture.h"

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
    if (e.message == message) out.push_back(e);
  }
  return out;
}

TEST(MarshalJSONTest, WritesTheKeysInOrderWithoutCredentialAndSecret) {
  Config config;
  config.Url = "amqps://broker:5671";
  config.Authentication = "SASL";
  config.Credential = "user-name";
  config.Secret = "pass\"word";
  config.SendTimeout = 2s;
  config.ReceiveTimeout = 1500ms;
  config.AcceptMessageTimeout = 0s;
  config.MaxFailuresUntilReconnect = 7;
  config.MaxTimeoutsUntilReconnect = 3;
  config.Identifier = "train-\"1\"";
  config.DebugTLS = true;
  EXPECT_EQ(MarshalJSON(config),
            R"({"Url":"amqps://broker:5671","Authentication":"SASL","SendTimeout":2000000000,)"
            R"("ReceiveTimeout":1500000000,"AcceptMessageTimeout":0,)"
            R"("MaxTimeoutsUntilReconnect":3,"Identifier":"train-\"1\"","DebugTLS":true})");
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
    EXPECT_EQ(detail::getSenderOptions(c.address, std::nullopt).TargetCapabilities, c.capabilities)
        << c.address;
  }
}

TEST(GetSenderOptionsTest, KeepsTheCallersOptionsAndAppends) {
  SenderOptions given{"xel-plo-dorn-events",
                      TerminusDurability::UnsettledState,
                      TerminusDurability::UnsettledState,
                      {"shared"}};
  SenderOptions got = detail::getSenderOptions("pubsub/x", given);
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
  EXPECT_EQ(failed[0].level, log::Level::Error);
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
  EXPECT_EQ(first[0].level, log::Level::Debug);
  EXPECT_EQ(first[0].FieldText("package"), "qzamqp");
  EXPECT_THAT(first[0].FieldText("error"), HasSubstr("connection failed to"));
  EXPECT_EQ(capture.Count("reconnecting to amqp server"), 2u);
  EXPECT_OK((*conn)->Close());
}

TEST(AMQPConnectionTest, SaslChoiceFollowsAuthenticationAndCredential) {
  // The choice only shows on the wire (see the integration tests); here: every form is accepted.
  for (const char* auth : {"SASL", "sasl", "", "other"}) {
    for (const char* credential : {"", "anonymous", "user"}) {
      WaitGroup wg;
      Config config = UnreachableConfig();
      config.Authentication = auth;
      config.Credential = credential;
      config.Secret = "secret";
      log::Capture capture;
      auto conn = NewAMQPConnection(Context::Background(), wg, config);
      ASSERT_OK(conn) << auth << "/" << credential;
      EXPECT_OK((*conn)->Close());
    }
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
    for (const auto& [key, value] : e.fields) {
      EXPECT_THAT(value, Not(HasSubstr("s3cr3t"))) << e.message << " " << key;
    }
    EXPECT_THAT(e.message, Not(HasSubstr("s3cr3t")));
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
    for (const auto& [key, value] : e.fields) EXPECT_THAT(value, Not(HasSubstr("topsecret")));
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
  config.Url = fmt::format("amqps://127.0.0.1:{}", ClosedPort());
  config.DebugTLS = true;
  auto conn = NewAMQPConnection(Context::Background(), wg, config);
  ASSERT_OK(conn);
  EXPECT_OK((*conn)->Close());
  auto warned = EntriesWith(capture, "enabling keylogging for tls tracing in wireshark");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warning);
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
  config.Url = "amqps://127.0.0.1:1";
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
  EXPECT_EQ(detail::checkForConnectionError(*conn, Error()), Error());
  Error cancelled = Errorf(ErrCanceled, "waiting: {}", ErrCanceled);
  EXPECT_EQ(detail::checkForConnectionError(*conn, cancelled), cancelled);
  EXPECT_EQ(detail::checkForConnectionError(*conn, ErrCanceled), ErrCanceled);
  conn->Close().IgnoreError();  // cleanup; AMQPConnectionTest checks what Close reports
}

TEST_F(CheckForConnectionErrorTest, TimeoutsBreakTheConnectionAtTheLimit) {
  auto conn = Make(3);
  const Error ioTimeout = Error::New("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  const Error timeouts[] = {ErrDeadlineExceeded, ioTimeout,
                            Errorf(ErrDeadlineExceeded, "wait: {}", ErrDeadlineExceeded)};
  EXPECT_EQ(detail::checkForConnectionError(*conn, timeouts[0]), timeouts[0]);
  EXPECT_EQ(detail::checkForConnectionError(*conn, timeouts[1]), timeouts[1]);
  Error third = detail::checkForConnectionError(*conn, timeouts[2]);
  EXPECT_THAT(third, IsError(ErrMaxTimeoutsHit));
  EXPECT_THAT(third, IsError(ErrDeadlineExceeded));
  EXPECT_EQ(third.Message(), "max timeouts hit: wait: context deadline exceeded");
  // At or above the limit further time-outs pass unchanged.
  EXPECT_EQ(detail::checkForConnectionError(*conn, ErrDeadlineExceeded), ErrDeadlineExceeded);
  conn->Close().IgnoreError();  // cleanup; AMQPConnectionTest checks what Close reports
}

TEST_F(CheckForConnectionErrorTest, ZeroLimitNeverBreaksOnTimeouts) {
  auto conn = Make(0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(detail::checkForConnectionError(*conn, ErrDeadlineExceeded), ErrDeadlineExceeded);
  }
  conn->Close().IgnoreError();  // cleanup; AMQPConnectionTest checks what Close reports
}

TEST_F(CheckForConnectionErrorTest, OtherFailuresAreAMQPErrors) {
  auto conn = Make(3);
  Error detached = Error::New("amqp:link:detach-forced: gone");
  Error got = detail::checkForConnectionError(*conn, detached);
  EXPECT_THAT(got, IsError(ErrAMQPError));
  EXPECT_THAT(got, IsError(detached));
  EXPECT_EQ(got.Message(), "amqp error detected: amqp:link:detach-forced: gone");
  // "timeout" elsewhere in the text is no time-out.
  EXPECT_THAT(detail::checkForConnectionError(*conn, Error::New("i/o timeout: later")),
              IsError(ErrAMQPError));
  conn->Close().IgnoreError();  // cleanup; AMQPConnectionTest checks what Close reports
}

}  // namespace
}  // namespace plo::amqp
