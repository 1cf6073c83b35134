/*
 * Checks Headers, the ResponseWriter status rules and typed Request values in isolation, without a
 * server.
 */
#include "lib/httpserver/http.h"

#include <gtest/gtest.h>

namespace plo::httpserver {
namespace {

// Add keeps both fields and Get returns the first. Set then leaves a single field, spelled as Set
// was given it.
TEST(Headers, NamesCompareWithoutCaseAndSetReplacesEveryValue) {
  Headers h;
  h.Add("Allow", "PUT");
  h.Add("allow", "POST");
  EXPECT_EQ(h.Get("ALLOW"), "PUT");
  EXPECT_TRUE(h.Has("aLLow"));
  EXPECT_FALSE(h.Has("Allowed"));
  EXPECT_EQ(h.Get("missing"), "");
  h.Set("ALLOW", "GET");
  ASSERT_EQ(std::distance(h.begin(), h.end()), 1);
  EXPECT_EQ(h.begin()->first, "ALLOW");
  EXPECT_EQ(h.Get("allow"), "GET");
}

// A second WriteHeader is ignored, and a Write with no status fixes it at 200, so the later 500 is
// ignored too.
TEST(ResponseWriter, FirstStatusWinsAndWriteImpliesOK) {
  ResponseWriter untouched;
  EXPECT_EQ(untouched.Status(), 200);

  ResponseWriter w;
  w.WriteHeader(422);
  w.WriteHeader(400);
  w.Write("a");
  w.Write("b");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(w.Body(), "ab");

  ResponseWriter late;
  late.Write("x");
  late.WriteHeader(500);
  EXPECT_EQ(late.Status(), 200);
}

// Value checks the stored type: asking for an int under a key that holds a string gives null.
TEST(Request, ValuesAreTypedAndReplaceable) {
  Request r;
  EXPECT_EQ(r.Value<std::string>("routeName"), nullptr);
  r.SetValue("routeName", std::string("infoz"));
  r.SetValue("count", 3);
  ASSERT_NE(r.Value<std::string>("routeName"), nullptr);
  EXPECT_EQ(*r.Value<std::string>("routeName"), "infoz");
  // The key exists but holds a string, so the cast fails and yields null.
  EXPECT_EQ(r.Value<int>("routeName"), nullptr);  // another type
  r.SetValue("routeName", std::string("livez"));
  EXPECT_EQ(*r.Value<std::string>("routeName"), "livez");
  EXPECT_EQ(*r.Value<int>("count"), 3);
}

}  // namespace
}  // namespace plo::httpserver
