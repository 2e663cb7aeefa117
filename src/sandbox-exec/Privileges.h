// Dropping privileges: the command keeps no capability, can never gain one by
// executing a program, and runs with no-new-privileges.
#pragma once

#include "Report.h"

namespace SandboxExec::Privileges {

// Locks the secure bits so that uid 0 means nothing to execve, empties the
// bounding, ambient, permitted, effective and inheritable sets, and sets
// no-new-privileges, and reports it. Throws LaunchError 71 when any of it fails.
void dropAll(Report& report);

// For a process in no user namespace of ours (a launch without namespaces), which may hold no
// CAP_SETPCAP (uid 1000 with every capability dropped): as dropAll where it holds CAP_SETPCAP;
// otherwise it cannot lock the secure bits nor shrink the bounding set, and needs neither:
// with no-new-privileges and empty sets, no execve grants a capability, uid 0's included.
void dropHeld(Report& report);

} // namespace SandboxExec::Privileges
