// Text that enters from outside: bytes decoded as UTF-8 with repair, and the
// white-space trimming used for launcher messages.
#pragma once

#include <string>
#include <string_view>

namespace SandboxCore::Text {

// Decodes bytes as UTF-8; every maximal ill-formed subpart becomes one U+FFFD
// (the Unicode Standard's recommended practice). Well-formed text, NUL included,
// passes unchanged. Never fails.
std::string decodeUtf8(std::string_view bytes);

// Removes Unicode white space and line breaks (Zs, U+2028, U+2029, U+0009..U+000D,
// U+0085) from both ends of valid UTF-8 text.
std::string trim(std::string_view text);

} // namespace SandboxCore::Text
