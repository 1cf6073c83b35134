// Assembles one outgoing AMQP message: fills the standard sections, turns the payload into the
// body by its kind, and refuses to hand out a message without the properties every consumer
// relies on. A builder serves one message and belongs to the thread that builds it.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <proton/message.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/amqp/value.h"
#include "lib/base/error.h"

namespace plo::amqp {

// A plain record that renders itself as JSON, field names as it declares them for JSON.
template <typename T>
concept JsonRecord = requires(const T& record) {
  { record.ToJson() } -> std::convertible_to<std::string>;
};

// The value kinds AMQP allows as application-property values.
template <typename T>
concept PropertyValue = (detail::ValueAlternative<std::remove_cvref_t<T>> &&
                         !std::is_same_v<std::remove_cvref_t<T>, Null> &&
                         !std::is_same_v<std::remove_cvref_t<T>, List> &&
                         !std::is_same_v<std::remove_cvref_t<T>, Map>) ||
                        std::is_convertible_v<T, std::string_view>;

// The error of a payload with more values than one AMQP message can carry (see
// kMaxProtonValues): no retry can send it.
extern const Error ErrPayloadTooLarge;  // "amqp message payload too large"

class MessageBuilder {
 public:
  MessageBuilder& WithTo(std::string to);
  MessageBuilder& WithSubject(std::string subject);
  // Sent in whole milliseconds.
  MessageBuilder& WithCreationTimestamp(std::chrono::system_clock::time_point timestamp);
  MessageBuilder& WithTTL(std::chrono::milliseconds ttl);
  MessageBuilder& WithPriority(uint8_t priority);
  MessageBuilder& WithDurability(bool durable);

  // application-properties[key] = value with the AMQP type of the C++ type (int64_t as long,
  // uint16_t as ushort, texts as string, ...); an existing key is overwritten.
  template <PropertyValue T>
  MessageBuilder& WithProperty(std::string key, T&& value) {
    return SetProperty(std::move(key), Value(std::forward<T>(value)));
  }

  // A list becomes the body itself; any other value becomes a one-element list holding it (so a
  // map travels as a list holding one map); null leaves the body unset. A body of more than
  // kMaxProtonValues values makes Build fail with ErrPayloadTooLarge, its count and the limit.
  MessageBuilder& WithPayload(const Value& payload);
  // The message in its JSON form as one string, content type "application/json; proto=<full name>".
  MessageBuilder& WithPayload(const google::protobuf::Message& payload);
  // The record's JSON as one string, content type "application/json".
  template <JsonRecord R>
  MessageBuilder& WithPayload(const R& record) {
    return SetJsonBody(record.ToJson(), kJsonContentType);
  }

  // The finished message, after which the builder is empty; or, keeping the message, the
  // error "no message properties set", "missing required property Subject", the payload's
  // rendering error, or "missing payload". Sets the creation time to now when it is unset.
  Result<proton::message> Build();

 private:
  static constexpr std::string_view kJsonContentType = "application/json";

  MessageBuilder& SetProperty(std::string key, const Value& value);
  MessageBuilder& SetJsonBody(std::string json, std::string_view contentType);
  void MarkProperties() { hasProperties_ = true; }

  proton::message message_;
  // Proton does not tell whether a section or field was set, so the builder keeps track.
  bool hasProperties_ = false;
  bool hasSubject_ = false;
  bool hasCreationTime_ = false;
  bool hasBody_ = false;
  // Why the payload could not be rendered; reported by Build.
  Error payloadError_;
};

MessageBuilder NewMessageBuilder();

}  // namespace plo::amqp
