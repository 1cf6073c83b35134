/*
 * Tests the shore-message builders and FormatCreatedTime against a fixed UTC instant, kTime. Each
 * builder is filled through chained setters and its Build result compared with an expected amqp
 * map or list. The tests also check the hand-over: a second Build returns an empty value, or for
 * open events a map holding only an empty "events" list.
 */
#include "lib/enumeration/builders.h"

#include <gtest/gtest.h>

namespace plo::enumeration {
namespace {

using namespace std::chrono;
using amqp::List;
using amqp::Map;
using amqp::Value;

// 2024-03-05T08:09:10 UTC.
const TimePoint kTime = sys_days{year{2024} / March / 5} + hours{8} + minutes{9} + seconds{10};

// 42900 µs and 999900 µs both truncate, to .042 and .999, and never round up into the next second.
// The last two cases cover the epoch itself and one millisecond before it, which must land on the
// previous day.
TEST(FormatCreatedTimeTest, UtcWithTruncatedMilliseconds) {
  struct Case {
    TimePoint time;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kTime, "2024-03-05T08:09:10.000Z"},
      {kTime + milliseconds{42}, "2024-03-05T08:09:10.042Z"},
      {kTime + microseconds{42900}, "2024-03-05T08:09:10.042Z"},
      {kTime + microseconds{999900}, "2024-03-05T08:09:10.999Z"},
      {TimePoint{}, "1970-01-01T00:00:00.000Z"},
      {TimePoint{} - milliseconds{1}, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCreatedTime(c.time), c.text);
}

// Calling WithEnumeration a second time must replace the first identifier, and Build must leave
// the builder empty. The built map is then wrapped by MeasurementMessageBuilder, which also
// empties on Build.
TEST(EnumerationBuilderTest, WritesItsKeysAndEmptiesOnBuild) {
  auto builder = NewEnumerationBuilder();
  builder.WithEnumeration("dorn_measurements")
      .WithCreatedTimestamp(kTime)
      .WithMeasurements(List{Value(uint32_t{1}), Value()})
      .WithEnumeration("replaced");
  const Map built = builder.Build();
  EXPECT_EQ(built, (Map{{"enumeration", "replaced"},
                        {"created", "2024-03-05T08:09:10.000Z"},
                        {"measurements", List{Value(uint32_t{1}), Value()}}}));
  // amqp::Map exposes Empty(), while amqp::List is checked with the standard empty().
  EXPECT_TRUE(builder.Build().Empty());

  auto message = NewMeasurementMessageBuilder();
  message.AddEnumeration(built);
  EXPECT_EQ(message.Build(), List{Value(built)});
  EXPECT_TRUE(message.Build().empty());
}

TEST(CounterMessageBuilderTest, WritesItsKeys) {
  const Map built = NewCounterMessageBuilder()
                        .WithEnumeration("dorn_counters")
                        .WithCreatedTimestamp(kTime)
                        .WithCountersList(List{Value(uint32_t{3})})
                        .Build();
  EXPECT_EQ(built, (Map{{"enumeration", "dorn_counters"},
                        {"created", "2024-03-05T08:09:10.000Z"},
                        {"counters", List{Value(uint32_t{3})}}}));
}

TEST(EventMessageBuilderTest, WritesItsKeys) {
  const Map built = NewEventMessageBuilder()
                        .WithEventCode("E1")
                        .WithReportedBy("TCMS")
                        .WithCategory("A")
                        .WithOpenedTimestamp(kTime)
                        .WithCreatedTimestamp(kTime + seconds{1})
                        .WithClosedTimestamp(kTime + seconds{2})
                        .Build();
  EXPECT_EQ(built, (Map{{"code", "E1"},
                        {"reported_by", "TCMS"},
                        {"category", "A"},
                        {"opened", "2024-03-05T08:09:10.000Z"},
                        {"created", "2024-03-05T08:09:11.000Z"},
                        {"closed", "2024-03-05T08:09:12.000Z"}}));
}

// Code "A" is added twice, so it must appear once, with the time of its second call (kTime + 2 s).
TEST(OpenEventMessageBuilderTest, OneElementPerCodeWithTheTimeAddedLast) {
  auto builder = NewOpenEventMessageBuilder();
  builder.WithCreatedTimestamp(kTime)
      .WithReportedBy("TCMS")
      .AddOpenEvent("A", kTime)
      .AddOpenEvent("B", kTime + seconds{1})
      .AddOpenEvent("A", kTime + seconds{2});
  const Map built = builder.Build();
  EXPECT_EQ(*built.Find("created"), Value("2024-03-05T08:09:10.000Z"));
  EXPECT_EQ(*built.Find("reported_by"), Value("TCMS"));
  const List& events = built.Find("events")->As<List>();
  ASSERT_EQ(events.size(), 2U);
  // Events are collected into a std::map keyed by code, so the check does not depend on the order
  // of the list.
  std::map<std::string, std::string> opened;
  for (const Value& event : events) {
    const Map& map = event.As<Map>();
    ASSERT_EQ(map.Size(), 2U);
    opened[map.Find("code")->As<std::string>()] = map.Find("opened")->As<std::string>();
  }
  EXPECT_EQ(opened, (std::map<std::string, std::string>{{"A", "2024-03-05T08:09:12.000Z"},
                                                        {"B", "2024-03-05T08:09:11.000Z"}}));

  // Handed over: the next message starts empty, with an empty events list.
  const Map next = builder.Build();
  // Only "events" is set again by Build; "created" and "reported_by" were handed over with the
  // previous message.
  EXPECT_EQ(next, (Map{{"events", List{}}}));
}

}  // namespace
}  // namespace plo::enumeration
