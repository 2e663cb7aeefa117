// Reads the launcher's own seccomp mode and capabilities from /proc/self/status
// and the user-namespace sysctls; nothing here changes the machine.
#include "Refusal.h"

#include <cerrno>
#include <fstream>
#include <string>

namespace SandboxExec::Refusal {
namespace {

// Used as a shift count on the CapEff mask, so it is a bit number and not a mask: bit 21 is
// 0x200000.
constexpr unsigned capSysAdmin = 21;

// The value of a "Name:\tvalue" line of /proc/self/status, empty when missing.
std::string statusField(const std::string& name) {
    // Opened anew on each call, so the answer is the process's state at that moment.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) {
            // The search starts just past the colon: for "Seccomp:\t2" it starts at index 8, finds
            // the value at 9 and returns "2".
            const auto start = line.find_first_not_of(" \t", name.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    return "";
}

// A sysctl's value as text, empty where this kernel has no such sysctl or it cannot be read.
std::string sysctl(const char* path) {
    // A failed open makes the extraction below fail too, which leaves value empty. The extraction
    // also drops the trailing newline, so callers can compare with "0" or "1" directly.
    std::ifstream in(path);
    std::string value;
    in >> value;
    return value;
}

// Mode 2 is filter mode. The colon that statusField appends keeps a "Seccomp_filters" line from
// matching.
bool underSeccompFilter() { return statusField("Seccomp") == "2"; }

bool holdsSysAdmin() {
    const std::string effective = statusField("CapEff");
    if (effective.empty()) return false;
    try {
        // CapEff is hexadecimal without a prefix, hence base 16: 0000000000200000 shifted right by
        // 21 leaves 1.
        return (std::stoull(effective, nullptr, 16) >> capSysAdmin) & 1;
    } catch (const std::exception&) {
        // An unreadable mask counts as not holding the capability, so a parse error never replaces
        // the refusal being explained.
        return false;
    }
}

std::string seccompAdvice(std::string_view call) {
    return "this process already runs under a seccomp filter, most likely the container's seccomp profile, which "
           "refuses " + std::string(call) + " (Docker's default profile allows unshare, mount and namespaces in "
           "clone only with CAP_SYS_ADMIN, and pivot_root not at all): run the container with the profile shipped "
           "in " + std::string(containerSeccompProfile) + " (docker or podman run --security-opt seccomp=FILE, "
           "Kubernetes: securityContext.seccompProfile of type Localhost)";
}

// Goes from the specific to the general: errno values with a meaning of their own, then for EPERM
// the sysctls, the seccomp filter and a catch-all.
std::string userNamespaceCause(std::string_view call, int err) {
    if (err == ENOSPC)
        return "user namespaces are turned off or used up here: the sysctl user.max_user_namespaces is " +
               sysctl("/proc/sys/user/max_user_namespaces") + ": raise it (on the host, for a container)";
    if (err == EUSERS) return "user namespaces are nested too deep here (the kernel allows 32 levels)";
    if (err != EPERM) return "";
    // Both sysctls bind only processes without CAP_SYS_ADMIN. On a kernel that lacks one, the
    // empty string matches neither value and the next test runs.
    if (!holdsSysAdmin() && sysctl("/proc/sys/kernel/unprivileged_userns_clone") == "0")
        return "the sysctl kernel.unprivileged_userns_clone is 0, which refuses user namespaces to processes without "
               "CAP_SYS_ADMIN: set it to 1";
    if (!holdsSysAdmin() && sysctl("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
        return "AppArmor restricts user namespaces (the sysctl kernel.apparmor_restrict_unprivileged_userns is 1): "
               "load the package's profile for the launcher, which allows them (apparmor_parser -r " +
               std::string(apparmorProfile) + "), or set the sysctl to 0";
    if (underSeccompFilter()) return seccompAdvice(call);
    return "the kernel refuses this process a user namespace (a security module's policy, or a chroot)";
}

} // namespace

// An empty result tells fail() to append nothing.
std::string cause(Step step, std::string_view call, int err) {
    switch (step) {
    case Step::userNamespace: return userNamespaceCause(call, err);
    case Step::namespaces:
        if (err != EPERM) return "";
        if (underSeccompFilter()) return seccompAdvice(call);
        return "the new user namespace holds no privilege: this system restricts user namespaces (AppArmor's "
               "userns restriction does this)";
    case Step::setUp:
        return err == EPERM && underSeccompFilter() ? seccompAdvice(call) : "";
    }
    return "";
}

void fail(Step step, std::string_view action, std::string_view object) {
    // Saved before anything else, since building strings and reading /proc in cause() can
    // overwrite errno.
    const int err = errno;
    std::string reason = systemReason(action, object, err);
    // For setUp the advice names the action alone; the object still appears in the system reason.
    const std::string why = cause(step, std::string(action) + (step == Step::setUp ? "" : " " + std::string(object)), err);
    // The wrapping comes before the cause is appended, so the parentheses hold only the system's
    // own message.
    if (step == Step::userNamespace) reason = "user namespaces are refused here, and the sandbox needs one (" + reason + ")";
    if (step == Step::namespaces) reason = "the sandbox's namespaces are refused inside its user namespace (" + reason + ")";
    if (!why.empty()) reason += ": " + why;
    // Not a Refused, so a handler for Refused does not catch a failure in setUp.
    if (step == Step::setUp) throw LaunchError(Status::unenforceable, reason);
    throw Refused(Status::unenforceable,
                  reason + "; or, where the installation accepts a sandbox without namespaces (held by Landlock ABI 6 "
                           "or later, the filter and a supervisor, with what that leaves open named in "
                           "sandbox-exec(1)), allow it with \"without-namespaces = allow\" in /etc/kelvor-sandbox/"
                           "launcher.conf");
}

} // namespace SandboxExec::Refusal
