// The sandbox's namespaces: user (rootless only), mount, network, IPC and PID.
#pragma once

namespace SandboxExec::Namespaces {

// As a non-root user, first enters a user namespace that maps the user and its
// group to themselves; then unshares the mount, network, IPC and PID
// namespaces. The next child of the caller is pid 1 of the new PID namespace.
// Throws LaunchError 71, saying so, when user namespaces are refused.
void enter();

} // namespace SandboxExec::Namespaces
