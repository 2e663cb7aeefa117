// One `run` from options to result, the contract with the launcher, and the
// environment the sandboxed command receives.
#pragma once

#include "Errors.h"
#include "Policy.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace SandboxCore {

using Environment = std::map<std::string, std::string>;

struct RunOptions {
    std::string session;
    std::vector<std::string> reads;
    std::vector<std::string> runtimes;
    std::optional<std::string> stageReal;
    double timeout = 300.0;
    int64_t maxOutput = 1048576;
    std::vector<std::string> command;
    Environment parentEnv;

    // The two required fields; the rest take their defaults, parentEnv the process environment.
    RunOptions(std::string session, std::vector<std::string> command);
};

struct RunResult {
    int32_t exitCode = 0;
    bool timedOut = false;
    int64_t durationMs = 0;
    // The captured bytes, marker included; decoded with repair where the document is
    // written, so that the output is never held twice.
    std::string stdout;
    std::string stderr;
    bool truncated = false;
    bool stagedDeleted = true;
    std::string profileSha256;
    std::optional<int32_t> termSignal;
    std::optional<std::string> interruptedBy;
    // Not part of the document: a line for the caller's diagnostics about what the run could
    // not tidy up that is no copy of real data (a .staged the command made); empty when none.
    std::string notice;
};

namespace SandboxRunner {

inline const std::string sandboxExec = "/usr/bin/sandbox-exec";

// `launcher` is the product's constant; tests pass a fake.
RunResult run(const RunOptions& options, const std::string& launcher = sandboxExec);
// Nothing when the launcher applied the profile; the interrupting signal otherwise.
std::optional<int> preflight(const std::string& profile, const Environment& env, const std::string& cwd,
                             const std::string& launcher = sandboxExec);
std::string signalName(int number);
Environment childEnvironment(const SandboxPolicy& policy, const std::optional<std::string>& stagedFile,
                             const Environment& parentEnv);
std::string childPath(const SandboxPolicy& policy);
// The staging error that replaces a failure after which a staged copy survived:
// the failure's text, then "; and the <which> in <stagedDir> could NOT be deleted".
SandboxError survivedCopyError(const std::string& cause, const std::string& which, const std::string& stagedDir);

} // namespace SandboxRunner
} // namespace SandboxCore
