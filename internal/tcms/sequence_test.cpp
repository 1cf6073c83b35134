/*
 * Feeds SequenceCheck short runs of numbers and compares the warnings it logs with the expected
 * texts, using a log capture to collect the entries. Each case builds its own capture and its own
 * check, so every run starts with no last number and sees only its own entries.
 */
#include "internal/tcms/sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/logging/testing/capture.h"

namespace plo::tcms {
namespace {

TEST(SequenceCheckTest, WarnsOnlyWhenTheNumberDoesNotFollowTheLastOne) {
  struct Case {
    std::string name;
    std::vector<uint32_t> numbers;
    std::vector<std::string> warnings;
  };
  // Zero counts as no last number, so the number after a 0 is never compared: {0, 17} stays quiet,
  // and in {4294967295, 0, 9} the wrap to 0 is in order and 9 is then not compared. In {5, 9, 10}
  // only 9 warns, because 10 follows the 9 that replaced 5.
  const std::vector<Case> cases = {
      {"in order", {5, 6}, {}},
      {"gap",
       {5, 7},
       {"Measurements service received unexpected sequence number 7, last one "
        "received was 5"}},
      {"repeat",
       {5, 5},
       {"Measurements service received unexpected sequence number 5, last one "
        "received was 5"}},
      {"backwards",
       {5, 4},
       {"Measurements service received unexpected sequence number 4, last "
        "one received was 5"}},
      {"first number is never compared", {42}, {}},
      {"zero then anything", {0, 17}, {}},
      {"wraps modulo 2^32", {4294967295, 0}, {}},
      {"the number after a zero is never compared", {4294967295, 0, 9}, {}},
      {"the last number is replaced after a warning",
       {5, 9, 10},
       {"Measurements service "
        "received unexpected sequence "
        "number 9, last one received "
        "was 5"}},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    SequenceCheck check(kMeasurementsSequenceWarning);
    for (uint32_t n : c.numbers) check.Check(n);
    std::vector<std::string> warnings;
    // Every captured entry must be at warning level; their messages are collected in log order for
    // the comparison.
    for (const auto& e : capture.Entries()) {
      EXPECT_EQ(e.Level, log::Level::Warning) << c.name;
      warnings.push_back(e.Message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
}

TEST(SequenceCheckTest, EachServiceWarnsWithItsOwnText) {
  struct Case {
    SequenceWarning warning;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kMeasurementsSequenceWarning,
       "Measurements service received unexpected sequence number 3, last one received was 1"},
      {kCountersSequenceWarning,
       "Counters service received unexpected sequence number 3, last one received was 1"},
      {kConfigurationsSequenceWarning,
       "Configuration service received unexpected sequence number 3, last one received was 1"},
      {kEventsSequenceWarning,
       "Events service received unexpected sequence number 3, last one received was 1"},
      {kOpenEventsSequenceWarning,
       "OpenEvents service received unexpected sequence number 3, last one received was 1"},
      {kJruSequenceWarning,
       "Jru service received unexpected sequence number 3, last one received was 1"},
  };
  // Receiving 1 and then 3 skips 2, so each format must produce exactly one warning that carries
  // its own service name.
  for (const Case& c : cases) {
    log::Capture capture;
    SequenceCheck check(c.warning);
    check.Check(1);
    check.Check(3);
    EXPECT_EQ(capture.Count(c.text), 1u) << c.text;
  }
}

}  // namespace
}  // namespace plo::tcms
