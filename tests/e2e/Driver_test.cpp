/*
 * Starts the built tool as a child process and compares its standard output, standard error and
 * exit status with exact expected text. Tests pass an argument list through one runner, then check
 * the result byte for byte or as a single parsed JSON document. Expected profiles come from
 * calling the policy and profile builders directly in this process, so those cases check how
 * arguments become a policy, not whether the profile text itself is right.
 */
#include "CLI.h"
#include "Paths.h"
#include "ProfileBuilder.h"
#include "Policy.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <sys/stat.h>

using namespace SandboxCore;
using TestSupport::TempDir;
using nlohmann::json;
using Args = std::vector<std::string>;

namespace {

struct Outcome {
    std::string out;
    std::string err;
    // Exit code, or 128 plus the signal number when a signal ended the tool, so SIGKILL (9) reads
    // as 137.
    int status = -1;
};

// Runs the product with this process's environment; returns what it wrote and its exit status.
// With asUid the child first becomes that user and group (root only).
Outcome runTool(const Args& args, std::optional<uid_t> asUid = std::nullopt) {
    Args argv{KELVOR_PRODUCT};
    argv.insert(argv.end(), args.begin(), args.end());
    TestSupport::ProcessOptions options;
    if (asUid) options.as = TestSupport::Identity{*asUid, *asUid};
    TestSupport::Process tool(argv, TestSupport::currentEnvironment(), options);
    const TestSupport::ProcessResult r = tool.finish();
    return {r.out, r.err, r.exited() ? r.exitCode() : 128 + r.termSignal()};
}

// Standard output holds exactly one line: one document and its line feed.
json singleDocument(const Outcome& o) {
    // Needed besides the next check: for empty output size() - 1 wraps around to npos, which is
    // also what find returns, so the comparison alone would pass.
    EXPECT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
    return json::parse(o.out);
}

} // namespace

TEST(Driver, NoArgumentsGivesTheUsageErrorDocument) {
    Outcome o = runTool({});
    EXPECT_EQ(o.status, 64);
    EXPECT_EQ(o.out, "{\"error\":\"usage error: missing subcommand\",\"errorKind\":\"usage\",\"stagedDeleted\":true}\n");
    EXPECT_EQ(o.err, "kelvor-sandbox: usage error: missing subcommand\n" + std::string(CLI::usage) + "\n");
}

TEST(Driver, ProfileIsByteExactForRealSessions) {
    TempDir root;
    const std::string session = root.mkdir("s1"), rt = root.mkdir("rt"), in = root.file("data/in.csv");
    // The link resolves to rt, and the expected policy lists rt once, so naming it directly and
    // through the link must collapse into one entry.
    std::filesystem::create_symlink(rt, root / "rt-link");
    const SandboxPolicy expectedPolicy = SandboxPolicy::make(session, {in}, {rt});

    struct Case {
        Args args;
        SandboxPolicy policy;
    };
    // The last two rows must give the same profile despite a different option order, a trailing
    // slash on the session, a repeated runtime and a timeout.
    const Case cases[] = {
        {{"profile", "--session", session}, SandboxPolicy::make(session, {}, {})},
        {{"profile", "--session", session, "--read", in, "--runtime", rt, "--runtime", root / "rt-link"},
         expectedPolicy},
        {{"profile", "--runtime", rt, "--session", root / "s1/", "--read", in, "--runtime", rt, "--timeout", "5"},
         expectedPolicy},
    };
    for (const auto& c : cases) {
        Outcome o = runTool(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        const std::string text = ProfileBuilder::build(c.policy);
        // The JSON library keeps object keys sorted, so dump() gives one fixed byte sequence to
        // compare with.
        EXPECT_EQ(o.out, json({{"profile", text}, {"profileSha256", ProfileBuilder::sha256Hex(text)}}).dump() + "\n");
    }
    EXPECT_FALSE(Paths::exists(session + "/tmp")) << "profile creates nothing";
}

TEST(Driver, ErrorRowsGiveDocumentDiagnosticAndStatus) {
    TempDir root;
    const std::string session = root.mkdir("s"), file = root.file("f");
    // The directory name holds a real line feed; the message must show it as a backslash and an n,
    // or the diagnostic would break over two lines.
    const std::string control = root.mkdir(std::string("bad\nname"));
    struct Case {
        Args args;
        std::string description;
        std::string kind;
        int status;
    };
    const Case cases[] = {
        {{"run", "--session", session}, "usage error: run needs -- <command> [args...]", "usage", 64},
        {{"profile", "--session", file}, "invalid path: --session is not a directory: " + file, "invalidPath", 66},
        {{"profile", "--session", root / "missing"},
         "invalid path: cannot resolve " + (root / "missing") + ": No such file or directory", "invalidPath", 66},
        {{"profile", "--session", session, "--read", session}, "invalid path: --read must be a regular file: " + session,
         "invalidPath", 66},
        {{"profile", "--session", control},
         "invalid path: path contains a control character: \"" + root.path() + "/bad\\nname\"", "invalidPath", 66},
        {{"run", "--session", file, "--", "true"}, "invalid path: --session is not a directory: " + file, "invalidPath",
         66},
    };
    for (const auto& c : cases) {
        Outcome o = runTool(c.args);
        EXPECT_EQ(o.status, c.status) << c.description;
        json doc = singleDocument(o);
        EXPECT_EQ(doc, json({{"error", c.description}, {"errorKind", c.kind}, {"stagedDeleted", true}}));
        std::string expectedErr = "kelvor-sandbox: " + c.description + "\n";
        // Only usage errors are followed by the usage text; path errors end after their one
        // diagnostic line.
        if (c.kind == "usage") expectedErr += std::string(CLI::usage) + "\n";
        EXPECT_EQ(o.err, expectedErr);
    }
}

TEST(Driver, ArgumentsShownInMessagesAreRepaired) {
    // The byte FF cannot occur in UTF-8, so the message carries U+FFFD (EF BF BD) in its place and
    // the document stays valid JSON.
    Outcome o = runTool({"st\xFFtus"});
    EXPECT_EQ(o.status, 64);
    EXPECT_EQ(singleDocument(o)["error"], "usage error: unknown subcommand: st\xEF\xBF\xBDtus");
}

TEST(Driver, UserWithoutAHomeEntryGetsTheInternalError) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become a user without a user-database entry";
    uid_t unknown = 54321;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    TempDir root;
    ::chmod(root.path().c_str(), 0755);
    // The directory was opened to other users above, so the unprivileged child can reach it and
    // the failure comes from the home lookup.
    Outcome o = runTool({"profile", "--session", root.path()}, unknown);
    EXPECT_EQ(o.status, 70) << o.err;
    EXPECT_EQ(singleDocument(o),
              json({{"error", "internal error: cannot look up home directory"}, {"errorKind", "internal"},
                    {"stagedDeleted", true}}));
    EXPECT_EQ(o.err, "kelvor-sandbox: internal error: cannot look up home directory\n");
}
