// Why this machine or the container around the launcher refused a step of the
// launch, in words the person who deploys the tool can act on: the container's
// seccomp profile, the sysctls and security modules that turn user namespaces off.
#pragma once

#include "Errors.h"

#include <string>
#include <string_view>

namespace SandboxExec::Refusal {

// Where the package puts its AppArmor profile for the launcher (Ubuntu refuses user namespaces to
// programs without one).
inline constexpr const char* apparmorProfile = "/etc/apparmor.d/usr.bin.sandbox-exec";

// Where the shipped seccomp profile for containers is installed.
inline constexpr const char* containerSeccompProfile = "/usr/share/doc/kelvor-sandbox/container-seccomp.json";

enum class Step {
    userNamespace, // unshare(CLONE_NEWUSER)
    namespaces,    // unshare of the other namespaces, from inside the new user namespace
    setUp,         // inside the namespaces: the mount API, pivot_root, sethostname
};

// The likely cause of err from call at step, from what this process can see of
// its situation (its seccomp mode, capabilities, the sysctls); empty when none is known.
std::string cause(Step step, std::string_view call, int err);

// The namespaces themselves were refused (steps userNamespace and namespaces): where the
// installation allows it, the launcher then runs without them.
class Refused : public LaunchError {
public:
    using LaunchError::LaunchError;
};

// Throws LaunchError 71: "action object: strerror(errno)", then the cause; a Refused for the steps
// that make namespaces, whose reason also names the launch without namespaces and how to allow it.
[[noreturn]] void fail(Step step, std::string_view action, std::string_view object);

} // namespace SandboxExec::Refusal
