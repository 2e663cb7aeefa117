#include "Check.h"

namespace SandboxCore::SandboxCheck {

CheckResult run(const std::string& launcher) {
    CheckResult result;
    result.sandboxExec = launcher;
    result.detail = "check is not implemented yet";
    return result;
}

} // namespace SandboxCore::SandboxCheck
