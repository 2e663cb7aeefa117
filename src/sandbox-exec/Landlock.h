// File-system, TCP and scope rules of the plan as a Landlock ruleset.
#pragma once

#include "Plan.h"
#include "UniqueFd.h"

#include <string>
#include <vector>

namespace SandboxExec::Landlock {

// Whether a launch uses Landlock on this kernel. Below ABI 2 it does not: ABI 1
// refuses every rename or link into another directory (EXDEV), also inside the
// session, and the mounts, namespaces and filter hold the profile without it
// (DESIGN.md, "Kernel features").
struct Use {
    int abi = 0;          // the kernel's ABI; 0 where Landlock is missing or disabled
    bool used = false;
    std::string layer;    // for the report: the layer in force
    std::string missing;  // for the report, when not used: "Landlock: why (what it would add)"
};
Use detect();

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
