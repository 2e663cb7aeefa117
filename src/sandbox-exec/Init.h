// The process design of a launch: the launcher outside the PID namespace, a
// minimal init as pid 1 inside it, and the command as init's child. When the
// command ends, init ends and the kernel kills everything left inside; when the
// launcher is killed, init is killed with it.
#pragma once

#include <functional>

namespace SandboxExec::Init {

// Call right after unsharing the PID namespace. Forks init, which runs confine
// (mounts, privileges, Landlock, filter), then starts the command's process
// (sharing init's memory until it executes) and runs start in it. Meanwhile
// this process forwards the signals it receives to init (init forwards them to
// the command); once init has ended it runs finish (what must be done before
// the launcher ends), then ends the way the command ended: its exit code, or
// death by the same signal without a core file. init is not dumpable: the
// command can reach none of its /proc entries.
[[noreturn]] void run(const std::function<void()>& confine, const std::function<void()>& start,
                      const std::function<void()>& finish);

// Ends the calling process the way a raw wait status says: the same exit code,
// or death by the same signal (no core file is written).
[[noreturn]] void mirror(int waitStatus);

} // namespace SandboxExec::Init
