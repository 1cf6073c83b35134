// The connection against a Proton peer that speaks TLS with a certificate from a CA made for the
// test (trusted through SSL_CERT_FILE, as a site's CA would be through the system store): a broker
// named by the host name its certificate gives is verified and reached, one whose certificate
// names another host is refused, and one named by IP address is refused before dialling, since
// Proton checks certificates against host names only (its IP address entries never match).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <proton/connection.hpp>
#include <proton/container.hpp>
#include <proton/error_condition.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/ssl.hpp>
#include <proton/transport.hpp>
#include <string>

#include "lib/amqp/amqp_connection.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/base/testing/temp_dir.h"
#include "lib/logging/testing/capture.h"
#include "test/integration/amqp/peers.h"
#include "test/integration/amqp/support.h"

namespace plo::amqp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testpeers::Eventually;
using testpeers::Text;

// The subject alternative names of the broker certificate that names this machine.
constexpr std::string_view kLocalNames = "DNS:localhost,IP:127.0.0.1";
constexpr std::string_view kVerifyFailed = "certificate verify failed";

// Runs a shell command; fails the test when it does not succeed.
void Run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A CA made once per process and trusted through SSL_CERT_FILE (the TLS library reads the trusted
// certificates once), and broker certificates and keys it signs.
class Certificates {
 public:
  static Certificates& Get() {
    static Certificates certificates;
    return certificates;
  }

  // A broker certificate with the given subject alternative names (its common name matches no
  // host) and its key, in dir; the server options that present them.
  proton::ssl_server_options Broker(const std::filesystem::path& dir, std::string_view names) {
    std::ofstream(dir / "san.cnf") << "subjectAltName=" << names << "\n";
    Run(
        fmt::format("cd '{}' && openssl req {} -keyout broker.key -out broker.csr "
                    "-subj /CN=plo-test-broker 2>/dev/null && openssl x509 -req -in broker.csr "
                    "-CA '{}' -CAkey '{}' -set_serial {} -days 1 -extfile san.cnf "
                    "-out broker.pem 2>/dev/null",
                    dir.string(), kNewKey, (ca_.Path() / "ca.pem").string(),
                    (ca_.Path() / "ca.key").string(), ++serial_));
    return proton::ssl_server_options(
        proton::ssl_certificate((dir / "broker.pem").string(), (dir / "broker.key").string()));
  }

 private:
  static constexpr std::string_view kNewKey =
      "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

  Certificates() {
    Run(
        fmt::format("cd '{}' && openssl req -x509 {} -keyout ca.key -out ca.pem -days 1 "
                    "-subj /CN=plo-test-ca 2>/dev/null",
                    ca_.Path().string(), kNewKey));
    ::setenv("SSL_CERT_FILE", (ca_.Path() / "ca.pem").c_str(), 1);
  }

  TempDir ca_;
  int serial_ = 0;
};

// Opens one connection with Proton's own TLS client defaults (no SASL, no reconnection) and says
// how it ended: "open", or the transport's error.
class ProtonTLSClient : public proton::messaging_handler {
 public:
  static std::string Connect(const std::string& url) {
    ProtonTLSClient client(url);
    proton::container(client).run();
    return client.outcome_;
  }

 private:
  explicit ProtonTLSClient(std::string url) : url_(std::move(url)) {}
  void on_container_start(proton::container& c) override {
    proton::connection_options options;
    options.ssl_client_options(proton::ssl_client_options()).sasl_enabled(false);
    c.connect(url_, options);
  }
  void on_connection_open(proton::connection& c) override {
    outcome_ = "open";
    c.close();
  }
  void on_transport_error(proton::transport& t) override { outcome_ = t.error().what(); }

  const std::string url_;
  std::string outcome_;
};

class TLSTest : public ::testing::Test {
 protected:
  // A peer whose certificate, signed by the trusted CA, carries names.
  std::unique_ptr<testpeers::Peer> StartPeer(std::string_view names) {
    return std::make_unique<testpeers::Peer>(Certificates::Get().Broker(dir_.Path(), names));
  }
  static std::string URL(std::string_view host, const testpeers::Peer& peer) {
    return fmt::format("amqps://{}:{}", host, peer.Port());
  }
  Result<std::shared_ptr<AMQPConnection>> Connect(const std::string& url) {
    Config config;
    config.Url = url;
    return NewAMQPConnection(Context::Background(), wg_, config);
  }
  void TearDown() override { EXPECT_TRUE(wg_.WaitFor(10s)) << "reconnection task still running"; }

  TempDir dir_;
  log::Capture capture_;
  WaitGroup wg_;
};

TEST_F(TLSTest, BrokerNamedByItsCertificatesHostNameIsVerifiedAndReached) {
  auto peer = StartPeer(kLocalNames);
  auto conn = Connect(URL("localhost", *peer));
  ASSERT_OK(conn);
  EXPECT_OK((*conn)->IsOperational());
  EXPECT_OK((*conn)->SendWithOpts(Context::Background(), "tls", "queue/tls", Text("over tls"),
                                  std::nullopt));
  ASSERT_EQ(peer->Messages().size(), 1u);
  EXPECT_EQ(testpeers::BodyText(peer->Messages()[0].Message), "over tls");
  EXPECT_OK((*conn)->Close());
}

TEST_F(TLSTest, CertificateForAnotherHostIsRefused) {
  auto peer = StartPeer("DNS:broker.invalid");
  auto conn = Connect(URL("localhost", *peer));
  ASSERT_OK(conn);  // an unreachable broker is not an error: the connection retries
  EXPECT_THAT((*conn)->IsOperational(), Not(IsOk()));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& e : capture_.Entries()) {
      if (e.Message == "failed to connect to AMQP endpoint" &&
          e.FieldText("error").find(kVerifyFailed) != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(peer->Connections(), 0u);
  EXPECT_OK((*conn)->Close());
}

TEST_F(TLSTest, BrokerNamedByIPAddressIsRefusedBeforeDialling) {
  auto peer = StartPeer(kLocalNames);
  auto conn = Connect(URL("127.0.0.1", *peer));
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Message(),
              HasSubstr("names the broker by its IP address 127.0.0.1: TLS checks the broker's "
                        "certificate against host names only; use the host name"));
}

// Why the connection refuses an address: with the address in the certificate, Proton's TLS
// layer still fails verification. Should this ever pass, CheckTLSHost can go.
TEST_F(TLSTest, ProtonVerifiesHostNamesButNotIPAddressEntries) {
  auto peer = StartPeer(kLocalNames);
  EXPECT_EQ(ProtonTLSClient::Connect(URL("localhost", *peer)), "open");
  EXPECT_THAT(ProtonTLSClient::Connect(URL("127.0.0.1", *peer)), HasSubstr(kVerifyFailed));
}

}  // namespace
}  // namespace plo::amqp
