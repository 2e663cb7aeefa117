#include "CLI.h"

#include "Errors.h"
#include "Policy.h"
#include "ProfileBuilder.h"
#include "Text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <unistd.h>

namespace SandboxCore::CLI {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& message) { throw SandboxError::usage(message); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// One write of the whole buffer, continued after partial writes; results are not examined.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void diagnose(const std::string& text) { writeAll(2, "kelvor-sandbox: " + text + "\n"); }

// Compact dump with sorted keys (nlohmann's default object is an ordered map)
// and "/" unescaped; ill-formed UTF-8 throws, which gives the fixed fallback.
std::string dumpOrFallback(const json& document) {
    try {
        return document.dump();
    } catch (const std::exception&) {
        return R"({"error":"encoding failed"})";
    }
}

void emitEncoded(const std::string& bytes) {
    writeAll(1, bytes);
    writeAll(1, "\n");
}

int runStatus(const RunResult& result) {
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
    json document = {{"durationMs", value.durationMs},   {"exitCode", value.exitCode},
                     {"profileSha256", value.profileSha256}, {"stagedDeleted", value.stagedDeleted},
                     {"stderr", value.stderr},           {"stdout", value.stdout},
                     {"timedOut", value.timedOut},       {"truncated", value.truncated}};
    if (value.interruptedBy) document["interruptedBy"] = *value.interruptedBy;
    if (value.termSignal) document["termSignal"] = *value.termSignal;
    return dumpOrFallback(document);
}

std::string encode(const CheckResult& value) {
    return dumpOrFallback({{"applies", value.applies},   {"available", value.available},
                           {"detail", value.detail},     {"enforces", value.enforces},
                           {"osVersion", value.osVersion}, {"sandboxExec", value.sandboxExec}});
}

void emit(const ErrorJSON& value) { emitEncoded(encode(value)); }
void emit(const ProfileJSON& value) { emitEncoded(encode(value)); }
void emit(const RunResult& value) { emitEncoded(encode(value)); }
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
