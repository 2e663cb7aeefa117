// Dropping privileges: the command keeps no capability, can never gain one by
// executing a program, and runs with no-new-privileges.
#pragma once

#include "Report.h"

namespace SandboxExec::Privileges {

// Locks the secure bits so that uid 0 means nothing to execve, empties the
// bounding, ambient, permitted, effective and inheritable sets, and sets
// no-new-privileges, and reports it. Throws LaunchError 71 when any of it fails.
void dropAll(Report& report);

} // namespace SandboxExec::Privileges
