// The `check` self-test: the launcher is there, applies a deny-default
// profile and really enforces it.
#pragma once

#include "Runner.h"

#include <string>

namespace SandboxCore {

struct CheckResult {
    bool available = false;
    std::string sandboxExec = SandboxRunner::sandboxExec;
    bool applies = false;
    bool enforces = false;
    std::string osVersion;
    std::string detail;
};

namespace SandboxCheck {

// Never throws; every failure becomes the result's detail.
CheckResult run(const std::string& launcher = SandboxRunner::sandboxExec);

} // namespace SandboxCheck
} // namespace SandboxCore
