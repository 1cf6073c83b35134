#include "lib/proto/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plo::proto {
namespace {

// Bytes chosen so that the standard and URL-safe forms differ: 0xfb 0xff encodes with + and /.
const std::string kBytes = std::string("\xfb\xff\xbf\x00\x01", 5);

TEST(Base64Test, EncodesInTheStandardAlphabetWithPadding) {
  struct Case {
    std::string data;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {kBytes, "+/+/AAE="}}) {
    EXPECT_EQ(EncodeBase64(c.data), c.text) << c.text;
  }
}

TEST(Base64Test, DecodesBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string text;
    std::string data;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"Zg==", "f"},
                                         {"Zg", "f"},
                                         {"Zm8=", "fo"},
                                         {"Zm8", "fo"},
                                         {"Zm9v", "foo"},
                                         {"+/+/AAE=", kBytes},
                                         {"+/+/AAE", kBytes},
                                         {"-_-_AAE=", kBytes},
                                         {"-_-_AAE", kBytes},
                                         // Bits after the last whole byte are ignored.
                                         {"Zh==", "f"}}) {
    const auto decoded = DecodeBase64(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.data) << c.text;
  }
}

TEST(Base64Test, RejectsWhatIsNotBase64) {
  for (const std::string text : {
           "Z",         // one character cannot hold a byte
           "Zg=",       // padding on a length that is not a multiple of four
           "Z===",      // three padding characters
           "====",      // padding only
           "Zg==Zg==",  // padding in the middle
           "+/-_",      // both alphabets
           "Zm9v\n",    // line breaks are not skipped
           "Zm 9v",     // nor blanks
           "Zm9*",      // not in any alphabet
       }) {
    EXPECT_FALSE(DecodeBase64(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace plo::proto
