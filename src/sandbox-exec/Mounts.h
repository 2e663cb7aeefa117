// The sandbox's file system: a fresh root that holds only the places the plan
// lists, built from the host's tree and then cut off from it.
#pragma once

#include "Plan.h"
#include "Report.h"

#include <string>

namespace SandboxExec::Mounts {

// Builds the new root in the mount namespace the caller has just entered, walking
// plan.mounts in order, pivots into it, detaches the host's tree and makes
// everything read-only but the writable places; then changes to cwd in the new
// root (to / where cwd is not there). Reports the file system in force; a part
// of the world the kernel refuses without weakening the sandbox (a proc in some
// containers) is left out and named in report.missing. Must run before Landlock is enforced (a landlocked
// process cannot mount).
void apply(const Plan& plan, const std::string& cwd, Report& report);

// Once the run has ended, outside its mount namespace: removes the mount points
// that places below /tmp needed in the session's temporary directory (empty
// directories and empty files), deepest first. Follows no link and removes
// nothing that holds data; failures leave things as they are.
void removeMountPoints(const Plan& plan);

} // namespace SandboxExec::Mounts
