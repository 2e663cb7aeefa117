// Who runs the command, for the sandbox's own /etc/passwd and /etc/group.
#pragma once

#include "Plan.h"

namespace SandboxExec::Users {

// The effective user and group with their names from the host's /etc/passwd and
// /etc/group, read as files (no name service modules are loaded); a name that is
// not found there is the number itself.
User current();

} // namespace SandboxExec::Users
