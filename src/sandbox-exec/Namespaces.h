// The sandbox's namespaces: user (rootless only), mount, network, IPC, PID, UTS
// and cgroup.
#pragma once

#include <string>

namespace SandboxExec::Namespaces {

// As a non-root user, first enters a user namespace that maps the user and its
// group to themselves; then unshares the mount, network, IPC, PID, UTS and
// cgroup namespaces and names the host sandboxHostName. The cgroup the launcher is in
// becomes the run's "/". The next child of the caller is pid 1 of the new PID namespace.
// Throws LaunchError 71, saying so, when user namespaces are refused.
// Returns which namespaces were entered, for the launch's report.
std::string enter();

} // namespace SandboxExec::Namespaces
