/*
 * Checks, repairs and trims UTF-8 from one table of lead bytes, which gives a sequence's length
 * and the range of its second byte. Decoding and checking walk the bytes alike: ASCII is stepped
 * over directly, and other bytes go to a shared sequence reader whose length, at least 1, moves
 * the walk on. Trimming uses a lighter reader that does not check continuation bytes, so it needs
 * text that is already valid.
 */
#include "Text.h"

#include <cstdint>

namespace SandboxCore::Text {
namespace {

// Range of the second byte allowed after a lead byte; later bytes are 80..BF.
struct Lead {
    int length; // total sequence length, 0 when the byte cannot start one
    unsigned char low;
    unsigned char high;
};

// The narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
// (F4). ED must be tested before E1..EF, which contains it.
Lead leadOf(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes one well-formed scalar at i, or returns false; used by trim only.
bool scalarAt(std::string_view s, size_t i, char32_t& out, size_t& length) {
    auto b = static_cast<unsigned char>(s[i]);
    Lead lead = leadOf(b);
    if (lead.length == 0 || i + lead.length > s.size()) return false;
    // The mask keeps the lead's payload bits: for E2 80 89 it is 0x0F, so value goes 2, 0x80,
    // 0x2009, which counts as a space.
    char32_t value = lead.length == 1 ? b : (b & (0x7F >> lead.length));
    for (int k = 1; k < lead.length; ++k) value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out = value;
    length = lead.length;
    return true;
}

bool isSpaceOrBreak(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

} // namespace

Utf8Sequence sequenceAt(std::string_view bytes) {
    const Lead lead = leadOf(static_cast<unsigned char>(bytes[0]));
    if (lead.length == 0) return {false, 1};
    // The longest prefix that can still become a well-formed sequence.
    size_t taken = 1;
    // E2 82 41 stops with taken at 2, so one repair covers two bytes and 41 is read afresh; E0 80
    // stops at 1, since 80 is below A0.
    while (taken < static_cast<size_t>(lead.length) && taken < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[taken]);
        const unsigned char low = taken == 1 ? lead.low : 0x80;
        const unsigned char high = taken == 1 ? lead.high : 0xBF;
        if (c < low || c > high) break;
        ++taken;
    }
    return {taken == static_cast<size_t>(lead.length), taken};
}

std::string decodeUtf8(std::string_view bytes) {
    std::string out;
    // A first size only: an ill-formed byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out.push_back(bytes[i]);
            ++i;
            continue;
        }
        const Utf8Sequence sequence = sequenceAt(bytes.substr(i));
        if (sequence.wellFormed) out.append(bytes.substr(i, sequence.length));
        else out += replacementCharacter;
        i += sequence.length;
    }
    return out;
}

bool isUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence sequence = sequenceAt(bytes.substr(i));
        if (!sequence.wellFormed) return false;
        i += sequence.length;
    }
    return true;
}

std::string trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        size_t n;
        if (!scalarAt(text, begin, c, n) || !isSpaceOrBreak(c)) break;
        begin += n;
    }
    size_t end = text.size();
    // Stopping at begin makes text that is all white space come out empty.
    while (end > begin) {
        // Step back to the start of the last scalar.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c;
        size_t n;
        // The scalar must end exactly at end, or a stray continuation byte would be cut off with
        // the space before it.
        if (!scalarAt(text, start, c, n) || start + n != end || !isSpaceOrBreak(c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace SandboxCore::Text
