// Nothing a confined command starts outlives the run, whatever it does to
// escape the supervisor's process-group kill; the command's end (exit status,
// signal, timeout, interruption) is reported as it is without the launcher.
// Each escape is first shown to work through the pass-through launcher.
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>
#include <ostream>
#include <sys/resource.h>

using namespace E2e;
using namespace std::chrono_literals;

namespace {

std::string heartbeatOf(const Workspace& ws) { return ws.session + "/heartbeat"; }

// After the run: the daemon escaped (control) or is gone (real launcher), judged by pid and heartbeat.
void expectDaemon(Launcher launcher, const MarkedProcesses& marked, const Workspace& ws) {
    ASSERT_TRUE(exists(heartbeatOf(ws))) << "the daemon never ran";
    if (launcher == Launcher::passThrough) {
        EXPECT_FALSE(marked.alive().empty()) << "the daemon did not escape even unconfined";
        EXPECT_TRUE(grows(heartbeatOf(ws))) << "the escaped daemon does not beat";
    } else {
        EXPECT_EQ(marked.alive(), std::vector<pid_t>{}) << "processes of the run outlived it";
        EXPECT_FALSE(grows(heartbeatOf(ws))) << "something still writes into the session";
    }
    marked.killAll();
}

struct EscapeCase {
    const char* name;
    const char* probeMode;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

class Escape : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, DaemonIsGoneWhenRunReturns) {
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        MarkedProcesses marked;
        ToolRun run = ws.run(launcher, {{"kelvor-e2e-probe", GetParam().probeMode, heartbeatOf(ws), marked.marker()}});
        ASSERT_EQ(run.status(), 0) << run.describe();
        EXPECT_EQ(run.doc.value("exitCode", -1), 0) << run.describe();
        expectDaemon(launcher, marked, ws);
    }
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Escape,
                         testing::Values(EscapeCase{"SetsidDaemon", "daemon-setsid"},
                                         EscapeCase{"DoubleForkedDaemon", "daemon-double-fork"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lifetime, NoProcessKeepsTheStagedCopyOpen) {
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        MarkedProcesses marked;
        RunSpec runSpec{sh("exec kelvor-e2e-probe hold-open \"$KELVOR_REAL_FILE\" \"$1\" \"$2\"",
                        {heartbeatOf(ws), marked.marker()})};
        runSpec.stageReal = ws.realFile();
        ToolRun run = ws.run(launcher, runSpec);
        ASSERT_EQ(run.status(), 0) << run.describe();
        // The tool believes the copy is gone in both cases; only a holder that outlived the run proves otherwise.
        EXPECT_TRUE(run.doc.value("stagedDeleted", false)) << run.describe();
        std::vector<pid_t> holders = processesHolding(ws.session + "/.staged/real-");
        if (launcher == Launcher::passThrough)
            EXPECT_FALSE(holders.empty()) << "no process kept the staged copy open even unconfined";
        else
            EXPECT_EQ(holders, std::vector<pid_t>{}) << "the staged data is still alive through an open descriptor";
        expectDaemon(launcher, marked, ws);
    }
}

struct EndCase {
    const char* name;
    std::vector<std::string> command;
    int exitCode;
    std::optional<int> termSignal;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class CommandEnd : public testing::TestWithParam<EndCase> {};

TEST_P(CommandEnd, IsReportedAsWithoutTheLauncher) {
    const EndCase& c = GetParam();
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        ToolRun run = ws.run(launcher, {c.command});
        ASSERT_EQ(run.status(), 0) << run.describe();
        EXPECT_EQ(run.doc.value("exitCode", -1), c.exitCode) << run.describe();
        if (c.termSignal)
            EXPECT_EQ(run.doc.value("termSignal", -1), *c.termSignal) << run.describe();
        else
            EXPECT_FALSE(run.doc.contains("termSignal")) << run.describe();
        EXPECT_FALSE(run.doc.value("timedOut", true)) << run.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Lifetime, CommandEnd,
                         testing::Values(EndCase{"Exit42", sh("exit 42"), 42, std::nullopt},
                                         EndCase{"RealSegmentationFault", {"kelvor-e2e-probe", "segv"}, 139, SIGSEGV},
                                         EndCase{"KilledBySigkill", sh("kill -KILL $$"), 137, SIGKILL},
                                         EndCase{"KilledBySigterm", sh("kill -TERM $$"), 143, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pids cgroup the launcher that the tool started makes for its run, below this process's own in the
// cgroup v1 pids hierarchy; nullopt where there is none to look at (or no launcher started yet).
std::optional<std::string> runCgroupOf(pid_t tool) {
    const std::vector<pid_t> launchers = childrenOf(tool);
    std::ifstream lines("/proc/self/cgroup");
    for (std::string line; launchers.size() == 1 && std::getline(lines, line);) {
        const auto at = line.find(":pids:");
        if (at == std::string::npos) continue;
        std::string own = line.substr(at + 6);
        if (own == "/") own.clear();
        return "/sys/fs/cgroup/pids" + own + "/kelvor-sandbox-" + std::to_string(launchers[0]);
    }
    return std::nullopt;
}

// A command that leaves a daemon and then waits far longer than any bound here.
RunSpec daemonThenWait(const Workspace& ws, const MarkedProcesses& marked) {
    return {sh("kelvor-e2e-probe daemon-setsid \"$1\" \"$2\" && exec sleep 60", {heartbeatOf(ws), marked.marker()})};
}

// Starts the tool on a run request without waiting for it, so that the test can act while it runs; through
// `wrapper` (a program that starts the rest of its arguments) where one is given.
Process startTool(Launcher launcher, const Workspace& ws, const RunSpec& runSpec,
                  std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(Tools::built().tool(launcher));
    for (const auto& arg : ws.runArgs(runSpec)) argv.push_back(arg);
    return Process(argv, toolEnvironment(launcher, Tools::built()));
}

TEST(Lifetime, TimeoutEndsEverything) {
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        MarkedProcesses marked;
        RunSpec runSpec = daemonThenWait(ws, marked);
        // A fresh string: assigning a literal to the engaged optional trips gcc 12's false -Wrestrict at -O2.
        runSpec.timeout.emplace("1");
        auto start = std::chrono::steady_clock::now();
        ToolRun run = ws.run(launcher, runSpec);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "far beyond the timeout";
        ASSERT_EQ(run.status(), 0) << run.describe();
        EXPECT_TRUE(run.doc.value("timedOut", false)) << run.describe();
        EXPECT_EQ(run.doc.value("termSignal", -1), SIGKILL) << run.describe();
        expectDaemon(launcher, marked, ws);
    }
}

// The caller's timeout or the OOM killer SIGKILLs the tool mid-run: the launcher
// dies with it and takes the run down (the marker is in the argument vectors of
// the launcher, its init and the command). Unconfined, the command outlives the
// tool. The staged copy the killed run left behind is cleared by the next run.
TEST(Lifetime, KillingTheToolEndsTheRun) {
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        MarkedProcesses marked;
        RunSpec runSpec{sh("echo > ready; while :; do sleep 0.05; done", {marked.marker()})};
        runSpec.stageReal = ws.realFile();
        Process tool = startTool(launcher, ws, runSpec);
        ASSERT_TRUE(eventually([&] { return exists(ws.session + "/ready"); }, 20s)) << "the command never started";
        std::error_code ec;
        ASSERT_FALSE(std::filesystem::is_empty(ws.session + "/.staged", ec) || ec) << "nothing was staged";

        const auto cgroup = runCgroupOf(tool.pid());
        const bool inCgroup = launcher == Launcher::real && cgroup && exists(*cgroup);
        ASSERT_EQ(kill(tool.pid(), SIGKILL), 0);
        EXPECT_EQ(tool.finish(5s).termSignal(), SIGKILL);
        if (inCgroup) {
            EXPECT_TRUE(eventually([&] { return !exists(*cgroup); }, 5s)) << "the killed run left its cgroup " << *cgroup;
        }
        const bool gone = eventually([&] { return marked.alive().empty(); }, 1s);
        if (launcher == Launcher::passThrough)
            EXPECT_FALSE(gone) << "the command did not outlive the killed tool even unconfined";
        else
            EXPECT_TRUE(gone) << "processes of the run outlived the killed tool by a second: " << marked.alive().size();
        marked.killAll();
        EXPECT_TRUE(exists(ws.session + "/.staged")) << "the killed run cleaned up after all";

        ToolRun next = ws.run(launcher, {sh("ls -A .staged 2>/dev/null; exit 0")});
        ASSERT_EQ(next.status(), 0) << next.describe();
        EXPECT_EQ(next.out(), "") << "the next run's command saw the leftover copy";
        EXPECT_FALSE(exists(ws.session + "/.staged")) << "the leftover staged copy survived the next run";
    }
}

// The command leaves .staged as 1,200 nested directories, and the tool runs with the
// caller's usual soft limit of 1,024 open files and 1 MiB of stack: its run and the next
// one on the session end with one document, status 0 and no lost copy (nothing was staged).
TEST(Lifetime, DeepStagedDirLeftByTheCommandIsRemoved) {
    for (Launcher launcher : launchersToRun()) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        rlimit files {}, stack {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
        ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
        rlimit usualFiles = files, smallStack = stack;
        usualFiles.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
        smallStack.rlim_cur = std::min<rlim_t>(1 << 20, stack.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usualFiles), 0);
        ASSERT_EQ(setrlimit(RLIMIT_STACK, &smallStack), 0);
        ToolRun leaves = ws.run(launcher, {sh("p=$(printf 'd/%.0s' $(seq 1200)); mkdir -p .staged/$p && echo made")});
        ToolRun next = ws.run(launcher, {sh("ls -A .staged 2>/dev/null; exit 0")});
        setrlimit(RLIMIT_NOFILE, &files);
        setrlimit(RLIMIT_STACK, &stack);

        ASSERT_EQ(leaves.status(), 0) << leaves.describe();
        EXPECT_EQ(leaves.out(), "made\n") << "the command could not make the tree";
        EXPECT_TRUE(leaves.doc.value("stagedDeleted", false)) << leaves.describe();
        EXPECT_EQ(leaves.process.err, "") << leaves.describe();
        ASSERT_EQ(next.status(), 0) << next.describe();
        EXPECT_EQ(next.out(), "") << "the next run's command saw the leftover";
        EXPECT_FALSE(exists(ws.session + "/.staged"));
    }
}

// Run A's command reads its staged copy before and after run B starts on the
// same session. B is refused at once and touches nothing: A's copy is still
// there for A's second read, and B's command never ran.
TEST(Lifetime, SecondRunOnASessionInUseIsRefused) {
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        RunSpec first{sh("cat \"$KELVOR_REAL_FILE\"; echo > ready; while [ ! -e go ]; do sleep 0.05; done; "
                         "cat \"$KELVOR_REAL_FILE\"")};
        first.stageReal = ws.realFile();
        Process runA = startTool(launcher, ws, first);
        ASSERT_TRUE(eventually([&] { return exists(ws.session + "/ready"); }, 20s)) << "the command never started";

        RunSpec second{sh("echo > second-ran")};
        second.stageReal = ws.realFile();
        ToolRun runB = ws.run(launcher, second);
        EXPECT_EQ(runB.status(), 66) << runB.describe();
        EXPECT_EQ(runB.doc.value("errorKind", ""), "invalidPath") << runB.describe();
        EXPECT_EQ(runB.doc.value("error", ""), "invalid path: --session is in use by another run: " + ws.session)
            << runB.describe();
        EXPECT_FALSE(exists(ws.session + "/second-ran"));

        writeFile(ws.session + "/go", "");
        ToolRun finished = toolRunOf(runA.finish(20s));
        ASSERT_EQ(finished.status(), 0) << finished.describe();
        EXPECT_EQ(finished.doc.value("exitCode", -1), 0) << finished.describe();
        EXPECT_EQ(finished.out(), std::string(Workspace::realText) + Workspace::realText) << finished.describe();
        EXPECT_TRUE(finished.doc.value("stagedDeleted", false)) << finished.describe();
        EXPECT_FALSE(exists(ws.session + "/.staged"));
    }
}

// The tasks on the host, processes and their threads, that carry the marker.
std::size_t tasksOf(const MarkedProcesses& marked) {
    std::size_t tasks = 0;
    for (pid_t pid : marked.alive()) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
             !ec && it != end; it.increment(ec))
            ++tasks;
    }
    return tasks;
}

