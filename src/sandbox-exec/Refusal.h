// Why this machine or the container around the launcher refused a step of the
// launch, in words the person who deploys the tool can act on: the container's
// seccomp profile, the sysctls and security modules that turn user namespaces off.
#pragma once

#include <string>
#include <string_view>

namespace SandboxExec::Refusal {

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

// Throws LaunchError 71: "action object: strerror(errno)", then the cause.
[[noreturn]] void fail(Step step, std::string_view action, std::string_view object);

} // namespace SandboxExec::Refusal
