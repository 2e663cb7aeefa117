// The architecture a program is compiled for, as the kernel names it in
// seccomp_data.arch: what a seccomp filter checks first.
#pragma once

#include <linux/audit.h>

#include <cstdint>

namespace SandboxExec {

// 0 where this file does not know it.
inline constexpr std::uint32_t compiledAuditArch() {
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

} // namespace SandboxExec
