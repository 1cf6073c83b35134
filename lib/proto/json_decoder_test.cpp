/*
 * Tests the strict JSON decoder against generated messages of the TCMS schemas, grouped by the
 * decoding rules they check. Most tests feed bodies through the helpers below: ExpectAccepted
 * decodes each body and compares the result with a message parsed from protobuf text format, and
 * ExpectRejected checks that decoding fails with a given piece of error text. The later tests call
 * DecodeJson directly to check what happens to the output message and the body, reuse of parsers
 * across calls and threads, and a realistic body from the testing fixtures.
 */
#include "lib/proto/json_decoder.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/error_matchers.h"
#include "lib/proto/enums.h"
#include "lib/proto/testing/request_bodies.h"
#include "v1/ETCS_JRU_message.pb.h"
#include "v1/active_failures.pb.h"
#include "v1/configurations.pb.h"
#include "v1/diagnostic_event.pb.h"
#include "v1/measurements.pb.h"
#include "v1/performance_counters.pb.h"
#include "v1/rollingstock_information.pb.h"
#include "v2/measurements.pb.h"

namespace plo::proto {
namespace {

namespace v1 = tcms_kova_interface::v1;
namespace v2 = tcms_kova_interface::v2;
using ::testing::HasSubstr;

// Takes the body by value because DecodeJson needs a mutable string for padding, so each case
// works on its own copy and the caller's literal stays untouched. On failure the Error is passed
// through Fail, so callers check has_value() and error().
template <typename M>
Result<M> Decode(std::string body) {
  M message;
  if (Error err = DecodeJson(body, message)) return Fail(err);
  return message;
}

// A mistyped expected text would otherwise compare as a partly filled message and could hide a
// real difference, so a failed parse is reported together with the text.
template <typename M>
M FromText(const std::string& text) {
  M message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// One body that must decode, paired with the message it must decode to.
struct Accepted {
  std::string body;
  std::string want;  // The expected message in protobuf text format.
};

// One body that must fail to decode, paired with a piece of the error it must give.
struct Rejected {
  std::string body;
  std::string error;  // A part of the error text.
};

// Cases run in order; a fatal assertion inside this helper returns from it, so a failing case
// skips the ones after it in the same list.
template <typename M>
void ExpectAccepted(const std::vector<Accepted>& cases) {
  for (const Accepted& c : cases) {
    // Every failure report then shows which body was being decoded.
    SCOPED_TRACE(c.body);
    Result<M> got = Decode<M>(c.body);
    ASSERT_OK(got);
    const M want = FromText<M>(c.want);
    // MessageDifferencer compares field by field, so a field set to its default value and an
    // absent field count as equal here.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want))
        << "got:  " << got->ShortDebugString() << "\nwant: " << want.ShortDebugString();
  }
}

// Besides the expected fragment, each error must name the full message type, because DecodeJson
// puts that type name in front of every error.
template <typename M>
void ExpectRejected(const std::vector<Rejected>& cases) {
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.body);
    Result<M> got = Decode<M>(c.body);
    // The streamed text is only built when the assertion fails, that is when got does hold a
    // message, so dereferencing it there is sound.
    ASSERT_FALSE(got.has_value()) << "decoded to " << got->ShortDebugString();
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(got.error().Message(), HasSubstr(M::descriptor()->full_name()));
  }
}

// Rule 1: one JSON object; keys by JSON name or declared name, case-sensitive.

TEST(DecodeJsonTest, BodyMustBeOneObject) {
  // Whitespace around the single object is allowed, including carriage returns and tabs.
  ExpectAccepted<v1::Measurements>({{"{}", ""}, {" \n\t{ }\r\n", ""}});
  // A second value or stray bytes after the object count as invalid JSON, not as "not a JSON
  // object".
  ExpectRejected<v1::Measurements>({
      {"", "invalid JSON"},
      {"[]", "not a JSON object"},
      {"null", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {"42", "not a JSON object"},
      {"{} {}", "invalid JSON"},
      {"{}x", "invalid JSON"},
  });
}

TEST(DecodeJsonTest, KeysMatchJsonNameOrDeclaredNameCaseSensitively) {
  // Both the lowerCamel JSON name and the declared name are accepted, also inside nested messages
  // where the two spellings differ.
  ExpectAccepted<v1::Measurements>({
      {R"({"modelVersion":3})", "model_version: 3"},
      {R"({"model_version":3})", "model_version: 3"},
      {R"({"header":{"DateAndTime":"2024-03-05T08:09:10Z"}})",
       R"(header { Date_and_time: "2024-03-05T08:09:10Z" })"},
      {R"({"header":{"Date_and_time":"2024-03-05T08:09:10Z"}})",
       R"(header { Date_and_time: "2024-03-05T08:09:10Z" })"},
      {R"({"header":{"BerichtID":"b","TrainsetNumber":2,"protocolVersion":"p","SequenceNumber":5}})",
       R"(header { BerichtID: "b" Trainset_number: 2 protocol_version: "p" Sequence_number: 5 })"},
      // A key is compared after its escapes are resolved.
      {R"({"\u006dodelVersion":3})", "model_version: 3"},
  });
  // Any change of case in either spelling is an unknown field, and the error path repeats the key
  // exactly as the body wrote it.
  ExpectRejected<v1::Measurements>({
      {R"({"ModelVersion":3})", "ModelVersion: unknown field"},
      {R"({"modelversion":3})", "unknown field"},
      {R"({"Model_version":3})", "unknown field"},
      {R"({"header":{"dateAndTime":"x"}})", "header.dateAndTime: unknown field"},
  });
}

// Rule 2: unknown fields fail; partial messages are fine.

TEST(DecodeJsonTest, UnknownFieldsFailTheWholeDecode) {
  // An unknown key is refused even with a null value, so null only exempts known fields; an empty
  // key is refused too.
  ExpectRejected<v1::Measurements>({
      {R"({"modelVersion":3,"extra":1})", "extra: unknown field"},
      {R"({"extra":null})", "extra: unknown field"},
      {R"({"measurements":[{"Name":"a"},{"Name":"b","UnsignedValue":"1"}]})",
       "measurements[1].UnsignedValue: unknown field"},
      {R"({"":1})", "unknown field"},
  });
  // In this schema the field is spelled "value", so "Value" differs only in case and is still
  // unknown.
  ExpectRejected<v1::Performance_counters>({{R"({"performance_counters":[{"Value":1}]})",
                                             "performance_counters[0].Value: unknown field"}});
}

TEST(DecodeJsonTest, PartialMessagesDecode) {
  // Fields that are not given keep their default values; no field is required.
  ExpectAccepted<v1::Diagnostics_event>({
      {R"({"modelVersion":1})", "model_version: 1"},
      {R"({"diagnosticEvent":{"EventCode":"E1"}})", R"(diagnostic_event { Event_code: "E1" })"},
  });
  ExpectAccepted<v1::Train_configuration>({
      {R"({"Name":"n","RBCID":7,"issuingKMC":8,"ExtendedKeyUsage":"e"})",
       R"(Name: "n" RBC_ID: 7 issuing_KMC: 8 Extended_key_usage: "e")"},
  });
}

// Rule 3: a field at most once, under either name; at most one member of a oneof.

TEST(DecodeJsonTest, FieldGivenTwiceFails) {
  // Duplicates are found across both spellings, and a null first occurrence still counts as given,
  // so null followed by a value fails as well.
  ExpectRejected<v1::Measurements>({
      {R"({"modelVersion":1,"modelVersion":1})", "modelVersion: field model_version given more"},
      {R"({"modelVersion":1,"model_version":2})", "model_version given more than once"},
      {R"({"modelVersion":null,"model_version":2})", "given more than once"},
      {R"({"header":{"BerichtID":"a","BerichtID":"b"}})", "header.BerichtID"},
      {R"({"measurements":[],"measurements":[]})", "given more than once"},
  });
}

TEST(DecodeJsonTest, OneofTakesAtMostOneMember) {
  // A null member does not count towards the oneof, so one null member next to one real member
  // decodes to the real member alone.
  ExpectAccepted<v2::Measurements>({
      {R"({"measurements":[{"Name":"a"}]})", R"(measurements { Name: "a" })"},
      {R"({"measurements":[{"DigitalValue":false}]})", "measurements { Digital_value: false }"},
      {R"({"measurements":[{"DigitalValue":null,"AnalogValue":1.5}]})",
       "measurements { Analog_value: 1.5 }"},
      {R"({"measurements":[{"AnalogValue":1.5,"StringValue":null}]})",
       "measurements { Analog_value: 1.5 }"},
  });
  // The error is reported at the second member, the point where the conflict becomes known.
  ExpectRejected<v1::Measurements>({
      {R"({"measurements":[{"DigitalValue":true,"AnalogValue":1}]})",
       "measurements[0].AnalogValue: more than one member of oneof value"},
      {R"({"measurements":[{"Analog_value":1,"DigitalValue":false}]})", "oneof value"},
  });
  // When the same member is given under both names, the duplicate-field error is reported rather
  // than the oneof error.
  ExpectRejected<v2::Measurements>({
      {R"({"measurements":[{"StringValue":"x","SignedValue":"1"}]})", "oneof value"},
      {R"({"measurements":[{"UnsignedValue":0,"Unsigned_value":0}]})", "more than once"},
  });
  // Neither member: the oneof stays unset.
  auto got = Decode<v1::Measurements>(R"({"measurements":[{"Name":"a","Status":true}]})");
  // Fields outside the oneof do not set it.
  ASSERT_OK(got);
  EXPECT_EQ(got->measurements(0).value_case(), v1::Measurement::VALUE_NOT_SET);
}

// Rule 4: null means not set.

TEST(DecodeJsonTest, NullLeavesAFieldUnset) {
  // Null leaves every kind of field unset: message, scalar, list, enumeration and string, so the
  // result equals an empty message.
  ExpectAccepted<v1::Measurements>({
      {R"({"header":null,"modelVersion":null,"measurements":null,"OperationalMode":null,)"
       R"("DestinationStatus":null,"Destination":null,"topology":null})",
       ""},
  });
  // A bytes field given as null is also left unset.
  ExpectAccepted<v1::ETCS_JRU_message>({{R"({"JRUMessages":null})", ""}});
  auto got = Decode<v1::Measurements>(R"({"header":null})");
  ASSERT_OK(got);
  // A null message field is not replaced by an empty sub-message; has_header stays false.
  EXPECT_FALSE(got->has_header());
  // Null is refused inside a list, even though it is allowed as a field's whole value.
  ExpectRejected<v1::Measurements>({
      {R"({"measurements":[null]})", "measurements[0]: null is not allowed as a list element"},
  });
}

// Rule 5: enumerations by name or number; undefined numbers are kept.

TEST(DecodeJsonTest, EnumerationsByNameOrNumber) {
  // 4.0 is integral, so it is read as number 4. No_mode decodes to a message equal to an empty
  // one, so it is the enumeration's default value.
  ExpectAccepted<v1::Measurements>({
      {R"({"OperationalMode":"Gereed"})", "Operational_mode: Gereed"},
      {R"({"OperationalMode":4})", "Operational_mode: Gereed"},
      {R"({"OperationalMode":4.0})", "Operational_mode: Gereed"},
      {R"({"Operational_mode":"No_mode"})", ""},
      {R"({"DestinationStatus":"Bestemming_via_TP_in_opzending"})",
       "Destination_status: Bestemming_via_TP_in_opzending"},
      {R"({"DestinationStatus":17})", "Destination_status: Busy_in_opzending"},
  });
  ExpectAccepted<v1::Diagnostics_event>({
      {R"({"diagnosticEvent":{"EventClass":"T"}})", "diagnostic_event { Event_class: T }"},
      {R"({"diagnosticEvent":{"EventClass":20}})", "diagnostic_event { Event_class: T }"},
  });
  // A string is always looked up as a name, so "4" fails even though 4 as a number decodes;
  // numbers must also fit in int32.
  ExpectRejected<v1::Measurements>({
      {R"({"OperationalMode":"gereed"})", "unknown name \"gereed\" for enumeration"},
      {R"({"OperationalMode":"Unknown"})", "tcms_kova_interface.v1.Operational_modes"},
      {R"({"OperationalMode":"4"})", "unknown name \"4\""},
      {R"({"OperationalMode":4.5})", "4.5 is not an integer"},
      {R"({"OperationalMode":2147483648})", "out of range"},
      {R"({"OperationalMode":-2147483649})", "out of range"},
      {R"({"OperationalMode":true})", "expected an enumeration name or number, got a boolean"},
      {R"({"OperationalMode":{}})", "got an object"},
  });
  // Undefined numbers, the int32 limits among them, are kept exactly as given.
  for (int number : {9, -1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    // Doubled braces are literal braces in fmt, so the body for 9 is {"OperationalMode":9}.
    auto got = Decode<v1::Measurements>(fmt::format(R"({{"OperationalMode":{}}})", number));
    ASSERT_OK(got) << number;
    EXPECT_EQ(got->operational_mode(), number);
  }
  // An undefined number is kept and named by its digits.
  auto nine = Decode<v1::Measurements>(R"({"OperationalMode":9})");
  ASSERT_OK(nine);
  // Without a defined name, EnumName returns the number's digits.
  EXPECT_EQ(EnumName(nine->operational_mode()), "9");
}

// Rule 6: integers as numbers or strings, integral and within range.

TEST(DecodeJsonTest, Uint32AcceptsIntegralNumbersAndNumberStringsInRange) {
  // One accepted spelling of model_version and the uint32 it must decode to.
  struct Case {
    std::string value;
    std::uint32_t want;
  };
  // Fraction and exponent forms pass when their value is integral, so "1000e-3" gives 1. A zero
  // with a huge exponent is still 0, and minus zero gives 0 rather than being out of range.
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"7", 7},
                                         {"4294967295", 4294967295u},
                                         {"\"4294967295\"", 4294967295u},
                                         {"\"7\"", 7},
                                         {"1e3", 1000},
                                         {"\"1e3\"", 1000},
                                         {"\"1E+3\"", 1000},
                                         {"1.0", 1},
                                         {"\"1.000\"", 1},
                                         {"\"1000e-3\"", 1},
                                         {"\"0.0e999999999999\"", 0},
                                         {"-0", 0},
                                         {"\"-0\"", 0},
                                         {"\"-0.0\"", 0}}) {
    auto got = Decode<v1::Measurements>(R"({"modelVersion":)" + c.value + "}");
    ASSERT_OK(got) << c.value;
    EXPECT_EQ(got->model_version(), c.want) << c.value;
  }
  // Number strings must follow JSON number grammar exactly, so surrounding spaces, a plus sign, a
  // leading zero, hex, a trailing dot and "NaN" are all refused. A non-integral value and a value
  // beyond uint32, written as a number or as a string, are refused too.
  ExpectRejected<v1::Measurements>({
      {R"({"modelVersion":-1})", "-1 is out of range for uint32"},
      {R"({"modelVersion":4294967296})", "4294967296 is out of range for uint32"},
      {R"({"modelVersion":"4294967296"})", "out of range for uint32"},
      {R"({"modelVersion":"-1"})", "out of range"},
      {R"({"modelVersion":1.5})", "1.5 is not an integer"},
      {R"({"modelVersion":"1.5"})", "\"1.5\" is not an integer"},
      {R"({"modelVersion":"15e-1"})", "is not an integer"},
      {R"({"modelVersion":"1e999999999999"})", "out of range"},
      {R"({"modelVersion":"99999999999999999999"})", "out of range"},
      {R"({"modelVersion":""})", "\"\" is not a number"},
      {R"({"modelVersion":" 1"})", "is not a number"},
      {R"({"modelVersion":"1 "})", "is not a number"},
      {R"({"modelVersion":"0x10"})", "is not a number"},
      {R"({"modelVersion":"+1"})", "is not a number"},
      {R"({"modelVersion":"01"})", "is not a number"},
      {R"({"modelVersion":"1."})", "is not a number"},
      {R"({"modelVersion":".5"})", "is not a number"},
      {R"({"modelVersion":"1e"})", "is not a number"},
      {R"({"modelVersion":"NaN"})", "is not a number"},
      {R"({"modelVersion":true})", "expected an integer, got a boolean"},
      {R"({"modelVersion":[1]})", "expected an integer, got an array"},
      {R"({"modelVersion":{}})", "expected an integer, got an object"},
  });
  // Inside lists the path carries the element index and the key as spelled in the body.
  ExpectRejected<v1::Performance_counters>({
      {R"({"performanceCounters":[{"value":1},{"value":-5}]})",
       "performanceCounters[1].value: -5 is out of range for uint32"},
  });
}

