// Test and bench only: runs a program under Landlock alone, or under Landlock
// and the launcher's supervisor, the two halves of a launch without namespaces
// that bench/supervisor-cost.sh compares.
//
//   kelvor-supervise landlock|supervised WRITABLE PROGRAM [ARGS...]
//
// The program holds no capability and may read and execute everything and
// write only in WRITABLE (and the devices in /dev); with "supervised" the supervisor answers its metadata
// calls and connects by path, from this process, as the program's own user.
#include "Landlock.h"
#include "LandlockAbi.h"
#include "Privileges.h"
#include "Supervisor.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

namespace LL = SandboxExec::LandlockAbi;

int fail(const std::string& what) {
    std::fprintf(stderr, "kelvor-supervise: %s\n", what.c_str());
    return 125;
}

SandboxExec::Plan planFor(const std::string& writable) {
    SandboxExec::Plan plan;
    plan.grants = {{"/", true, LL::readFile | LL::readDir | LL::execute},
                   {"/dev", true, LL::writeFile | LL::truncate},
                   {writable, true, LL::fsRights(7) & ~(LL::makeChar | LL::makeBlock)}};
    return plan;
}

[[noreturn]] void confineAndRun(const std::string& writable, bool supervised, int channel, char** program) {
    try {
        SandboxExec::Report report;
        SandboxExec::Privileges::dropAll(report); // as the command of a launch, which holds no capability
        const auto landlock = SandboxExec::Landlock::detect();
        const auto ruleset = SandboxExec::Landlock::prepare(landlock, planFor(writable));
        SandboxExec::Landlock::enforce(landlock, ruleset, report);
        if (supervised) {
            const auto listener = SandboxExec::Supervisor::installNotifyFilter();
            SandboxExec::Supervisor::sendListener(channel, listener.get());
        }
        ::close(channel);
        ::execvp(program[0], program);
        throw std::runtime_error(std::string(program[0]) + ": " + std::strerror(errno));
    } catch (const std::exception& e) {
        ::_exit(fail(e.what()));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (std::string(argv[1]) != "landlock" && std::string(argv[1]) != "supervised")) {
        std::fprintf(stderr, "usage: kelvor-supervise landlock|supervised WRITABLE PROGRAM [ARGS...]\n");
        return 64;
    }
    const bool supervised = std::string(argv[1]) == "supervised";
    if (!SandboxExec::Landlock::detect().used) return fail("no Landlock on this kernel");
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return fail("socketpair");
    const pid_t child = ::fork();
    if (child < 0) return fail("fork");
    if (child == 0) confineAndRun(argv[2], supervised, channel[1], argv + 3);
    ::close(channel[1]);
    try {
        if (supervised) {
            const Kelvor::UniqueFd listener = SandboxExec::Supervisor::receiveListener(channel[0]);
            if (listener)
                SandboxExec::Supervisor::serve(listener.get(),
                                               SandboxExec::Supervisor::rulesFor(planFor(argv[2]),
                                                                                 {::getuid(), ::getgid(), "", ""}));
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return fail("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
