// A session on a file system without room: staging fails with a staging error
// and leaves no partial copy; a command that fills the file system still gets
// its result and the staged copy is removed. The session is a small tmpfs
// mounted in a private mount namespace that ends with the run, so nothing
// shows outside the test.
#include "E2eHarness.h"

#include <gtest/gtest.h>

using namespace E2e;

namespace {

// The run inside `unshare --mount`: mounts the tmpfs on the session, runs the
// tool, then lists what is left in the session into a file outside it.
constexpr const char* onSmallSession = R"(size=$1 session=$2 listing=$3; shift 3
mount -t tmpfs -o "size=$size,mode=0700" kelvor-e2e-small "$session" || exit 97
"$@"; status=$?
(cd "$session" && find . -mindepth 1 | LC_ALL=C sort) > "$listing"
exit $status)";

std::vector<std::string> inPrivateMounts(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  onSmallSession, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Why a small tmpfs cannot be mounted here (some chroots and containers refuse), or nothing.
std::optional<std::string> tmpfsRefused(const Workspace& ws) {
    const ProcessResult probe =
        runProcess(inPrivateMounts({"64k", ws.outside, "/dev/null", "/bin/true"}), TestSupport::currentEnvironment());
    if (probe.exitCode() == 0) return std::nullopt;
    return "cannot mount a tmpfs in a private mount namespace here (status " + std::to_string(probe.exitCode()) +
           "): " + probe.err;
}

struct SmallSessionRun {
    ToolRun tool;
    std::string left; // what remained in the session, one "./name" a line
};

SmallSessionRun runOnSmallSession(Launcher launcher, const Workspace& ws, const std::string& size,
                                  const RunSpec& runSpec) {
    const std::string listing = ws.root + "/session-listing";
    std::vector<std::string> args{size, ws.session, listing, Tools::built().tool(launcher)};
    for (const auto& arg : ws.runArgs(runSpec)) args.push_back(arg);
    ToolRun tool = toolRunOf(runProcess(inPrivateMounts(args), toolEnvironment(launcher, Tools::built())));
    return {std::move(tool), readFile(listing)};
}

#define SKIP_WITHOUT_SMALL_TMPFS(ws)                                  \
    do {                                                              \
        if (const auto refused = tmpfsRefused(ws)) GTEST_SKIP() << *refused; \
    } while (0)

TEST(FullDisk, StagingIntoAFullSessionFailsAndLeavesNoPartialCopy) {
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        SKIP_WITHOUT_SMALL_TMPFS(ws);
        const std::string big = ws.inputs + "/big.csv";
        writeFile(big, std::string(1 << 20, 'x'), 0644);
        RunSpec runSpec{sh("echo > command-ran")};
        runSpec.stageReal = big;
        SmallSessionRun run = runOnSmallSession(launcher, ws, "256k", runSpec);
        EXPECT_EQ(run.tool.status(), 73) << run.tool.describe();
        EXPECT_EQ(run.tool.doc.value("errorKind", ""), "staging") << run.tool.describe();
        EXPECT_NE(run.tool.doc.value("error", "").find("No space left on device"), std::string::npos)
            << run.tool.describe();
        // No command ran, so the session got no mark either.
        EXPECT_EQ(run.left, "./tmp\n") << "a partial copy or the command's file was left in the session";
    }
}

TEST(FullDisk, CommandFillingTheSessionStillGetsItsResult) {
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        SKIP_WITHOUT_SMALL_TMPFS(ws);
        RunSpec runSpec{sh("head -c 4194304 /dev/zero > fill; echo \"fill status $?\"; cat \"$KELVOR_REAL_FILE\"")};
        runSpec.stageReal = ws.realFile();
        SmallSessionRun run = runOnSmallSession(launcher, ws, "1m", runSpec);
        ASSERT_EQ(run.tool.status(), 0) << run.tool.describe();
        EXPECT_EQ(run.tool.doc.value("exitCode", -1), 0) << run.tool.describe();
        EXPECT_EQ(run.tool.out(), std::string("fill status 1\n") + Workspace::realText) << run.tool.describe();
        EXPECT_NE(run.tool.err().find("No space left on device"), std::string::npos) << run.tool.describe();
        EXPECT_TRUE(run.tool.doc.value("stagedDeleted", false)) << run.tool.describe();
        EXPECT_EQ(run.left, "./.kelvor-session\n./fill\n./tmp\n") << "the staged copy was left in the full session";
    }
}

} // namespace
