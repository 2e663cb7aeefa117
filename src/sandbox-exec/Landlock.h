// File-system, TCP and scope rules of the plan as a Landlock ruleset.
#pragma once

#include "Plan.h"
#include "Report.h"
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

// Where Landlock is used, builds the ruleset for the plan (none otherwise): it
// handles every right the kernel knows and allows only the plan's grants (and
// EXECUTE on the dynamic loader inside the loader roots). Paths are opened now,
// so call it after the mounts are in place, while init may still open them.
Kelvor::UniqueFd prepare(const Use& use, const Plan& plan);

// Enforces the ruleset, where Landlock is used, on the calling thread and its
// future children (needs no-new-privileges already set); reports what holds
// in its place where it is not.
void enforce(const Use& use, const Kelvor::UniqueFd& ruleset, Report& report);

// Puts the calling thread (no-new-privileges already set) in a domain that
// restricts no access to files and scopes signals and abstract unix sockets (ABI 6):
// from then on its signals reach only this domain and the domains made inside it.
void restrictScopes(int abi);

// Paths of the dynamic loaders this machine may use, resolved; exposed for tests.
std::vector<std::string> loaderCandidates();

} // namespace SandboxExec::Landlock