TEST(DecodeJsonTest, SixtyFourBitIntegersAsNumbersOrStrings) {
  // 64-bit extremes decode from strings and from plain JSON integers. "1e19" as a string is read
  // exactly, giving 10000000000000000000.
  ExpectAccepted<v2::Measurements>({
      {R"({"measurements":[{"UnsignedValue":"18446744073709551615"}]})",
       "measurements { Unsigned_value: 18446744073709551615 }"},
      {R"({"measurements":[{"UnsignedValue":18446744073709551615}]})",
       "measurements { Unsigned_value: 18446744073709551615 }"},
      {R"({"measurements":[{"UnsignedValue":"1e19"}]})",
       "measurements { Unsigned_value: 10000000000000000000 }"},
      {R"({"measurements":[{"SignedValue":"-9223372036854775808"}]})",
       "measurements { Signed_value: -9223372036854775808 }"},
      {R"({"measurements":[{"SignedValue":-9223372036854775808}]})",
       "measurements { Signed_value: -9223372036854775808 }"},
      {R"({"measurements":[{"SignedValue":"9223372036854775807"}]})",
       "measurements { Signed_value: 9223372036854775807 }"},
      {R"({"measurements":[{"SignedValue":-9007199254740991.0}]})",
       "measurements { Signed_value: -9007199254740991 }"},
  });
  // Both types are range-checked at both ends. A JSON number with a fraction or exponent beyond
  // 2^53 is refused, so 9007199254740992.0 (2^53) already fails while -9007199254740991.0 decodes.
  ExpectRejected<v2::Measurements>({
      {R"({"measurements":[{"UnsignedValue":"18446744073709551616"}]})", "out of range"},
      {R"({"measurements":[{"UnsignedValue":-1}]})", "-1 is out of range for uint64"},
      {R"({"measurements":[{"SignedValue":"9223372036854775808"}]})",
       "9223372036854775808 is out of range for int64"},
      {R"({"measurements":[{"SignedValue":"-9223372036854775809"}]})", "out of range"},
      // Beyond 2^53 a fraction or exponent form may already have lost digits in the parser.
      {R"({"measurements":[{"UnsignedValue":1e19}]})", "too large to read exactly"},
      {R"({"measurements":[{"SignedValue":9007199254740993.0}]})", "too large to read exactly"},
      {R"({"measurements":[{"SignedValue":9007199254740992.0}]})", "too large to read exactly"},
      // Integers beyond 64 bits are refused by the JSON parser itself.
      {R"({"measurements":[{"UnsignedValue":18446744073709551616}]})", "invalid JSON"},
  });
  // The v1 schema has no UnsignedValue member, so the same body counts as an unknown field there.
  ExpectRejected<v1::Measurements>({
      {R"({"measurements":[{"UnsignedValue":"18446744073709551615"}]})",
       "measurements[0].UnsignedValue: unknown field"},
  });
}

