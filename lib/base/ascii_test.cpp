#include "lib/base/ascii.h"

#include <gtest/gtest.h>

namespace plo {
namespace {

// Only A-Z and a-z change case; other bytes, UTF-8 included, stay as they are.
TEST(ASCIITest, ChangesOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("Plo_DORN-1 \xC3\x84"), "plo_dorn-1 \xC3\x84");
  EXPECT_EQ(ToUpperASCII("dornx1 \xC3\xA4"), "DORNX1 \xC3\xA4");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x84", "\xC3\xA4"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
}

}  // namespace
}  // namespace plo
