// The command's standard descriptors 0, 1 and 2 carry no inode of the host
// that it could change (mode, owner, times, extended attributes: Landlock
// governs none of them) and no socket that reaches past its peer. Pipes and
// connected unix stream or seqpacket sockets are kept as they are (their
// inodes belong to no file system of the host); the host's null device is
// replaced by the sandbox's, on a read-only mount; anything else (a terminal,
// a regular file, another device, any other socket) is replaced by a pipe that
// a relay process outside the sandbox copies to or from it (the command then
// sees no terminal).
#pragma once

#include "UniqueFd.h"

#include <sys/types.h>

namespace SandboxExec::StandardStreams {

// The relay's processes, one per relayed stream (-1: none); 1 and 2 share one
// when they are the same open file. finish() waits until the output relays
// have copied the last byte (they end when every writer of their pipe is gone,
// so it closes the caller's 0, 1 and 2) and ends the input relay; one that
// reads a regular file first leaves its offset just past what the command read.
struct Relay {
    pid_t input = -1;
    Kelvor::UniqueFd stopInput; // closed to ask the input relay of a regular file to give back what is unread
    pid_t outputs[2] = {-1, -1};
    void finish();
};

// Outside, before the namespaces: replaces each of 0, 1 and 2 that is neither
// closed, a pipe, a connected unix stream socket nor the null device by a pipe
// and starts the relay.
Relay relayHostFiles();

// In init, in the new root before Landlock: reopens each of 0, 1 and 2 that is
// the null device on the sandbox's /dev/null (same access mode).
void reopenNullInside();

} // namespace SandboxExec::StandardStreams
