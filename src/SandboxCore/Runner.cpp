#include "Runner.h"

#include "Errors.h"
#include "Paths.h"
#include "ProfileBuilder.h"
#include "SessionLock.h"
#include "SessionMark.h"
#include "SignalTrap.h"
#include "Spawner.h"
#include "Stager.h"
#include "Text.h"

#include <cerrno>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace SandboxCore {
namespace {

constexpr const char* preflightCommand = "/usr/bin/true";
constexpr double preflightTimeout = 15.0;
constexpr int64_t preflightMaxOutput = 65536;

Environment processEnvironment() {
    Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = Text::decodeUtf8(*entry);
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        env.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return env;
}

bool isLocaleCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '@' || c == '-';
}

std::vector<std::string> launcherArguments(const std::string& launcher, const std::string& profile,
                                           const std::vector<std::string>& command) {
    std::vector<std::string> argv{launcher, "-p", profile, "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// The session's tmp is the session's own directory: a link found there (a command may leave one) is
// replaced, never followed, so that TMPDIR names no place outside. Anything else under that name is
// left as it is: a file there may be the caller's.
void makeSessionTmp(const SandboxPolicy& policy) {
    const std::string tmp = policy.tmpDir();
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return;
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
            throw SandboxError::internalError(Errors::callFailed("unlink", tmp, errno));
    }
    if (::mkdir(tmp.c_str(), 0700) != 0) throw SandboxError::internalError(Errors::callFailed("mkdir", tmp, errno));
}

// The session directory's mode as the run found it. A command may take its owner's rights away
// (`chmod 600 .`), after which the tool could neither clear .staged nor mark the session: the mode
// is put back through the descriptor that holds the session, before anything else is done there.
struct SessionHold {
    Kelvor::UniqueFd fd;
    mode_t mode = 0;
};

SessionHold holdSession(const SandboxPolicy& policy) {
    SessionHold hold{SessionLock::acquire(policy)};
    struct stat st {};
    if (::fstat(hold.fd.get(), &st) != 0)
        throw SandboxError::internalError(Errors::callFailed("fstat", policy.sessionDir, errno));
    hold.mode = st.st_mode & 07777;
    return hold;
}

void putBackMode(const SessionHold& hold) {
    struct stat st {};
    if (::fstat(hold.fd.get(), &st) == 0 && (st.st_mode & 07777) != hold.mode) ::fchmod(hold.fd.get(), hold.mode);
}

// Marks the session. One whose owner may not write it (0500) is opened to its owner for as long as that
// takes: its command could do the same and then write there.
void markSession(const SandboxPolicy& policy, const SessionHold& hold) {
    constexpr mode_t ownerWrites = S_IWUSR | S_IXUSR;
    if ((hold.mode & ownerWrites) == ownerWrites || ::fchmod(hold.fd.get(), hold.mode | ownerWrites) != 0)
        return SessionMark::place(policy.sessionDir);
    struct ModeBack {
        const SessionHold& hold;
        ~ModeBack() { putBackMode(hold); }
    } modeBack{hold};
    SessionMark::place(policy.sessionDir);
}

// The staged copy, incomplete when a signal on `trapFd` stopped it (the signal is left for the
// caller to take). A failure is rethrown as it was when the partial copy is gone.
Stager::StagedCopy stageRealFile(const std::string& original, const SandboxPolicy& policy, int trapFd) {
    try {
        return Stager::stage(original, policy, trapFd);
    } catch (const SandboxError& e) {
        if (Stager::cleanup(policy, nullptr)) throw;
        throw SandboxRunner::survivedCopyError(e.description(), "partial copy", policy.stagedDir());
    } catch (const std::exception& e) {
        if (Stager::cleanup(policy, nullptr)) throw;
        throw SandboxRunner::survivedCopyError(Text::decodeUtf8(e.what()), "partial copy", policy.stagedDir());
    }
}

RunResult interruptedResult(int signal, bool stagedDeleted, const std::string& digest) {
    RunResult result;
    result.exitCode = 128 + signal;
    result.stagedDeleted = stagedDeleted;
    result.profileSha256 = digest;
    result.interruptedBy = SandboxRunner::signalName(signal);
    return result;
}

// What became of .staged once the command is done: whether no copy of real data survived, and a line
// for the caller's diagnostics about what could not be tidied (where the copy lives on, a .staged
// that held no copy but could not be removed, a mark that could not be placed).
struct Tidied {
    bool stagedDeleted = true;
    std::string notice;

    void note(const std::string& line) { notice += (notice.empty() ? "" : "; ") + line; }
};

std::string survivorNotice(const SandboxPolicy& policy, const Stager::StagedCopy& copy) {
    const std::vector<std::string> names = Stager::namesOf(copy, policy.sessionDir);
    if (names.empty()) return "the staged copy of the real data may survive under another name in " + policy.sessionDir;
    std::string line = "the staged copy of the real data survives as ";
    for (std::size_t i = 0; i < names.size(); ++i) line += (i == 0 ? "" : ", ") + Text::decodeUtf8(names[i]);
    return line;
}

// Once the command is gone, in this order: the session's own mode back, the staged copy removed and
// proved gone, the mark placed again (where a launcher cannot keep it read-only, a launch without
// namespaces, the command may have taken it away, and later runs must still see a session here).
// Never throws: the command's result stands. A run that staged nothing had no copy to lose: what
// the command left in .staged is its own.
Tidied tidyAfterCommand(const RunOptions& options, const SandboxPolicy& policy, const Stager::StagedCopy* copy,
                        const SessionHold& hold) {
    putBackMode(hold);
    Tidied tidied;
    if (options.stageReal) {
        tidied.stagedDeleted = Stager::cleanup(policy, copy);
        if (!tidied.stagedDeleted && copy) tidied.note(survivorNotice(policy, *copy));
    } else if (std::string leftover = Stager::removeLeftover(policy); !leftover.empty()) {
        tidied.note(leftover);
    }
    try {
        markSession(policy, hold);
    } catch (const SandboxError& e) {
        tidied.note(e.message());
    }
    return tidied;
}

} // namespace

