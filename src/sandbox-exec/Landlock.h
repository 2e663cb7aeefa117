// File-system, TCP and scope rules of the plan as a Landlock ruleset.
#pragma once

#include "Plan.h"
#include "UniqueFd.h"

#include <string>
#include <vector>

namespace SandboxExec::Landlock {

// The ABI version of the running kernel; throws LaunchError 71 when Landlock is
// missing or disabled.
int requireAbi();

// Builds the ruleset for the plan: it handles every right the kernel knows and
// allows only the plan's grants (and EXECUTE on the dynamic loader inside the
// loader roots). Paths are opened now, so call it after the mounts are in place.
Kelvor::UniqueFd buildRuleset(const Plan& plan, int abi);

// Enforces a ruleset on the calling thread and its future children; needs
// no-new-privileges already set.
void restrictSelf(const Kelvor::UniqueFd& ruleset);

// Paths of the dynamic loaders this machine may use, resolved; exposed for tests.
std::vector<std::string> loaderCandidates();

} // namespace SandboxExec::Landlock
