/*
 * Checks the command line at both ends: how argument lists become typed commands or usage errors,
 * and how results become JSON. Parsing cases go through parse, with usageMessage turning a thrown
 * error into text and parsedRun unwrapping a run command. Document cases first pin the text that
 * encode returns, then use it as the reference for emit, whose output streamed collects through a
 * temporary file. Expected texts are exact, so a change in wording, key order or order of checks
 * fails here.
 */
#include "CLI.h"
#include "Errors.h"
#include "Text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdio>
#include <memory>

using namespace SandboxCore;
using namespace SandboxCore::CLI;
using Args = std::vector<std::string>;

namespace {

// Returns the bare message, without the "usage error: " prefix that description() adds. An error
// of another kind is recorded as a failure but still returns its text, and a list that parses
// gives "<accepted>", so a missing refusal shows up in the comparison.
std::string usageMessage(const Args& args) {
    try {
        parse(args);
    } catch (const SandboxError& e) {
        EXPECT_EQ(e.which(), SandboxError::Kind::usage);
        return e.message();
    }
    return "<accepted>";
}

// std::get throws if the arguments parsed to another kind of command, so the test fails instead of
// reading the wrong alternative.
RunCommand parsedRun(const Args& args) { return std::get<RunCommand>(parse(args)); }

// What emit writes for a run, with the captured output encoded `piece` bytes at a time.
std::string streamed(const RunResult& result, size_t piece) {
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
    if (!file) throw std::runtime_error("tmpfile failed");
    emit(result, ::fileno(file.get()), piece);
    std::string written;
    // emit wrote through the descriptor, which shares its file offset with the stream. Without
    // going back to the start, fread would begin at the end and find nothing.
    std::rewind(file.get());
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) written.append(buffer, n);
    return written;
}

} // namespace

TEST(CLIParse, RunWithDefaults) {
    // Only the session and the command are given, so the rest shows the defaults: empty lists, no
    // --stage-real, a timeout of 300 and an output limit of 1024 * 1024 bytes.
    RunCommand expected{"/s", {}, {}, std::nullopt, 300.0, 1048576, {"/bin/echo", "hi"}};
    EXPECT_EQ(parsedRun({"run", "--session", "/s", "--", "/bin/echo", "hi"}), expected);
}

TEST(CLIParse, ValuesAreTakenWhateverTheyLookLike) {
    // An option takes the next argument unseen: --session consumes "--read" as its value, and the
    // "--" after that still ends the options.
    auto run = parsedRun({"run", "--session", "--read", "--", "x"});
    EXPECT_EQ(run.session, "--read");
    EXPECT_EQ(run.command, Args{"x"});
    EXPECT_EQ(parsedRun({"run", "--session", "/s", "--", "/bin/sh", "-c", "--session"}).command,
              (Args{"/bin/sh", "-c", "--session"}));
    // Order and repeats survive parsing; sorting and removing duplicates is left to
    // SandboxPolicy::make.
    auto reads = parsedRun({"run", "--session", "/s", "--read", "/a", "--read", "/b", "--read", "/a", "--", "x"});
    EXPECT_EQ(reads.reads, (Args{"/a", "/b", "/a"}));
    // A repeated --timeout is allowed and the last one wins, so 5 then 9 gives 9, whereas a second
    // --session or --stage-real is refused. Only the first "--" separates; the later one belongs
    // to the command.
    auto full = parsedRun({"run", "--session", "/s", "--runtime", "/r", "--stage-real", "/f", "--timeout", "5",
                           "--timeout", "9", "--max-output", "7", "--", "x", "--", "y"});
    EXPECT_EQ(full.runtimes, Args{"/r"});
    EXPECT_EQ(full.stageReal, "/f");
    EXPECT_EQ(full.timeout, 9.0);
    EXPECT_EQ(full.maxOutput, 7);
    EXPECT_EQ(full.command, (Args{"x", "--", "y"}));
    auto bytes = parsedRun({"run", "--session", "/s\xFF", "--", "x\xFF", "\xC0\xAF"});
    EXPECT_EQ(bytes.session, "/s\xFF");
    EXPECT_EQ(bytes.command, (Args{"x\xFF", "\xC0\xAF"}));
}

