/*
 * Checks, case by case, Config::GetURL's host, port and Authority or its error text. It also
 * checks the timeout rule NewClient applies after GetURL, that GetURL's error takes precedence,
 * and how JoinPath cleans envelope paths.
 */
#include "lib/vqclient/config.h"

#include <gtest/gtest.h>

#include <optional>

#include "lib/base/testing/error_matchers.h"
#include "lib/vqclient/client.h"

namespace plo::vqclient {
namespace {

TEST(Config, GetURL) {
  struct Case {
    std::string host;
    int64_t port;
    std::string error;      // empty: valid
    std::string urlHost;    // of a valid URL; empty: host
    std::string authority;  // of a valid URL
  };
  // "[fe80::1%lo]" keeps its zone in Host, but Authority drops everything from '%' on. An empty
  // host with port 0 shows the host is checked first, and 70000 exceeds the uint16_t limit of
  // 65535. "vq:x" has a colon but is no IPv6 address, "[::1" has a lone bracket, and the last two
  // put brackets around something other than an IPv6 address.
  const Case cases[] = {
      {"127.0.0.1", 8090, "", "", "127.0.0.1:8090"},
      {"vq.local", 80, "", "", "vq.local:80"},
      {"::1", 8090, "", "", "[::1]:8090"},
      {"[::1]", 8090, "", "::1", "[::1]:8090"},
      {"[fe80::1%lo]", 8090, "", "fe80::1%lo", "[fe80::1]:8090"},
      {"", 8090, "host cannot be empty", "", ""},
      {"", 0, "host cannot be empty", "", ""},
      {"127.0.0.1", 0, "port cannot be zero", "", ""},
      {"127.0.0.1", 70000, "parse \"http://127.0.0.1:70000\": invalid port \":70000\" after host",
       "", ""},
      {"vq/x", 80, "parse \"http://vq/x:80\": invalid host", "", ""},
      {"vq:x", 80, "parse \"http://vq:x:80\": invalid host", "", ""},
      {"[::1", 80, "parse \"http://[::1:80\": invalid host", "", ""},
      {"[vq.local]", 80, "parse \"http://[vq.local]:80\": invalid host", "", ""},
      {"[127.0.0.1]", 80, "parse \"http://[127.0.0.1]:80\": invalid host", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const Config config{.Host = c.host, .Port = c.port};
    auto url = config.GetURL();
    if (c.error.empty()) {
      ASSERT_OK(url);
      // An empty urlHost means GetURL hands the host back unchanged; only bracketed input is
      // stripped.
      EXPECT_EQ(url->Host, c.urlHost.empty() ? c.host : c.urlHost);
      EXPECT_EQ(url->Port, c.port);
      EXPECT_EQ(url->Authority(), c.authority);
    } else {
      ASSERT_FALSE(url.has_value());
      // Error texts quote the URL built from the raw host and port.
      EXPECT_EQ(url.error().Message(), c.error);
    }
  }
}

TEST(Config, NewClientRefusesATimeoutOfZeroOrBelow) {
  struct Case {
    std::optional<std::chrono::nanoseconds> timeout;
    std::string error;  // empty: accepted
  };
  // An absent timeout passes because the default is applied later, and 1ns passing shows that only
  // zero and below are refused.
  const Case cases[] = {
      {std::nullopt, ""},
      {std::chrono::nanoseconds(1), ""},
      {std::chrono::milliseconds(250), ""},
      {std::chrono::nanoseconds(0), "vq.timeout is 0s: the request timeout must be above zero"},
      {std::chrono::seconds(-1), "vq.timeout is -1s: the request timeout must be above zero"},
      {std::chrono::milliseconds(-1500),
       "vq.timeout is -1500ms: the request timeout must be above zero"},
  };
  EnvelopeQueue queue(kQueueCapacity);
  chainmonitoring::Store store;
  chainmonitoring::Spooler spooler(store);
  for (const Case& c : cases) {
    auto client =
        NewClient(Config{.Host = "127.0.0.1", .Port = 8090, .Timeout = c.timeout}, queue, spooler);
    if (c.error.empty()) {
      EXPECT_OK(client);
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().Message(), c.error);
    }
  }
}

TEST(Config, NewClientFailsWithGetURLsError) {
  EnvelopeQueue queue(kQueueCapacity);
  chainmonitoring::Store store;
  chainmonitoring::Spooler spooler(store);
  // GetURL's error wins: the empty host is reported before the timeout is looked at.
  auto client = NewClient(Config{.Host = "", .Port = 8090}, queue, spooler);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(), "host cannot be empty");
}

TEST(JoinPath, CleansAndKeepsATrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "/api/./v1/../v2" drops "." and lets ".." remove "v1". "/../.." has nothing to remove, and its
  // empty result becomes "/".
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