// Rule 7: floats as numbers, number strings, NaN and the infinities; float range.

TEST(DecodeJsonTest, AnalogValueAcceptsNumbersNumberStringsAndNonFiniteNames) {
  // One accepted spelling of AnalogValue and the float it must decode to.
  struct Case {
    std::string value;
    float want;
  };
  const float kMax = std::numeric_limits<float>::max();
  const float kInf = std::numeric_limits<float>::infinity();
  // Values are rounded to float: 16777217 is 2^24+1, which float cannot hold, so it becomes
  // 16777216. 1e-50 underflows to zero, and "-1e-400" keeps its sign as -0.
  for (const Case& c : std::vector<Case>{{"1.5", 1.5f},
                                         {"\"1.5\"", 1.5f},
                                         {"-21", -21.0f},
                                         {"\"-21\"", -21.0f},
                                         {"16777217", 16777216.0f},
                                         {"0.1", 0.1f},
                                         {"\"1e-2\"", 0.01f},
                                         {"3.4028234663852886e38", kMax},
                                         {"\"-3.4028235e38\"", -kMax},
                                         {"18446744073709551615", 18446744073709551615.0f},
                                         {"1e-50", 0.0f},
                                         {"\"1e-50\"", 0.0f},
                                         {"\"-1e-400\"", -0.0f},
                                         {"\"Infinity\"", kInf},
                                         {"\"-Infinity\"", -kInf}}) {
    auto got = Decode<v1::Measurements>(R"({"measurements":[{"AnalogValue":)" + c.value + "}]}");
    ASSERT_OK(got) << c.value;
    EXPECT_EQ(got->measurements(0).analog_value(), c.want) << c.value;
    // -0.0f compares equal to 0.0f, so the sign bit is checked on its own to tell the two zeros
    // apart.
    EXPECT_EQ(std::signbit(got->measurements(0).analog_value()), std::signbit(c.want)) << c.value;
  }
  // NaN never compares equal to itself, so it is checked with isnan instead of being a table case.
  auto nan = Decode<v1::Measurements>(R"({"measurements":[{"AnalogValue":"NaN"}]})");
  ASSERT_OK(nan);
  EXPECT_TRUE(std::isnan(nan->measurements(0).analog_value()));

  // Finite values beyond float's largest value (about 3.4028235e38) are out of range. 1e400 as a
  // JSON number is already refused by the parser, but as a string it reaches the decoder's range
  // check. The non-finite names are matched exactly.
  ExpectRejected<v1::Measurements>({
      {R"({"measurements":[{"AnalogValue":3.5e38}]})", "out of range for float"},
      {R"({"measurements":[{"AnalogValue":-1e39}]})", "out of range for float"},
      {R"({"measurements":[{"AnalogValue":"3.5e38"}]})", "out of range for float"},
      {R"({"measurements":[{"AnalogValue":"1e400"}]})", "\"1e400\" is out of range"},
      {R"({"measurements":[{"AnalogValue":1e400}]})", "invalid JSON"},
      {R"({"measurements":[{"AnalogValue":"nan"}]})", "\"nan\" is not a number"},
      {R"({"measurements":[{"AnalogValue":"inf"}]})", "is not a number"},
      {R"({"measurements":[{"AnalogValue":"+Infinity"}]})", "is not a number"},
      {R"({"measurements":[{"AnalogValue":"Infinity "}]})", "is not a number"},
      {R"({"measurements":[{"AnalogValue":""}]})", "is not a number"},
      {R"({"measurements":[{"AnalogValue":"0x1p3"}]})", "is not a number"},
      {R"({"measurements":[{"AnalogValue":NaN}]})", "invalid JSON"},
      {R"({"measurements":[{"AnalogValue":true}]})", "expected a number, got a boolean"},
      {R"({"measurements":[{"AnalogValue":[]}]})", "expected a number, got an array"},
  });
}

