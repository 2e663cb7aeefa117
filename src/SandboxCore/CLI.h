// The command line: grammar, usage text, the driver that carries a command
// out, and the JSON documents it writes.
#pragma once

#include "Check.h"
#include "Runner.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace SandboxCore::CLI {

struct RunCommand {
    std::string session;
    std::vector<std::string> reads;
    std::vector<std::string> runtimes;
    std::optional<std::string> stageReal;
    double timeout = 300.0;
    int64_t maxOutput = 1048576;
    std::vector<std::string> command;
    bool operator==(const RunCommand&) const = default;
};

struct ProfileCommand {
    std::string session;
    std::vector<std::string> reads;
    std::vector<std::string> runtimes;
    bool operator==(const ProfileCommand&) const = default;
};

struct CheckCommand {
    bool operator==(const CheckCommand&) const = default;
};

using Command = std::variant<RunCommand, ProfileCommand, CheckCommand>;

struct ErrorJSON {
    std::string error;
    std::string errorKind;
    bool stagedDeleted = true;
};

struct ProfileJSON {
    std::string profile;
    std::string profileSha256;
};

inline constexpr std::string_view usage =
    "usage:\n"
    "  kelvor-sandbox run --session <dir> [--read <file>]... [--runtime <dir>]... [--stage-real <file>]\n"
    "                     [--timeout <seconds>] [--max-output <bytes>] -- <command> [args...]\n"
    "  kelvor-sandbox profile --session <dir> [--read <file>]... [--runtime <dir>]...\n"
    "  kelvor-sandbox check";

// `args` are the caller's bytes, kept as they are in the command; a message repairs what it quotes.
// Throws a usage SandboxError with the exact message of the first problem.
Command parse(const std::vector<std::string>& args);

// Timeout and output-cap readers of the grammar; nullopt when unacceptable.
std::optional<double> parseTimeout(const std::string& text);
std::optional<int64_t> parseMaxOutput(const std::string& text);

// The whole invocation: one document on stdout, diagnostics on stderr, the exit status.
int main(const std::vector<std::string>& args, const std::string& launcher = SandboxRunner::sandboxExec);

// Encodes one document compactly with sorted keys; the fixed fallback when encoding fails.
// A run's captured output is decoded with repair first.
std::string encode(const ErrorJSON& value);
std::string encode(const ProfileJSON& value);
std::string encode(const RunResult& value);
std::string encode(const CheckResult& value);

// Writes the encoded document, then a line feed, unbuffered to descriptor 1.
void emit(const ErrorJSON& value);
void emit(const ProfileJSON& value);
void emit(const CheckResult& value);

// Captured bytes that a run's document repairs, escapes and writes at a time. Small, so
// that the buffer's pages, new to the process, are few (each costs a fault, and on a
// virtual machine with shadow page tables a costly one); large enough to need few writes.
inline constexpr size_t outputPiece = 32 * 1024;

// The same bytes as encode(value) and the line feed, written to `fd` while they are
// encoded: the captured output is never copied whole, and the buffer written out holds
// the encoding of one piece (6 bytes at most for each byte of it). Tests pass small pieces.
void emit(const RunResult& value, int fd = 1, size_t piece = outputPiece);

} // namespace SandboxCore::CLI
