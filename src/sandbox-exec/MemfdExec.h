// Executing a memfd: Landlock does not see files of internal file systems, so
// no EXECUTE rule stops execve("/proc/self/fd/N") of a memfd holding a program.
// From Linux 6.3 the kernel can refuse it, per PID namespace.
#pragma once

#include "Report.h"

namespace SandboxExec::MemfdExec {

// Sets vm.memfd_noexec to 2 in the caller's PID namespace (call it as the
// run's init, before its /proc is read-only): no memfd made in the run is
// executable from then on, and the value cannot be lowered from inside. Reports
// it in force, or missing and why where the kernel or the machine does not allow it.
void forbid(Report& report);

} // namespace SandboxExec::MemfdExec
