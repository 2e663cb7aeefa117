// Message helpers for failed system calls.
#include "Errors.h"

#include <cerrno>
#include <cstring>

namespace SandboxExec {

std::string systemReason(std::string_view action, std::string_view object, int err) {
    std::string reason(action);
    // With an empty object the colon follows the action directly, as in "fork: ...".
    if (!object.empty()) {
        reason += ' ';
        reason += object;
    }
    reason += ": ";
    reason += std::strerror(err);
    return reason;
}

void failSystem(int status, std::string_view action, std::string_view object) {
    // errno is passed by value, so building the string cannot change the code reported.
    throw LaunchError(status, systemReason(action, object, errno));
}

} // namespace SandboxExec
