// Text that enters from outside: bytes decoded as UTF-8 with repair, and the
// white-space trimming used for launcher messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace SandboxCore::Text {

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

// How the bytes at the front of a text read as UTF-8. The repair replaces every
// ill-formed subpart, a sequence cut short by the end of the bytes included, by one U+FFFD.
struct Utf8Sequence {
    bool wellFormed;
    size_t length; // bytes the sequence or the maximal ill-formed subpart takes, at least 1
};

// Reads the sequence that starts at bytes[0]; `bytes` is not empty.
Utf8Sequence sequenceAt(std::string_view bytes);

// Decodes bytes as UTF-8; every maximal ill-formed subpart becomes one U+FFFD
// (the Unicode Standard's recommended practice). Well-formed text, NUL included,
// passes unchanged. Never fails.
std::string decodeUtf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8, so that decoding them changes nothing.
bool isUtf8(std::string_view bytes);

// Removes Unicode white space and line breaks (Zs, U+2028, U+2029, U+0009..U+000D,
// U+0085) from both ends of valid UTF-8 text.
std::string trim(std::string_view text);

} // namespace SandboxCore::Text
