// The rules of the system-call filter, written with libseccomp. They are
// compiled into a BPF program once, when the launcher is built (see
// GenerateSyscallFilter.cpp); the launcher itself only loads that program.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace SandboxExec::SyscallRules {

// A libseccomp filter context (a void pointer there), released with seccomp_release.
using Filter = std::unique_ptr<void, void (*)(void*)>;

// The filter for the architecture libseccomp runs on (the build's); throws
// std::runtime_error when libseccomp refuses a rule.
Filter build();

// The filter as the kernel takes it: libseccomp's BPF program and the audit
// architecture (AUDIT_ARCH_*) it was made for.
struct Program {
    std::uint32_t auditArch = 0;
    std::vector<sock_filter> instructions;
};

// build(), exported by libseccomp; throws std::runtime_error when it cannot be.
Program compile();

} // namespace SandboxExec::SyscallRules
