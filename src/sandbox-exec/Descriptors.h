// Descriptors the launcher's caller left open: none of them reaches the command.
#pragma once

namespace SandboxExec::Descriptors {

// Closes every descriptor but 0, 1 and 2. An inherited descriptor would carry
// access the profile does not grant (a host file opened for reading can be
// reopened for writing through /proc/self/fd where Landlock is not there to
// refuse it), so the command starts with the standard three only.
void closeInherited();

// Closes every descriptor from first on; false where that could not be done. For a process forked from the
// launcher, which must throw nothing.
bool closeFrom(unsigned first) noexcept;

} // namespace SandboxExec::Descriptors
