#include "lib/amqp/message_builder.h"

#include <gtest/gtest.h>

#include <proton/codec/vector.hpp>
#include <proton/scalar.hpp>

#include "lib/amqp/proton_value.h"
#include "lib/base/testing/error_matchers.h"
#include "lib/proto/json_writer.h"
#include "v1/rollingstock_information.pb.h"

namespace plo::amqp {
namespace {

using namespace std::chrono;

const system_clock::time_point kCreated = sys_days{year{2024} / March / 5} + hours{8};

// The message after encoding and decoding, as a receiver sees it.
proton::message OverTheWire(const proton::message& sent) {
  proton::message received;
  received.decode(sent.encode());
  return received;
}

MessageBuilder Framed() {
  MessageBuilder builder = NewMessageBuilder();
  builder.WithTo("address").WithSubject("address").WithCreationTimestamp(kCreated);
  return builder;
}

struct Record {
  int value = 0;
  std::string ToJson() const { return fmt::format("{{\"value\":{}}}", value); }
};

TEST(MessageBuilderTest, BuildErrorsInOrder) {
  struct Case {
    std::string name;
    std::function<void(MessageBuilder&)> fill;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"payload only", [](MessageBuilder& b) { b.WithPayload(Value("x")); },
       "no message properties set"},
      {"header only",
       [](MessageBuilder& b) { b.WithTTL(hours{3}).WithPriority(4).WithDurability(true); },
       "no message properties set"},
      {"to without subject", [](MessageBuilder& b) { b.WithTo("a").WithPayload(Value("x")); },
       "missing required property Subject"},
      {"record payload without subject", [](MessageBuilder& b) { b.WithPayload(Record{}); },
       "missing required property Subject"},
      {"no payload", [](MessageBuilder& b) { b.WithSubject("a").WithCreationTimestamp(kCreated); },
       "missing payload"},
      {"null payload", [](MessageBuilder& b) { b.WithSubject("a").WithPayload(Value()); },
       "missing payload"},
  };
  for (const auto& c : cases) {
    MessageBuilder builder = NewMessageBuilder();
    c.fill(builder);
    auto built = builder.Build();
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().Message(), c.error) << c.name;
  }
}

TEST(MessageBuilderTest, FailedBuildKeepsTheMessageAndSuccessEmptiesTheBuilder) {
  MessageBuilder builder = NewMessageBuilder();
  builder.WithTo("to-address").WithPayload(Value("x"));
  ASSERT_FALSE(builder.Build());
  auto built = builder.WithSubject("subject").Build();
  ASSERT_OK(built);
  EXPECT_EQ(built->to(), "to-address");
  EXPECT_EQ(builder.Build().error().Message(), "no message properties set");
}

TEST(MessageBuilderTest, UnsetCreationTimeIsTheTimeOfBuild) {
  const auto before = floor<milliseconds>(system_clock::now());
  auto built = NewMessageBuilder().WithSubject("s").WithPayload(Value("x")).Build();
  const auto after = system_clock::now();
  ASSERT_OK(built);
  const auto created =
      system_clock::time_point(milliseconds(built->creation_time().milliseconds()));
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
}

TEST(MessageBuilderTest, SectionsAsSet) {
  auto built = Framed()
                   .WithTTL(hours{72})
                   .WithPriority(4)
                   .WithDurability(true)
                   .WithProperty("x-generated-by", "plo_dorn")
                   .WithProperty("sequence", int64_t{1})
                   .WithProperty("designation", uint16_t{1234})
                   .WithProperty("flag", true)
                   .WithProperty("ratio", 0.5F)
                   .WithProperty("precise", 0.25)
                   .WithProperty("sequence", int64_t{2})
                   .WithPayload(Value("x"))
                   .Build();
  ASSERT_OK(built);
  const proton::message m = OverTheWire(*built);
  EXPECT_EQ(m.to(), "address");
  EXPECT_EQ(m.subject(), "address");
  EXPECT_EQ(m.creation_time().milliseconds(),
            duration_cast<milliseconds>(kCreated.time_since_epoch()).count());
  EXPECT_EQ(m.ttl().milliseconds(), 72 * 3600 * 1000);
  EXPECT_EQ(m.priority(), 4);
  EXPECT_TRUE(m.durable());
  EXPECT_EQ(m.content_type(), "");
  const auto& properties = m.properties();
  EXPECT_EQ(properties.size(), 6U);
  EXPECT_EQ(properties.get("x-generated-by").type(), proton::STRING);
  EXPECT_EQ(properties.get("sequence").type(), proton::LONG);
  EXPECT_EQ(proton::get<int64_t>(properties.get("sequence")), 2);
  EXPECT_EQ(properties.get("designation").type(), proton::USHORT);
  EXPECT_EQ(properties.get("flag").type(), proton::BOOLEAN);
  EXPECT_EQ(properties.get("ratio").type(), proton::FLOAT);
  EXPECT_EQ(properties.get("precise").type(), proton::DOUBLE);
}

