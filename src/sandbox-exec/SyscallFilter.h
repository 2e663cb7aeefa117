// The system-call filter (seccomp, through libseccomp): refuses with EPERM what
// a confined process has no business doing and Landlock does not cover.
#pragma once

#include <memory>

namespace SandboxExec::SyscallFilter {

// A libseccomp filter context (a void pointer there), released with seccomp_release.
using Filter = std::unique_ptr<void, void (*)(void*)>;

// Builds the filter; throws LaunchError 71 when libseccomp refuses a rule.
Filter build();

// Loads it on the calling thread; needs no-new-privileges already set, and
// comes after the mounts and Landlock, which it forbids.
void load(const Filter& filter);

} // namespace SandboxExec::SyscallFilter
