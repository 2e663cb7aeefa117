// unshare and the identity maps of a rootless user namespace.
#include "Namespaces.h"

#include "Errors.h"
#include "Plan.h"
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

void enterUserNamespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0)
        throw LaunchError(Status::unenforceable,
                          "user namespaces are refused on this machine, so a non-root user cannot be confined (" +
                              systemReason("unshare", "CLONE_NEWUSER", errno) + ")");
    // Writing "deny" first is what lets an unprivileged process map its group.
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

} // namespace

std::string enter() {
    const bool rootless = ::geteuid() != 0;
    if (rootless) enterUserNamespace();
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWCGROUP) != 0) {
        const auto reason =
            systemReason("unshare", "(mount, network, IPC, PID, UTS and cgroup namespaces)", errno);
        // Some systems (AppArmor's userns restriction) allow the user namespace but strip its privileges.
        if (rootless && errno == EPERM)
            throw LaunchError(Status::unenforceable,
                              "user namespaces are restricted on this machine, so a non-root user cannot be "
                              "confined (" + reason + ")");
        throw LaunchError(Status::unenforceable, reason);
    }
    // The host's name is the host's: the run has one of its own.
    if (::sethostname(sandboxHostName, std::strlen(sandboxHostName)) != 0) failSystem(Status::unenforceable, "sethostname", sandboxHostName);
    return rootless ? "user, mount, network, IPC, PID, UTS and cgroup namespaces"
                    : "mount, network, IPC, PID, UTS and cgroup namespaces";
}

} // namespace SandboxExec::Namespaces
