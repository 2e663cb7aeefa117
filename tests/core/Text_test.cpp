/*
 * Pins down two string helpers byte by byte: decodeUtf8 must pass well-formed UTF-8 through and
 * put one U+FFFD in place of each ill-formed piece, and trim must strip Unicode white space from
 * the ends only.
 */
#include "Text.h"

#include <gtest/gtest.h>

using SandboxCore::Text::decodeUtf8;
using SandboxCore::Text::trim;

namespace {
const std::string R = "\xEF\xBF\xBD"; // U+FFFD
}

TEST(Text, DecodeRepairsEachMaximalIllFormedSubpart) {
    struct Case {
        std::string in;
        std::string out;
        const char* what;
    };
    // The number of R shows where the decoder restarts. In the last row E1 80, E2, F0 91 92 and F1
    // BF each break off early and give one R, then 41 is "A".
    const Case cases[] = {
        {"plain ascii", "plain ascii", "ascii"},
        {std::string("a\0b", 3), std::string("a\0b", 3), "NUL passes"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "well-formed 2/3/4 bytes"},
        {"f\xFFo", "f" + R + "o", "invalid byte"},
        {"\xE2\x82", R, "truncated 3-byte sequence is one subpart"},
        {"\xF0\x9F\x98", R, "truncated 4-byte sequence"},
        {"\xE2\x82x", R + "x", "truncated then ascii"},
        {"\xC0\xAF", R + R, "overlong C0 AF"},
        {"\xE0\x80\x80", R + R + R, "overlong E0 80 80"},
        {"\xED\xA0\x80", R + R + R, "surrogate ED A0 80"},
        {"\xF4\x90\x80\x80", R + R + R + R, "above U+10FFFF"},
        {"\x80\xBF", R + R, "stray continuation bytes"},
        {"\xF8\x88\x80\x80\x80", R + R + R + R + R, "five-byte form"},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A", "Unicode's own example"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeUtf8(c.in), c.out) << c.what;
}

TEST(Text, TrimRemovesUnicodeSpaceAndLineBreaksAtBothEndsOnly) {
    EXPECT_EQ(trim(" \t\r\n\v\f abc def \n"), "abc def");
    EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85"), "x"); // U+00A0, U+3000 / U+2028, U+0085
    EXPECT_EQ(trim("   "), "");
    // The literal is split because "b" is a hexadecimal digit and would otherwise join the escape
    // \xA0.
    EXPECT_EQ(trim("a\xC2\xA0" "b"), "a\xC2\xA0" "b");
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x") << "U+200B is not white space";
}
