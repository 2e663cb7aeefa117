// Removing a tree that a sandboxed command may have shaped: any depth, any width,
// with a fixed number of descriptors and a flat stack, never following a link.
#pragma once

#include <string>

namespace SandboxCore::TreeRemoval {

// Removes path and everything below it (a link or file as such); 0 when it is gone, else
// the errno of the first step that failed (EAGAIN when a directory was moved away while
// the walk was below it). The walk holds one directory open at a time and goes back up
// through "..", checked against the directory it came down from. A directory of the caller's
// that its owner may not read, write or search (as a command can leave one) is given those
// rights before it is emptied, through a descriptor of its own.
int remove(const std::string& path);

} // namespace SandboxCore::TreeRemoval
