// The connection against a real RabbitMQ 3.10 node with its AMQP 1.0 plugin: SASL PLAIN with the
// right and a wrong password, PLAIN from the URL's user information, ANONYMOUS, RabbitMQ's own
// address forms, and broker outages (graceful stop and SIGKILL) while the service sends.
// RabbitMQ refuses link targets with slashes such as the shore addresses: they are covered by the
// example broker's tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <proton/connection_options.hpp>

#include "lib/amqp/amqp_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"
#include "test/integration/amqp/peers.h"
#include "test/integration/amqp/support.h"

namespace plo::amqp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testpeers::BodyText;
using testpeers::Eventually;
using testpeers::MessagesStartingWith;
using testpeers::Text;

// Set by the test's CMake definitions: where the fixture's node listens, its state, the scripts.
const std::string kHostPort = "127.0.0.1:" + std::string(PLO_RABBITMQ_PORT);
const std::string kUrl = "amqp://" + kHostPort;
const std::string kStateDir = PLO_RABBITMQ_STATE_DIR;
const std::string kScripts = PLO_BROKER_SCRIPTS_DIR;
constexpr std::string_view kUser = "plo";
constexpr std::string_view kPassword = "plo-secret";

proton::connection_options Anonymous() {
  return proton::connection_options().sasl_enabled(true).sasl_allowed_mechs("ANONYMOUS");
}

// A routing key of this run.
std::string Key(std::string_view what) { return fmt::format("plo.test.{}.{}", what, ::getpid()); }

void Script(const std::string& name, const std::string& args = "") {
  std::string command = fmt::format("{}/{} {} {}", kScripts, name, kStateDir, args);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class RabbitMQTest : public ::testing::Test {
 protected:
  std::shared_ptr<AMQPConnection> Connect(Config config) {
    if (config.Url.empty()) config.Url = kUrl;
    auto conn = NewAMQPConnection(Context::Background(), wg_, config);
    EXPECT_OK(conn);
    return conn ? *conn : nullptr;
  }
  static Config Plain() {
    Config config;
    config.Authentication = "SASL";
    config.Credential = kUser;
    config.Secret = kPassword;
    return config;
  }
  void TearDown() override { EXPECT_TRUE(wg_.WaitFor(15s)) << "reconnection task still running"; }

  log::Capture capture_;
  WaitGroup wg_;
};

TEST_F(RabbitMQTest, SaslPlainWithTheRightPasswordDeliversToATopic) {
  const std::string address = "/topic/" + Key("plain");
  testpeers::Receiver receiver(kUrl, address, Anonymous());
  ASSERT_TRUE(receiver.WaitReady()) << receiver.Failure();
  auto conn = Connect(Plain());
  ASSERT_TRUE(conn);
  ASSERT_OK(conn->IsOperational());
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "xel-plo-dorn-events", address, Text("plain"),
                               std::nullopt));
  auto got = receiver.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << receiver.Failure();
  EXPECT_EQ(BodyText(got[0]), "plain");
  EXPECT_EQ(capture_.Count("session established"), 1u);
  EXPECT_OK(conn->Close());
}

TEST_F(RabbitMQTest, SaslPlainFromTheURLUserInformation) {
  const std::string address = "/topic/" + Key("userinfo");
  testpeers::Receiver receiver(kUrl, address, Anonymous());
  ASSERT_TRUE(receiver.WaitReady()) << receiver.Failure();
  Config config;
  config.Url = fmt::format("amqp://{}:{}@{}", kUser, kPassword, kHostPort);
  auto conn = Connect(config);
  ASSERT_TRUE(conn);
  ASSERT_OK(conn->IsOperational());
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "n", address, Text("u"), std::nullopt));
  EXPECT_EQ(receiver.WaitFor(1).size(), 1u);
  for (const auto& e : capture_.Entries()) {
    for (const auto& [key, value] : e.Fields) EXPECT_THAT(value, Not(HasSubstr(kPassword)));
  }
  EXPECT_OK(conn->Close());
}

TEST_F(RabbitMQTest, WrongPasswordLeavesTheConnectionUnconnected) {
  Config config = Plain();
  config.Secret = "wrong-password";
  auto conn = Connect(config);
  ASSERT_TRUE(conn) << "an unreachable broker is no construction error";
  EXPECT_EQ(conn->IsOperational(), ErrNoConnection);
  EXPECT_EQ(conn->SendWithOpts(Context::Background(), "n", "/topic/x", Text("x"), std::nullopt),
            ErrNoConnection);
  bool found = false;
  for (const auto& e : capture_.Entries()) {
    if (e.Message != "failed to connect to AMQP endpoint") continue;
    found = true;
    EXPECT_EQ(e.FieldText("endpoint"), kUrl);
    EXPECT_THAT(e.FieldText("error"), HasSubstr("connection failed to " + kUrl));
    EXPECT_THAT(e.FieldText("error"), HasSubstr("amqp:unauthorized-access"));
    EXPECT_THAT(e.FieldText("error"), Not(HasSubstr("wrong-password")));
  }
  EXPECT_TRUE(found);
  EXPECT_OK(conn->Close());
}

