// Starts one child in its own process group with an empty standard input,
// captured and capped output, a timeout and interrupt handling.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SandboxCore {

struct SpawnOutcome {
    int32_t exitCode = 0;
    std::optional<int32_t> termSignal;
    bool timedOut = false;
    std::optional<int32_t> interruptedBy;
    std::string stdout; // raw bytes
    std::string stderr; // raw bytes
    bool truncated = false;
    int64_t durationMs = 0;
};

namespace Spawner {

inline constexpr std::string_view truncationMarker = "\n[kelvor-sandbox: output truncated]\n";

SpawnOutcome run(const std::string& executable, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& cwd, double timeout,
                 int64_t maxOutput);

} // namespace Spawner
} // namespace SandboxCore
