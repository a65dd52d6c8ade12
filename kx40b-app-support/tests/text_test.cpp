#include "text.hpp"

#include <gtest/gtest.h>

namespace kx40b::app_support::detail {
namespace {

TEST(TrimUnicodeWhitespace, TrimsAsciiAndUnicodeBlanksOnly) {
    EXPECT_EQ(trim_unicode_whitespace("  \t\n line one \r\n"), "line one");
    EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");
    EXPECT_EQ(trim_unicode_whitespace(" \n \n "), "");
    // U+00E9 ends in a byte that is not white space even though 0x85 (NEL) would be.
    EXPECT_EQ(trim_unicode_whitespace("caf\xC3\xA9 "), "caf\xC3\xA9");
    EXPECT_EQ(trim_unicode_whitespace("x\xC2\x85"), "x");
}

TEST(WideToUtf8, EncodesCodePointsAndReplacesInvalidOnes) {
    const wchar_t text[] = {L'a', 0xE9, 0x20AC, 0x1F600, 0xD800, 0x110000, 0};
    EXPECT_EQ(wide_to_utf8(text), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(wide_to_utf8(nullptr), "");
}

}  // namespace
}  // namespace kx40b::app_support::detail