RunOptions::RunOptions(std::string session_, std::vector<std::string> command_)
    : session(std::move(session_)), command(std::move(command_)), parentEnv(processEnvironment()) {}

namespace SandboxRunner {

std::string signalName(int number) {
    switch (number) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIG" + std::to_string(number);
    }
}

std::string childPath(const SandboxPolicy& policy) {
    std::string path;
    for (const auto& dir : policy.runtimeDirs) path += dir + "/bin:";
    return path + "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin";
}

Environment childEnvironment(const SandboxPolicy& policy, const std::optional<std::string>& stagedFile,
                             const Environment& parentEnv) {
    const auto locale = [&](const std::string& name) -> std::optional<std::string> {
        const auto it = parentEnv.find(name);
        if (it == parentEnv.end()) return std::nullopt;
        const std::string& value = it->second;
        if (value.empty() || value.size() > 64) return std::nullopt;
        for (char c : value)
            if (!isLocaleCharacter(c)) return std::nullopt;
        return value;
    };
    Environment env{{"PATH", childPath(policy)},
                    {"HOME", policy.sessionDir},
                    {"TMPDIR", policy.tmpDir()},
                    {"LANG", locale("LANG").value_or("en_US.UTF-8")},
                    {"KELVOR_SESSION", policy.sessionDir}};
    if (auto lcAll = locale("LC_ALL")) env.emplace("LC_ALL", *lcAll);
    if (stagedFile) env.emplace("KELVOR_REAL_FILE", *stagedFile);
    return env;
}

SandboxError survivedCopyError(const std::string& cause, const std::string& which, const std::string& stagedDir) {
    return SandboxError::staging(cause + "; and the " + which + " in " + stagedDir +
                                 " could NOT be deleted");
}

