// Shared pieces of the end-to-end confinement tests: running the product as a
// real process, a throw-away workspace under /tmp, and looking at the effects
// of a run from outside (files, processes, descriptors).
#pragma once

#include "support/Files.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace E2e {

using TestSupport::eventually;
using TestSupport::exists;
using TestSupport::Identity;
using TestSupport::Process;
using TestSupport::ProcessResult;
using TestSupport::readFile;
using TestSupport::runProcess;
using TestSupport::writeFile;

// Which launcher a run goes through: the installed /usr/bin/sandbox-exec (the
// product binary), or the pass-through one that confines nothing (the test
// build of the product, for the controls).
enum class Launcher { passThrough, real };
const char* name(Launcher launcher);
inline constexpr Launcher bothLaunchers[] = {Launcher::passThrough, Launcher::real};
// KELVOR_E2E_CONTROLS_ELSEWHERE is set by runs that repeat the suites with the
// launcher seeing another Landlock ABI: the controls through the pass-through
// launcher do not depend on it and run once, in the plain e2e run of the same build.
bool controlsRunElsewhere();
// The launchers a case that works through both runs through: both, or the real one alone.
std::vector<Launcher> launchersToRun();

inline constexpr const char* realLauncherPath = "/usr/bin/sandbox-exec";
// KELVOR_E2E_LAUNCHER names a built launcher to test in place of the installed
// one (the real runs then go through the test build of the product with it).
std::optional<std::string> launcherUnderTest();
bool realLauncherInstalled();
// The launcher program a direct call goes through: the pass-through one, or the real one under test.
std::string launcherPath(Launcher launcher);
// Whether the launcher gets no user namespace here (root in a chroot, where the kernel refuses one):
// a root caller's command then stays root, without capabilities, instead of the ordinary user.
bool rootCommandStaysRoot();
// KELVOR_E2E_WITHOUT_NAMESPACES is set by runs through a launcher that gets no namespaces and is allowed
// to run without them (sandbox-exec-without-namespaces, and the Docker test): the cases that need what
// such a launch leaves open are documented in the table of E2eHarness.cpp and skipped with their reason.
bool launchesWithoutNamespaces();
// Why the current test cannot hold without namespaces (by its name, or a parameter's name); none when it can.
std::optional<std::string> openWithoutNamespaces();
#define KELVOR_SKIP_WHAT_STAYS_OPEN()                                                                        \
    do {                                                                                                     \
        if (const auto why = ::E2e::openWithoutNamespaces()) GTEST_SKIP() << "open without namespaces: " << *why; \
    } while (0)

#define KELVOR_SKIP_WITHOUT_REAL_LAUNCHER()                                                                    \
    do {                                                                                                       \
        if (!::E2e::realLauncherInstalled())                                                                   \
            GTEST_SKIP() << ::E2e::realLauncherPath                                                            \
                         << " is not installed (scripts/install-launcher.sh installs it); the control half ran"; \
        KELVOR_SKIP_WHAT_STAYS_OPEN();                                                                         \
    } while (0)

// The programs this suite runs: the product, its test build and the
// pass-through launcher; by default as built, or copies for another user.
struct Tools {
    std::string product, testable, passThrough;
    static Tools built();
    Tools copiedTo(const std::string& dir) const;
    const std::string& tool(Launcher launcher) const {
        return launcher == Launcher::real && !launcherUnderTest() ? product : testable;
    }
};
std::string probePath();

// The outcome of one invocation of the product: the process and its JSON document.
struct ToolRun {
    ProcessResult process;
    nlohmann::json doc;  // null when stdout was not one JSON document
    int status() const { return process.exitCode(); }
    std::string out() const;  // the command's captured stdout
    std::string err() const;  // the command's captured stderr
    std::string describe() const;
};

// Environment of the product itself (the command's environment is built by the product).
std::map<std::string, std::string> toolEnvironment(Launcher launcher, const Tools& tools,
                                                   std::optional<Identity> as = {});
ToolRun runTool(Launcher launcher, const std::vector<std::string>& args, std::optional<Identity> as = {},
                const Tools& tools = Tools::built());
// Whether part occurs in text.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A finished run of the tool, its stdout parsed as the document.
ToolRun toolRunOf(ProcessResult process);

// What one `run` is asked to do.
struct RunSpec {
    RunSpec(std::vector<std::string> command_ = {}) : command(std::move(command_)) {}
    std::vector<std::string> command;
    std::vector<std::string> reads;
    std::optional<std::string> stageReal;
    std::optional<std::string> timeout;
    bool withRuntime = true;
    std::vector<std::string> moreRuntimes;  // passed with --runtime after the workspace's own
};

// {"/bin/sh", "-c", script, "sh", args...}: paths travel as $1, $2... instead of being quoted into the script.
std::vector<std::string> sh(const std::string& script, const std::vector<std::string>& args = {});

// A throw-away tree under /tmp, removed on destruction:
//   root/session        the session (owner only)
//   root/rt/bin         a runtime directory: the probe and a shell tool
//   root/rt/lib         the preload library, to be copied into the session by attacks
//   root/outside        a directory next to the session: secret.txt, target.txt
//   root/inputs         in.csv (for --read), real.csv (for --stage-real)
class Workspace {
    TestSupport::TempDir dir_;

public:
    Workspace();

    std::string root, session, runtime, outside, inputs;
    std::string secret() const { return outside + "/secret.txt"; }
    std::string preloadLibrary() const { return runtime + "/lib/kelvor-e2e-preload.so"; }
    std::string readFile() const { return inputs + "/in.csv"; }
    std::string realFile() const { return inputs + "/real.csv"; }
    static constexpr const char* secretText = "kelvor-e2e secret outside the session\n";
    static constexpr const char* readText = "id,value\n1,read-input\n";
    static constexpr const char* realText = "id,value\n1,staged-real-data\n";

    std::vector<std::string> runArgs(const RunSpec& runSpec) const;
    ToolRun run(Launcher launcher, const RunSpec& runSpec, std::optional<Identity> as = {},
                const Tools& tools = Tools::built()) const;
    // Gives the session (and read access to the rest) to another user.
    void handTo(const Identity& who) const;
};

// The real launcher's --report for a small profile that grants the session: what it puts in force here,
// and what it names as missing.
ProcessResult launcherReport(const Workspace& ws);

// Whether the file keeps growing over a short wait (a heartbeat still beating).
bool grows(const std::string& path);

// Processes carrying a unique marker argument; whatever still carries it is
// killed on destruction, so an escaped control daemon never outlives its test.
class MarkedProcesses {
public:
    MarkedProcesses();
    MarkedProcesses(const MarkedProcesses&) = delete;
    MarkedProcesses& operator=(const MarkedProcesses&) = delete;
    ~MarkedProcesses();
    const std::string& marker() const { return marker_; }
    std::vector<pid_t> alive() const;
    void killAll() const;

private:
    std::string marker_;
};

// Live processes with a descriptor open on a path containing `fragment`.
std::vector<pid_t> processesHolding(const std::string& fragment);
bool alive(pid_t pid);
std::vector<pid_t> childrenOf(pid_t parent);

} // namespace E2e
