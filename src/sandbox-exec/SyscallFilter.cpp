// Hands the filter generated at build time to the kernel.
#include "SyscallFilter.h"

#include "Errors.h"
#include "SyscallFilterProgram.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>

namespace SandboxExec::SyscallFilter {
namespace {

// The architecture this launcher is compiled for, as the kernel names it in
// seccomp_data.arch; 0 where this file does not know it.
constexpr std::uint32_t compiledAuditArch() {
#if defined(__x86_64__) && !defined(__ILP32__)
    return AUDIT_ARCH_X86_64;
#elif defined(__i386__)
    return AUDIT_ARCH_I386;
#elif defined(__aarch64__) && defined(__AARCH64EL__)
    return AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
    return AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
    return AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
    return AUDIT_ARCH_S390X;
#else
    return 0;
#endif
}

// The program checks the architecture of every call and kills on a foreign one;
// a program generated for another architecture would kill every call, or worse,
// read the numbers of another table. A cross-build therefore fails here.
static_assert(SyscallFilterProgram::auditArch == compiledAuditArch(),
              "the system-call filter was generated for another architecture than the launcher is compiled for");
static_assert(std::size(SyscallFilterProgram::instructions) <= BPF_MAXINSNS);

} // namespace

void load(Report& report) {
    sock_fprog program{};
    program.len = static_cast<unsigned short>(std::size(SyscallFilterProgram::instructions));
    program.filter = const_cast<sock_filter*>(SyscallFilterProgram::instructions);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        failSystem(Status::unenforceable, "seccomp", "SECCOMP_SET_MODE_FILTER");
    report.layers.push_back("system-call filter");
}

} // namespace SandboxExec::SyscallFilter
