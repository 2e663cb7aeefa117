// The list of refused calls, each with its reason. The filter only adds
// refusals to an allow-by-default policy: the command may do anything else an
// ordinary process does. Calls of a foreign architecture (the 32-bit x86 entry
// on x86_64, x32) kill the process: they would bypass every rule below.
#include "SyscallRules.h"

#include "UniqueFd.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>

// Linux 6.6 added fchmodat2 with the same number on every architecture; the headers here predate it.
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

// Kernels newer than these headers let a file's owner take a delegation with fcntl (F_LINUX_SPECIFIC_BASE + 16).
#ifndef F_SETDELEG
#define F_SETDELEG 1040
#endif

namespace SandboxExec::SyscallRules {

namespace {

void add(scmp_filter_ctx ctx, int syscall, const char* name, int err, std::initializer_list<scmp_arg_cmp> args = {}) {
    const int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(static_cast<unsigned>(err)), syscall,
                                          static_cast<unsigned>(args.size()), args.begin());
    if (rc != 0) throw std::runtime_error(std::string("seccomp_rule_add ") + name + ": " + std::strerror(-rc));
}

// "Argument arg has all bits of datum among those of mask": the bits outside the
// mask (the upper half that 32-bit arguments ignore included) play no part.
scmp_arg_cmp maskedEqual(unsigned arg, std::uint64_t mask, std::uint64_t datum) {
    scmp_arg_cmp compare{};
    compare.arg = arg;
    compare.op = SCMP_CMP_MASKED_EQ;
    compare.datum_a = mask;
    compare.datum_b = datum;
    return compare;
}

// "Argument arg is not datum".
scmp_arg_cmp notEqual(unsigned arg, std::uint64_t datum) {
    scmp_arg_cmp compare{};
    compare.arg = arg;
    compare.op = SCMP_CMP_NE;
    compare.datum_a = datum;
    return compare;
}

#define REFUSE(name, ...) add(ctx, SCMP_SYS(name), #name, EPERM __VA_OPT__(, ) __VA_ARGS__)

// A libseccomp filter context (a void pointer there), released with seccomp_release.
using Filter = std::unique_ptr<void, void (*)(void*)>;

// What the run's own IPC namespace and PID namespace hold to the run where there are none: the
// container's System V objects and message queues are shared with every process of it, and a
// process of the same user could lower another's limits or priority.
void refuseWithoutNamespaces(scmp_filter_ctx ctx) {
    for (int call : {SCMP_SYS(shmget), SCMP_SYS(shmat), SCMP_SYS(shmdt), SCMP_SYS(shmctl), SCMP_SYS(semget),
                     SCMP_SYS(semop), SCMP_SYS(semtimedop), SCMP_SYS(semctl), SCMP_SYS(msgget), SCMP_SYS(msgsnd),
                     SCMP_SYS(msgrcv), SCMP_SYS(msgctl), SCMP_SYS(mq_open), SCMP_SYS(mq_unlink)})
        add(ctx, call, "System V IPC or a message queue", EPERM);
    REFUSE(prlimit64, {notEqual(0, 0), notEqual(2, 0)}); // another pid, and setting a limit
    // setpriority and ioprio_set: only the calling process (who 0); a user or a group names processes
    // outside the run. PRIO_PROCESS is 0, IOPRIO_WHO_PROCESS 1.
    for (const auto& [call, process] : {std::pair{SCMP_SYS(setpriority), 0}, std::pair{SCMP_SYS(ioprio_set), 1}}) {
        add(ctx, call, "setpriority or ioprio_set", EPERM, {notEqual(1, 0)});
        add(ctx, call, "setpriority or ioprio_set", EPERM, {notEqual(0, static_cast<std::uint64_t>(process))});
    }
}

Filter build(Variant variant) {
    Filter filter(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
    scmp_filter_ctx ctx = filter.get();
    if (!ctx) throw std::runtime_error("seccomp_init failed");
    if (seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0)
        throw std::runtime_error("seccomp_attr_set (bad architecture action) failed");
    // A binary tree over the system-call numbers instead of one long chain: the kernel runs the program
    // once per system call number when it is loaded (to find the calls it may always allow), so the
    // length of the path to a decision is paid at every launch.
    if (seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0)
        throw std::runtime_error("seccomp_attr_set (binary tree) failed");

    // No network: every family but AF_UNIX. A unix socket reaches only what the run can see: the sandbox's
    // own tree holds no socket of the host, and abstract names belong to its network namespace.
    REFUSE(socket, {notEqual(0, AF_UNIX)});
    // io_uring performs opens, connects and more without passing through the checks of the calls it replaces.
    REFUSE(io_uring_setup);
    REFUSE(io_uring_enter);
    REFUSE(io_uring_register);
    // Reading or writing other processes' memory.
    REFUSE(ptrace);
    REFUSE(process_vm_readv);
    REFUSE(process_vm_writev);
    // The kernel keyrings are shared beyond the sandbox (user and session keyrings).
    REFUSE(add_key);
    REFUSE(request_key);
    REFUSE(keyctl);
    // A lease on a file of the host: a read lease needs only a read descriptor and ownership, and stalls every
    // writer on the host for up to lease-break-time; a delegation (newer kernels) the same, also on directories.
    // EACCES, as the kernel answers one who may not lease the file.
    for (std::uint64_t command : {std::uint64_t{F_SETLEASE}, std::uint64_t{F_SETDELEG}})
        add(ctx, SCMP_SYS(fcntl), "fcntl", EACCES, {maskedEqual(1, 0xffffffff, command)});
    // Kernel attack surface with no use for a confined command.
    REFUSE(bpf);
    REFUSE(perf_event_open);
    REFUSE(userfaultfd);
    // The mount API would undo the read-only and noexec layout.
    REFUSE(mount);
    REFUSE(umount2);
    REFUSE(open_tree);
    REFUSE(move_mount);
    REFUSE(fsopen);
    REFUSE(fsconfig);
    REFUSE(fsmount);
    REFUSE(fspick);
    REFUSE(mount_setattr);
    REFUSE(pivot_root);
    REFUSE(chroot);
    // New or other namespaces would give back privileges inside (a user namespace) or escape the sandbox's ones.
    REFUSE(unshare);
    REFUSE(setns);
    for (std::uint64_t flag : std::initializer_list<std::uint64_t>{CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS,
                                                                   CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID,
                                                                   CLONE_NEWNET, CLONE_NEWTIME})
        REFUSE(clone, {maskedEqual(0, flag, flag)});
    // clone3 passes its flags in memory the filter cannot read: ENOSYS makes the C library fall back to clone.
    add(ctx, SCMP_SYS(clone3), "clone3", ENOSYS);
    // Executing from a descriptor runs files that no path rule sees, such as a memfd the command just wrote.
    REFUSE(execveat, {maskedEqual(4, AT_EMPTY_PATH, AT_EMPTY_PATH)});
    // No set-user-ID or set-group-ID file is made inside: it would outlive the run in the session, where a user
    // of the host could execute it with the caller's privileges (the session is nosuid only inside).
    for (std::uint64_t bit : {std::uint64_t{S_ISUID}, std::uint64_t{S_ISGID}}) {
        REFUSE(chmod, {maskedEqual(1, bit, bit)});
        REFUSE(fchmod, {maskedEqual(1, bit, bit)});
        REFUSE(fchmodat, {maskedEqual(2, bit, bit)});
        REFUSE(fchmodat2, {maskedEqual(2, bit, bit)});
        REFUSE(mkdir, {maskedEqual(1, bit, bit)});
        REFUSE(mkdirat, {maskedEqual(2, bit, bit)});
        REFUSE(mknod, {maskedEqual(1, bit, bit)});
        REFUSE(mknodat, {maskedEqual(2, bit, bit)});
        REFUSE(creat, {maskedEqual(1, bit, bit)});
        // O_TMPFILE creates a file with that mode too (and linkat names it later).
        for (std::uint64_t creating : {std::uint64_t{O_CREAT}, std::uint64_t{__O_TMPFILE}}) {
            REFUSE(open, {maskedEqual(1, creating, creating), maskedEqual(2, bit, bit)});
            REFUSE(openat, {maskedEqual(2, creating, creating), maskedEqual(3, bit, bit)});
        }
    }
    // openat2 passes its mode in memory the filter cannot read: ENOSYS makes callers fall back to openat.
    add(ctx, SCMP_SYS(openat2), "openat2", ENOSYS);
    // Loading code into the kernel, replacing it, rebooting, swapping.
    REFUSE(init_module);
    REFUSE(finit_module);
    REFUSE(delete_module);
    REFUSE(kexec_load);
    REFUSE(kexec_file_load);
    REFUSE(reboot);
    REFUSE(swapon);
    REFUSE(swapoff);
    // Setting the machine's clocks.
    REFUSE(settimeofday);
    REFUSE(clock_settime);
    REFUSE(clock_adjtime);
    REFUSE(adjtimex);
    // Personality flags that turn off address randomisation or make readable memory executable. The query
    // personality(0xffffffff) stays allowed; no real persona has bit 31, so with bit 31 only all-ones passes.
    for (unsigned flag : {ADDR_NO_RANDOMIZE, ADDR_COMPAT_LAYOUT, READ_IMPLIES_EXEC, MMAP_PAGE_ZERO})
        REFUSE(personality, {maskedEqual(0, flag | 0x80000000U, flag)});
    for (unsigned bit = 0; bit < 31; ++bit)
        REFUSE(personality, {maskedEqual(0, 0x80000000U | (1U << bit), 0x80000000U)});
    if (variant == Variant::withoutNamespaces) refuseWithoutNamespaces(ctx);
    return filter;
}

#undef REFUSE

} // namespace

Program compile(Variant variant) {
    const auto filter = build(variant);
    // libseccomp writes the program to a descriptor; a memory file keeps it off the disk.
    Kelvor::UniqueFd out(::memfd_create("syscall-filter", MFD_CLOEXEC));
    if (!out) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    if (const int rc = seccomp_export_bpf(filter.get(), out.get()); rc != 0)
        throw std::runtime_error(std::string("seccomp_export_bpf: ") + std::strerror(-rc));
    const off_t size = ::lseek(out.get(), 0, SEEK_END);
    if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0)
        throw std::runtime_error("seccomp_export_bpf wrote no whole program");
    Program program;
    program.auditArch = seccomp_arch_native();
    program.instructions.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
    if (::pread(out.get(), program.instructions.data(), static_cast<std::size_t>(size), 0) != size)
        throw std::runtime_error(std::string("reading the exported program: ") + std::strerror(errno));
    return program;
}

} // namespace SandboxExec::SyscallRules