// Rule 8: bytes in Base64, either alphabet, with or without padding.

TEST(DecodeJsonTest, BytesInEitherBase64AlphabetWithOrWithoutPadding) {
  // The length is given because the expected bytes contain a zero byte, which would otherwise end
  // the literal.
  const std::string bytes("\xfb\xff\xbf\x00\x01", 5);
  // The same five bytes written in the standard and the URL-safe alphabet, each with and without
  // its padding.
  for (const std::string text : {"+/+/AAE=", "+/+/AAE", "-_-_AAE=", "-_-_AAE"}) {
    // The bytes field accepts both of its spellings as well.
    for (const std::string key : {"JRUMessages", "JRU_messages"}) {
      auto got = Decode<v1::ETCS_JRU_message>(fmt::format(R"({{"{}":"{}"}})", key, text));
      ASSERT_OK(got) << text;
      EXPECT_EQ(got->jru_messages(), bytes) << text;
    }
  }
  // One string may not mix the two alphabets. A single character, wrong padding and inner spaces
  // are all invalid Base64.
  ExpectRejected<v1::ETCS_JRU_message>({
      {R"({"JRUMessages":"+/-_"})", "JRUMessages: invalid Base64"},
      {R"({"JRUMessages":"A"})", "invalid Base64"},
      {R"({"JRUMessages":"AA="})", "invalid Base64"},
      {R"({"JRUMessages":"AA AA"})", "invalid Base64"},
      {R"({"JRUMessages":12})", "expected a Base64 string, got a number"},
      {R"({"JRUMessages":["AA"]})", "got an array"},
  });
}