TEST(MessageBuilderTest, PayloadKinds) {
  // A dictionary travels as a list holding one map, without content type.
  auto dictionary = Framed().WithPayload(Value(Map{{"code", "E1"}})).Build();
  ASSERT_OK(dictionary);
  proton::message m = OverTheWire(*dictionary);
  EXPECT_EQ(m.content_type(), "");
  ASSERT_EQ(m.body().type(), proton::LIST);
  auto items = proton::get<std::vector<proton::value>>(m.body());
  ASSERT_EQ(items.size(), 1U);
  ASSERT_EQ(items[0].type(), proton::MAP);
  const auto entries = proton::get<std::vector<std::pair<std::string, std::string>>>(items[0]);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"code", "E1"}}));

  // A list is the body itself.
  auto list = Framed().WithPayload(Value(List{Value(uint32_t{1}), Value(), Value("c")})).Build();
  ASSERT_OK(list);
  m = OverTheWire(*list);
  EXPECT_EQ(m.content_type(), "");
  items = proton::get<std::vector<proton::value>>(m.body());
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0].type(), proton::UINT);
  EXPECT_EQ(items[1].type(), proton::NULL_TYPE);
  EXPECT_EQ(items[2].type(), proton::STRING);

  // Any other value is a one-element list.
  auto text = Framed().WithPayload(Value("alone")).Build();
  ASSERT_OK(text);
  items = proton::get<std::vector<proton::value>>(OverTheWire(*text).body());
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(proton::get<std::string>(items[0]), "alone");

  // A record is its JSON as one string.
  auto record = Framed().WithPayload(Record{7}).Build();
  ASSERT_OK(record);
  m = OverTheWire(*record);
  EXPECT_EQ(m.content_type(), "application/json");
  ASSERT_EQ(m.body().type(), proton::STRING);
  EXPECT_EQ(proton::get<std::string>(m.body()), "{\"value\":7}");
}

TEST(MessageBuilderTest, ProtocolBuffersPayloadIsItsJsonWithTheFullName) {
  const xel_plo_dorn_interface::RollingStockInformation information;
  auto built = Framed().WithPayload(information).Build();
  ASSERT_OK(built);
  const proton::message m = OverTheWire(*built);
  EXPECT_EQ(m.content_type(),
            "application/json; proto=xel_plo_dorn_interface.RollingStockInformation");
  ASSERT_EQ(m.body().type(), proton::STRING);
  const std::string json = proton::get<std::string>(m.body());
  EXPECT_EQ(json, *proto::WriteJson(information));
  EXPECT_NE(json.find("\"destinationName\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"speeds\":[]"), std::string::npos) << json;
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST(MessageBuilderTest, UnrenderableProtocolBuffersPayloadFailsTheBuild) {
  xel_plo_dorn_interface::RollingStockInformation information;
  information.mutable_destination_name()->set_name(std::string("\xff\xfe"));
  MessageBuilder builder = Framed();
  builder.WithPayload(information);
  auto built = builder.Build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), proto::WriteJson(information).error().Message());
  // A later payload that renders replaces the failure.
  EXPECT_TRUE(builder.WithPayload(Value("x")).Build());
}

// The client numbers a body's values with 16 bits: a body of exactly kMaxProtonValues values
// builds and survives the wire; one value more fails the build with the count and the limit.
TEST(MessageBuilderTest, BodyOfTheMostValuesOneMessageHoldsAndOneMore) {
  struct Case {
    size_t values;  // in the body: its list and the list's elements
    bool builds;
  };
  for (const Case& c : {Case{kMaxProtonValues, true}, Case{kMaxProtonValues + 1, false}}) {
    const List body(c.values - 1, Value(true));
    ASSERT_EQ(CountValues(Value(body)), c.values);
    auto built = Framed().WithPayload(Value(body)).Build();
    if (c.builds) {
      ASSERT_OK(built);
      EXPECT_EQ(proton::get<std::vector<proton::value>>(OverTheWire(*built).body()).size(),
                c.values - 1);
    } else {
      ASSERT_FALSE(built);
      EXPECT_THAT(built.error(), IsError(ErrPayloadTooLarge));
      EXPECT_EQ(built.error().Message(),
                fmt::format("amqp message payload too large: it holds {} values, one message "
                            "holds at most 65535",
                            c.values));
    }
  }
}

}  // namespace
}  // namespace plo::amqp
