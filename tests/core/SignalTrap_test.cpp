// The trap is process-wide and cannot be undone, so every case runs in a
// forked child that starts with the default signal actions.
#include "SignalTrap.h"
#include "Spawner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace SandboxCore;

namespace {

// Runs body in a fresh child with default dispositions; returns the raw wait status.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(number, SIG_DFL);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

} // namespace

TEST(SignalTrap, InstallsOnceAndQueuesSignalsInOrder) {
    const int status = inChild([] {
        if (SignalTrap::pending()) return 1; // nothing before install
        const int fd = SignalTrap::install();
        if (fd < 0 || SignalTrap::install() != fd) return 2;
        if (SignalTrap::pending()) return 3; // nothing delivered yet, and no blocking
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGHUP);
        if (SignalTrap::pending() != SIGTERM) return 4;
        if (SignalTrap::pending() != SIGINT) return 5;
        if (SignalTrap::pending() != SIGHUP) return 6;
        if (SignalTrap::pending()) return 7;
        return 0;
    });
    EXPECT_EQ(exitCodeOf(status), 0);
}

TEST(SignalTrap, SignalsEndTheProcessUntilInstalled) {
    EXPECT_EQ(exitCodeOf(inChild([] {
                  ::kill(::getpid(), SIGINT);
                  return 0;
              })),
              1000 + SIGINT);
}

TEST(SignalTrap, BrokenPipeFailsWithEpipeInsteadOfKilling) {
    const auto writeToClosedPipe = [] {
        int fds[2];
        if (::pipe(fds) != 0) return 10;
        ::close(fds[0]);
        const ssize_t n = ::write(fds[1], "x", 1);
        return (n < 0 && errno == EPIPE) ? 0 : 11;
    };
    EXPECT_EQ(exitCodeOf(inChild(writeToClosedPipe)), 1000 + SIGPIPE);
    EXPECT_EQ(exitCodeOf(inChild([&] {
                  SignalTrap::install();
                  return writeToClosedPipe();
              })),
              0);
}

TEST(SignalTrap, SpawnedChildGetsDefaultActionsNotTheTrap) {
    // The child's ignored and caught signal sets as the kernel reports them;
    // none of SIGHUP, SIGINT, SIGPIPE and SIGTERM may be in either.
    const int status = inChild([] {
        SignalTrap::install();
        const SpawnOutcome outcome = Spawner::run("/bin/cat", {"/bin/cat", "/proc/self/status"}, {}, "/", 10, 65536);
        const uint64_t ours = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGPIPE - 1)) |
                              (1ULL << (SIGTERM - 1));
        int found = 0;
        for (const char* key : {"\nSigIgn:\t", "\nSigCgt:\t"}) {
            const auto at = outcome.stdout.find(key);
            if (at == std::string::npos) return 20;
            const uint64_t set = std::stoull(outcome.stdout.substr(at + 9, 16), nullptr, 16);
            if (set & ours) return 21;
            ++found;
        }
        return found == 2 ? 0 : 22;
    });
    EXPECT_EQ(exitCodeOf(status), 0);
}
