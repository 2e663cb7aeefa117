// The sandbox's private mount namespace: everything read-only, the writable
// places read-write but noexec, read-only binds and hidden places inside them,
// a private /dev/shm and no view of the host's /proc.
#pragma once

#include "Plan.h"

#include <string>

namespace SandboxExec::Mounts {

// Lays out the mount namespace the caller has just entered, then changes to cwd
// again so that the working directory is seen through the new mounts. Must run
// before Landlock is enforced (a landlocked process cannot mount).
void apply(const Plan& plan, const std::string& cwd);

} // namespace SandboxExec::Mounts
