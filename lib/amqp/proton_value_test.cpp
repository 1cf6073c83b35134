#include "lib/amqp/proton_value.h"

#include <gtest/gtest.h>

#include <proton/binary.hpp>
#include <proton/codec/vector.hpp>
#include <proton/message.hpp>
#include <proton/uuid.hpp>

namespace plo::amqp {
namespace {

// The value as it arrives after encoding in a message body and decoding again.
proton::value OverTheWire(const Value& value) {
  proton::message sent;
  proton::codec::encoder body(sent.body());
  EncodeValue(body, value);
  proton::message received;
  received.decode(sent.encode());
  return received.body();
}

TEST(EncodeValueTest, EachKindIsItsOwnAmqpType) {
  struct Case {
    Value value;
    proton::type_id type;
  };
  const std::vector<Case> cases = {
      {Value(), proton::NULL_TYPE},       {Value(true), proton::BOOLEAN},
      {Value(uint8_t{1}), proton::UBYTE}, {Value(uint16_t{1}), proton::USHORT},
      {Value(uint32_t{1}), proton::UINT}, {Value(uint64_t{1}), proton::ULONG},
      {Value(int8_t{1}), proton::BYTE},   {Value(int16_t{1}), proton::SHORT},
      {Value(int32_t{1}), proton::INT},   {Value(int64_t{1}), proton::LONG},
      {Value(1.5F), proton::FLOAT},       {Value(1.5), proton::DOUBLE},
      {Value("text"), proton::STRING},    {Value(Binary{{0, 255}}), proton::BINARY},
      {Value(Uuid{}), proton::UUID},      {Value(List{}), proton::LIST},
      {Value(Map{}), proton::MAP},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OverTheWire(c.value).type(), c.type) << ToString(c.value);
  }
}

TEST(EncodeValueTest, NestedListsAndMapsKeepOrderTypesAndNulls) {
  const Value payload =
      List{Value(Map{{"z", uint32_t{7}}, {"a", List{Value(), Value(uint8_t{3})}}}), Value(),
           Value(Binary{{1, 2, 3}})};
  const proton::value wire = OverTheWire(payload);
  ASSERT_EQ(wire.type(), proton::LIST);
  const auto items = proton::get<std::vector<proton::value>>(wire);
  ASSERT_EQ(items.size(), 3U);
  ASSERT_EQ(items[0].type(), proton::MAP);
  EXPECT_EQ(items[1].type(), proton::NULL_TYPE);
  EXPECT_EQ(proton::get<proton::binary>(items[2]), proton::binary(std::string("\x01\x02\x03")));

  const auto entries = proton::get<std::vector<std::pair<std::string, proton::value>>>(items[0]);
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].first, "z");
  EXPECT_EQ(entries[0].second.type(), proton::UINT);
  EXPECT_EQ(proton::get<uint32_t>(entries[0].second), 7U);
  EXPECT_EQ(entries[1].first, "a");
  const auto inner = proton::get<std::vector<proton::value>>(entries[1].second);
  ASSERT_EQ(inner.size(), 2U);
  EXPECT_EQ(inner[0].type(), proton::NULL_TYPE);
  EXPECT_EQ(inner[1].type(), proton::UBYTE);
}

TEST(EncodeValueTest, UuidBytesInOrder) {
  Uuid uuid;
  for (size_t i = 0; i < uuid.Bytes.size(); ++i) uuid.Bytes[i] = static_cast<uint8_t>(i + 1);
  const auto wire = proton::get<proton::uuid>(OverTheWire(Value(uuid)));
  EXPECT_TRUE(std::equal(wire.begin(), wire.end(), uuid.Bytes.begin()));
}

TEST(ToProtonScalarTest, ScalarsKeepTheirTypeAndContainersGiveNull) {
  EXPECT_EQ(ToProtonScalar(Value(uint16_t{5})).type(), proton::USHORT);
  EXPECT_EQ(ToProtonScalar(Value("x")).type(), proton::STRING);
  EXPECT_EQ(ToProtonScalar(Value(Binary{{1}})).type(), proton::BINARY);
  EXPECT_EQ(ToProtonScalar(Value(List{})).type(), proton::NULL_TYPE);
  EXPECT_EQ(ToProtonScalar(Value(Map{})).type(), proton::NULL_TYPE);
}

}  // namespace
}  // namespace plo::amqp
