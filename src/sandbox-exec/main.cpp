// sandbox-exec for Linux: applies a kelvor-sandbox profile to itself with the
// kernel's own mechanisms, then starts the command in its place.
//
//   sandbox-exec -p PROFILE [--] COMMAND [ARGS...]
//   sandbox-exec --print-plan -p PROFILE
//   sandbox-exec --report -p PROFILE
//
// main is a straight list of steps over one launch record; each step either
// succeeds or throws a LaunchError with the exit status and the reason.
#include "Compiler.h"
#include "Descriptors.h"
#include "Errors.h"
#include "Exec.h"
#include "Init.h"
#include "HostGrants.h"
#include "Landlock.h"
#include "LauncherConfig.h"
#include "MemfdExec.h"
#include "Mounts.h"
#include "Namespaces.h"
#include "ParentDeath.h"
#include "Plan.h"
#include "Privileges.h"
#include "ProcessLimit.h"
#include "ProfileReader.h"
#include "Refusal.h"
#include "Report.h"
#include "StandardStreams.h"
#include "Supervisor.h"
#include "SyscallFilter.h"
#include "Users.h"
#include "WithoutNamespaces.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The installation's settings; a test build names a file of its own (only root may choose the mode).
#ifndef SANDBOX_EXEC_CONFIG
#define SANDBOX_EXEC_CONFIG "/etc/kelvor-sandbox/launcher.conf"
#endif

