// A launch without namespaces grants the host's own places: /etc narrowed to
// what the sandbox's /etc would hold, no listing of the host's whole tree, and
// what only a mount could say refused or named.
#include "Errors.h"
#include "HostGrants.h"
#include "LandlockAbi.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace SandboxExec {
namespace {

namespace LL = LandlockAbi;

// Builds the plan the tests share: "/" for listing only, /usr and /etc for reading, /s for
// writing, with mounts that bind /usr and /s to themselves. The caller's mounts go after these, so
// each test states only what differs.
Plan planWith(std::vector<Mount> mounts) {
    Plan plan;
    plan.grants = {{"/", true, LL::readDir}, {"/usr", true, LL::readFile | LL::readDir | LL::execute},
                   {"/etc", true, LL::readFile | LL::readDir}, {"/s", true, LL::writeFile | LL::readFile}};
    plan.mounts = {{MountKind::bindReadOnly, "/usr", "/usr"}, {MountKind::bindWritable, "/s", "/s"}};
    plan.mounts.insert(plan.mounts.end(), mounts.begin(), mounts.end());
    return plan;
}

std::vector<std::string> grantedPaths(const Plan& plan) {
    std::vector<std::string> paths;
    for (const auto& grant : plan.grants) paths.push_back(grant.path + (grant.subtree ? "/**" : ""));
    return paths;
}

TEST(HostGrants, EtcIsNarrowedToTheSandboxsEntriesAndSlashIsNotListed) {
    Report report;
    // The grants on "/" and /etc go, and /etc's entries are appended after those that stay. The
    // certificates become a subtree and passwd a single file, while the pattern that matches
    // nothing and the link add no grant. The /dev/shm and /proc/kcore mounts lie outside what is
    // still granted and add none either.
    const Plan plan = HostGrants::of(planWith({{MountKind::bindData, "/etc/ssl/certs", "/etc/ssl/certs"},
                                                {MountKind::bindData, "/etc/nowhere-*", "/etc/nowhere-*"},
                                                {MountKind::file, "/etc/passwd", "root:x:0:0::/:/bin/sh\n"},
                                                {MountKind::link, "/etc/mtab", "../proc/self/mounts"},
                                                {MountKind::tmpfs, "/dev/shm", "67108864"},
                                                {MountKind::hide, "/proc/kcore", ""}}),
                                     report);
    EXPECT_EQ(grantedPaths(plan), (std::vector<std::string>{"/usr/**", "/s/**", "/etc/ssl/certs/**", "/etc/passwd"}));
    // A mount that leads to no grant is not by itself worth a report entry, so the list stays
    // empty here.
    EXPECT_EQ(report.missing, std::vector<std::string>{});
}

TEST(HostGrants, AReadOnlyPlaceInsideAWritableOneIsNamedAsStayingWritable) {
    Report report;
    // The returned plan is ignored, as only the report matters: /s is granted for writing as a
    // subtree, which also covers /s/.staged.
    HostGrants::of(planWith({{MountKind::bindReadOnly, "/s/.staged", "/s/.staged"}}), report);
    ASSERT_EQ(report.missing.size(), 1U);
    EXPECT_TRUE(report.missing[0].starts_with("read-only /s/.staged: ")) << report.missing[0];
}

TEST(HostGrants, APlaceBoundFromElsewhereIsNotGrantedOnTheHost) {
    Report report;
    // Inside the sandbox /tmp would be /s/tmp. Without the mount the same path means the host's
    // directory, so the grant added below must vanish and the report must name it.
    Plan plan = planWith({{MountKind::bindTemporary, "/tmp", "/s/tmp"}});
    plan.grants.push_back({"/tmp", true, LL::writeFile | LL::readFile});
    EXPECT_EQ(grantedPaths(HostGrants::of(plan, report)), (std::vector<std::string>{"/usr/**", "/s/**"}));
    ASSERT_EQ(report.missing.size(), 1U);
    EXPECT_TRUE(report.missing[0].starts_with("/tmp: the host's own")) << report.missing[0];
}

TEST(HostGrants, APlaceHiddenInsideAGrantIsRefused) {
    Report report;
    try {
        // The hidden path lies under /usr, which is granted as a subtree, so the launch is refused
        // with an exception. Compare /proc/kcore in the first test, which no remaining grant
        // covers and which passes silently.
        HostGrants::of(planWith({{MountKind::hide, "/usr/secret", ""}}), report);
        FAIL() << "a hidden place was left visible";
    } catch (const LaunchError& e) {
        EXPECT_EQ(e.status(), Status::unenforceable);
        EXPECT_TRUE(std::string(e.what()).find("/usr/secret cannot be hidden") != std::string::npos) << e.what();
    }
}

} // namespace
} // namespace SandboxExec
