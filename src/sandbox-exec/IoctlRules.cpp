// The ioctl requests a command may make in a launch without namespaces, each
// with its reason; every other request fails with ENOTTY. There Landlock checks
// no ioctl on a regular file or directory and no read-only mount stands behind
// it, so a request that changes a file through a descriptor opened for reading
// (FS_IOC_SETVERSION, a btrfs snapshot, fs-verity) would reach the host's files.
//
// libseccomp cannot say "none of these": it takes one comparison per argument in
// a rule, and refuses a rule whose action is the filter's default (ALLOW). So
// this is a small program of its own, loaded beside libseccomp's.
#include "SyscallRules.h"

#include "FilterArguments.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace SandboxExec::SyscallRules {
namespace {

// Compared with the low 32 bits of the argument: the kernel takes the request as an unsigned int.
constexpr std::uint32_t allowed[] = {
    // The descriptor's own flags, handled by the kernel's generic code as fcntl's F_SETFD and F_SETFL are.
    FIOCLEX, FIONCLEX, FIONBIO, FIOASYNC,
    // How much there is to read or still to send (also SIOCINQ, SIOCOUTQ, TIOCINQ), a file's size and block
    // size: read-only.
    FIONREAD, TIOCOUTQ, FIOQSIZE, FIGETBSZ,
    // Terminal modes, window size and foreground group (isatty, tcsetattr, tcdrain, job control): only a
    // terminal the command has open answers, and the launcher hands it none. Not TIOCSTI (typing into the
    // terminal), TIOCSCTTY (taking one), TIOCLINUX, TIOCCONS or TIOCSETD (line disciplines load modules).
    TCGETS, TCSETS, TCSETSW, TCSETSF, TCGETS2, TCSETS2, TCSETSW2, TCSETSF2, TCSBRK, TCXONC, TCFLSH, TIOCGWINSZ,
    TIOCSWINSZ, TIOCGPGRP, TIOCSPGRP, TIOCGSID,
    // Sharing extents (cp --reflink): the kernel wants the destination open for writing, which Landlock
    // checked when it was opened, and the source open for reading.
    FICLONE, FICLONERANGE,
    // Reading a file's flags (lsattr) and where its extents lie (filefrag, older cp).
    FS_IOC_GETFLAGS, FS_IOC_FSGETXATTR, FS_IOC_FIEMAP,
    // Setting them: the supervisor's filter sends these to the supervisor, which sets them only inside a
    // writable place; they must pass here, where ENOTTY would win over its notification.
    FS_IOC_SETFLAGS, FS_IOC32_SETFLAGS, FS_IOC_FSSETXATTR,
};

} // namespace

Program ioctlAllowList() {
    constexpr auto count = std::size(allowed);
    static_assert(count < 255, "a jump over the comparisons must fit in 8 bits");
    Program program;
    program.auditArch = seccomp_arch_native();
    auto& p = program.instructions;
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, program.auditArch, 1, 0));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)); // another architecture: the main filter kills it
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, static_cast<std::uint8_t>(count + 2)));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FilterArguments::lowWord(1)));
    for (std::size_t i = 0; i < count; ++i)
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, allowed[i], static_cast<std::uint8_t>(count - i), 0));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

} // namespace SandboxExec::SyscallRules
