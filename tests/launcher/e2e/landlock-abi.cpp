// Test-only: runs a program that sees Landlock ABI N, or no Landlock at all,
// on a kernel with a newer ABI, so the launcher's behaviour on the kernels its
// callers have can be tested here.
//
//   kelvor-landlock-abi N|none PROGRAM [ARGS...]
//
// A seccomp filter hands the version query (landlock_create_ruleset with the
// VERSION flag) to a supervisor process, which answers N, or EOPNOTSUPP as a
// kernel with Landlock left out of lsm= does; every other call, rulesets
// included, goes to the kernel unchanged. Then the program is executed in this
// process, so that it keeps the pid and the parent of whoever started us (the
// launcher watches its parent). The supervisor dies with it.
#include "AuditArch.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned nativeArch = SandboxExec::compiledAuditArch();
static_assert(nativeArch != 0, "kelvor-landlock-abi knows no audit architecture for this target");

constexpr unsigned createRulesetVersion = 1U << 0;

int fail(const char* what) {
    std::fprintf(stderr, "kelvor-landlock-abi: %s: %s\n", what, std::strerror(errno));
    return 125;
}

// The filter: the version query of the native architecture goes to the listener, all else is allowed.
int installFilter() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, createRulesetVersion, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without privileges a filter needs no-new-privileges (the launcher sets it later anyway).
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// Answers every version query until the filtered processes are gone or the program's process dies.
[[noreturn]] void supervise(int listener, pid_t program, int abi) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != program) ::_exit(0);
    // Hold nothing of the program's (its output pipes above all), only the listener.
    if (listener > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(listener - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(listener + 1), ~0U, 0U);
    for (;;) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(0);
        }
        if (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) ::_exit(0);
        seccomp_notif request{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;
            ::_exit(0);
        }
        seccomp_notif_resp response{};
        response.id = request.id;
        if (abi > 0)
            response.val = abi;
        else
            response.error = -EOPNOTSUPP;
        // ENOENT: the caller is gone (killed meanwhile); nothing to answer.
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kelvor-landlock-abi N|none PROGRAM [ARGS...]\n");
        return 64;
    }
    const std::string version = argv[1];
    const int abi = version == "none" ? 0 : std::atoi(version.c_str());
    if (version != "none" && abi < 1) {
        std::fprintf(stderr, "kelvor-landlock-abi: the ABI is a number from 1 or \"none\", not %s\n", argv[1]);
        return 64;
    }
    const int listener = installFilter();
    if (listener < 0) return fail("seccomp");
    const pid_t self = ::getpid();
    const pid_t supervisor = ::fork();
    if (supervisor < 0) return fail("fork");
    if (supervisor == 0) supervise(listener, self, abi);
    ::close(listener);
    ::execv(argv[2], argv + 2);
    return fail(argv[2]);
}
