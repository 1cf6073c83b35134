/*
 * Tests envelope validation against a table of paths and methods with their exact error texts, and
 * the marshalling of a one-number record, both finite and NaN.
 */
#include "lib/vqclient/envelope.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/vqclient/json.h"
#include "lib/vqclient/testing/number_record.h"

namespace plo::vqclient {
namespace {

using testing::NumberRecord;

TEST(Envelope, Validate) {
  struct Case {
    std::string path;
    std::string method;
    std::string error;  // empty: valid
  };
  // The path is checked first, so "nope" with GET reports only the path.
  const Case cases[] = {
      {"/api/v1/states/near-stop", "PUT", ""},
      {"/", "POST", ""},
      {"", "PUT", "path \"\" does not start with /"},
      {"api/v1/state", "PUT", "path \"api/v1/state\" does not start with /"},
      {"/api", "put", "method \"put\" is not PUT or POST"},
      {"/api", "GET", "method \"GET\" is not PUT or POST"},
      {"nope", "GET", "path \"nope\" does not start with /"},
  };
  for (const Case& c : cases) {
    // Message stays null because Validate looks only at path and method.
    const Envelope envelope{.Path = c.path, .Method = c.method, .Message = nullptr};
    EXPECT_EQ(envelope.Validate().Message(), c.error) << c.path << " " << c.method;
  }
}

TEST(Envelope, MarshalWritesTheMessageAndRefusesANonFiniteNumber) {
  Envelope envelope{.Path = "/a",
                    .Method = "PUT",
                    .Message = std::make_shared<NumberRecord>("temperature", 21.5)};
  // Marshal returns the JSON text itself, with no added whitespace.
  auto json = envelope.Marshal();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"temperature":21.5})");

  // NaN cannot be written as JSON, so Marshal fails with the writer's error instead of text.
  envelope.Message = std::make_shared<NumberRecord>("temperature", std::nan(""));
  json = envelope.Marshal();
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace plo::vqclient
