// Test-only: runs a program where namespaces are refused as Docker's and
// containerd's default seccomp profiles refuse them to a process without
// CAP_SYS_ADMIN: unshare, setns, namespace flags to clone, the mount API and
// pivot_root fail with EPERM, clone3 with ENOSYS (its flags are out of the
// filter's reach). Like them it also refuses kcmp, process_vm_readv and
// pidfd_getfd (granted there only with CAP_SYS_PTRACE). So a launch without
// namespaces can be tested on a host.
//
//   kelvor-no-namespaces PROGRAM [ARGS...]
#include "AuditArch.h"

#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned nativeArch = SandboxExec::compiledAuditArch();
static_assert(nativeArch != 0, "kelvor-no-namespaces knows no audit architecture for this target");

constexpr unsigned namespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                    CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWTIME;

sock_filter refuse(int err) { return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)); }

std::vector<sock_filter> program() {
    std::vector<sock_filter> p{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (long call : {SYS_unshare, SYS_setns, SYS_mount, SYS_umount2, SYS_pivot_root, SYS_open_tree, SYS_move_mount,
                      SYS_fsopen, SYS_fsmount, SYS_mount_setattr, SYS_sethostname, SYS_kcmp, SYS_process_vm_readv,
                      SYS_pidfd_getfd}) {
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        p.push_back(refuse(EPERM));
    }
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
    p.push_back(refuse(ENOSYS));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, namespaceFlags, 0, 1));
    p.push_back(refuse(EPERM));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return p;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kelvor-no-namespaces PROGRAM [ARGS...]\n");
        return 64;
    }
    auto filter = program();
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    // Docker sets no-new-privileges only when asked; a filter without CAP_SYS_ADMIN needs it.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
        std::fprintf(stderr, "kelvor-no-namespaces: seccomp: %s\n", std::strerror(errno));
        return 125;
    }
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "kelvor-no-namespaces: %s: %s\n", argv[1], std::strerror(errno));
    return 125;
}
