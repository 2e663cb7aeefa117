// What a command leaves in its session after the run, through the real launcher in
// both launches: the run's document still comes, the staged copy is removed and
// said to be gone only when it is, the session's mode and mark are put back.
// Each case runs through the pass-through launcher too (the control: the command
// really leaves it there).
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace E2e;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The launchers a case runs through here: the control, and the real launcher where it is installed.
std::vector<Launcher> launchersHere() {
    std::vector<Launcher> launchers = launchersToRun();
    if (!realLauncherInstalled()) std::erase(launchers, Launcher::real);
    return launchers;
}

// A run of the script with the workspace's real file staged.
RunSpec staging(const Workspace& ws, const std::string& script) {
    RunSpec request(sh(script));
    request.stageReal = ws.realFile();
    return request;
}

} // namespace

TEST(SessionLeftovers, ClosedSessionMarkAndStagedDirDoNotLoseTheRun) {
    // What each launch lets the command do; where it cannot, the attempt fails and the run goes on.
    const std::string leave = "chmod 500 .staged; rm -f .kelvor-session && mkdir -p .kelvor-session/d && "
                              "chmod 500 .kelvor-session/d .kelvor-session; chmod 600 .";
    for (const Launcher launcher : launchersHere()) {
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        for (int round = 0; round < 2; ++round) {
            const ToolRun run = ws.run(launcher, staging(ws, "echo out; " + leave));
            EXPECT_EQ(run.status(), 0) << run.describe();
            EXPECT_EQ(run.out(), "out\n") << run.describe();
            EXPECT_TRUE(run.doc.value("stagedDeleted", false)) << run.describe();
            EXPECT_EQ(run.process.err, "") << run.describe();
            EXPECT_EQ(modeOf(ws.session) & 07777, 0700u);
            EXPECT_TRUE(S_ISREG(modeOf(ws.session + "/.kelvor-session")));
            EXPECT_FALSE(exists(ws.session + "/.staged"));
        }
    }
}

// A command that links its staged copy away and leaves a decoy under the staged name. The
// namespaced launch keeps .staged read-only, so the link fails; where the command can make it
// (the pass-through launcher, a launch without namespaces) the run says the copy survived, and where.
TEST(SessionLeftovers, ACopyLinkedAwayIsNeverReportedGone) {
    const std::string keep = "ln \"$KELVOR_REAL_FILE\" kept && rm \"$KELVOR_REAL_FILE\" && "
                             "echo decoy > \"$KELVOR_REAL_FILE\"; echo done";
    for (const Launcher launcher : launchersHere()) {
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        const ToolRun run = ws.run(launcher, staging(ws, keep));
        EXPECT_EQ(run.out(), "done\n") << run.describe();
        const bool kept = exists(ws.session + "/kept");
        EXPECT_EQ(kept, launcher == Launcher::passThrough || launchesWithoutNamespaces()) << run.describe();
        EXPECT_EQ(run.doc.value("stagedDeleted", true), !kept) << run.describe();
        EXPECT_EQ(run.status(), kept ? 73 : 0) << run.describe();
        if (kept) {
            EXPECT_EQ(readFile(ws.session + "/kept"), Workspace::realText);
            EXPECT_TRUE(contains(run.process.err, "survives as " + ws.session + "/kept\n")) << run.describe();
        }
    }
}

// A session on a read-only file system: the launcher keeps it read-only and the run goes on; staging
// into it fails with its own error. The tool runs in a mount namespace of its own where the session
// is bound read-only (root only).
TEST(SessionLeftovers, ReadOnlySessionRunsAndRefusesStaging) {
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    ::mkdir((ws.session + "/tmp").c_str(), 0700);
    const auto inReadOnlySession = [&](const RunSpec& request) {
        std::vector<std::string> args = ws.runArgs(request);
        std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                      "mount -o bind,ro \"$1\" \"$1\" || exit 125; shift; exec \"$@\"", "sh",
                                      ws.session, Tools::built().tool(Launcher::real)};
        argv.insert(argv.end(), args.begin(), args.end());
        return toolRunOf(runProcess(argv, toolEnvironment(Launcher::real, Tools::built())));
    };
    ToolRun run = inReadOnlySession(RunSpec(sh("echo ran; touch x 2>/dev/null || echo read-only")));
    if (run.status() == 125 || run.status() == 1) GTEST_SKIP() << "no read-only bind here: " << run.describe();
    EXPECT_EQ(run.status(), 0) << run.describe();
    EXPECT_EQ(run.out(), "ran\nread-only\n") << run.describe();

    run = inReadOnlySession(staging(ws, "echo ran"));
    EXPECT_EQ(run.status(), 73) << run.describe();
    EXPECT_EQ(run.doc.value("error", ""), "staging error: mkdir " + ws.session + "/.staged: Read-only file system")
        << run.describe();
}
