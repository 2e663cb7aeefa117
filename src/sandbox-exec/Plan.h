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

// How one place inside the sandbox is made. The sandbox's root is a fresh,
// size-limited tmpfs that holds nothing but these places; it is read-only once
// they are all in place.
enum class MountKind {
    bindReadOnly, // source, a path of the host (a '*' in its last component matches names), read-only;
                  // a symbolic link is copied as the same link; nothing where the source is missing
    bindWritable, // the same, read-write but noexec, nosuid, nodev (and everything below it noexec)
    bindRuntime,  // a place inside a writable one that the profile lets run and map code: bound over
                  // itself after that place, read-write, exec, nosuid, nodev (what is mounted below it keeps noexec)
    bindData,     // the same as bindReadOnly, and noexec all the way down: read, never executed nor mapped as code
    bindTemporary, // the session's temporary directory at /tmp: read-write, noexec, nosuid, nodev, its own mount
                   // alone (places bound below it keep their kind, their mount points made in it); nothing
                   // where the source is not a directory
    hide,         // an empty read-only directory, or an empty file, over what is there; nothing where nothing is
    tmpfs,        // a fresh writable tmpfs, noexec, nosuid, nodev, limited to source bytes
    proc,         // the proc file system of the sandbox's PID namespace, read-only
    link,         // a symbolic link whose target is source
    file,         // a read-only file whose content is source
    replace,      // a read-only file laid over the file there, with what ProcFiles makes for the name in
                  // source (from what is there at that moment); nothing where no file is
};

struct Mount {
    MountKind kind;
    std::string path;   // inside the sandbox
    std::string source; // see MountKind
    bool operator==(const Mount&) const = default;
};

// The host name inside (a UTS namespace of the run's own); /etc/hosts names it too.
inline constexpr const char* sandboxHostName = "kelvor-sandbox";

// The user the command runs as, for the sandbox's /etc/passwd and /etc/group.
struct User {
    unsigned uid = 0;
    unsigned gid = 0;
    std::string name = "root";
    std::string group = "root";
    bool operator==(const User&) const = default;
};

struct Plan {
    std::vector<PathGrant> grants;
    // Subtrees the profile lets map code as executable: the dynamic loader
    // found inside them gets EXECUTE, so that dynamically linked programs start.
    std::vector<std::string> loaderRoots;
    // Everything that exists inside the sandbox, in the order it is made
    // (a place comes after the place that holds it).
    std::vector<Mount> mounts;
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
