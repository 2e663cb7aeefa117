/*
 * Supplies the steps of a launch that runs the command without namespaces, split over three
 * processes. In the launcher, the Landlock check, the user, TMPDIR and the report text come first,
 * since the processes forked later inherit their results. The keeper then enters its scoped domain
 * before it forks the connector, so that both share it. The command's process sends its
 * notification listener over one socketpair to the launcher, where supervise answers on it.
 */
#include "WithoutNamespaces.h"

#include "Errors.h"
#include "PathText.h"
#include "Users.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace SandboxExec::WithoutNamespaces {

void requireLandlock(const Landlock::Use& landlock, const std::string& refusal) {
    if (landlock.abi >= 6) return;
    throw LaunchError(Status::unenforceable,
                      refusal + "; a launch without namespaces is allowed here, but needs Landlock ABI 6 or later "
                                "(Linux 6.12), which this kernel does not have (" +
                          (landlock.abi ? "ABI " + std::to_string(landlock.abi) : std::string("no Landlock")) +
                          "): below it signals to processes outside the run and abstract unix sockets of the host "
                          "are not scoped, and no namespace would hold them");
}

// Users::inside would give a root caller uid 1000, which is true only under a user namespace's
// map, so root gets a default User here.
User commandUser() {
    if (::geteuid() == 0) return User{};
    return Users::inside();
}

// With writable places /work and /data in that order, a TMPDIR of /data/x stays, while /tmp or an
// unset TMPDIR becomes /work/tmp. With no writable place it is left alone.
void keepTemporaryFilesInside(const Plan& plan) {
    std::vector<std::string> writable;
    for (const auto& mount : plan.mounts)
        if (mount.kind == MountKind::bindWritable) writable.push_back(mount.path);
    if (writable.empty()) return;
    const char* tmpdir = std::getenv("TMPDIR");
    for (const auto& place : writable)
        if (tmpdir && Kelvor::PathText::isSameOrInside(tmpdir, place)) return;
    if (::setenv("TMPDIR", (writable.front() + "/tmp").c_str(), 1) != 0)
        failSystem(Status::unenforceable, "setenv", "TMPDIR");
}

// Checks nothing itself: Landlock has TCP rules from ABI 4 and scopes from ABI 6, so the text
// holds only after requireLandlock has passed.
void describe(Report& report) {
    report.layers.push_back("no namespaces (refused here; allowed by launcher.conf): the host's own file system "
                            "held by Landlock alone (files, TCP, signal and abstract-socket scopes), a keeper that "
                            "kills every process of the run when it ends");
    report.missing.push_back("stat metadata of any path: Landlock governs none, and no mount view hides the host's "
                             "tree");
    report.missing.push_back("/proc: the container's own, so its other processes and their command lines are "
                             "visible");
    report.missing.push_back("refusing to execute memfds: vm.memfd_noexec belongs to the PID namespace, which the "
                             "run shares with the container");
    report.missing.push_back("/dev/shm: the container's shared one, not a private one");
    report.missing.push_back("noexec places: a library written in the session can be mapped as code (no more than "
                             "anonymous executable memory allows)");
    report.missing.push_back("host name: the container's");
    report.missing.push_back("fanotify: refused (a mark needs only read permission, which nothing here checks; "
                             "inotify works, through the supervisor)");
}

void enterKeepersDomain(const Landlock::Use& landlock) {
    // Landlock lets a process without CAP_SYS_ADMIN restrict itself only once this is set; forked
    // children inherit it.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failSystem(Status::unenforceable, "prctl", "PR_SET_NO_NEW_PRIVS");
    Landlock::restrictScopes(landlock.abi);
}

// Taken by value, so the keeper's copy of the channel does not outlive this call.
void startConnector(Kelvor::UniqueFd channel) {
    const pid_t connector = ::fork();
    if (connector < 0) failSystem(Status::unenforceable, "fork", "(connector)");
    if (connector == 0) Supervisor::connectAbstractNames(std::move(channel));
}

void dieWithTheKeeper() {
    // The request survives execve but forked children do not inherit it, so it covers this one
    // process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) failSystem(Status::unenforceable, "prctl", "PR_SET_PDEATHSIG");
}

Channel supervisorChannel() {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries and shows end of file once every copy of the other
    // end is closed.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        failSystem(Status::unenforceable, "socketpair", "(supervisor)");
    return Channel{Kelvor::UniqueFd(pair[0]), Kelvor::UniqueFd(pair[1])};
}

void handOverSupervision(Kelvor::UniqueFd channel, Report& report) {
    // This process's copy of the listener closes on return; the descriptor sent over the channel
    // keeps it alive outside.
    const auto listener = Supervisor::installNotifyFilter();
    Supervisor::sendListener(channel.get(), listener.get());
    report.layers.push_back("a supervisor outside the sandbox for metadata changes (only inside the writable "
                            "places), reads of extended attributes and inotify watches (only of what the command may "
                            "read) and connects to unix sockets by name (pathnames only inside granted places, "
                            "abstract names only of the run)");
}

void supervise(const Kelvor::UniqueFd& channel, const Supervisor::Rules& rules) {
    // An empty listener ends the supervisor's thread here, so the launcher's join does not wait on
    // it.
    if (const auto listener = Supervisor::receiveListener(channel.get())) Supervisor::serve(listener.get(), rules);
}

} // namespace SandboxExec::WithoutNamespaces