TEST(CLIParse, ProfileAndCheckForms) {
    // profile accepts --timeout, yet the result equals the one without it. A closing "--" with
    // nothing after it counts as no command.
    EXPECT_EQ(parse({"profile", "--session", "/s", "--timeout", "5"}), Command(ProfileCommand{"/s", {}, {}}));
    EXPECT_EQ(parse({"profile", "--session", "/s", "--"}), Command(ProfileCommand{"/s", {}, {}}));
    EXPECT_EQ(parse({"check"}), Command(CheckCommand{}));
    EXPECT_EQ(parse({"check", "--"}), Command(CheckCommand{}));
}

// Pins which complaint wins when several apply. Options are read left to right and the first bad
// one is reported; only then is the subcommand's name judged, and last what that subcommand needs
// or forbids.
TEST(CLIParse, FailuresInTheirFixedOrder) {
    struct Case {
        Args args;
        std::string message;
    };
    // For example, "status --bogus" reports the argument, not the unknown subcommand, and "check
    // --timeout abc" reports the bad value before check's refusal of arguments. The first argument
    // is taken as the subcommand whatever it looks like, so in "--session /s run" the first
    // complaint is about "/s". A second --session is refused before its missing value is noticed.
    const Case cases[] = {
        {{}, "missing subcommand"},
        {{"run", "--session", "/s", "--"}, "run needs -- <command> [args...]"},
        {{"run", "--session", "/s"}, "run needs -- <command> [args...]"},
        {{"run", "--", "x"}, "run needs --session"},
        {{"run"}, "run needs --session"},
        {{"--session", "/s", "run", "--", "x"}, "unknown argument: /s"},
        {{"run", "--session=/s", "--", "x"}, "unknown argument: --session=/s"},
        {{"run", "--session", "/s", "--read"}, "--read needs a value"},
        {{"run", "--session", "/a", "--session"}, "--session given twice"},
        {{"run", "--stage-real", "/a", "--stage-real"}, "only one --stage-real is supported"},
        {{"run", "--session", "/s", "--runtime"}, "--runtime needs a value"},
        {{"run", "--stage-real"}, "--stage-real needs a value"},
        {{"run", "--timeout"}, "--timeout needs a value"},
        {{"run", "--max-output"}, "--max-output needs a value"},
        {{"run", "--session"}, "--session needs a value"},
        {{"run", "-s", "/s"}, "unknown argument: -s"},
        {{"run", ""}, "unknown argument: "},
        {{"profile"}, "profile needs --session"},
        {{"profile", "--stage-real", "/f"}, "profile needs --session"},
        {{"profile", "--session", "/s", "--stage-real", "/f"}, "profile takes only --session, --read, --runtime"},
        {{"profile", "--session", "/s", "--", "x"}, "profile takes only --session, --read, --runtime"},
        {{"check", "--read", "/f"}, "check takes no arguments"},
        {{"check", "--stage-real", "/f"}, "check takes no arguments"},
        {{"check", "--session", "/s"}, "check takes no arguments"},
        {{"check", "--runtime", "/r"}, "check takes no arguments"},
        {{"check", "--", "x"}, "check takes no arguments"},
        {{"check", "--timeout", "abc"}, "bad --timeout: abc"},
        {{"status", "--bogus"}, "unknown argument: --bogus"},
        {{"frobnicate", "--bogus"}, "unknown argument: --bogus"},
        {{"status"}, "unknown subcommand: status"},
        {{"RUN"}, "unknown subcommand: RUN"},
        {{"run", "--timeout", "0", "--bogus"}, "bad --timeout: 0"},
        // Arguments are the caller's bytes; a message shows them repaired.
        {{"run", "--bogus\xFF"}, "unknown argument: --bogus\xEF\xBF\xBD"},
        {{"run", "--timeout", "1\xC0"}, "bad --timeout: 1\xEF\xBF\xBD"},
        {{"st\xFF"}, "unknown subcommand: st\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // Brackets keep an empty argument visible: {"run", ""} is shown as [run][].
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(usageMessage(c.args), c.message) << joined;
    }
}

TEST(CLIParse, TimeoutValues) {
    const std::pair<const char*, double> accepted[] = {
        {"2.5", 2.5}, {"+7", 7}, {"1e1", 10}, {"0x10", 16}, {"0x1p4", 16}, {"1e-300", 1e-300}, {"1e300", 1e300}};
    for (const auto& [text, value] : accepted) EXPECT_EQ(parseTimeout(text), value) << text;
    // A timeout must be finite and above zero, and the whole text must be the number: "1e999"
    // overflows a double, "-0" is still zero, and a blank on either side or a trailing "s" is
    // refused.
    const char* refused[] = {"0", "-1", "inf", "INFINITY", "nan", "NaN", "abc", "", " 5", "5 ", "\t5", "1e999", "-0",
                             "5s", "1,5"};
    for (const char* text : refused) {
        EXPECT_EQ(parseTimeout(text), std::nullopt) << text;
        EXPECT_EQ(usageMessage({"run", "--timeout", text}), std::string("bad --timeout: ") + text);
    }
}

TEST(CLIParse, TimeoutIgnoresTheProcessLocale) {
    // A locale with a decimal comma must not change how "2.5" is read.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string that the returned pointer
    // refers to.
    std::string saved = previous ? previous : "C";
    // A failed setlocale leaves the locale as it was, so skipping here has nothing to restore.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    EXPECT_EQ(parseTimeout("2.5"), 2.5);
    EXPECT_EQ(parseTimeout("2,5"), std::nullopt);
    // The locale belongs to the whole process, so later tests would inherit the decimal comma. The
    // checks above are EXPECT, not ASSERT, so a failed one still reaches this line.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(CLIParse, MaxOutputValues) {
    const std::pair<const char*, int64_t> accepted[] = {
        {"1", 1}, {"+2048", 2048}, {"007", 7}, {"9223372036854775807", INT64_MAX}};
    for (const auto& [text, value] : accepted) EXPECT_EQ(parseMaxOutput(text), value) << text;
    // The range is 1 to INT64_MAX: one more, 9223372036854775808, is refused rather than wrapped
    // or clamped. Only decimal digits after at most one sign count, so "0x10", which parseTimeout
    // reads as 16, fails here.
    const char* refused[] = {"0",   "-5", "1k", "0x10", "1.5", "", "9223372036854775808", "+", "-", " 1", "1 ",
                             "+-1", "99999999999999999999", "-9223372036854775808", "1_000"};
    for (const char* text : refused) {
        EXPECT_EQ(parseMaxOutput(text), std::nullopt) << text;
        EXPECT_EQ(usageMessage({"run", "--max-output", text}), std::string("bad --max-output: ") + text);
    }
}

TEST(CLIUsage, FiveLinesOf298Bytes) {
    // Five lines have four newlines between them; the text does not end its own last line.
    EXPECT_EQ(usage.size(), 298u);
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 4);
    EXPECT_NE(usage.back(), '\n');
}