std::optional<int> preflight(const std::string& profile, const Environment& env, const std::string& cwd,
                             const std::string& launcher) {
    if (::access(launcher.c_str(), X_OK) != 0)
        throw SandboxError::sandboxUnavailable(launcher + " not found or not executable; refusing to run unconfined");
    const SpawnOutcome outcome = Spawner::run(launcher, launcherArguments(launcher, profile, {preflightCommand}), env,
                                              cwd, preflightTimeout, preflightMaxOutput);
    if (outcome.interruptedBy) return outcome.interruptedBy;
    if (outcome.exitCode != 0 || outcome.timedOut)
        throw SandboxError::sandboxUnavailable("sandbox-exec could not apply the profile (exit " +
                                               std::to_string(outcome.exitCode) +
                                               (outcome.timedOut ? ", timed out" : "") +
                                               "): " + Text::trim(Text::decodeUtf8(outcome.stderr)));
    return std::nullopt;
}

RunResult run(const RunOptions& options, const std::string& launcher) {
    if (options.command.empty()) throw SandboxError::usage("missing command after --");
    if (!(options.timeout > 0)) throw SandboxError::usage("--timeout must be > 0");
    if (!(options.maxOutput > 0)) throw SandboxError::usage("--max-output must be > 0");

    const SandboxPolicy policy = SandboxPolicy::make(options.session, options.reads, options.runtimes);
    if (options.stageReal) Paths::requireUtf8(*options.stageReal, "--stage-real");
    const std::string profile = ProfileBuilder::build(policy);
    const std::string digest = ProfileBuilder::sha256Hex(profile);
    const int trapFd = SignalTrap::install();
    // Held until the run returns: a second run on this session fails here, before it touches anything.
    const SessionHold hold = holdSession(policy);
    Stager::removeStale(policy);
    makeSessionTmp(policy);

    if (const auto signal = preflight(profile, childEnvironment(policy, std::nullopt, options.parentEnv),
                                      policy.sessionDir, launcher))
        return interruptedResult(*signal, Stager::cleanup(policy, nullptr), digest);

    const auto copy = options.stageReal ? std::optional(stageRealFile(*options.stageReal, policy, trapFd))
                                        : std::nullopt;
    const Stager::StagedCopy* staged = copy ? &*copy : nullptr;
    if (const auto signal = SignalTrap::pending())
        return interruptedResult(*signal, Stager::cleanup(policy, staged), digest);
    // A copy stops only for a signal, taken just above; the command never runs without its whole copy.
    if (copy && !copy->complete) {
        const SandboxError stopped = SandboxError::internalError("staging stopped with no signal to report");
        if (Stager::cleanup(policy, staged)) throw stopped;
        throw survivedCopyError(stopped.description(), "partial copy", policy.stagedDir());
    }

    const Environment env = childEnvironment(policy, copy ? std::optional(copy->path) : std::nullopt,
                                             options.parentEnv);
    SpawnOutcome outcome;
    try {
        markSession(policy, hold); // before the command can write there
        outcome = Spawner::run(launcher, launcherArguments(launcher, profile, options.command), env,
                               policy.sessionDir, options.timeout, options.maxOutput);
    } catch (const SandboxError& e) {
        if (tidyAfterCommand(options, policy, staged, hold).stagedDeleted) throw;
        throw survivedCopyError(e.description(), "staged copy", policy.stagedDir());
    } catch (const std::exception& e) {
        if (tidyAfterCommand(options, policy, staged, hold).stagedDeleted) throw;
        throw survivedCopyError(Text::decodeUtf8(e.what()), "staged copy", policy.stagedDir());
    }

    RunResult result;
    Tidied tidied = tidyAfterCommand(options, policy, staged, hold);
    result.stagedDeleted = tidied.stagedDeleted;
    result.notice = std::move(tidied.notice);
    result.exitCode = outcome.exitCode;
    result.timedOut = outcome.timedOut;
    result.durationMs = outcome.durationMs;
    // Taken over, not copied: the document decodes them with repair as it writes them.
    result.stdout = std::move(outcome.stdout);
    result.stderr = std::move(outcome.stderr);
    result.truncated = outcome.truncated;
    result.profileSha256 = digest;
    result.termSignal = outcome.termSignal;
    if (outcome.interruptedBy) result.interruptedBy = signalName(*outcome.interruptedBy);
    return result;
}

} // namespace SandboxRunner
} // namespace SandboxCore
