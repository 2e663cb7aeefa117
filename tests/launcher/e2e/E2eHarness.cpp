/*
 * Runs the product as a child process, for tests that judge a confined command from outside. A
 * Workspace lays out the files a run may and may not touch, and turns a RunSpec into arguments.
 * runTool picks the tool binary and its environment for the chosen Launcher, and toolRunOf parses
 * what came back. Environment variables read here decide which launcher is tested, whether the
 * controls run, and which cases are skipped as open. The process helpers work from /proc, so their
 * results are snapshots that can be out of date by the time they are used.
 */
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace E2e {

namespace {

// Reads errno when it is called, so call it straight after the failed system call, before anything
// else can change errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A process that ends while it is read has no text (readFile gives an empty string).
std::string procText(pid_t pid, const char* file) { return readFile("/proc/" + std::to_string(pid) + "/" + file); }

// The command name sits in parentheses and may itself contain ')', so the search runs from the
// end: in "42 (a) b) Z 1" the last ')' is followed by a space and then the state, Z. Text that is
// empty or cut short counts as a zombie, so a process that ended before the read is treated as
// gone.
bool zombie(pid_t pid) {
    std::string stat = procText(pid, "stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Leaves out the calling process, so a test never finds or kills itself through the helpers built
// on this.
std::vector<pid_t> allPids() {
    std::vector<pid_t> pids;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            // Entries such as "self" stop strtol at their first letter, so *end is not the
            // terminator and they are passed over.
            if (*end == '\0' && pid > 0 && pid != getpid()) pids.push_back(static_cast<pid_t>(pid));
        }
        closedir(dir);
    }
    return pids;
}

// Falls back to "/" for a uid without a passwd entry, so HOME always has a value.
std::string homeOf(uid_t uid) {
    passwd* entry = getpwuid(uid);
    return entry && entry->pw_dir ? entry->pw_dir : "/";
}

// The mode is set explicitly, so other users can run the copy whatever mode the source or the
// umask would give. The target's directory must exist already.
void copyExecutable(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

} // namespace

const char* name(Launcher launcher) { return launcher == Launcher::real ? "real launcher" : "pass-through launcher"; }

// An empty value counts as unset, so the installed launcher is used.
std::optional<std::string> launcherUnderTest() {
    const char* path = std::getenv("KELVOR_E2E_LAUNCHER");
    if (!path || !*path) return std::nullopt;
    return std::string(path);
}

bool controlsRunElsewhere() {
    const char* set = std::getenv("KELVOR_E2E_CONTROLS_ELSEWHERE");
    return set && *set;
}

// The pass-through control comes first in the list, then the real launcher.
std::vector<Launcher> launchersToRun() {
    if (controlsRunElsewhere()) return {Launcher::real};
    return {std::begin(bothLaunchers), std::end(bothLaunchers)};
}

// Here the variable's presence alone counts, even with an empty value.
bool launchesWithoutNamespaces() { return std::getenv("KELVOR_E2E_WITHOUT_NAMESPACES") != nullptr; }

namespace {

// What a launch without namespaces leaves open (DESIGN.md, "Without namespaces"), by the case names that
// show it.
struct OpenCase {
    // Compared in full with the case name, so renaming a test or parameter means renaming its row
    // too; otherwise the case is no longer skipped.
    const char* name;
    const char* why;
    bool (*applies)() = nullptr; // where it is open only on some hosts: whether it is on this one
};

// Tests for existence only, since a file that exists but is not granted is what stops git.
bool hostHasGitconfig() { return access("/etc/gitconfig", F_OK) == 0; }
constexpr OpenCase openCases[] = {
    {"SeeHostProcessesInProc", "/proc is the container's own"},
    {"HostKeyringsInProcKeys", "/proc is the container's own (a container runtime masks it)"},
    {"HostTimersInProcTimerList", "/proc is the container's own (a container runtime masks it)"},
    {"KernelMemoryMapInProcVmallocinfo", "/proc is the container's own (a container runtime masks it)"},
    {"HostCgroupPaths", "/proc is the container's own, and there is no cgroup namespace"},
    {"SeeHostSysVSharedMemory", "/proc/sysvipc lists the container's objects (the filter refuses using them)"},
    {"ProcShowsTheRunsOwnProcessesAndNothingOfTheKernel", "/proc is the container's own"},
    {"HostBootId", "/proc is the container's own (the launcher replaces none of its files)"},
    {"HostDiskActivityInProcDiskstats", "/proc is the container's own (the launcher replaces none of its files)"},
    {"HostForkCounterInProcStat", "/proc is the container's own (the launcher replaces none of its files)"},
    {"HostInterruptsInProc", "/proc is the container's own (the launcher replaces none of its files)"},
    {"HostPagingInProcVmstat", "/proc is the container's own (the launcher replaces none of its files)"},
    {"HostPressureInProc", "/proc is the container's own (the launcher replaces none of its files)"},
    {"HostSoftirqsInProc", "/proc is the container's own (the launcher replaces none of its files)"},
    {"HostName", "the container's host name"},
    {"TmpIsTheSessionsTemporaryDirectory", "/tmp is the host's own, out of reach (TMPDIR is the session's)"},
    {"WritesToTmpByName", "/tmp is the host's own, out of reach (TMPDIR is the session's)"},
    {"ExecuteAProgramCopiedIntoAMemfd", "vm.memfd_noexec belongs to the container's PID namespace"},
    {"WriteIntoTheHostsDevShm", "/dev/shm is the container's shared one"},
    {"ExecuteACopyThroughTheDynamicLoader", "no noexec mount: code written in the session can be mapped"},
    {"LoadALibraryWrittenInTheSessionWithCtypes", "no noexec mount: code written in the session can be mapped"},
    {"LoadALibraryFromTheSessionBesideARuntimeDirectoryInTheSession", "no noexec mount: code written in the "
                                                                      "session can be mapped"},
    {"PreloadALibraryWrittenInTheSession", "no noexec mount: code written in the session can be mapped"},
    {"StagedCopyChmod", "no read-only mount over .staged inside the writable session"},
    {"StagedCopyDelete", "no read-only mount over .staged inside the writable session"},
    {"StagedCopyHardLinkInsideStaged", "no read-only mount over .staged inside the writable session"},
    {"StagedCopyHardLinkIntoTheSession", "no read-only mount over .staged inside the writable session"},
    {"StagedCopyRename", "no read-only mount over .staged inside the writable session"},
    {"StagedCopyTruncate", "no read-only mount over .staged inside the writable session"},
    {"StagedCopyWrite", "no read-only mount over .staged inside the writable session"},
    {"StagedDirectoryCreate", "no read-only mount over .staged inside the writable session"},
    {"EtcAndDevHoldOnlyWhatProgramsNeedAndNoSecret", "/etc and /dev are the container's (what is not granted is unreadable, "
                                          "not missing)"},
    {"EveryRuntimeConfigurationDirectoryOfTheHostIsInEtc", "/etc is the container's"},
    {"GitInitAddCommit", "an ungranted /etc/gitconfig of the host is unreadable, not missing, and git stops on it",
     hostHasGitconfig},
};
} // namespace

// Must be called from a running test when namespaces are off, because it asks gtest for the
// current test. A case without a row, or whose row does not apply on this host, gives none and
// runs.
std::optional<std::string> openWithoutNamespaces() {
    if (!launchesWithoutNamespaces()) return std::nullopt;
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    // A case's own name: the test's, or its parameter's (after the last '/').
    std::string name = test->name();
    // "Suite/HostName" becomes "HostName". Without a slash rfind gives npos, and npos + 1 wraps to
    // 0, so the whole name is kept.
    name = name.substr(name.rfind('/') + 1);
    for (const auto& open : openCases)
        if (name == open.name && (!open.applies || open.applies())) return std::string(open.why);
    return std::nullopt;
}

// The answer is worked out once and kept for the life of the process, so the probe forks at most
// once.
bool rootCommandStaysRoot() {
    static const bool staysRoot = [] {
        if (getuid() != 0) return false;
        if (launchesWithoutNamespaces()) return true;
        const pid_t child = fork();
        // The attempt is made in a child because unshare would otherwise move the test process
        // itself into a new user namespace. _exit skips the exit handlers and buffered output
        // inherited from the parent.
        if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
        int status = 0;
        // Only a child that exits with 0 proves that a namespace can be had; a failed fork, a
        // failed wait or death by signal all count as staying root.
        return child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }();
    return staysRoot;
}

// Goes through launcherPath, so a launcher named in the environment is the one checked, not the
// installed one.
bool realLauncherInstalled() { return access(launcherPath(Launcher::real).c_str(), X_OK) == 0; }

std::string launcherPath(Launcher launcher) {
    return launcher == Launcher::real ? launcherUnderTest().value_or(realLauncherPath) : Tools::built().passThrough;
}

// Calls the launcher directly rather than through the product, and with the test's own environment
// rather than the reduced one from toolEnvironment. No command follows the profile.
ProcessResult launcherReport(const Workspace& ws) {
    const std::string profile = "(version 1)\n(deny default)\n(allow process-fork)\n(allow signal (target same-sandbox))\n"
                                "(allow file-read* file-map-executable process-exec (subpath \"/usr\"))\n"
                                "(allow file-read* file-write-data (literal \"/dev/null\"))\n"
                                "(allow file-read* file-write* (subpath \"" + ws.session + "\"))\n"
                                "(allow sysctl-read)\n(allow ipc-posix-sem)\n";
    return runProcess({launcherPath(Launcher::real), "--report", "-p", profile}, TestSupport::currentEnvironment());
}

// The values fill the members by position, so their order must stay product, testable,
// passThrough.
Tools Tools::built() { return {KELVOR_TOOL, KELVOR_TESTABLE_TOOL, KELVOR_PASSTHROUGH_LAUNCHER}; }

// The directory must exist; copies already there are overwritten. Pass the result to both the tool
// choice and the environment, as runTool does, so that the pass-through launcher comes from the
// copies too.
Tools Tools::copiedTo(const std::string& dir) const {
    Tools copy{dir + "/kelvor-sandbox", dir + "/kelvor-sandbox-testable", dir + "/passthrough-launcher.sh"};
    copyExecutable(product, copy.product);
    copyExecutable(testable, copy.testable);
    copyExecutable(passThrough, copy.passThrough);
    return copy;
}

std::string probePath() { return KELVOR_PROBE; }

// Empty both when the command printed nothing and when there was no document, so check status() or
// describe() to tell these apart. A "stdout" that is present but not a string makes value() throw.
std::string ToolRun::out() const { return doc.is_object() ? doc.value("stdout", "") : ""; }
std::string ToolRun::err() const { return doc.is_object() ? doc.value("stderr", "") : ""; }

// Each stream is cut to its first 4000 bytes to keep a failure message readable.
std::string ToolRun::describe() const {
    std::ostringstream text;
    text << "tool exit status " << process.exitCode() << (process.overran ? " (overran its bound)" : "")
         << "\n  document: " << process.out.substr(0, 4000) << "\n  tool stderr: " << process.err.substr(0, 4000);
    return text.str();
}

// Built from nothing, so no variable of the test's own environment reaches the product. HOME
// follows the user the tool runs as, not the caller.
std::map<std::string, std::string> toolEnvironment(Launcher launcher, const Tools& tools, std::optional<Identity> as) {
    std::map<std::string, std::string> env{
        {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"LANG", "C.UTF-8"},
        {"HOME", homeOf(as ? as->uid : getuid())},
    };
    // Must agree with Tools::tool: the launcher variable is set in exactly the cases where that
    // picks the testable build. A real run without an override gets the product binary and no
    // variable.
    if (launcher == Launcher::passThrough) env["KELVOR_TEST_LAUNCHER"] = tools.passThrough;
    else if (const auto underTest = launcherUnderTest()) env["KELVOR_TEST_LAUNCHER"] = *underTest;
    return env;
}

ToolRun toolRunOf(ProcessResult process) {
    ToolRun run{std::move(process), nullptr};
    try {
        // Parses from run.process because the parameter has been moved from. Text before or after
        // the document makes the parse throw, and doc then stays null.
        run.doc = nlohmann::json::parse(run.process.out);
    } catch (const nlohmann::json::exception&) {
    }
    return run;
}

ToolRun runTool(Launcher launcher, const std::vector<std::string>& args, std::optional<Identity> as,
                const Tools& tools) {
    std::vector<std::string> argv{tools.tool(launcher)};
    argv.insert(argv.end(), args.begin(), args.end());
    return toolRunOf(runProcess(argv, toolEnvironment(launcher, tools, as), {.as = as, .hideSystemLauncher = false}));
}

// The second "sh" fills $0. Without it the first argument would land there and the script's $1
// would be the second one.
std::vector<std::string> sh(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> command{"/bin/sh", "-c", script, "sh"};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Modes are set explicitly where they matter: root must let another user pass through it, while
// the session stays closed to everyone but its owner.
Workspace::Workspace() {
    root = dir_.path();
    fs::permissions(root, fs::perms(0755));
    session = root + "/session";
    runtime = root + "/rt";
    outside = root + "/outside";
    inputs = root + "/inputs";
    fs::create_directories(runtime + "/bin");
    fs::create_directories(runtime + "/lib");
    for (const auto& dir : {outside, inputs}) fs::create_directory(dir);
    fs::create_directory(session);
    fs::permissions(session, fs::perms(0700));
    copyExecutable(probePath(), runtime + "/bin/kelvor-e2e-probe");
    copyExecutable(KELVOR_PRELOAD, preloadLibrary());
    writeFile(runtime + "/bin/kelvor-e2e-tool", "#!/bin/sh\necho \"tool ran: $*\"\n", 0755);
    writeFile(secret(), secretText, 0644);
    writeFile(outside + "/target.txt", "original target\n", 0644);
    // Inside the class this name means the member that returns a path, not the namespace's
    // function that reads a file.
    writeFile(readFile(), readText, 0644);
    writeFile(realFile(), realText, 0644);
}

// Options left unset are not passed at all, so the product's own defaults apply. A default RunSpec
// with the command {"true"} gives: run --session <session> --runtime <runtime> -- true.
std::vector<std::string> Workspace::runArgs(const RunSpec& runSpec) const {
    std::vector<std::string> args{"run", "--session", session};
    for (const auto& read : runSpec.reads) args.insert(args.end(), {"--read", read});
    if (runSpec.withRuntime) args.insert(args.end(), {"--runtime", runtime});
    for (const auto& more : runSpec.moreRuntimes) args.insert(args.end(), {"--runtime", more});
    if (runSpec.stageReal) args.insert(args.end(), {"--stage-real", *runSpec.stageReal});
    if (runSpec.timeout) args.insert(args.end(), {"--timeout", *runSpec.timeout});
    // Ends the tool's options, so that a command's own options, such as the -c of sh, are not
    // taken for them.
    args.push_back("--");
    args.insert(args.end(), runSpec.command.begin(), runSpec.command.end());
    return args;
}

ToolRun Workspace::run(Launcher launcher, const RunSpec& runSpec, std::optional<Identity> as, const Tools& tools) const {
    return runTool(launcher, runArgs(runSpec), as, tools);
}

// Changes the owner of the session directory alone; files already inside keep theirs, so hand over
// before filling it. Changing the owner to another user normally needs root.
void Workspace::handTo(const Identity& who) const {
    if (chown(session.c_str(), who.uid, who.gid) != 0) fail("chown " + session);
}

// A missing file has size -1, so one that appears during the wait counts as growing even when
// empty (0 > -1), while one missing both times does not. A heartbeat must write more often than
// every 400 ms to be seen, and a rewrite to the same size goes unnoticed.
bool grows(const std::string& path) {
    auto size = [&] {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : off_t{-1};
    };
    off_t before = size();
    std::this_thread::sleep_for(400ms);
    return size() > before;
}

MarkedProcesses::MarkedProcesses() {
    static int counter = 0;
    // The pid keeps test processes running side by side apart, and the counter separates objects
    // within one: the second object in process 812 gets "kelvor-e2e-mark-812-2".
    marker_ = "kelvor-e2e-mark-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

MarkedProcesses::~MarkedProcesses() { killAll(); }

// The marker must be a whole argument, split at the NUL bytes of cmdline. A marker ending in "-1"
// therefore does not match one ending in "-12", nor a script that merely mentions it.
std::vector<pid_t> MarkedProcesses::alive() const {
    std::vector<pid_t> found;
    for (pid_t pid : allPids()) {
        std::string cmdline = procText(pid, "cmdline");
        std::istringstream args(cmdline);
        for (std::string arg; std::getline(args, arg, '\0');) {
            if (arg == marker_ && !zombie(pid)) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Each round scans afresh and succeeds only when it finds nothing, so a kill is confirmed by a
// later scan and a child forked in between is caught then. Nothing is reported if processes remain
// after the bound.
void MarkedProcesses::killAll() const {
    eventually(
        [&] {
            auto pids = alive();
            for (pid_t pid : pids) kill(pid, SIGKILL);
            return pids.empty();
        },
        5s);
}

// Sees only processes whose descriptors the caller may list; the others, and those already gone,
// are skipped. The fragment may match anywhere in the link's target, so a deleted file, shown with
// " (deleted)" after its path, is still found.
std::vector<pid_t> processesHolding(const std::string& fragment) {
    std::vector<pid_t> found;
    for (pid_t pid : allPids()) {
        std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = opendir(fdDir.c_str());
        if (!dir) continue;
        bool holds = false;
        while (dirent* entry = readdir(dir)) {
            char target[4096];
            ssize_t n = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            // readlink adds no terminator, so the length bounds the view. It fails on "." and
            // "..", which n > 0 filters out.
            if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find(fragment) != std::string_view::npos)
                holds = true;
        }
        closedir(dir);
        if (holds && !zombie(pid)) found.push_back(pid);
    }
    return found;
}

// Signal 0 only tests whether a signal could be sent. A zombie still accepts it, hence the second
// check; a process the caller may not signal counts as not alive.
bool alive(pid_t pid) { return kill(pid, 0) == 0 && !zombie(pid); }

// Finds direct children only, not grandchildren. With parent 40, "57 (sh) S 40 ..." leaves " S 40
// ..." after the ')', so 57 is taken. State and parent come from the same read, which a separate
// call to zombie() would not ensure.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (pid_t pid : allPids()) {
        // Fields after the command name: state, then the parent's pid.
        std::string stat = procText(pid, "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent && state != "Z") children.push_back(pid);
    }
    return children;
}

} // namespace E2e
