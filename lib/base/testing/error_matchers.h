// Test matchers for errors as values: IsOk() and IsError(sentinel) accept an Error or a Result<T>
// and print the error's text when they fail, which a boolean check on the error cannot.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "lib/base/error.h"

namespace plo {

// Lets GoogleTest print an Error by its text (success prints as "ok").
inline void PrintTo(const Error& err, std::ostream* os) { *os << (err ? err.Message() : "ok"); }

// The matchers live in plo itself: a plo::testing namespace would hide ::testing from every
// test written inside plo.

// The error of an Error or of a Result; success as an empty Error.
inline const Error& ErrorOf(const Error& err) { return err; }
template <typename T>
Error ErrorOf(const Result<T>& result) {
  return result ? Error{} : result.error();
}

MATCHER(IsOk, negation ? "is an error" : "is a success") {
  const Error err = ErrorOf(arg);
  if (err) *result_listener << "error: " << err.Message();
  return !err;
}

// An error that is sentinel or wraps it anywhere in its chain.
MATCHER_P(IsError, sentinel,
          std::string(negation ? "is not an error wrapping " : "is an error wrapping ") + "\"" +
              sentinel.Message() + "\"") {
  const Error err = ErrorOf(arg);
  if (!err) {
    *result_listener << "which is a success";
    return false;
  }
  *result_listener << "error: " << err.Message();
  return Is(err, sentinel);
}

}  // namespace plo

#define EXPECT_OK(expression) EXPECT_THAT((expression), ::plo::IsOk())
#define ASSERT_OK(expression) ASSERT_THAT((expression), ::plo::IsOk())
