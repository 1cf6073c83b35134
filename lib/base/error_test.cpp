/*
 * Tests Error: success values, wrapping and joining with identity-based Is, places attached with
 * At, Result with Fail and fmt formatting, and the texts the gtest matchers give for Errors and
 * Results.
 */
#include "lib/base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/testing/error_matchers.h"

namespace plo {
namespace {

const Error kSentinel = Error::New("sentinel failure");

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.Ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_TRUE(Error::Wrap(ok, "context").Ok());
  // Joining only successes drops them all and so yields a success.
  EXPECT_TRUE(Error::Join({Error{}, Error{}}).Ok());
}

TEST(Error, WrapKeepsTheCauseRecognisable) {
  Error wrapped = Error::Wrap(Error::Wrap(kSentinel, "inner"), "outer");
  // Each Wrap puts its context and a colon before the inner text, so the outermost context comes
  // first.
  EXPECT_EQ(wrapped.Message(), "outer: inner: sentinel failure");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  // Identity, not text: an error with the same text is another error.
  EXPECT_FALSE(Is(wrapped, Error::New("sentinel failure")));
  EXPECT_FALSE(Is(Error{}, kSentinel));
}

TEST(Error, ErrorfFormatsAndWraps) {
  // The format argument is kSentinel itself, formatted through the fmt formatter as its message.
  Error err = Errorf(kSentinel, "{}: no routes supplied", kSentinel);
  EXPECT_EQ(err.Message(), "sentinel failure: no routes supplied");
  EXPECT_TRUE(Is(err, kSentinel));
}

TEST(Error, JoinOneLinePerFailureAndFindsEachCause) {
  Error other = Error::New("other");
  Error joined = Error::Join({Error::Wrap(kSentinel, "first"), Error{}, other});
  // The success in the middle is dropped, so the text has two lines and Causes() has two entries.
  EXPECT_EQ(joined.Message(), "first: sentinel failure\nother");
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_TRUE(Is(joined, other));
  EXPECT_EQ(joined.Causes().size(), 2u);
}

TEST(Error, APlaceTravelsAsDataAndKeepsTextAndCause) {
  Error placed = Error::Wrap(kSentinel, "line 3").At({.Key = "server.port", .Line = 3});
  // At leaves the text unchanged; the place is only data and is not added to the message.
  EXPECT_EQ(placed.Message(), "line 3: sentinel failure");
  EXPECT_TRUE(Is(placed, kSentinel));
  EXPECT_EQ(placed.Place().Key, "server.port");
  EXPECT_EQ(placed.Place().Line, 3);
  // Joined, each part keeps its own place.
  Error joined = Error::Join({placed, Error::New("elsewhere")});
  ASSERT_EQ(joined.Causes().size(), 2u);
  EXPECT_EQ(joined.Causes()[0].Place().Line, 3);
  EXPECT_EQ(joined.Causes()[1].Place().Line, 0);
  EXPECT_TRUE(joined.Causes()[1].Place().Key.empty());
  // At on a success returns a success, and the place is dropped.
  EXPECT_TRUE(Error().At({.Key = "", .Line = 1}).Ok());
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // Fail turns the error into std::unexpected, which the Result constructor accepts.
    if (v % 2 != 0) return Fail(Error::New("odd"));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Message(), "odd");
  EXPECT_EQ(fmt::format("{}", half(3).error()), "odd");
}

// The matchers accept an Error or a Result and, on a mismatch, show the error's own text.
TEST(ErrorMatchers, MatchErrorsAndResultsAndExplainWithTheErrorText) {
  using ::testing::Not;
  const Error failure = Error::Wrap(kSentinel, "context");
  const Result<int> value = 3;
  const Result<int> failed = Fail(failure);

  EXPECT_OK(Error{});
  EXPECT_OK(value);
  EXPECT_THAT(failure, Not(IsOk()));
  EXPECT_THAT(failed, Not(IsOk()));
  EXPECT_THAT(failure, IsError(kSentinel));
  EXPECT_THAT(failed, IsError(kSentinel));
  EXPECT_THAT(Error{}, Not(IsError(kSentinel)));
  EXPECT_THAT(value, Not(IsError(kSentinel)));
  // Same text but a different node: IsError compares identity, so this does not match.
  EXPECT_THAT(Error::New("sentinel failure"), Not(IsError(kSentinel)));

  ::testing::StringMatchResultListener notOk;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), failed, &notOk));
  // The listener gets the failure's message after an "error: " prefix, while PrintToString gives
  // the bare message.
  EXPECT_EQ(notOk.str(), "error: context: sentinel failure");
  ::testing::StringMatchResultListener success;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsError(kSentinel), Error{}, &success));
  EXPECT_EQ(success.str(), "which is a success");
  EXPECT_EQ(::testing::PrintToString(failure), "context: sentinel failure");
}

}  // namespace
}  // namespace plo