// Rule 9: bool only true and false; strings valid UTF-8.

TEST(DecodeJsonTest, BoolAcceptsOnlyTrueAndFalse) {
  // Status false decodes to a message equal to one without Status.
  ExpectAccepted<v1::Measurements>({
      {R"({"measurements":[{"Status":true,"DigitalValue":true}]})",
       "measurements { Status: true Digital_value: true }"},
      {R"({"measurements":[{"Status":false}]})", "measurements { }"},
  });
  // Strings, numbers and capitalised literals are not taken as booleans; True is not even valid
  // JSON.
  ExpectRejected<v1::Measurements>({
      {R"({"measurements":[{"Status":"true"}]})", "Status: expected true or false, got a string"},
      {R"({"measurements":[{"Status":1}]})", "expected true or false, got a number"},
      {R"({"measurements":[{"DigitalValue":0}]})", "expected true or false"},
      {R"({"measurements":[{"Status":True}]})", "invalid JSON"},
  });
}

TEST(DecodeJsonTest, StringsMustBeValidUtf8) {
  // Raw UTF-8 and escapes are both accepted, and a surrogate pair escape turns into one UTF-8
  // sequence. The expected text is in text format, so its quotes, backslash and newline are
  // escaped again there.
  ExpectAccepted<v2::Measurements>({
      {"{\"Destination\":\"'s-Hertogenbosch \xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x86\"}",
       "Destination: \"'s-Hertogenbosch \xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x86\""},
      {R"({"Destination":"\u00e9\ud83d\ude86 \"q\" \\ \/ \n"})",
       "Destination: \"\xc3\xa9\xf0\x9f\x9a\x86 \\\"q\\\" \\\\ / \\n\""},
      {R"({"measurements":[{"StringValue":""}]})", "measurements { String_value: \"\" }"},
  });
  // Malformed UTF-8, lone or swapped surrogate escapes, raw control characters and unknown escapes
  // are refused by the parser as invalid JSON, before any field is read.
  ExpectRejected<v2::Measurements>({
      {"{\"Destination\":\"\xff\"}", "invalid JSON"},
      {"{\"Destination\":\"\xc0\xaf\"}", "invalid JSON"},             // overlong form
      {"{\"Destination\":\"\xe2\x82\"}", "invalid JSON"},             // truncated sequence
      {"{\"Destination\":\"\xed\xa0\x80\"}", "invalid JSON"},         // encoded surrogate
      {"{\"measurements\":[{\"Name\":\"a\xf8\"}]}", "invalid JSON"},  // not a lead byte
      {R"({"Destination":"\ud800"})", "invalid JSON"},                // lone surrogate escape
      {R"({"Destination":"\ude86\ud83d"})", "invalid JSON"},          // swapped pair
      {"{\"Destination\":\"tab\there\"}", "invalid JSON"},            // raw control character
      {R"({"Destination":"\x41"})", "invalid JSON"},                  // unknown escape
      {R"({"Destination":12})", "Destination: expected a string, got a number"},
      {R"({"Destination":{"text":"x"}})", "expected a string, got an object"},
  });
}

