#include "HostGrants.h"

#include "Errors.h"
#include "LandlockAbi.h"
#include "PathText.h"

#include <glob.h>

#include <algorithm>
#include <memory>

namespace SandboxExec::HostGrants {
namespace {

namespace LL = LandlockAbi;
using Kelvor::PathText::isSameOrInside;

// The host's paths a pattern of the plan names ("/etc/python3*"); the path itself when it has no '*'.
std::vector<std::string> expanded(const std::string& pattern) {
    if (pattern.find('*') == std::string::npos) return {pattern};
    glob_t found{};
    const std::unique_ptr<glob_t, void (*)(glob_t*)> release(&found, &::globfree);
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) != 0) return {};
    return std::vector<std::string>(found.gl_pathv, found.gl_pathv + found.gl_pathc);
}

bool isBind(MountKind kind) {
    return kind == MountKind::bindReadOnly || kind == MountKind::bindData || kind == MountKind::bindWritable ||
           kind == MountKind::bindRuntime;
}

bool insideWritable(const Plan& plan, const Mount& mount) {
    return std::any_of(plan.mounts.begin(), plan.mounts.end(), [&](const Mount& place) {
        return (place.kind == MountKind::bindWritable || place.kind == MountKind::bindRuntime) &&
               place.path != mount.path && isSameOrInside(mount.path, place.path);
    });
}

} // namespace

Plan of(const Plan& plan, Report& report) {
    Plan out = plan;
    // Listing / lists the sandbox's own root when it has one; here it would list every directory of the host.
    std::erase_if(out.grants, [](const PathGrant& g) { return (g.path == "/etc" && g.subtree) || g.path == "/"; });
    for (const auto& mount : plan.mounts) {
        const bool inEtc = isSameOrInside(mount.path, "/etc");
        if (isBind(mount.kind) && inEtc) {
            for (const auto& path : expanded(mount.source)) out.grants.push_back({path, true, LL::readFile | LL::readDir});
        } else if (mount.kind == MountKind::file && inEtc) {
            out.grants.push_back({mount.path, false, LL::readFile});
        } else if (mount.kind == MountKind::bindReadOnly && insideWritable(plan, mount)) {
            report.missing.push_back("read-only " + mount.path + ": without a mount of its own it stays as writable "
                                     "as the place around it (Landlock only adds rights beneath a path)");
        } else if (isBind(mount.kind) || mount.kind == MountKind::bindTemporary) {
            if (mount.source == mount.path) continue;
            // Another place bound here (the session's temporary directory at /tmp): on the host this path is
            // not that place, so nothing is granted at it.
            std::erase_if(out.grants, [&](const PathGrant& g) { return g.path == mount.path; });
            report.missing.push_back(mount.path + ": the host's own, out of reach, not " + mount.source);
        } else if (mount.kind == MountKind::hide && !isSameOrInside(mount.path, "/proc")) {
            throw LaunchError(Status::unenforceable, "without namespaces " + mount.path + " cannot be hidden inside "
                                                     "a granted place: only a mount over it could");
        }
    }
    return out;
}

} // namespace SandboxExec::HostGrants
