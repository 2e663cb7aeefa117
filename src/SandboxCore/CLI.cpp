#include "CLI.h"

#include "Errors.h"
#include "Policy.h"
#include "ProfileBuilder.h"
#include "Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <locale.h>
#include <unistd.h>

namespace SandboxCore::CLI {
namespace {

using nlohmann::json;

// Arguments arrive as the caller's bytes; the message shows them repaired.
[[noreturn]] void fail(const std::string& message) { throw SandboxError::usage(Text::decodeUtf8(message)); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view encodingFailed = R"({"error":"encoding failed"})";

// One write of the whole buffer, continued after partial writes; false when a write failed.
// The driver does not examine it: a failed write changes nothing it does.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void diagnose(const std::string& text) { writeAll(2, "kelvor-sandbox: " + text + "\n"); }

// Compact dump with sorted keys (nlohmann's default object is an ordered map)
// and "/" unescaped; ill-formed UTF-8 throws, which gives the fixed fallback.
std::string dumpOrFallback(const json& document) {
    try {
        return document.dump();
    } catch (const std::exception&) {
        return std::string(encodingFailed);
    }
}

// Bytes on their way to a descriptor, gathered in one buffer allocated up front and
// written out whenever the next piece would not fit; nothing asks for more room than
// the capacity. After a failed write the rest is dropped unwritten.
class ChunkWriter {
public:
    ChunkWriter(int fd, size_t capacity)
        : fd_(fd), capacity_(capacity), buffer_(std::make_unique_for_overwrite<char[]>(capacity)) {}

    // Room for `size` more bytes (at most the capacity), the buffer written out first if need be.
    char* room(size_t size) {
        if (capacity_ - used_ < size) flush();
        return buffer_.get() + used_;
    }
    void advance(size_t size) { used_ += size; }
    void append(std::string_view bytes) {
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        advance(bytes.size());
    }
    void flush() {
        if (used_ > 0 && !failed_) failed_ = !writeAll(fd_, {buffer_.get(), used_});
        used_ = 0;
    }
    bool failed() const { return failed_; }

private:
    int fd_;
    size_t capacity_;
    size_t used_ = 0;
    bool failed_ = false;
    std::unique_ptr<char[]> buffer_;
};

// The most a byte of a string takes in JSON: a control character as \u00XX.
constexpr size_t maxEscapedSize = 6;

struct Escape {
    char text[maxEscapedSize];
    size_t size;
};

// The escapes nlohmann's encoder writes, so that both encodings agree byte for byte.
constexpr std::array<Escape, 32> controlEscapes = [] {
    std::array<Escape, 32> table{};
    constexpr char hex[] = "0123456789abcdef";
    for (size_t c = 0; c < table.size(); ++c) table[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]}, 6};
    table['\b'] = {{'\\', 'b'}, 2};
    table['\t'] = {{'\\', 't'}, 2};
    table['\n'] = {{'\\', 'n'}, 2};
    table['\f'] = {{'\\', 'f'}, 2};
    table['\r'] = {{'\\', 'r'}, 2};
    return table;
}();

// A byte that stands for itself in a JSON string: ASCII, not a control character, not " or \.
constexpr bool isPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The bytes of `word` that are not plain, each marked by its high bit (bit tricks that
// find a byte below a bound, or equal to one, in all eight at once). The lowest mark
// is exact: a borrow only runs upwards from a byte that truly matched. Loaded little-
// endian, the lowest byte is the first in memory.
static_assert(std::endian::native == std::endian::little);
constexpr uint64_t notPlain(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const auto below = [](uint64_t w, uint64_t bound) { return (w - bound * ones) & ~w & highs; };
    return (word & highs) | below(word, 0x20) | below(word ^ ('"' * ones), 1) | below(word ^ ('\\' * ones), 1);
}

// Repairs and escapes the bytes from `at` up to `end` into `to` (room for maxEscapedSize
// bytes each) in one pass. A UTF-8 sequence that starts before `end` is read whole, so
// one cut by the end of the piece is finished with the first bytes of the next, which
// then starts after it. Returns where the next piece starts and how much was written.
std::pair<size_t, size_t> encodePiece(std::string_view bytes, size_t at, size_t end, char* to) {
    const char* const from = bytes.data();
    char* const start = to;
    while (at < end) {
        // The common case: a long run of text with nothing to escape, copied as it is,
        // eight bytes at a time (the room holds maxEscapedSize bytes for each one left).
        while (end - at >= sizeof(uint64_t)) {
            uint64_t word;
            std::memcpy(&word, from + at, sizeof word);
            std::memcpy(to, &word, sizeof word);
            const uint64_t marks = notPlain(word);
            const size_t plain = marks == 0 ? sizeof word : static_cast<size_t>(std::countr_zero(marks)) / 8;
            to += plain;
            at += plain;
            if (plain < sizeof word) break;
        }
        while (at < end && isPlain(static_cast<unsigned char>(from[at]))) *to++ = from[at++];
        if (at == end) break;

        auto c = static_cast<unsigned char>(from[at]);
        if (c < 0x20) {
            // Control characters come in runs too (a stream of NUL bytes).
            do {
                std::memcpy(to, controlEscapes[c].text, maxEscapedSize);
                to += controlEscapes[c].size;
                ++at;
            } while (at < end && (c = static_cast<unsigned char>(from[at])) < 0x20);
        } else if (c < 0x80) {
            *to++ = '\\';
            *to++ = static_cast<char>(c);
            ++at;
        } else {
            const Text::Utf8Sequence sequence = Text::sequenceAt(bytes.substr(at, 4));
            const std::string_view kept =
                sequence.wellFormed ? bytes.substr(at, sequence.length) : Text::replacementCharacter;
            std::memcpy(to, kept.data(), kept.size());
            to += kept.size();
            at += sequence.length;
        }
    }
    return {at, static_cast<size_t>(to - start)};
}

void appendString(ChunkWriter& out, std::string_view bytes, size_t piece) {
    out.append("\"");
    for (size_t at = 0; at < bytes.size() && !out.failed();) {
        const size_t end = at + std::min(piece, bytes.size() - at);
        const auto [next, written] = encodePiece(bytes, at, end, out.room((end - at) * maxEscapedSize));
        out.advance(written);
        at = next;
    }
    out.append("\"");
}

// One part of a document laid out in key order: encoded text, or bytes that are
// repaired and escaped as they are written.
struct Part {
    std::string text;
    std::optional<std::string_view> streamed;
};

struct StreamedMember {
    std::string key;
    std::string_view bytes;
};

// Lays out the object of `members` and `streamed` (each in key order) as one sorted
// object. Throws where nlohmann's encoder would, before anything is written.
std::vector<Part> layOut(const json& members, const std::vector<StreamedMember>& streamed) {
    std::vector<Part> parts{{"{", std::nullopt}};
    auto member = members.items().begin();
    auto next = streamed.begin();
    bool first = true;
    while (member != members.items().end() || next != streamed.end()) {
        const bool fromStreamed =
            next != streamed.end() && (member == members.items().end() || next->key < member.key());
        const std::string& key = fromStreamed ? next->key : member.key();
        std::string& text = parts.back().text;
        if (!first) text += ',';
        text += json(key).dump();
        text += ':';
        first = false;
        if (fromStreamed) {
            parts.push_back({"", next->bytes});
            parts.push_back({"", std::nullopt});
            ++next;
        } else {
            parts.back().text += member.value().dump();
            ++member;
        }
    }
    parts.back().text += "}";
    return parts;
}

// Everything of a run's document but its captured output.
json runMembers(const RunResult& value) {
    json document = {{"durationMs", value.durationMs},       {"exitCode", value.exitCode},
                     {"profileSha256", value.profileSha256}, {"stagedDeleted", value.stagedDeleted},
                     {"timedOut", value.timedOut},           {"truncated", value.truncated}};
    if (value.interruptedBy) document["interruptedBy"] = *value.interruptedBy;
    if (value.termSignal) document["termSignal"] = *value.termSignal;
    return document;
}

void emitEncoded(const std::string& bytes, int fd = 1) {
    writeAll(fd, bytes);
    writeAll(fd, "\n");
}

int runStatus(const RunResult& result) {
    if (!result.notice.empty()) diagnose(result.notice);
    if (!result.stagedDeleted) {
        diagnose("staged copy of real data could NOT be deleted");
        return 73;
    }
    if (!result.interruptedBy) return 0;
    if (*result.interruptedBy == "SIGINT") return 130;
    if (*result.interruptedBy == "SIGHUP") return 129;
    return 143;
}

int carryOut(const Command& command, const std::string& launcher) {
    if (const auto* run = std::get_if<RunCommand>(&command)) {
        RunOptions options(run->session, run->command);
        options.reads = run->reads;
        options.runtimes = run->runtimes;
        options.stageReal = run->stageReal;
        options.timeout = run->timeout;
        options.maxOutput = run->maxOutput;
        RunResult result = SandboxRunner::run(options, launcher);
        emit(result);
        return runStatus(result);
    }
    if (const auto* profile = std::get_if<ProfileCommand>(&command)) {
        SandboxPolicy policy = SandboxPolicy::make(profile->session, profile->reads, profile->runtimes);
        std::string text = ProfileBuilder::build(policy);
        emit(ProfileJSON{text, ProfileBuilder::sha256Hex(text)});
        return 0;
    }
    CheckResult result = SandboxCheck::run(launcher);
    emit(result);
    if (result.available && result.applies && result.enforces) return 0;
    diagnose("sandbox not usable: " + result.detail);
    return 69;
}

} // namespace

std::optional<double> parseTimeout(const std::string& text) {
    if (text.empty()) return std::nullopt;
    switch (text.front()) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        return std::nullopt;
    default:
        break;
    }
    // strtod in the C locale, whatever the process locale is.
    static locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) return std::nullopt;
    char* end = nullptr;
    double value = ::strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size()) return std::nullopt;
    if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
    return value;
}

