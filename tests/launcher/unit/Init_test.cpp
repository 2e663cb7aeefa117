// The status mirror: a process that ends through Init::mirror is seen by its
// parent exactly as the command was, without a core file.
#include "Init.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace SandboxExec {
namespace {

int mirroredStatus(int commandStatus) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The launcher blocks the signals it forwards; the mirror must still die by them.
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, nullptr);
        Init::mirror(commandStatus);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(InitMirror, EndsTheSameWayAsTheCommand) {
    for (int code : {0, 1, 3, 126, 127, 255}) {
        const int status = mirroredStatus(W_EXITCODE(code, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), code);
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL, SIGSEGV, SIGABRT, SIGUSR1}) {
        SCOPED_TRACE(sig);
        // The command's own status may carry the core-dump flag; the mirror never dumps.
        const int status = mirroredStatus(sig | 0x80);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_FALSE(WCOREDUMP(status));
    }
}

} // namespace
} // namespace SandboxExec
