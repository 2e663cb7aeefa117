// The plan of one launch: what the compiler made of a profile, as a plain value
// that can be printed and compared without applying anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace SandboxExec {

// One Landlock path rule. A subtree grant covers the path and everything below
// it; a file grant covers the path alone and is skipped when the path turns out
// to be a directory (a rule on a directory would cover its whole tree).
struct PathGrant {
    std::string path;
    bool subtree = true;
    std::uint64_t access = 0; // LandlockAbi rights
    bool operator==(const PathGrant&) const = default;
};

struct Plan {
    std::vector<PathGrant> grants;
    // Subtrees the profile lets map code as executable: the dynamic loader
    // found inside them gets EXECUTE, so that dynamically linked programs start.
    std::vector<std::string> loaderRoots;
    // Writable places: mounted read-write, noexec, nosuid, nodev; every other
    // mount is read-only.
    std::vector<std::string> writable;
    // Places inside a writable one where writing is denied: read-only bind mounts.
    std::vector<std::string> readOnly;
    // Places inside a readable one where reading is denied: covered by an empty
    // read-only file system.
    std::vector<std::string> hidden;
    bool privateShm = false; // POSIX semaphores: a private tmpfs on /dev/shm
    bool sysctlRead = false; // the few kernel-information files runtimes read
    // What the profile asks for that is not granted, and why (stricter is fine).
    std::vector<std::string> notes;
    bool operator==(const Plan&) const = default;
};

namespace PlanText {
// Names of the rights in a Landlock access mask, in bit order ("read_file read_dir").
std::string rights(std::uint64_t access);
// The whole plan, one item per line; what --print-plan writes.
std::string describe(const Plan& plan);
} // namespace PlanText

} // namespace SandboxExec