namespace SandboxExec {
namespace {

// The install script recognises a launcher of ours by this text and replaces no other file.
const char* const usageText = "usage: sandbox-exec -p PROFILE [--] COMMAND [ARGS...] | sandbox-exec --print-plan -p PROFILE"
                              " | sandbox-exec --report -p PROFILE (kelvor-sandbox launcher for Linux)";

struct Launch {
    bool printPlan = false;
    bool reportOnly = false; // set everything up, then print the report instead of starting a command
    std::string profileText;
    LauncherConfig::Settings settings;
    std::vector<std::string> command;
    Plan plan;
    User user; // who the command runs as, inside the user namespace
    Landlock::Use landlock;
    std::string cwd;
    Report report;
    StandardStreams::Relay relay;
    uid_t callerUid = 0; // the real uid outside, before the user namespace
    ProcessLimit::Cgroup processes;
};

void parseArguments(Launch& launch, int argc, char** argv) {
    int i = 1;
    if (i < argc && std::string(argv[i]) == "--print-plan") {
        launch.printPlan = true;
        ++i;
    } else if (i < argc && std::string(argv[i]) == "--report") {
        launch.reportOnly = true;
        ++i;
    }
    if (i + 1 >= argc || std::string(argv[i]) != "-p") throw LaunchError(Status::usage, usageText);
    launch.profileText = argv[i + 1];
    i += 2;
    if (i < argc && std::string(argv[i]) == "--") ++i;
    for (; i < argc; ++i) launch.command.emplace_back(argv[i]);
    if ((launch.printPlan || launch.reportOnly) != launch.command.empty()) throw LaunchError(Status::usage, usageText);
}

void compileProfile(Launch& launch) {
    try {
        launch.user = Users::inside();
        launch.plan = Compiler::compile(ProfileReader::read(launch.profileText), launch.user);
    } catch (const ProfileError& e) {
        throw LaunchError(Status::badProfile, e.what());
    }
}

void rememberWorkingDirectory(Launch& launch) {
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) failSystem(Status::unenforceable, "getcwd", "");
    launch.cwd = buffer;
}

// Inside init, in the kernel's order: each step sets up its layer and reports it.
void confine(Launch& launch) {
    Namespaces::enterMount();
    MemfdExec::forbid(launch.report);
    Mounts::apply(launch.plan, launch.cwd, launch.report);
    StandardStreams::reopenNullInside();
    const Kelvor::UniqueFd ruleset = Landlock::prepare(launch.landlock, launch.plan);
    Privileges::dropAll(launch.report);
    Landlock::enforce(launch.landlock, ruleset, launch.report);
    SyscallFilter::load(launch.report);
}

// In place of the command: what the launch put in force, on standard output.
void printReport(const Launch& launch) {
    const std::string text = ReportText::describe(launch.report);
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
        failSystem(Status::unenforceable, "write", "(report)");
}

// Outside, once init has ended: the last output relayed, the mount points made in the session's /tmp removed,
// the run's cgroup removed.
void finish(Launch& launch) {
    launch.relay.finish();
    Mounts::removeMountPoints(launch.plan);
    launch.processes.finish();
}

// In the command's process: the command, or with --report the report in its place.
[[noreturn]] void start(const Launch& launch) {
    if (!launch.reportOnly) Exec::command(launch.command);
    printReport(launch);
    ::_exit(0);
}

// Where no user namespace could be had (root in a chroot), the command runs as root, and the sandbox's
// /etc names root instead of the ordinary user. Where the namespaces were refused and the installation
// allows a launch without them, returns why they were refused.
std::optional<std::string> enterNamespaces(Launch& launch) {
    try {
        const User user = Namespaces::enter(launch.user, launch.report);
        if (user == launch.user) return std::nullopt;
        launch.user = user;
        launch.plan = Compiler::compile(ProfileReader::read(launch.profileText), user);
        return std::nullopt;
    } catch (const Refusal::Refused& e) {
        if (!launch.settings.withoutNamespaces) throw;
        return std::string(e.what());
    }
}

// What a launch without namespaces adds: the supervisor's listener comes up one channel, abstract names go
// to the connector over another; the supervisor runs in a thread of the launcher.
struct Supervision {
    WithoutNamespaces::Channel listener = WithoutNamespaces::supervisorChannel();
    WithoutNamespaces::Channel connector = WithoutNamespaces::supervisorChannel();
    Supervisor::Rules rules;
    std::thread thread;
};

// In the keeper: its own Landlock domain, scoped, then the connector inside it.
void keep(const Launch& launch, Supervision& supervision) {
    supervision.listener.outside.reset();
    supervision.connector.outside.reset();
    WithoutNamespaces::enterKeepersDomain(launch.landlock);
    WithoutNamespaces::startConnector(std::move(supervision.connector.inside));
}

// In the command's process of a launch without namespaces, in the kernel's order: no capabilities, its own
// Landlock domain (inside the keeper's), the supervisor's filter, the filter. Each step reports its layer.
void confineWithoutNamespaces(Launch& launch, const Kelvor::UniqueFd& ruleset, Supervision& supervision) {
    Privileges::dropHeld(launch.report);
    WithoutNamespaces::dieWithTheKeeper();
    Landlock::enforce(launch.landlock, ruleset, launch.report);
    WithoutNamespaces::handOverSupervision(std::move(supervision.listener.inside), launch.report);
    SyscallFilter::load(launch.report, SyscallRules::Variant::withoutNamespaces);
}

// In the launcher, beside the keeper: the supervisor starts, with the connector's end.
void supervise(Supervision& supervision) {
    supervision.listener.inside.reset();
    supervision.connector.inside.reset();
    supervision.rules.connector = supervision.connector.outside.get();
    supervision.thread = std::thread([&] { WithoutNamespaces::supervise(supervision.listener.outside, supervision.rules); });
}

void finishWithoutNamespaces(Launch& launch, Supervision& supervision) {
    launch.relay.finish();
    if (supervision.thread.joinable()) supervision.thread.join();
    launch.processes.finish();
}

// Where the namespaces were refused and the installation allows it (DESIGN.md, "Without namespaces").
[[noreturn]] void launchWithoutNamespaces(Launch& launch, const std::string& refusal) {
    WithoutNamespaces::requireLandlock(launch.landlock, refusal);
    launch.user = WithoutNamespaces::commandUser();
    launch.plan = HostGrants::of(Compiler::compile(ProfileReader::read(launch.profileText), launch.user), launch.report);
    WithoutNamespaces::keepTemporaryFilesInside(launch.plan);
    ProcessLimit::limitUser(launch.processes, launch.callerUid, ProcessLimit::Count::callersWhole, launch.report);
    ParentDeath::follow();
    WithoutNamespaces::describe(launch.report);
    const Kelvor::UniqueFd ruleset = Landlock::prepare(launch.landlock, launch.plan);
    Supervision supervision;
    supervision.rules = Supervisor::rulesFor(launch.plan, launch.user);
    Init::runKeeper([&] { keep(launch, supervision); },
                    [&] {
                        confineWithoutNamespaces(launch, ruleset, supervision);
                        start(launch);
                    },
                    [&] { supervise(supervision); }, [&] { finishWithoutNamespaces(launch, supervision); });
}

// A pids cgroup needs the caller's own credentials, so it is made before the user namespace; the
// fallback, RLIMIT_NPROC, after it (inside it the run's count starts from nothing).
void limitProcesses(Launch& launch) {
    launch.callerUid = ::getuid();
    launch.processes = ProcessLimit::enter(launch.report);
}

void limitProcessesInside(Launch& launch) {
    ProcessLimit::limitUser(launch.processes, launch.callerUid, ProcessLimit::Count::runsOwn, launch.report);
}

int launch(int argc, char** argv) {
    Launch launch;
    parseArguments(launch, argc, argv);
    compileProfile(launch);
    if (launch.printPlan) {
        std::fputs(PlanText::describe(launch.plan).c_str(), stdout);
        return 0;
    }
    Descriptors::closeInherited();
    launch.settings = LauncherConfig::read(SANDBOX_EXEC_CONFIG);
    launch.landlock = Landlock::detect();
    rememberWorkingDirectory(launch);
    launch.relay = StandardStreams::relayHostFiles();
    limitProcesses(launch);
    if (const auto refusal = enterNamespaces(launch)) launchWithoutNamespaces(launch, *refusal);
    limitProcessesInside(launch);
    ParentDeath::follow();
    Init::run([&] { confine(launch); }, [&] { start(launch); }, [&] { finish(launch); });
}

} // namespace
} // namespace SandboxExec

int main(int argc, char** argv) {
    try {
        return SandboxExec::launch(argc, argv);
    } catch (const SandboxExec::LaunchError& e) {
        std::fprintf(stderr, "sandbox-exec: %s\n", e.what());
        return e.status();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sandbox-exec: %s\n", e.what());
        return SandboxExec::Status::unenforceable;
    }
}
