// Who runs the command, for the user namespace's maps and the sandbox's own
// /etc/passwd and /etc/group.
#pragma once

#include "Plan.h"

namespace SandboxExec::Users {

// The ordinary user a root caller's command runs as, mapped to root outside (see
// DESIGN.md, "Who the command is"): the first id distributions give a person, never
// 0 (programs take their privileged path for it) nor 65534 (the id every unmapped
// owner shows as).
inline constexpr unsigned sandboxUid = 1000;
inline constexpr unsigned sandboxGid = 1000;
inline constexpr const char* sandboxName = "sandbox";

// Who the command runs as: the caller's effective user and group with their names
// from the host's /etc/passwd and /etc/group, read as files (no name service modules
// are loaded; a name not found there is the number itself); for a root caller,
// the sandbox's own ordinary user and group above.
User inside();

} // namespace SandboxExec::Users