std::optional<int64_t> parseMaxOutput(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that the full range is checked without overflow.
    int64_t value = 0;
    constexpr int64_t limit = -9223372036854775807LL; // -(INT64_MAX)
    for (; i < text.size(); ++i) {
        if (!isAsciiDigit(text[i])) return std::nullopt;
        int digit = text[i] - '0';
        if (value < (limit + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return std::nullopt; // any negative or zero value is below the minimum of 1
    int64_t positive = -value;
    if (positive < 1) return std::nullopt;
    return positive;
}

Command parse(const std::vector<std::string>& args) {
    if (args.empty()) fail("missing subcommand");
    const std::string& subcommand = args[0];

    std::optional<std::string> session;
    std::optional<std::string> stageReal;
    std::vector<std::string> reads, runtimes, command;
    double timeout = 300.0;
    int64_t maxOutput = 1048576;

    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) fail(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--") {
            command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (arg == "--session") {
            if (session) fail("--session given twice");
            session = value();
        } else if (arg == "--read") {
            reads.push_back(value());
        } else if (arg == "--runtime") {
            runtimes.push_back(value());
        } else if (arg == "--stage-real") {
            if (stageReal) fail("only one --stage-real is supported");
            stageReal = value();
        } else if (arg == "--timeout") {
            const std::string& text = value();
            auto parsed = parseTimeout(text);
            if (!parsed) fail("bad --timeout: " + text);
            timeout = *parsed;
        } else if (arg == "--max-output") {
            const std::string& text = value();
            auto parsed = parseMaxOutput(text);
            if (!parsed) fail("bad --max-output: " + text);
            maxOutput = *parsed;
        } else {
            fail("unknown argument: " + arg);
        }
    }

    if (subcommand == "run") {
        if (!session) fail("run needs --session");
        if (command.empty()) fail("run needs -- <command> [args...]");
        return RunCommand{*session, reads, runtimes, stageReal, timeout, maxOutput, command};
    }
    if (subcommand == "profile") {
        if (!session) fail("profile needs --session");
        if (stageReal || !command.empty()) fail("profile takes only --session, --read, --runtime");
        return ProfileCommand{*session, reads, runtimes};
    }
    if (subcommand == "check") {
        if (session || stageReal || !reads.empty() || !runtimes.empty() || !command.empty())
            fail("check takes no arguments");
        return CheckCommand{};
    }
    fail("unknown subcommand: " + subcommand);
}

std::string encode(const ErrorJSON& value) {
    return dumpOrFallback({{"error", value.error}, {"errorKind", value.errorKind}, {"stagedDeleted", value.stagedDeleted}});
}

std::string encode(const ProfileJSON& value) {
    return dumpOrFallback({{"profile", value.profile}, {"profileSha256", value.profileSha256}});
}

std::string encode(const RunResult& value) {
    json document = runMembers(value);
    document["stderr"] = Text::decodeUtf8(value.stderr);
    document["stdout"] = Text::decodeUtf8(value.stdout);
    return dumpOrFallback(document);
}

std::string encode(const CheckResult& value) {
    return dumpOrFallback({{"applies", value.applies},   {"available", value.available},
                           {"detail", value.detail},     {"enforces", value.enforces},
                           {"osVersion", value.osVersion}, {"sandboxExec", value.sandboxExec}});
}

void emit(const ErrorJSON& value) { emitEncoded(encode(value)); }
void emit(const ProfileJSON& value) { emitEncoded(encode(value)); }

void emit(const RunResult& value, int fd, size_t piece) {
    piece = std::max<size_t>(piece, 1);
    std::vector<Part> parts;
    std::optional<ChunkWriter> out;
    // Whatever can fail fails here, before the first byte is written: the fallback then
    // stands alone on the line, as it does for the documents encoded whole.
    try {
        parts = layOut(runMembers(value), {{"stderr", value.stderr}, {"stdout", value.stdout}});
        size_t capacity = std::min(piece, std::max(value.stdout.size(), value.stderr.size())) * maxEscapedSize;
        for (const Part& part : parts) capacity += part.text.size();
        out.emplace(fd, capacity);
    } catch (const std::exception&) {
        emitEncoded(std::string(encodingFailed), fd);
        return;
    }
    // From here nothing fails: the repair takes any bytes and the buffer is in place.
    for (const Part& part : parts) {
        if (part.streamed) appendString(*out, *part.streamed, piece);
        else out->append(part.text);
    }
    out->flush();
    writeAll(fd, "\n");
}
void emit(const CheckResult& value) { emitEncoded(encode(value)); }

int main(const std::vector<std::string>& args, const std::string& launcher) {
    try {
        return carryOut(parse(args), launcher);
    } catch (const SandboxError& e) {
        emit(ErrorJSON{e.description(), e.kind(), e.which() != SandboxError::Kind::staging});
        diagnose(e.description());
        if (e.which() == SandboxError::Kind::usage) writeAll(2, std::string(usage) + "\n");
        return e.exitCode();
    } catch (const std::exception& e) {
        const std::string text = Text::decodeUtf8(e.what());
        emit(ErrorJSON{text, "internal", true});
        diagnose(text);
        return 70;
    } catch (...) {
        emit(ErrorJSON{"unknown failure", "internal", true});
        diagnose("unknown failure");
        return 70;
    }
}

} // namespace SandboxCore::CLI
