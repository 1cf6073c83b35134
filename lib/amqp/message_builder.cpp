#include "lib/amqp/message_builder.h"

#include <fmt/format.h>

#include <proton/duration.hpp>
#include <proton/timestamp.hpp>
#include <utility>

#include "lib/amqp/proton_value.h"
#include "lib/proto/json_writer.h"

namespace plo::amqp {

const Error ErrPayloadTooLarge = Error::New("amqp message payload too large");

namespace {

constexpr std::string_view kProtoContentTypeFormat = "application/json; proto={}";

proton::timestamp ToProtonTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  return proton::timestamp(floor<milliseconds>(time).time_since_epoch().count());
}

}  // namespace

MessageBuilder NewMessageBuilder() { return {}; }

MessageBuilder& MessageBuilder::WithTo(std::string to) {
  message_.to(to);
  MarkProperties();
  return *this;
}

MessageBuilder& MessageBuilder::WithSubject(std::string subject) {
  message_.subject(subject);
  MarkProperties();
  hasSubject_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::WithCreationTimestamp(
    std::chrono::system_clock::time_point timestamp) {
  message_.creation_time(ToProtonTimestamp(timestamp));
  MarkProperties();
  hasCreationTime_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::WithTTL(std::chrono::milliseconds ttl) {
  message_.ttl(proton::duration(ttl.count()));
  return *this;
}

MessageBuilder& MessageBuilder::WithPriority(uint8_t priority) {
  message_.priority(priority);
  return *this;
}

MessageBuilder& MessageBuilder::WithDurability(bool durable) {
  message_.durable(durable);
  return *this;
}

MessageBuilder& MessageBuilder::SetProperty(std::string key, const Value& value) {
  message_.properties().put(key, ToProtonScalar(value));
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const Value& payload) {
  if (payload.IsNull()) return *this;
  const bool wrap = !payload.Is<List>();  // the body is a list: a single value goes into one
  if (const size_t count = CountValues(payload) + (wrap ? 1 : 0); count > kMaxProtonValues) {
    payloadError_ =
        Error::Wrapping(fmt::format("{}: it holds {} values, one message holds at most {}",
                                    ErrPayloadTooLarge, count, kMaxProtonValues),
                        {ErrPayloadTooLarge});
    return *this;
  }
  proton::codec::encoder body(message_.body());
  if (wrap) body << proton::codec::start::list();
  EncodeValue(body, payload);
  if (wrap) body << proton::codec::finish();
  hasBody_ = true;
  payloadError_ = {};
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const google::protobuf::Message& payload) {
  auto json = proto::WriteJson(payload);
  if (!json) {
    payloadError_ = json.error();
    return *this;
  }
  return SetJsonBody(std::move(*json),
                     fmt::format(kProtoContentTypeFormat, payload.GetDescriptor()->full_name()));
}

MessageBuilder& MessageBuilder::SetJsonBody(std::string json, std::string_view contentType) {
  message_.body(proton::value(json));
  message_.content_type(std::string(contentType));
  MarkProperties();
  hasBody_ = true;
  payloadError_ = {};
  return *this;
}

Result<proton::message> MessageBuilder::Build() {
  if (!hasProperties_) return Fail(Error::New("no message properties set"));
  if (!hasSubject_) return Fail(Error::New("missing required property Subject"));
  if (!hasCreationTime_) WithCreationTimestamp(std::chrono::system_clock::now());
  if (payloadError_) return Fail(payloadError_);
  if (!hasBody_) return Fail(Error::New("missing payload"));
  proton::message built = std::exchange(message_, proton::message());
  *this = MessageBuilder();
  return built;
}

}  // namespace plo::amqp