TEST(CLIDocuments, CompactSortedAndEscaped) {
    EXPECT_EQ(encode(ErrorJSON{"usage error: missing subcommand", "usage", true}),
              R"({"error":"usage error: missing subcommand","errorKind":"usage","stagedDeleted":true})");
    EXPECT_EQ(encode(ProfileJSON{"a/b\"c\\d\ne\tf\x01", "00"}),
              R"({"profile":"a/b\"c\\d\ne\tf\u0001","profileSha256":"00"})");

    RunResult run;
    run.exitCode = -1;
    run.durationMs = 412;
    run.stdout = "hello\n";
    run.profileSha256 = "ab";
    // termSignal and interruptedBy are left out while unset, not written as null. The other fields
    // appear even at their defaults, such as the empty stderr.
    EXPECT_EQ(encode(run), R"({"durationMs":412,"exitCode":-1,"profileSha256":"ab","stagedDeleted":true,)"
                           R"("stderr":"","stdout":"hello\n","timedOut":false,"truncated":false})");
    run.termSignal = 9;
    run.interruptedBy = "SIGINT";
    auto parsed = nlohmann::json::parse(encode(run));
    EXPECT_EQ(parsed["termSignal"], 9);
    EXPECT_EQ(parsed["interruptedBy"], "SIGINT");

    CheckResult check;
    check.osVersion = "Linux é";
    EXPECT_EQ(encode(check), R"({"applies":false,"available":false,"detail":"","enforces":false,)"
                             R"("osVersion":"Linux é","sandboxExec":"/usr/bin/sandbox-exec"})");
}

