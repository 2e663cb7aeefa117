// Starting the command in place of the process: a bare name is found through
// the PATH of the environment, as a shell would.
#pragma once

#include <string>
#include <vector>

namespace SandboxExec::Exec {

// Executes argv with the process environment unchanged. Returns only by
// throwing: LaunchError 127 when the command is not found, 126 when it exists
// but cannot be executed.
[[noreturn]] void command(const std::vector<std::string>& argv);

// The candidate paths tried for a command word under a PATH value.
std::vector<std::string> candidates(const std::string& word, const char* path);

} // namespace SandboxExec::Exec
