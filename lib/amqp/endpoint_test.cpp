#include "lib/amqp/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/testing/error_matchers.h"

namespace plo::amqp {
namespace {

TEST(EndpointTest, ParsesTheParts) {
  struct Case {
    std::string text;
    std::string scheme, user, password, host, port, rest;
    bool hasUser, hasPassword;
  };
  const Case cases[] = {
      {"amqp://localhost", "amqp", "", "", "localhost", "", "", false, false},
      {"amqps://broker.example:5671/vhost?x=1", "amqps", "", "", "broker.example", "5671",
       "/vhost?x=1", false, false},
      {"amqp://guest@127.0.0.1:5672", "amqp", "guest", "", "127.0.0.1", "5672", "", true, false},
      {"amqp://u%40x:p%3As%2Fw@h:1", "amqp", "u@x", "p:s/w", "h", "1", "", true, true},
      {"amqp://a:b:c@h", "amqp", "a", "b:c", "h", "", "", true, true},
      {"amqp://[::1]:5672", "amqp", "", "", "[::1]", "5672", "", false, false},
      {"amqp://[::1]", "amqp", "", "", "[::1]", "", "", false, false},
      // Secrets written unescaped: the user information ends at the last '@'.
      {"amqp://user:Pa/ss@host:5672/vh", "amqp", "user", "Pa/ss", "host", "5672", "/vh", true,
       true},
      {"amqp://key:a+b/c==@ns.example", "amqp", "key", "a+b/c==", "ns.example", "", "", true, true},
      {"amqp://u:p@s:s/x?y#z@h", "amqp", "u", "p@s:s/x?y#z", "h", "", "", true, true},
  };
  for (const auto& c : cases) {
    auto url = ParseEndpointURL(c.text);
    ASSERT_OK(url) << c.text;
    EXPECT_EQ(url->Scheme, c.scheme) << c.text;
    EXPECT_EQ(url->HasUser, c.hasUser) << c.text;
    EXPECT_EQ(url->User, c.user) << c.text;
    EXPECT_EQ(url->HasPassword, c.hasPassword) << c.text;
    EXPECT_EQ(url->Password, c.password) << c.text;
    EXPECT_EQ(url->Host, c.host) << c.text;
    EXPECT_EQ(url->Port, c.port) << c.text;
    EXPECT_EQ(url->Rest, c.rest) << c.text;
  }
}

TEST(EndpointTest, RefusesWhatIsNoURL) {
  for (const char* text : {"", "localhost:5672", "://host", "amqp://ho st", "amqp://h:12a",
                           "amqp://u:%zz@h", "amqp://u:%4@h", "1amqp://h", "amqp://h\n"}) {
    EXPECT_FALSE(ParseEndpointURL(text)) << text;
  }
}

TEST(EndpointTest, ParseErrorsNeverQuoteThePassword) {
  for (const char* text : {"amqp://user:hunter2@h:port", "amqp://user:hun/ter2@h:port",
                           "amqp://user:hunter2%zz@h", "amqp://user:hunter2%@h"}) {
    auto url = ParseEndpointURL(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error().Message().find("hunter2"), std::string::npos) << url.error().Message();
    EXPECT_EQ(url.error().Message().find("%zz"), std::string::npos) << url.error().Message();
  }
}

TEST(EndpointTest, TLSHostMustBeAHostName) {
  struct Case {
    std::string endpoint;
    std::string error;  // "": passes
  };
  const Case cases[] = {
      {"amqps://broker.train:5671", ""},
      {"amqps://localhost", ""},
      {"amqp://127.0.0.1:5672", ""},  // no TLS: nothing to verify
      {"amqp://[::1]:5672", ""},
      {"amqps://not a url", ""},  // left to the connection, which reports it
      {"amqps://127.0.0.1:5671",
       "amqps://127.0.0.1:5671 names the broker by its IP address 127.0.0.1: TLS checks the "
       "broker's certificate against host names only; use the host name the certificate is "
       "issued for"},
      {"amqps://user:hunter2@10.0.0.7/vhost",
       "amqps://user:xxxxx@10.0.0.7/vhost names the broker by its IP address 10.0.0.7: TLS "
       "checks the broker's certificate against host names only; use the host name the "
       "certificate is issued for"},
      {"amqps://[::1]:5671", "by its IP address [::1]:"},
      {"amqps://[fe80::1]", "by its IP address [fe80::1]:"},
      {"amqps://127.1", "by its IP address 127.1:"},  // the resolver's short form
      {"amqps://0x7f000001:5671", "by its IP address 0x7f000001:"},
  };
  for (const Case& c : cases) {
    Error err = CheckTLSHost(c.endpoint);
    if (c.error.empty()) {
      EXPECT_OK(err) << c.endpoint;
    } else {
      ASSERT_THAT(err, ::testing::Not(IsOk())) << c.endpoint;
      EXPECT_THAT(err.Message(), ::testing::HasSubstr(c.error)) << c.endpoint;
    }
  }
}

TEST(EndpointTest, StringEscapesUserInformation) {
  auto url = ParseEndpointURL("amqps://ns.servicebus.example/");
  ASSERT_OK(url);
  url->HasUser = url->HasPassword = true;
  url->User = "RootManage SharedAccessKey";
  url->Password = "a+b/c=d:e@f?g!";
  EXPECT_EQ(url->String(),
            "amqps://RootManage%20SharedAccessKey:a+b%2Fc=d%3Ae%40f%3Fg%21@ns.servicebus.example/");
  EXPECT_EQ(url->Address(), "amqps://ns.servicebus.example/");
  // The text form parses back to the same user information.
  auto back = ParseEndpointURL(url->String());
  ASSERT_OK(back);
  EXPECT_EQ(back->User, url->User);
  EXPECT_EQ(back->Password, url->Password);
}

TEST(EndpointTest, MaskHidesOnlyThePassword) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"amqp://user:secret@host:5672/x", "amqp://user:xxxxx@host:5672/x"},
      {"amqps://key%20name:a%2Fb@ns.example", "amqps://key%20name:xxxxx@ns.example"},
      {"amqp://user@host", "amqp://user@host"},
      {"amqp://host:5672", "amqp://host:5672"},
      {"amqp://u:p@q@host", "amqp://u:xxxxx@host"},
      {"not a url", "not a url"},
      // Secrets holding "/", "@", ":" or an escaped "/": all of it is masked, the host shows.
      {"amqp://user:Pa/ss@host", "amqp://user:xxxxx@host"},
      {"amqps://key:a+b/c/d==@ns.example:5671/q", "amqps://key:xxxxx@ns.example:5671/q"},
      {"amqp://user:p@ss@host/q", "amqp://user:xxxxx@host/q"},
      {"amqp://user:p:a:ss@host", "amqp://user:xxxxx@host"},
      {"amqp://user:Pa%2Fss@host", "amqp://user:xxxxx@host"},
      {"amqp://user:/@:%2F@host:1/x?y", "amqp://user:xxxxx@host:1/x?y"},
      {"amqp://user:pa?ss#x@host", "amqp://user:xxxxx@host"},
      // An '@' in a path reads as the end of user information: more is hidden, never less.
      {"amqp://host/path@x:y", "amqp://host/path@x:y"},
      {"amqp://u:p@host/path@x", "amqp://u:xxxxx@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskEndpoint(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace plo::amqp
