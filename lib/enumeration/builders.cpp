/*
 * Fills the AMQP map or list of each message body one setter at a time under fixed key names. A
 * later call to a setter replaces the value an earlier call wrote under the same key. Every point
 * in time goes through FormatCreatedTime. Build moves the accumulated value out with TakeOver, so
 * the same builder then starts the next message empty. OpenEventMessageBuilder keeps its events in
 * a separate code-keyed map and turns them into the "events" list only in Build.
 */
#include "lib/enumeration/builders.h"

#include <fmt/format.h>

#include <utility>

namespace plo::enumeration {

namespace {

// Key names of the message bodies, shared by every builder that writes the same field.
constexpr std::string_view kEnumerationKey = "enumeration";
constexpr std::string_view kCreatedKey = "created";
constexpr std::string_view kMeasurementsKey = "measurements";
constexpr std::string_view kCountersKey = "counters";
constexpr std::string_view kCodeKey = "code";
constexpr std::string_view kReportedByKey = "reported_by";
constexpr std::string_view kCategoryKey = "category";
constexpr std::string_view kOpenedKey = "opened";
constexpr std::string_view kClosedKey = "closed";
constexpr std::string_view kEventsKey = "events";

// Hands the value over and leaves an empty one behind.
template <typename T>
T TakeOver(T& value) {
  // Swapping in a default T is what leaves the builder empty; a second Build therefore returns an
  // empty map or list.
  return std::exchange(value, T{});
}

}  // namespace

// The time is floored to milliseconds, so sub-millisecond parts are truncated and never rounded
// up. Flooring to days, rather than truncating toward zero, keeps times before the epoch on the
// correct day. For one millisecond before the epoch, day is minus one day and millis - day is
// 86399999 ms, which gives 23:59:59.999.
std::string FormatCreatedTime(TimePoint time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss clock{millis - day};
  // Fixed widths zero-pad every part, so 8 h 9 min gives "08:09" and 42 ms gives ".042".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

EnumerationBuilder NewEnumerationBuilder() { return {}; }

EnumerationBuilder& EnumerationBuilder::WithEnumeration(std::string identifier) {
  // Set under the same key replaces the earlier value, so the last identifier given wins.
  amqpValue_.Set(kEnumerationKey, std::move(identifier));
  return *this;
}

EnumerationBuilder& EnumerationBuilder::WithCreatedTimestamp(TimePoint time) {
  amqpValue_.Set(kCreatedKey, FormatCreatedTime(time));
  return *this;
}

EnumerationBuilder& EnumerationBuilder::WithMeasurements(amqp::List measurements) {
  amqpValue_.Set(kMeasurementsKey, std::move(measurements));
  return *this;
}

// Returns the map and resets the builder for the next enumeration.
amqp::Map EnumerationBuilder::Build() { return TakeOver(amqpValue_); }

MeasurementMessageBuilder NewMeasurementMessageBuilder() { return {}; }

MeasurementMessageBuilder& MeasurementMessageBuilder::AddEnumeration(amqp::Map enumeration) {
  // Enumerations are appended in call order, and the list keeps duplicates.
  amqpValue_.emplace_back(std::move(enumeration));
  return *this;
}

amqp::List MeasurementMessageBuilder::Build() { return TakeOver(amqpValue_); }

CounterMessageBuilder NewCounterMessageBuilder() { return {}; }

CounterMessageBuilder& CounterMessageBuilder::WithEnumeration(std::string identifier) {
  ampqValues_.Set(kEnumerationKey, std::move(identifier));
  return *this;
}

CounterMessageBuilder& CounterMessageBuilder::WithCreatedTimestamp(TimePoint time) {
  ampqValues_.Set(kCreatedKey, FormatCreatedTime(time));
  return *this;
}

CounterMessageBuilder& CounterMessageBuilder::WithCountersList(amqp::List counters) {
  ampqValues_.Set(kCountersKey, std::move(counters));
  return *this;
}

// Same hand-over as the other builders: the counters map is returned and the builder emptied.
amqp::Map CounterMessageBuilder::Build() { return TakeOver(ampqValues_); }

EventMessageBuilder NewEventMessageBuilder() { return {}; }

EventMessageBuilder& EventMessageBuilder::WithEventCode(std::string code) {
  amqpValues_.Set(kCodeKey, std::move(code));
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithReportedBy(std::string reportedBy) {
  amqpValues_.Set(kReportedByKey, std::move(reportedBy));
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithCategory(std::string category) {
  amqpValues_.Set(kCategoryKey, std::move(category));
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithOpenedTimestamp(TimePoint time) {
  // "opened", "created" and "closed" all use the same millisecond UTC text.
  amqpValues_.Set(kOpenedKey, FormatCreatedTime(time));
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithCreatedTimestamp(TimePoint time) {
  amqpValues_.Set(kCreatedKey, FormatCreatedTime(time));
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithClosedTimestamp(TimePoint time) {
  amqpValues_.Set(kClosedKey, FormatCreatedTime(time));
  return *this;
}

amqp::Map EventMessageBuilder::Build() { return TakeOver(amqpValues_); }

OpenEventMessageBuilder NewOpenEventMessageBuilder() { return {}; }

OpenEventMessageBuilder& OpenEventMessageBuilder::WithCreatedTimestamp(TimePoint time) {
  amqpValues_.Set(kCreatedKey, FormatCreatedTime(time));
  return *this;
}

OpenEventMessageBuilder& OpenEventMessageBuilder::WithReportedBy(std::string reportedBy) {
  amqpValues_.Set(kReportedByKey, std::move(reportedBy));
  return *this;
}

OpenEventMessageBuilder& OpenEventMessageBuilder::AddOpenEvent(std::string code, TimePoint opened) {
  // insert_or_assign keeps one entry per code; adding a code again overwrites its time with the
  // later call's time. The time is formatted now, not in Build.
  openEvents_.insert_or_assign(std::move(code), FormatCreatedTime(opened));
  return *this;
}

// Builds one {"code", "opened"} map per stored code, in the iteration order of openEvents_.
amqp::Map OpenEventMessageBuilder::Build() {
  amqp::List events;
  events.reserve(openEvents_.size());
  for (auto& [code, opened] : openEvents_) {
    // The time text is moved out because openEvents_ is cleared right after; the code is copied
    // because map keys are const.
    events.emplace_back(amqp::Map{{kCodeKey, code}, {kOpenedKey, std::move(opened)}});
  }
  // Clearing the events keeps them out of the next message, since TakeOver resets only
  // amqpValues_.
  openEvents_.clear();
  // "events" is always set, even with no events, so a Build after a hand-over still yields
  // {"events": []}.
  amqpValues_.Set(kEventsKey, std::move(events));
  return TakeOver(amqpValues_);
}

}  // namespace plo::enumeration
