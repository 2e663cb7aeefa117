// Fuzzes UTF-8 repair against an independent validator (the JSON encoder,
// which refuses ill-formed UTF-8): repaired text is always well-formed, and
// input is left unchanged exactly when it was well-formed already.
#include "CLI.h"
#include "Text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace SandboxCore;

namespace {
bool wellFormed(const std::string& text) {
    return CLI::encode(CLI::ProfileJSON{text, ""}) != R"({"error":"encoding failed"})";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string decoded = Text::decodeUtf8(bytes);
    if (!wellFormed(decoded)) std::abort();
    if (wellFormed(bytes) != (decoded == bytes)) std::abort();
    if (!wellFormed(Text::trim(decoded))) std::abort();
    return 0;
}
