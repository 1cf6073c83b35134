#include "lib/vqclient/config.h"

#include <gtest/gtest.h>

#include "lib/vqclient/client.h"

namespace plo::vqclient {
namespace {

TEST(Config, GetURL) {
  struct Case {
    std::string host;
    int64_t port;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"127.0.0.1", 8090, ""},
      {"vq.local", 80, ""},
      {"", 8090, "host cannot be empty"},
      {"", 0, "host cannot be empty"},
      {"127.0.0.1", 0, "port cannot be zero"},
      {"127.0.0.1", 70000, "parse \"http://127.0.0.1:70000\": invalid port \":70000\" after host"},
      {"vq/x", 80, "parse \"http://vq/x:80\": invalid host"},
  };
  for (const Case& c : cases) {
    const Config config{.Host = c.host, .Port = c.port};
    auto url = config.GetURL();
    if (c.error.empty()) {
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      EXPECT_EQ(url->Host, c.host);
      EXPECT_EQ(url->Port, c.port);
    } else {
      ASSERT_FALSE(url.has_value()) << c.host;
      EXPECT_EQ(url.error().Message(), c.error);
    }
  }
}

TEST(Config, NewClientFailsWithGetURLsError) {
  EnvelopeQueue queue(kQueueCapacity);
  auto client = NewClient(Config{.Host = "", .Port = 8090}, queue);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(), "host cannot be empty");
}

TEST(JoinPath, CleansAndKeepsATrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/api/v1/states/near-stop", "/api/v1/states/near-stop"},
      {"//api///v1", "/api/v1"},
      {"/api/./v1/../v2", "/api/v2"},
      {"/../..", "/"},
      {"/api/v1/", "/api/v1/"},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace plo::vqclient
