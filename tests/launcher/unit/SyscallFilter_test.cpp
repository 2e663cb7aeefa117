// The filter the launcher loads is the program built from SyscallRules.cpp:
// the header generated at build time must equal what libseccomp makes of the
// rules now, and loading it must refuse what the rules refuse.
#include "SyscallFilter.h"
#include "SyscallFilterProgram.h"
#include "SyscallRules.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace SandboxExec {
namespace {

TEST(SyscallFilter, TheGeneratedProgramIsWhatTheRulesCompileTo) {
    const auto compiled = SyscallRules::compile();
    EXPECT_EQ(SyscallFilterProgram::auditArch, compiled.auditArch);
    ASSERT_EQ(std::size(SyscallFilterProgram::instructions), compiled.instructions.size())
        << "the generator wrote another program than libseccomp makes of the rules";
    for (std::size_t i = 0; i < compiled.instructions.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& generated = SyscallFilterProgram::instructions[i];
        const auto& now = compiled.instructions[i];
        EXPECT_EQ(generated.code, now.code);
        EXPECT_EQ(generated.jt, now.jt);
        EXPECT_EQ(generated.jf, now.jf);
        EXPECT_EQ(generated.k, now.k);
    }
}

// In a child: 0 when the filter loads and refuses an internet socket while a
// unix socket still works; otherwise a distinct code for what went wrong.
int loadInChild() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(10);
        try {
            Report report;
            SyscallFilter::load(report);
        } catch (...) {
            ::_exit(11);
        }
        if (::socket(AF_INET, SOCK_STREAM, 0) >= 0 || errno != EPERM) ::_exit(12);
        if (::socket(AF_UNIX, SOCK_STREAM, 0) < 0) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SyscallFilter, LoadsAndRefusesWhatTheRulesRefuse) {
    // 10: no-new-privileges refused, 11: the kernel refused the program, 12: an internet socket was made,
    // 13: a unix socket was refused.
    EXPECT_EQ(loadInChild(), 0);
}

} // namespace
} // namespace SandboxExec
