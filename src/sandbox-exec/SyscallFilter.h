// The system-call filter: refuses with EPERM what a confined process has no
// business doing and Landlock does not cover. Its rules are in SyscallRules.cpp;
// they are compiled into a BPF program when the launcher is built, so a launch
// only loads it (no libseccomp at run time).
#pragma once

#include "Report.h"
#include "SyscallRules.h"

namespace SandboxExec::SyscallFilter {

// Loads the filter on the calling thread, and a second one for the ids the
// thread has now (set-id calls and ownership changes to any other id fail with
// EPERM); without namespaces also the ioctl allow list; needs no-new-privileges already set, and comes after the mounts and
// Landlock, which it forbids; reports it in force. Throws LaunchError 71 when
// the kernel refuses it.
void load(Report& report, SyscallRules::Variant variant = SyscallRules::Variant::namespaced);

} // namespace SandboxExec::SyscallFilter
