// The validated description of what one sandboxed command may touch.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace SandboxCore {

struct SandboxPolicy {
    std::string sessionDir;
    std::vector<std::string> readFiles;   // canonical, unique, ascending
    std::vector<std::string> runtimeDirs; // canonical, unique, ascending
    std::string homeDir;

    std::string stagedDir() const { return sessionDir + "/.staged"; }
    std::string tmpDir() const { return sessionDir + "/tmp"; }
    std::vector<std::string> protectedDirs() const { return protectedDirs(homeDir); }

    // Key stores, cloud folders and external volumes, placed against a home directory.
    static std::vector<std::string> protectedDirs(const std::string& home);

    // Refuses (invalidPath, naming the link and `label`'s option) a path given as `given` that passes
    // through a session (this one, or any a run has marked) and is led out of it by a link found
    // there; `resolved` is where it ends.
    static void checkStaysInSession(const std::string& given, const std::string& resolved,
                                    const std::string& session, const std::string& label);

    // Resolves and checks every path; the only way to build a policy. Without
    // `home` the user database names the home directory.
    static SandboxPolicy make(const std::string& session, const std::vector<std::string>& reads,
                              const std::vector<std::string>& runtimes,
                              const std::optional<std::string>& home = std::nullopt);

    bool operator==(const SandboxPolicy&) const = default;
};

} // namespace SandboxCore
