// The sandbox's namespaces: user, mount, network, IPC, PID, UTS and cgroup.
#pragma once

#include "Plan.h"
#include "Report.h"

#include <string>

namespace SandboxExec::Namespaces {

// First enters a user namespace in which the command is `inside` (the caller's own
// ids, or for a root caller the sandbox's ordinary user), mapped to the caller's
// effective user and group outside and nothing else; then unshares the network,
// IPC, PID, UTS and cgroup namespaces and names the host sandboxHostName (the mount
// namespace is init's: enterMount).
// The cgroup the launcher is in becomes the run's "/". The next child of the caller
// is pid 1 of the new PID namespace. Throws LaunchError 71, naming what this machine
// or container withholds, when a namespace is refused. Adds the namespaces to
// report.layers, and the host name to report.missing where it may not be set.
// A root caller whose user namespace is refused (a chroot) makes the other
// namespaces without one, says so in report.missing, and gets root back: the
// user the command then runs as. Otherwise returns inside.
User enter(const User& inside, Report& report);

// In init, before anything is mounted: a mount namespace of its own. The launcher
// stays in the caller's. Throws LaunchError 71 when it is refused.
void enterMount();

} // namespace SandboxExec::Namespaces