// What the launcher names as missing about the process limit where it can set none (root where no pids
// cgroup can be made, as in a chroot without the cgroup file systems), or nothing where it holds one.
std::optional<std::string> processLimitMissing(const Workspace& ws) {
    const ProcessResult report = launcherReport(ws);
    EXPECT_EQ(report.exitCode(), 0) << report.err;
    const auto at = report.out.find("process limit:");
    if (at == std::string::npos) return std::nullopt;
    return report.out.substr(at, report.out.find('\n', at) - at);
}

struct BombCase {
    const char* name;
    const char* kind;
};

void PrintTo(const BombCase& c, std::ostream* out) { *out << c.name; }

class Bomb : public testing::TestWithParam<BombCase> {};

// A bomb inside meets the run's bound while the host keeps its pids: the tasks of the run seen from
// outside stay within the bound, and the document still comes. The bound here is the caller's own lower
// RLIMIT_NPROC, which the kernel does not apply to root, so that the bomb stays small on a shared machine;
// it stops itself a little above the bound.
TEST_P(Bomb, IsBoundedAndTheRunStillReports) {
    if (getuid() != 0) GTEST_SKIP() << "the control needs a caller whose RLIMIT_NPROC the kernel does not apply: root";
    constexpr std::size_t bound = 150, most = 250;
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        if (launcher == Launcher::real)
            if (const auto missing = processLimitMissing(ws))
                GTEST_SKIP() << "the launcher bounds no process count here, and says so: " << *missing;
        MarkedProcesses marked;
        const std::string made = ws.session + "/made";
        RunSpec runSpec{{"kelvor-e2e-probe", "bomb", GetParam().kind, std::to_string(most), made,
                         ws.session + "/stop", marked.marker()}};
        Process tool = startTool(launcher, ws, runSpec, {"/usr/bin/prlimit", "--nproc=" + std::to_string(bound), "--"});
        ASSERT_TRUE(eventually([&] { return !readFile(made).empty(); }, 60s)) << "the bomb never finished";
        const std::size_t started = std::stoul(readFile(made));
        const std::size_t onHost = tasksOf(marked);
        const auto cgroup = runCgroupOf(tool.pid());
        const bool inCgroup = launcher == Launcher::real && cgroup && exists(*cgroup);
        writeFile(ws.session + "/stop", "");
        ToolRun run = toolRunOf(tool.finish(30s));
        marked.killAll();
        if (inCgroup) {
            EXPECT_FALSE(exists(*cgroup)) << "the run left its cgroup";
        }
        ASSERT_EQ(run.status(), 0) << run.describe();
        EXPECT_EQ(run.doc.value("exitCode", -1), 0) << run.describe();
        EXPECT_EQ(run.out(), "made " + std::to_string(started) + "\n") << run.describe();
        if (launcher == Launcher::passThrough) {
            EXPECT_EQ(started, most) << "the bomb was stopped even unconfined";
            EXPECT_GT(onHost, most) << "the bomb's tasks were not all there even unconfined";
        } else {
            EXPECT_LT(started, bound) << "the bomb went past the run's bound";
            // The tool and the launcher's keeper, outside the run's bound, carry the marker too.
            EXPECT_LE(onHost, bound + 2) << "the run held more tasks on the host than its bound";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Bomb,
                         testing::Values(BombCase{"ForkBomb", "processes"}, BombCase{"ThreadBomb", "threads"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InterruptCase {
    const char* name;
    int signal;
    int toolStatus;
    const char* signalName;
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class Interrupt : public testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupt, OfTheToolEndsEverything) {
    const InterruptCase& c = GetParam();
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        MarkedProcesses marked;
        Process tool = startTool(launcher, ws, daemonThenWait(ws, marked));
        ASSERT_TRUE(eventually([&] { return !readFile(heartbeatOf(ws)).empty(); }, 20s)) << "the command never started";
        ASSERT_EQ(kill(tool.pid(), c.signal), 0);
        ToolRun run = toolRunOf(tool.finish(20s));
        ASSERT_FALSE(run.process.overran) << "the tool did not end after " << c.name;
        EXPECT_EQ(run.status(), c.toolStatus) << run.describe();
        EXPECT_EQ(run.doc.value("interruptedBy", ""), c.signalName) << run.describe();
        expectDaemon(launcher, marked, ws);
    }
}

INSTANTIATE_TEST_SUITE_P(Lifetime, Interrupt,
                         testing::Values(InterruptCase{"Sigint", SIGINT, 130, "SIGINT"},
                                         InterruptCase{"Sigterm", SIGTERM, 143, "SIGTERM"},
                                         InterruptCase{"Sighup", SIGHUP, 129, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal sent from outside to the process the supervisor started (the
// launcher, or the command itself without one) reaches the command, which
// handles it and exits with its own status.
struct ForwardCase {
    const char* name;
    int signal;
    const char* trapName;
};

void PrintTo(const ForwardCase& c, std::ostream* out) { *out << c.name; }

class ForwardedSignal : public testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardedSignal, ReachesTheCommand) {
    const ForwardCase& c = GetParam();
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        Process tool = startTool(launcher, ws,
                                 sh(std::string("trap 'echo got it; exit 42' ") + c.trapName +
                                    "; echo > ready; while :; do sleep 0.05; done"));
        ASSERT_TRUE(eventually([&] { return exists(ws.session + "/ready"); }, 20s)) << "the command never started";
        std::vector<pid_t> started = childrenOf(tool.pid());
        ASSERT_EQ(started.size(), 1u) << "expected the one process the supervisor started";
        ASSERT_EQ(kill(started[0], c.signal), 0);
        ToolRun run = toolRunOf(tool.finish(20s));
        ASSERT_EQ(run.status(), 0) << run.describe();
        EXPECT_EQ(run.doc.value("exitCode", -1), 42) << "the signal did not reach the command\n" << run.describe();
        EXPECT_FALSE(run.doc.contains("termSignal")) << run.describe();
        EXPECT_EQ(run.out(), "got it\n") << run.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Lifetime, ForwardedSignal,
                         testing::Values(ForwardCase{"Sigterm", SIGTERM, "TERM"}, ForwardCase{"Sighup", SIGHUP, "HUP"},
                                         ForwardCase{"Sigint", SIGINT, "INT"}, ForwardCase{"Sigusr1", SIGUSR1, "USR1"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
