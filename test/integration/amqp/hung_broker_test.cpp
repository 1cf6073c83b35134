// The example broker hangs (SIGSTOP) while the service sends and later resumes (SIGCONT): a send
// that returned a failure and had not reached the broker is never delivered afterwards, nothing
// arrives twice, and the hang costs no descriptors once the broker is back. The broker is this
// test's own, on its own port: stopping it must not disturb other tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <proton/connection_options.hpp>
#include <set>
#include <string>

#include "lib/amqp/amqp_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/logging/testing/capture.h"
#include "test/integration/amqp/peers.h"
#include "test/integration/amqp/support.h"

namespace plo::amqp {
namespace {

using namespace std::chrono_literals;
using testpeers::BodyText;
using testpeers::Eventually;
using testpeers::OpenDescriptors;
using testpeers::Text;

// Set by the test's CMake definitions.
const std::string kPort = PLO_HUNG_BROKER_PORT;
const std::string kUrl = "amqp://127.0.0.1:" + kPort;
const std::string kStateDir = PLO_HUNG_BROKER_STATE_DIR;
const std::string kPeersDir = PLO_AMQP_PEERS_DIR;
const std::string kScripts = PLO_BROKER_SCRIPTS_DIR;

void Script(const std::string& command) {
  std::string line = kScripts + "/" + command;
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

class HungBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Script("proton-broker-stop " + kStateDir);
    Script("proton-broker-start " + kPeersDir + " " + kStateDir + " " + kPort);
  }
  static void TearDownTestSuite() {
    Signal(SIGCONT);
    Script("proton-broker-stop " + kStateDir);
  }
  // Sends sig to the broker; for SIGSTOP, returns once the broker is stopped (kill returns
  // before that, and a broker still running would accept what is sent next).
  static void Signal(int sig) {
    pid_t pid = 0;
    std::ifstream(kStateDir + "/proton-broker.pid") >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    if (sig == SIGSTOP) {
      ASSERT_TRUE(Eventually([pid] { return State(pid) == 'T'; }, 10s));
    }
  }
  // The process's state letter in /proc/<pid>/stat ('T' once stopped).
  static char State(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold blanks.
    const size_t close = line.rfind(") ");
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  }
  void TearDown() override { EXPECT_TRUE(wg_.WaitFor(20s)); }

  log::Capture capture_;
  WaitGroup wg_;
};

TEST_F(HungBrokerTest, FailedSendsAreNeverDeliveredAfterTheBrokerResumes) {
  const std::string address = "pubsub/kova/toshore/" + std::to_string(::getpid()) + "/hung";
  testpeers::Receiver receiver(kUrl, address, proton::connection_options());
  ASSERT_TRUE(receiver.WaitReady()) << receiver.Failure();
  Config config;
  config.Url = kUrl;
  config.SendTimeout = 300ms;
  config.MaxTimeoutsUntilReconnect = 3;
  auto made = NewAMQPConnection(Context::Background(), wg_, config);
  ASSERT_OK(made);
  auto conn = *made;

  // Each attempt carries its own body; which ones succeeded is what the receiver may see.
  std::set<std::string> succeeded;
  std::vector<std::string> failed;
  std::vector<Error> failures;
  int attempt = 0;
  auto send = [&] {
    std::string body = "attempt " + std::to_string(++attempt);
    Error err =
        conn->SendWithOpts(Context::Background(), "hung", address, Text(body), std::nullopt);
    if (err) {
      failed.push_back(body);
      failures.push_back(err);
    } else {
      succeeded.insert(body);
    }
    return err;
  };
  for (int i = 0; i < 3; ++i) ASSERT_OK(send());
  const size_t descriptorsBefore = OpenDescriptors();

  Signal(SIGSTOP);
  // Sends time out, the link goes with each failure, the limit breaks the connection, and the
  // reconnection task dials a broker whose kernel still accepts TCP.
  constexpr int kFailingSends = 8;
  for (int i = 0; i < kFailingSends; ++i) {
    if (send() == ErrNoConnection) std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(failed.size(), static_cast<size_t>(kFailingSends));
  Signal(SIGCONT);

  ASSERT_TRUE(Eventually([&] { return !conn->IsOperational(); }, 60s));
  for (int i = 0; i < 3; ++i) EXPECT_OK(send());
  // The broker queues in order: once the last success is in, anything stale has come before it.
  auto received = receiver.WaitFor(succeeded.size() + 1, 5s);

  std::map<std::string, int> seen;
  for (const auto& m : received) ++seen[BodyText(m)];
  for (const auto& [body, count] : seen) EXPECT_EQ(count, 1) << body << " arrived twice";
  for (const auto& body : succeeded) EXPECT_EQ(seen.count(body), 1u) << body << " was lost";
  // The first failed send had reached the broker's socket before the hang (it was written when
  // the broker stopped reading): it is in doubt, and no client can take it back. Every failed
  // send after it stayed in the client and must never arrive.
  // Each failure says which it is: the first in doubt, the others refused before they left.
  ASSERT_FALSE(failures.empty());
  EXPECT_THAT(failures[0], IsError(ErrOutcomeUnknown));
  for (size_t i = 1; i < failed.size(); ++i) {
    EXPECT_EQ(seen.count(failed[i]), 0u) << failed[i] << " failed but was delivered";
    EXPECT_FALSE(Is(failures[i], ErrOutcomeUnknown)) << failed[i] << ": " << failures[i].Message();
  }
  // Every dial and close against the hung broker has ended its transport.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= descriptorsBefore; }, 30s))
      << OpenDescriptors() << " descriptors open, " << descriptorsBefore << " before the hang";
  EXPECT_OK(conn->Close());
}

}  // namespace
}  // namespace plo::amqp
