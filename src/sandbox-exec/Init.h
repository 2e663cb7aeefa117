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

// Without a PID namespace: forks a keeper, which makes a session of its own,
// becomes the subreaper of everything the command starts, and runs keep (which
// puts it in a Landlock domain whose signal scope is what kill(-1) then
// reaches: the keeper and what it starts, nothing else). Then it starts the
// command's process (sharing its memory until it executes), which runs start:
// confinement and execve. When the command ends, or the launcher dies, the
// keeper SIGKILLs every process of its domain (double-forked and setsid'ed ones
// included) and reaps them all before it ends. The launcher runs beside right
// after the fork, forwards signals, then finishes and mirrors as run does.
[[noreturn]] void runKeeper(const std::function<void()>& keep, const std::function<void()>& start,
                            const std::function<void()>& beside, const std::function<void()>& finish);

// Ends the calling process the way a raw wait status says: the same exit code,
// or death by the same signal (no core file is written).
[[noreturn]] void mirror(int waitStatus);

} // namespace SandboxExec::Init