TEST(CLIDocuments, IllFormedTextGivesTheFixedFallback) {
    // One ill-formed field replaces the whole document, so errorKind and stagedDeleted are lost
    // too. Captured stdout differs: its bad bytes are repaired, as the streaming test below
    // checks.
    EXPECT_EQ(encode(ErrorJSON{"bad \xFF", "internal", true}), R"({"error":"encoding failed"})");
}

TEST(CLIDocuments, StreamedRunDocumentIsTheEncodedOneByteForByte) {
    const std::string marker = "\n[kelvor-sandbox: output truncated]\n";
    // Each special byte at each place in an eight-byte word, between plain runs.
    std::string everyOffset;
    // The NUL is built with a count because the literal "\0" would convert to an empty string.
    for (const std::string& special : std::initializer_list<std::string>{"\"", "\\", std::string(1, '\0'), "\x1F", "\x7F", "\xC3\xA9", "\x80", "\xFF"})
        for (size_t offset = 0; offset <= 8; ++offset) everyOffset += std::string(offset, 'a') + special + "bbbbbbbbb";
    std::string allBytes;
    for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
    struct Case {
        std::string stdout, stderr;
        const char* what;
    };
    // NULs inside a literal need an explicit length to survive, and "\x80" "b" is split because
    // the hex escape would otherwise swallow the b as another digit.
    const Case cases[] = {
        {"", "", "nothing captured"},
        {"a/b\"c\\d\b\f\n\r\t\x01\x1F\x7F end", "", "every escape, and / and DEL as themselves"},
        {std::string(40, '\0'), std::string("\0x\0", 3), "NUL bytes"},
        {"\x80", "a\xBF\x80\x80" "b", "lone continuation bytes"},
        {"x\xF0\x9F\x98\x80y\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF", "2-, 3- and 4-byte characters"},
        {"\xC0\xAF\xE0\x80\x80\xC1\xBF", "\xED\xA0\x80\xED\xBF\xBF\xF4\x90\x80\x80\xF8\x88\x80\x80\x80", "overlong, surrogate and out-of-range forms"},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", "\xF0\x9F\x98", "maximal subparts; a sequence cut by the end"},
        {"ab\xF0\x9F\x98" + marker, "\xE2\x82" + marker, "the marker right after a cut sequence"},
        {everyOffset, allBytes, "special bytes at every offset of a word; all 256 byte values"},
    };
    for (const auto& c : cases) {
        RunResult result;
        result.durationMs = 7;
        result.stdout = c.stdout;
        result.stderr = c.stderr;
        result.profileSha256 = "ab";
        result.truncated = true;
        // The plain pass must come first: result is reused, and nothing unsets the optional fields
        // once they are filled in.
        for (const bool optionals : {false, true}) {
            if (optionals) {
                result.termSignal = 9;
                result.interruptedBy = "SIGTERM";
            }
            const std::string expected = encode(result) + "\n";
            // Checks the reference itself before emit is measured against it: the parsed stdout
            // must be the captured bytes with ill-formed sequences repaired. A wrong reference
            // would make the comparisons below meaningless, hence ASSERT.
            ASSERT_EQ(nlohmann::json::parse(expected)["stdout"], Text::decodeUtf8(c.stdout)) << c.what;
            // Pieces of 1 to 9 bytes cut every sequence at every place.
            for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{7}, size_t{8},
                                       size_t{9}, outputPiece})
                EXPECT_EQ(streamed(result, piece), expected) << c.what << ", pieces of " << piece;
        }
    }
}

TEST(CLIDocuments, StreamedRunDocumentKeepsTheFallbackForAnEncodingFailure) {
    RunResult result;
    result.stdout = std::string(100, 'x');
    // The bad bytes sit in the hash, not in the captured output. The file must hold the fallback
    // and a newline and nothing else, so the failure has to be found before any part of the run
    // document is written.
    result.profileSha256 = "bad \xFF";
    EXPECT_EQ(streamed(result, 8), std::string(R"({"error":"encoding failed"})") + "\n");
    EXPECT_EQ(streamed(result, 8), encode(result) + "\n");
}
