/*
 * Tests that each C++ alternative maps to its own Kind and AMQP name, that equality needs the same
 * kind and content, and that Map.Set keeps first positions. It also tests the default text form of
 * each kind.
 */
#include "lib/amqp/value.h"

#include <gtest/gtest.h>

namespace plo::amqp {
namespace {

TEST(ValueTest, EachCppTypeIsItsOwnKind) {
  struct Case {
    Value value;
    Kind kind;
    std::string_view name;
  };
  // One case per alternative in variant order, so a Kind or name table out of step with the
  // variant fails here.
  const std::vector<Case> cases = {
      {Value(), Kind::Null, "null"},
      {Value(true), Kind::Boolean, "boolean"},
      {Value(uint8_t{1}), Kind::UByte, "ubyte"},
      {Value(uint16_t{1}), Kind::UShort, "ushort"},
      {Value(uint32_t{1}), Kind::UInt, "uint"},
      {Value(uint64_t{1}), Kind::ULong, "ulong"},
      {Value(int8_t{1}), Kind::Byte, "byte"},
      {Value(int16_t{1}), Kind::Short, "short"},
      {Value(int32_t{1}), Kind::Int, "int"},
      {Value(int64_t{1}), Kind::Long, "long"},
      {Value(1.5F), Kind::Float, "float"},
      {Value(1.5), Kind::Double, "double"},
      {Value("text"), Kind::String, "string"},
      {Value(Binary{{1, 2}}), Kind::Binary, "binary"},
      {Value(Uuid{}), Kind::Uuid, "uuid"},
      {Value(List{}), Kind::List, "list"},
      {Value(Map{}), Kind::Map, "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.GetKind(), c.kind) << c.name;
    EXPECT_EQ(KindName(c.value.GetKind()), c.name);
  }
}

TEST(ValueTest, EqualityComparesKindAndContent) {
  EXPECT_EQ(Value(uint32_t{7}), Value(uint32_t{7}));
  // The same number in different kinds is unequal, because the variant index differs.
  EXPECT_NE(Value(uint32_t{7}), Value(uint64_t{7}));
  EXPECT_NE(Value("7"), Value(int32_t{7}));
  EXPECT_EQ(Value(List{Value("a"), Value()}), Value(List{Value("a"), Value()}));
}

TEST(ValueTest, MapSetKeepsPositionAndReplacesValue) {
  Map map;
  map.Set("a", int64_t{1});
  map.Set("b", int64_t{2});
  // Setting "a" again changes its value but not its place before "b".
  map.Set("a", int64_t{3});
  ASSERT_EQ(map.Size(), 2U);
  EXPECT_EQ(map.Entries()[0].first, Value("a"));
  EXPECT_EQ(map.Entries()[0].second, Value(int64_t{3}));
  EXPECT_EQ(map.Entries()[1].first, Value("b"));
  ASSERT_NE(map.Find("b"), nullptr);
  EXPECT_EQ(*map.Find("b"), Value(int64_t{2}));
  EXPECT_EQ(map.Find("c"), nullptr);
}

TEST(ValueTest, DefaultTextForm) {
  Uuid uuid;
  // Bytes 0 to 15 make each hex group of the expected text easy to check.
  for (size_t i = 0; i < uuid.Bytes.size(); ++i) uuid.Bytes[i] = static_cast<uint8_t>(i);
  struct Case {
    Value value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value(), "<nil>"},
      {Value(false), "false"},
      {Value(uint8_t{255}), "255"},
      {Value(int8_t{-128}), "-128"},
      {Value(12.5), "12.5"},
      {Value("12.5"), "12.5"},
      {Value(Binary{{1, 2}}), "[1 2]"},
      {Value(uuid), "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {Value(List{Value("a"), Value(), Value(true)}), "[a <nil> true]"},
      {Value(Map{{"k", "v"}, {"n", List{}}}), "map[k:v n:[]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.value), c.text);
  // The fmt formatter goes through ToString, so it gives the same text.
  EXPECT_EQ(fmt::format("{}", Value(int64_t{-3})), "-3");
}

}  // namespace
}  // namespace plo::amqp