// Rule 10 and the JSON syntax: nesting bound, no trailing commas, unquoted keys or comments.

TEST(DecodeJsonTest, NestingDeeperThanTheBoundFails) {
  // kMaxJsonDepth arrays inside the outer object give a depth of 10001, one past the bound.
  std::string deep = R"({"header":)";
  deep.append(kMaxJsonDepth, '[');
  deep.append(kMaxJsonDepth, ']');
  deep.push_back('}');
  ExpectRejected<v1::Measurements>({{deep, "invalid JSON"}});
  // The parser's error text for this case mentions the depth.
  EXPECT_THAT(Decode<v1::Measurements>(deep).error().Message(), HasSubstr("deep"));
  // Nesting within the bound is refused by the schema, not by the parser.
  std::string within = R"({"header":)";
  // With one array fewer the depth is exactly 10000, which the parser allows, so the failure comes
  // from the schema: header wants an object.
  within.append(kMaxJsonDepth - 1, '[');
  within.append(kMaxJsonDepth - 1, ']');
  within.push_back('}');
  ExpectRejected<v1::Measurements>({{within, "header: expected an object, got an array"}});
}

TEST(DecodeJsonTest, MalformedJsonFails) {
  // Trailing commas, unquoted or single-quoted keys, comments, plus signs, leading zeros, a
  // missing colon and an unclosed object or string are all invalid JSON.
  ExpectRejected<v1::Measurements>({
      {R"({"modelVersion":1,})", "invalid JSON"},
      {R"({"measurements":[{"Name":"a"},]})", "invalid JSON"},
      {R"({modelVersion:1})", "invalid JSON"},
      {R"({'modelVersion':1})", "invalid JSON"},
      {R"({"modelVersion":1 /* c */})", "invalid JSON"},
      {R"({"modelVersion":+1})", "invalid JSON"},
      {R"({"modelVersion":01})", "invalid JSON"},
      {R"({"modelVersion" 1})", "invalid JSON"},
      {R"({"modelVersion":1)", "invalid JSON"},
      {R"({"Destination":"open)", "invalid JSON"},
      {std::string("{\"modelVersion\":1}\0", 19), "invalid JSON"},
  });
}

