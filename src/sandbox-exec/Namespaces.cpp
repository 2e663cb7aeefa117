// unshare and the one-line maps of the run's user namespace.
#include "Namespaces.h"

#include "Errors.h"
#include "Refusal.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace SandboxExec::Namespaces {
namespace {

void writeFile(const char* path, const std::string& text) {
    Kelvor::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw LaunchError(Status::unenforceable,
                          "user namespaces are restricted on this machine: " + systemReason("write", path, errno));
}

// The mount namespace is init's alone (enterMount): the launcher stays in the caller's, where it can tidy the
// session's temporary directory once the run has ended.
constexpr int otherNamespaces = CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWCGROUP;
const std::string otherNamespacesNames = "mount, network, IPC, PID, UTS and cgroup namespaces";

// One id inside for the caller's own outside (its ids from before the unshare: inside they read as the
// overflow id until mapped): a map any process may write for itself, root or not, with or without
// CAP_SETUID where it runs.
void mapIds(const User& inside, uid_t uid, gid_t gid) {
    // Writing "deny" first is what lets a process map its own group without CAP_SETGID outside.
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", std::to_string(inside.uid) + " " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", std::to_string(inside.gid) + " " + std::to_string(gid) + " 1");
}

void nameTheHost(Report& report) {
    // The host's name is the host's: the run has one of its own. A container's seccomp profile may refuse
    // naming it (podman's and Docker's defaults do, without CAP_SYS_ADMIN): the run then keeps the
    // container's own name, in a namespace of its own all the same.
    if (::sethostname(sandboxHostName, std::strlen(sandboxHostName)) == 0) return;
    if (errno != EPERM) failSystem(Status::unenforceable, "sethostname", sandboxHostName);
    const std::string why = Refusal::cause(Refusal::Step::setUp, "sethostname", EPERM);
    report.missing.push_back(std::string("host name: sethostname is refused (") +
                             (why.empty() ? std::strerror(EPERM) : why) + "), so the run keeps the container's host "
                             "name instead of " + sandboxHostName + ", and its /etc/hosts does not name it");
}

} // namespace

User enter(const User& inside, Report& report) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) {
        const int refused = errno;
        // Root whose user namespace is refused (the kernel gives none to a process in a chroot, as build
        // farms use; a sysctl may turn them off) still makes the other namespaces itself, as root always
        // could: the command then runs as root, without any capability, instead of as the ordinary user.
        if (uid != 0 || ::unshare(otherNamespaces) != 0) {
            errno = refused;
            Refusal::fail(Refusal::Step::userNamespace, "unshare", "CLONE_NEWUSER");
        }
        report.layers.push_back(otherNamespacesNames);
        report.missing.push_back(std::string("user namespace: refused here (") + std::strerror(refused) +
                                 "; a process in a chroot never gets one), so the command runs as root without "
                                 "any capability instead of as the ordinary user " + inside.name);
        nameTheHost(report);
        return User{};
    }
    mapIds(inside, uid, gid);
    if (::unshare(otherNamespaces) != 0)
        Refusal::fail(Refusal::Step::namespaces, "unshare", "(" + otherNamespacesNames + ")");
    report.layers.push_back("user (uid " + std::to_string(inside.uid) + " and gid " + std::to_string(inside.gid) +
                            " inside, the caller's own outside), " + otherNamespacesNames);
    nameTheHost(report);
    return inside;
}

void enterMount() {
    if (::unshare(CLONE_NEWNS) != 0) Refusal::fail(Refusal::Step::namespaces, "unshare", "(mount namespace)");
}

} // namespace SandboxExec::Namespaces
