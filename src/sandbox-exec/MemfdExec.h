// Executing a memfd: Landlock does not see files of internal file systems, so
// no EXECUTE rule stops execve("/proc/self/fd/N") of a memfd holding a program.
// From Linux 6.3 the kernel can refuse it, per PID namespace.
#pragma once

#include <optional>
#include <string>

namespace SandboxExec::MemfdExec {

// Sets vm.memfd_noexec to 2 in the caller's PID namespace (call it as the
// run's init, before its /proc is read-only): no memfd made in the run is
// executable from then on, and the value cannot be lowered from inside. Returns
// why it does not hold where the kernel or the machine does not allow it.
std::optional<std::string> forbid();

} // namespace SandboxExec::MemfdExec