// The decoded message and the error texts.

TEST(DecodeJsonTest, FailureNamesTypePathAndProblemAndClearsTheMessage) {
  // The message holds content before the decode, so the test can show that a failed decode clears
  // it.
  v2::Measurements message;
  message.set_destination("left over");
  std::string body = R"({"Destination":"x","measurements":[{"Name":"a"},{"AnalogValue":"high"}]})";
  Error err = DecodeJson(body, message);
  ASSERT_THAT(err, ::testing::Not(IsOk()));
  // The full error has the form "decode <type>: <path>: <problem>", and the path uses the index of
  // the bad element.
  EXPECT_EQ(err.Message(),
            "decode tcms_kova_interface.v2.Measurements: measurements[1].AnalogValue: \"high\" is "
            "not a number");
  // Size zero shows that the left-over destination and the fields decoded before the failure are
  // both gone.
  EXPECT_EQ(message.ByteSizeLong(), 0u);
}

TEST(DecodeJsonTest, DecodingReplacesEarlierContent) {
  // Earlier content, both a scalar and a list element, is cleared before decoding instead of being
  // merged with the new fields.
  v1::Measurements message;
  message.set_destination("left over");
  message.add_measurements()->set_name("old");
  std::string body = R"({"modelVersion":2})";
  ASSERT_OK(DecodeJson(body, message));
  EXPECT_EQ(message.ShortDebugString(), "model_version: 2");
}

TEST(DecodeJsonTest, BodyKeepsItsContentAndSizeAndGetsPadding) {
  std::string body = R"({"Destination":"Utrecht"})";
  // Shrinking makes the capacity likely too small for the padding, so DecodeJson has to reserve
  // more. The checks show the content is unchanged and the capacity has grown.
  body.shrink_to_fit();
  const std::string before = body;
  v1::Measurements message;
  ASSERT_OK(DecodeJson(body, message));
  EXPECT_EQ(body, before);
  EXPECT_GE(body.capacity(), body.size() + kJsonPadding);
  EXPECT_EQ(message.destination(), "Utrecht");

  // On an empty string ReservePadding reserves at least kJsonPadding and leaves it empty.
  std::string reserved;
  ReservePadding(reserved);
  EXPECT_GE(reserved.capacity(), kJsonPadding);
  EXPECT_TRUE(reserved.empty());
}

TEST(DecodeJsonTest, EveryTcmsMessageDecodes) {
  // Covers the remaining schemas. "EventCounter":"2" decodes from a string, the empty deactivation
  // string equals an unset field so it is left out of the expected text, and {} adds an empty
  // failure entry.
  ExpectAccepted<v1::Active_failures>({
      {R"({"header":{"SequenceNumber":3},"modelVersion":1,"failure":[)"
       R"({"EventClass":"B","EventCode":"F-1","EventCounter":"2",)"
       R"("DateAndTimeActivation":"2024-03-05T08:09:10+01","DateAndTimeDeactivation":"",)"
       R"("topology":{"TrainSetNumberTrainSet1":2417,"Orientation_Trainset_1":1}},{}]})",
       R"(header { Sequence_number: 3 } model_version: 1 failure { Event_class: B )"
       R"(Event_code: "F-1" Event_counter: 2 Date_and_time_activation: "2024-03-05T08:09:10+01" )"
       R"(topology { TrainSetNumber_TrainSet_1: 2417 Orientation_Trainset_1: 1 } } failure { })"},
      {R"({"failure":[]})", ""},
  });
  // List elements with the same content are all kept, in the order given.
  ExpectAccepted<v1::Performance_counters>({
      {R"({"performanceCounters":[{"Name":"km","value":12},{"Name":"km","value":13}]})",
       R"(performance_counters { Name: "km" value: 12 } performance_counters { Name: "km" value: 13 })"},
  });
}

