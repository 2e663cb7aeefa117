// Hands the filter generated at build time to the kernel, and one made at launch
// for the command's own ids.
#include "SyscallFilter.h"

#include "AuditArch.h"
#include "Errors.h"
#include "FilterArguments.h"
#include "SyscallFilterProgram.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace SandboxExec::SyscallFilter {
namespace {

// The program checks the architecture of every call and kills on a foreign one;
// a program generated for another architecture would kill every call, or worse,
// read the numbers of another table. A cross-build therefore fails here.
static_assert(SyscallFilterProgram::auditArch == compiledAuditArch(),
              "the system-call filter was generated for another architecture than the launcher is compiled for");
static_assert(std::size(SyscallFilterProgram::instructions) <= BPF_MAXINSNS);
static_assert(std::size(SyscallFilterProgram::withoutNamespaces) <= BPF_MAXINSNS);
static_assert(std::size(SyscallFilterProgram::ioctlAllowList) <= BPF_MAXINSNS);

void install(const sock_filter* instructions, std::size_t count) {
    sock_fprog program{};
    program.len = static_cast<unsigned short>(count);
    program.filter = const_cast<sock_filter*>(instructions);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        failSystem(Status::unenforceable, "seccomp", "SECCOMP_SET_MODE_FILTER");
}

// The calls that set ids or owners, and which of their arguments name a user and which a group.
struct IdCall {
    long number;
    std::vector<unsigned> users, groups;
};

const std::vector<IdCall>& idCalls() {
    static const std::vector<IdCall> calls{
        {__NR_setuid, {0}, {}},          {__NR_setgid, {}, {0}},          {__NR_setreuid, {0, 1}, {}},
        {__NR_setregid, {}, {0, 1}},     {__NR_setresuid, {0, 1, 2}, {}}, {__NR_setresgid, {}, {0, 1, 2}},
        {__NR_fchown, {1}, {2}},         {__NR_fchownat, {2}, {3}},
#ifdef __NR_chown
        {__NR_chown, {1}, {2}},          {__NR_lchown, {1}, {2}},
#endif
    };
    return calls;
}

// One block per call: an id argument that is neither the command's own nor -1 ("unchanged") is refused with
// EPERM, which an unprivileged process of the host gets; the user namespace would answer EINVAL for an id it
// does not map. Everything else passes on to the kernel (and to the filter built with the launcher).
std::vector<sock_filter> ownIdsProgram(std::uint32_t uid, std::uint32_t gid) {
    constexpr std::uint32_t unchanged = 0xffffffff;
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, compiledAuditArch(), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW), // a foreign architecture: the other filter kills it
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const auto& call : idCalls()) {
        std::vector<std::pair<unsigned, std::uint32_t>> ids; // argument, own id
        for (unsigned arg : call.users) ids.emplace_back(arg, uid);
        for (unsigned arg : call.groups) ids.emplace_back(arg, gid);
        const auto n = static_cast<std::uint8_t>(ids.size());
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0,
                                   static_cast<std::uint8_t>(3 * n + 2)));
        for (std::uint8_t i = 0; i < n; ++i) {
            program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FilterArguments::lowWord(ids[i].first)));
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ids[i].second, 1, 0));
            program.push_back(
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unchanged, 0, static_cast<std::uint8_t>(3 * (n - i) - 2)));
        }
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

} // namespace

void load(Report& report, SyscallRules::Variant variant) {
    if (variant == SyscallRules::Variant::namespaced)
        install(SyscallFilterProgram::instructions, std::size(SyscallFilterProgram::instructions));
    else {
        install(SyscallFilterProgram::withoutNamespaces, std::size(SyscallFilterProgram::withoutNamespaces));
        install(SyscallFilterProgram::ioctlAllowList, std::size(SyscallFilterProgram::ioctlAllowList));
    }
    const auto ownIds = ownIdsProgram(::getuid(), ::getgid());
    install(ownIds.data(), ownIds.size());
    report.layers.push_back(variant == SyscallRules::Variant::namespaced
                                ? "system-call filter"
                                : "system-call filter (also no System V IPC or message queues; ioctls by an allow list)");
}

} // namespace SandboxExec::SyscallFilter
