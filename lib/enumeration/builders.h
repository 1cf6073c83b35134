// Builders of the dictionaries that form the bodies of the shore messages, with their fixed key
// names, and the one text form of points in time these bodies use. A builder serves one message
// and belongs to the thread that builds it; Build hands the value over and leaves it empty.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "lib/amqp/value.h"

namespace plo::enumeration {

using TimePoint = std::chrono::system_clock::time_point;

// The moment in UTC as year-month-dayThh:mm:ss.mmmZ, milliseconds truncated
// (2024-03-05T08:09:10.042Z).
std::string FormatCreatedTime(TimePoint time);

// {"enumeration", "created", "measurements"}.
class EnumerationBuilder {
 public:
  EnumerationBuilder& WithEnumeration(std::string identifier);
  EnumerationBuilder& WithCreatedTimestamp(TimePoint time);
  EnumerationBuilder& WithMeasurements(amqp::List measurements);
  amqp::Map Build();

 private:
  amqp::Map amqpValue_;
};
EnumerationBuilder NewEnumerationBuilder();

// A list of enumeration dictionaries.
class MeasurementMessageBuilder {
 public:
  MeasurementMessageBuilder& AddEnumeration(amqp::Map enumeration);
  amqp::List Build();

 private:
  amqp::List amqpValue_;
};
MeasurementMessageBuilder NewMeasurementMessageBuilder();

// {"enumeration", "created", "counters"}.
class CounterMessageBuilder {
 public:
  CounterMessageBuilder& WithEnumeration(std::string identifier);
  CounterMessageBuilder& WithCreatedTimestamp(TimePoint time);
  CounterMessageBuilder& WithCountersList(amqp::List counters);
  amqp::Map Build();

 private:
  amqp::Map ampqValues_;
};
CounterMessageBuilder NewCounterMessageBuilder();

// {"code", "reported_by", "category", "opened", "created", "closed"}.
class EventMessageBuilder {
 public:
  EventMessageBuilder& WithEventCode(std::string code);
  EventMessageBuilder& WithReportedBy(std::string reportedBy);
  EventMessageBuilder& WithCategory(std::string category);
  EventMessageBuilder& WithOpenedTimestamp(TimePoint time);
  EventMessageBuilder& WithCreatedTimestamp(TimePoint time);
  EventMessageBuilder& WithClosedTimestamp(TimePoint time);
  amqp::Map Build();

 private:
  amqp::Map amqpValues_;
};
EventMessageBuilder NewEventMessageBuilder();

// {"created", "reported_by", "events"}; "events" holds one {"code", "opened"} per distinct code,
// in no fixed order, the time of the one added last.
class OpenEventMessageBuilder {
 public:
  OpenEventMessageBuilder& WithCreatedTimestamp(TimePoint time);
  OpenEventMessageBuilder& WithReportedBy(std::string reportedBy);
  OpenEventMessageBuilder& AddOpenEvent(std::string code, TimePoint opened);
  amqp::Map Build();

 private:
  amqp::Map amqpValues_;
  // Event code to time text.
  std::map<std::string, std::string> openEvents_;
};
OpenEventMessageBuilder NewOpenEventMessageBuilder();

}  // namespace plo::enumeration
