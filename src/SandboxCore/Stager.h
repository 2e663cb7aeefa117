// The private read-only copy of one real data file inside the session's
// .staged directory, and its removal.
#pragma once

#include "Policy.h"
#include "UniqueFd.h"

#include <string>
#include <vector>

namespace SandboxCore::Stager {

// Where the copy is, whether it is whole (a signal leaves a partial one for cleanup), and the
// copy itself: a descriptor of its inode, which tells after cleanup whether any name of it is
// left, wherever a command may have linked it.
struct StagedCopy {
    std::string path;
    bool complete = true;
    Kelvor::UniqueFd inode;
};

// Copies `original` to stagedDir/real-<32 hex>[.ext], mode 0600, holes kept. The source is
// opened, then checked (a regular file on a file system that holds data), then copied up to
// the size it had, and refused if it changed meanwhile. A byte that arrives on `stopFd` (the
// signal trap's pipe, -1 for none) ends the copy incomplete; the byte stays for the caller.
StagedCopy stage(const std::string& original, const SandboxPolicy& policy, int stopFd = -1);
// Removes a leftover stagedDir (never following a link); throws staging.
void removeStale(const SandboxPolicy& policy);
// Removes stagedDir; true when the staged data is really gone: stagedDir is gone and the copy
// (when there is one) has no link left. Never throws.
bool cleanup(const SandboxPolicy& policy, const StagedCopy* copy);
// The names of a copy that survived cleanup found below `dir`, walked without following links
// and without leaving its file system; a few at most, after a bounded walk.
std::vector<std::string> namesOf(const StagedCopy& copy, const std::string& dir);
// Removes a stagedDir that the command made in a run that staged nothing: it holds none of the
// caller's data, so it never counts as a surviving copy. "" once it is gone, else why it is not.
std::string removeLeftover(const SandboxPolicy& policy);
// 1 to 10 ASCII letters or digits after the last "." of the last component, lower-cased; else "".
std::string sanitizedExtension(const std::string& path);

} // namespace SandboxCore::Stager
