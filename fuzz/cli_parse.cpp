// Fuzzes the command-line grammar: the input is split at NUL bytes into
// arguments, decoded as the process entry does, and parsed.
#include "CLI.h"
#include "Errors.h"
#include "Text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace SandboxCore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(Text::decodeUtf8(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(Text::decodeUtf8(current));

    try {
        CLI::Command command = CLI::parse(args);
        if (const auto* run = std::get_if<CLI::RunCommand>(&command)) {
            // What a parsed run promises to the rest of the program.
            if (run->command.empty() || !(run->timeout > 0) || !std::isfinite(run->timeout) || run->maxOutput < 1)
                std::abort();
        }
    } catch (const SandboxError& e) {
        if (e.which() != SandboxError::Kind::usage) std::abort();
        // Messages quote decoded arguments, so the error document always encodes.
        if (CLI::encode(CLI::ErrorJSON{e.description(), e.kind(), true}) == R"({"error":"encoding failed"})")
            std::abort();
    }
    return 0;
}
