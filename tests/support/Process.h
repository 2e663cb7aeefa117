// A program started as a child process of the test, with its standard output
// and standard error captured through pipes and standard input from /dev/null.
#pragma once

#include "support/TempDir.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

using Environment = std::map<std::string, std::string>;

// This process's own environment, for a child that should inherit it (with changes).
Environment currentEnvironment();

struct Identity {
    uid_t uid;
    gid_t gid;
};

// Exit statuses of a child that failed before its program ran.
inline constexpr int cannotHideSystemLauncher = 125;
inline constexpr int cannotPrepareChild = 126;
inline constexpr int cannotExec = 127;

struct ProcessOptions {
    std::optional<Identity> as; // become this user before the exec (root only)
    // Run in a private mount namespace where /usr/bin/sandbox-exec is covered by a
    // plain, non-executable file, so the program sees no system launcher. Nothing
    // outside the child changes; where "/" cannot be made private (no root, or a
    // chroot whose root is no mount point) the child exits with cannotHideSystemLauncher.
    bool hideSystemLauncher = false;
};

struct ProcessResult {
    int status = 0; // raw wait status
    std::string out;
    std::string err;
    bool overran = false; // killed because it outlived the bound given to finish()
    bool exited() const;
    int exitCode() const;   // -1 unless it exited
    int termSignal() const; // 0 unless a signal ended it
};

// One started process, in "/" with exactly the given environment and the
// default signal dispositions; killed and reaped on destruction.
class Process {
public:
    // argv[0] is the program's path.
    Process(const std::vector<std::string>& argv, const Environment& env, const ProcessOptions& options = {});
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();
    pid_t pid() const { return pid_; } // -1 once finished
    void signal(int number) const;
    // Collects the output and waits for the end; with a bound, kills the process when it outlives it.
    ProcessResult finish(std::optional<std::chrono::milliseconds> bound = std::nullopt);

private:
    std::optional<TempDir> scratch_; // holds the file that covers the system launcher
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Starts the program and waits for it, for at most a minute.
ProcessResult runProcess(const std::vector<std::string>& argv, const Environment& env,
                         const ProcessOptions& options = {});

// Polls `condition` every 20 ms until it holds or `bound` passes; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound);

} // namespace TestSupport
