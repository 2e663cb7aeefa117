// The supervisor of a launch without namespaces: what Landlock does not govern
// (the metadata of files, reads that need only read permission on an inode:
// extended attributes and inotify watches, connecting to unix sockets by path)
// is sent by a seccomp filter to the launcher, which stays outside the
// command's Landlock domain, checks the target itself and performs the call for
// the command.
#pragma once

#include "Plan.h"
#include "UniqueFd.h"

#include <string>
#include <vector>

namespace SandboxExec::Supervisor {

// What the supervisor allows: metadata changes only inside these writable places (canonical paths), pathname
// sockets only inside these granted places, reads of what Landlock does not check at an open (extended
// attributes, inotify watches) only of what the grants let the command read, and the command's own ids
// (uid/gid) for ownership changes.
struct Rules {
    std::vector<std::string> writable;
    std::vector<std::string> sockets;
    std::vector<std::string> readable;      // places whose files may be read (read_file beneath them)
    std::vector<std::string> listable;      // places whose directories may be listed (read_dir beneath them)
    std::vector<std::string> readableFiles; // single files granted for reading
    unsigned uid = 0;
    unsigned gid = 0;
    // The connector of abstract unix socket names (connectAbstractNames' other end); -1: they are refused.
    int connector = -1;
};

// The places of the plan where the command makes files (writable) and sockets, what it may read, and the user
// it runs as.
Rules rulesFor(const Plan& plan, const User& user);

// In the process that becomes the command (after no_new_privs, before the main filter): installs a filter that
// sends the supervised calls to a listener and returns the listener's descriptor (to be passed to the supervisor
// over a unix socket with SCM_RIGHTS, then closed here). The same filter refuses unix datagram sockets, the only
// ones that carry data to an address named in sendto or sendmsg, and fanotify, whose marks need only read
// permission. Throws LaunchError 71 when the kernel refuses it.
Kelvor::UniqueFd installNotifyFilter();

// The listener's way from the command's process to the supervisor's: over a unix socket, with SCM_RIGHTS.
// sendListener throws LaunchError 71; receiveListener gives an empty descriptor when none came.
void sendListener(int channel, int listener);
Kelvor::UniqueFd receiveListener(int channel);

// The connector: a process in a Landlock domain around the command's, scoped for abstract unix sockets (the
// keeper's), connects the abstract names the supervisor sends it and hands back the sockets. Landlock's scope
// then holds as it would for the command's own call: a name bound by a process of the run is reached, one of
// the host is not. Runs until the other end closes; never returns.
[[noreturn]] void connectAbstractNames(Kelvor::UniqueFd channel);

// Outside the command's Landlock domain: answers notifications until every process of the filter has gone.
// The calling thread first takes the command's ids and gives up every capability, for good (only that thread:
// run it in a thread or process of its own). Throws LaunchError 71 when it cannot become the command.
void serve(int listener, const Rules& rules);

} // namespace SandboxExec::Supervisor
