// The rules of the system-call filter, written with libseccomp. They are
// compiled into a BPF program once, when the launcher is built (see
// GenerateSyscallFilter.cpp); the launcher itself only loads that program.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace SandboxExec::SyscallRules {

// The filter as the kernel takes it: libseccomp's BPF program and the audit
// architecture (AUDIT_ARCH_*) it was made for.
struct Program {
    std::uint32_t auditArch = 0;
    std::vector<sock_filter> instructions;
};

// Which launch the filter is for. Without namespaces it also refuses what the
// IPC namespace and the PID namespace would otherwise keep to the run: System V
// IPC, POSIX message queues, and changing the limits or priority of other processes.
enum class Variant { namespaced, withoutNamespaces };

// The filter for the architecture libseccomp runs on (the build's), exported by
// libseccomp; throws std::runtime_error when libseccomp refuses a rule or the export.
Program compile(Variant variant = Variant::namespaced);

// For a launch without namespaces, loaded beside the filter: ioctl fails with ENOTTY for every request but
// those of the allow list in IoctlRules.cpp. Made by hand: libseccomp cannot say "none of these".
Program ioctlAllowList();

} // namespace SandboxExec::SyscallRules