TEST(DecodeJsonTest, RealisticSnapshotDecodes) {
  // The fixture builds one body with the values checked below, so the counts and values come from
  // the fixture, not from the decoder.
  const std::string original = testing::MakeMeasurementsV2Body();
  std::string body = original;
  v2::Measurements message;
  ASSERT_OK(DecodeJson(body, message));
  ASSERT_EQ(message.measurements_size(), static_cast<int>(testing::kRealisticMeasurementCount));
  std::map<v2::Measurement::ValueCase, int> kinds;
  for (const auto& m : message.measurements()) ++kinds[m.value_case()];
  EXPECT_EQ(kinds[v2::Measurement::kAnalogValue], 501);
  EXPECT_EQ(kinds[v2::Measurement::kDigitalValue], 333);
  EXPECT_EQ(kinds[v2::Measurement::kStringValue], 56);
  EXPECT_EQ(kinds[v2::Measurement::kUnsignedValue], 55);
  EXPECT_EQ(kinds[v2::Measurement::kSignedValue], 55);
  EXPECT_EQ(message.header().sequence_number(), 4711u);
  EXPECT_EQ(message.operational_mode(), v2::Dienstvaardig_met_bediende_cabine);
  EXPECT_EQ(message.destination_status(), v2::Bestemming_via_KOVA_in_opzending);
  EXPECT_EQ(message.topology().trainsetnumber_trainset_2(), 2421u);
  EXPECT_EQ(message.measurements(11).unsigned_value(), 1234567890123u + 11);
  EXPECT_EQ(message.measurements(17).signed_value(), -17000);
  EXPECT_FALSE(message.measurements(2).status());
  // Decoding did not change the body's content.
  EXPECT_EQ(body, original);
}

TEST(DecodeJsonTest, LargeBodyThenSmallBodyOnTheSameThread) {
  // Larger than the parser keeps between calls: the thread's parser is replaced afterwards.
  std::string large = testing::MakeMeasurementsV2Body(30000);
  v2::Measurements message;
  ASSERT_OK(DecodeJson(large, message));
  EXPECT_EQ(message.measurements_size(), 30000);
  std::string small = R"({"modelVersion":1})";
  ASSERT_OK(DecodeJson(small, message));
  EXPECT_EQ(message.model_version(), 1u);
  // The second decode clears the message, so none of the earlier elements remain.
  EXPECT_EQ(message.measurements_size(), 0);
}

TEST(DecodeJsonTest, ThreadsDecodeConcurrently) {
  // A single body is shared read-only; every round decodes its own copy, because DecodeJson may
  // grow the string it is given.
  const std::string body = testing::MakeMeasurementsV2Body(200);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  // Each thread counts only into its own slot, so no counter is shared between threads.
  std::vector<int> failures(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&body, &failures, t] {
        for (int i = 0; i < kRounds; ++i) {
          std::string copy = body;
          v2::Measurements message;
          // A non-empty Error counts as a failure, and so does a wrong element count.
          if (DecodeJson(copy, message) || message.measurements_size() != 200) ++failures[t];
        }
      });
    }
  }
  EXPECT_THAT(failures, ::testing::Each(0));
}

TEST(DecodeJsonTest, MapsAndWellKnownTypesAreRefusedByName) {
  // A null map field is accepted, because null leaves a field unset before its type is looked at.
  ExpectAccepted<xel_plo_dorn_interface::RollingStockInformation>({
      {R"({"insideTemperatures":null,"destinationName":{"name":"x"}})",
       R"(destination_name { name: "x" })"},
  });
  // Giving a value to a map field, or to a well-known type nested in a message, fails with an
  // error that names the kind and the path.
  ExpectRejected<xel_plo_dorn_interface::RollingStockInformation>({
      {R"({"insideTemperatures":{}})", "insideTemperatures: map fields are not supported"},
      {R"({"doors":{"metadata":{"timeOfMeasurement":"2024-03-05T08:09:10Z"}}})",
       "doors.metadata.timeOfMeasurement: well-known types are not supported"},
  });
}

}  // namespace
}  // namespace plo::proto
