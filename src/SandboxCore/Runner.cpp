#include "Runner.h"

#include "Errors.h"

namespace SandboxCore {

RunOptions::RunOptions(std::string session_, std::vector<std::string> command_)
    : session(std::move(session_)), command(std::move(command_)) {}

namespace SandboxRunner {

RunResult run(const RunOptions&, const std::string&) {
    throw SandboxError::internalError("run is not implemented yet");
}

} // namespace SandboxRunner
} // namespace SandboxCore
