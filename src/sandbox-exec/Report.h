// What a launch put in force and what it had to leave out of the sandbox's
// world: `sandbox-exec --report` sets everything up as for a command, then
// prints this instead of starting one (`kelvor-sandbox check` shows it).
#pragma once

#include <string>
#include <vector>

namespace SandboxExec {

struct Report {
    std::vector<std::string> layers;  // in force, in the order they were set up
    std::vector<std::string> missing; // "what: why", for a part of the world a launch went on without
};

namespace ReportText {
// "in force: A; B; C\n" and, when something is missing, "missing: X; Y\n".
std::string describe(const Report& report);
} // namespace ReportText

} // namespace SandboxExec