TEST_F(RabbitMQTest, AnonymousPublishesToTheTopicExchangeWithTheSubjectAsKey) {
  const std::string key = Key("anonymous");
  testpeers::Receiver receiver(kUrl, "/topic/" + key, Anonymous());
  ASSERT_TRUE(receiver.WaitReady()) << receiver.Failure();
  Config config;
  config.Authentication = "SASL";
  config.Credential = "anonymous";
  auto conn = Connect(config);
  ASSERT_TRUE(conn);
  ASSERT_OK(conn->IsOperational());
  EXPECT_OK(conn->SendWithOpts(Context::Background(), "n", "/exchange/amq.topic",
                               Text("by subject", key), std::nullopt));
  auto got = receiver.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << receiver.Failure();
  EXPECT_EQ(BodyText(got[0]), "by subject");
  EXPECT_OK(conn->Close());
}

// Sends until one fails; returns that failure. The broker is going away meanwhile.
Error SendUntilFailure(AMQPConnection& conn, const std::string& address) {
  for (int i = 0; i < 500; ++i) {
    if (Error err =
            conn.SendWithOpts(Context::Background(), "n", address, Text("during"), std::nullopt)) {
      return err;
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// The reconnection attempts logged so far, as their "retrying in" texts.
std::vector<std::string> Retries(const log::Capture& capture) {
  return MessagesStartingWith(capture, "failed to connect to AMQP endpoint retrying in");
}

TEST_F(RabbitMQTest, OutagesFailSendsOnceThenBackOffAndRecover) {
  const std::string address = "/topic/" + Key("outage");
  auto conn = Connect(Plain());
  ASSERT_TRUE(conn);
  ASSERT_OK(conn->SendWithOpts(Context::Background(), "n", address, Text("before"), std::nullopt));

  // Graceful stop while sending: the first failure is wrapped, later sends find no connection.
  auto stopped = std::async(std::launch::async, [] { Script("rabbitmq-stop", "--keep-epmd"); });
  Error first = SendUntilFailure(*conn, address);
  stopped.get();
  EXPECT_THAT(first, IsError(ErrSend));
  EXPECT_THAT(first, IsError(ErrAMQPError));
  EXPECT_EQ(conn->SendWithOpts(Context::Background(), "n", address, Text("x"), std::nullopt),
            ErrNoConnection);

  // Down long enough for the whole back-off table: attempts 0.5, 1, 2, 5, 5 s apart.
  ASSERT_TRUE(Eventually([&] { return Retries(capture_).size() >= 4; }, 30s));
  EXPECT_THAT(Retries(capture_),
              ElementsAre("failed to connect to AMQP endpoint retrying in 1000ms",
                          "failed to connect to AMQP endpoint retrying in 2000ms",
                          "failed to connect to AMQP endpoint retrying in 5000ms",
                          "failed to connect to AMQP endpoint retrying in 5000ms"));
  Script("rabbitmq-start");
  ASSERT_TRUE(Eventually([&] { return !conn->IsOperational(); }, 30s));
  EXPECT_EQ(capture_.Count("session re-established"), 1u);
  // A fresh session and sender work after the restart.
  testpeers::Receiver receiver(kUrl, address, Anonymous());
  ASSERT_TRUE(receiver.WaitReady()) << receiver.Failure();
  EXPECT_OK(
      conn->SendWithOpts(Context::Background(), "n", address, Text("after stop"), std::nullopt));
  ASSERT_EQ(receiver.WaitFor(1).size(), 1u);

  // A crash: the same story, and the back-off starts again at 500 ms.
  capture_.Clear();
  Script("rabbitmq-kill");
  Error crashed = SendUntilFailure(*conn, address);
  EXPECT_THAT(crashed, IsError(ErrSend));
  EXPECT_THAT(crashed, IsError(ErrAMQPError));
  EXPECT_EQ(conn->SendWithOpts(Context::Background(), "n", address, Text("x"), std::nullopt),
            ErrNoConnection);
  ASSERT_TRUE(Eventually([&] { return !Retries(capture_).empty(); }, 10s));
  EXPECT_EQ(Retries(capture_)[0], "failed to connect to AMQP endpoint retrying in 1000ms");
  Script("rabbitmq-start");
  ASSERT_TRUE(Eventually([&] { return !conn->IsOperational(); }, 30s));
  testpeers::Receiver afterCrash(kUrl, address, Anonymous());
  ASSERT_TRUE(afterCrash.WaitReady()) << afterCrash.Failure();
  EXPECT_OK(
      conn->SendWithOpts(Context::Background(), "n", address, Text("after kill"), std::nullopt));
  ASSERT_EQ(afterCrash.WaitFor(1).size(), 1u);

  // No thread is stuck: Close returns and the reconnection task ends.
  EXPECT_OK(conn->Close());
  EXPECT_TRUE(wg_.WaitFor(10s));
}

}  // namespace
}  // namespace plo::amqp
