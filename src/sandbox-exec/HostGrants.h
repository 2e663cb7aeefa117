// A plan's Landlock grants for a launch that builds no file system of its own
// (without namespaces): the places are the host's own, so what the mounts made
// (a small /etc, the run's /proc, hidden places) becomes grants of the host's
// files or, where only a mount could say it, a refusal or a named gap.
#pragma once

#include "Plan.h"
#include "Report.h"

namespace SandboxExec::HostGrants {

// The plan with /etc narrowed to the entries the sandbox's /etc would hold (the
// host's passwd, group and hosts in place of the generated ones), and nothing
// else changed but the listing of / (the host's whole tree, here). A place the plan hides inside a granted one cannot be hidden
// without a mount: LaunchError 71. A place it makes read-only inside a writable
// one stays writable: named in report.missing.
Plan of(const Plan& plan, Report& report);

} // namespace SandboxExec::HostGrants
