#include "Check.h"

#include "Errors.h"
#include "Paths.h"
#include "Platform.h"
#include "ProfileBuilder.h"
#include "Spawner.h"
#include "Text.h"
#include "TreeRemoval.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace SandboxCore::SandboxCheck {
namespace {

// $1 is the outside file; 10: the session is not writable, 11: the outside read was allowed.
constexpr const char* script = "echo ok > inside.txt || exit 10; cat \"$1\" >/dev/null 2>&1 && exit 11; exit 0";
constexpr double checkTimeout = 15.0;
constexpr int64_t checkMaxOutput = 65536;

// Thrown for the file-system steps; its text is the platform's description.
struct SetupFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) throw SetupFailure(Errors::callFailed("mkdir", path, errno));
    ::chmod(path.c_str(), 0700); // whatever the umask took away
}

void writeFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw SetupFailure(Errors::callFailed("open", path, errno));
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    const int err = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(bytes.size()))
        throw SetupFailure(Errors::callFailed("write", path, written < 0 ? err : EIO));
}

// What the launcher says it puts in force with this profile, as one line ("in force: ...; missing: ..."),
// or nothing where it does not say. Asked before the probe, which stays the last launch of the check.
std::string launcherReport(const std::string& launcher, const std::string& profile, const Environment& env,
                           const std::string& cwd) {
    if (!Platform::launcherReports()) return {};
    const SpawnOutcome outcome =
        Spawner::run(launcher, {launcher, "--report", "-p", profile}, env, cwd, checkTimeout, checkMaxOutput);
    if (outcome.exitCode != 0 || outcome.timedOut) return {};
    std::string line = Text::trim(Text::decodeUtf8(outcome.stdout));
    for (size_t at = 0; (at = line.find('\n', at)) != std::string::npos;) line.replace(at, 1, "; ");
    return line;
}

void probe(CheckResult& result, const std::string& root, const std::string& launcher, bool& rootCreated) {
    makeDirectory(root);
    rootCreated = true;
    makeDirectory(root + "/session");
    writeFile(root + "/outside.txt", "outside");

    const SandboxPolicy policy = SandboxPolicy::make(root + "/session", {}, {});
    const std::string profile = ProfileBuilder::build(policy);
    const std::string outside = Paths::resolve(root + "/outside.txt");
    const Environment env = SandboxRunner::childEnvironment(policy, std::nullopt, {});
    const std::string report = launcherReport(launcher, profile, env, policy.sessionDir);
    const SpawnOutcome outcome =
        Spawner::run(launcher, {launcher, "-p", profile, "--", "/bin/sh", "-c", script, "sh", outside}, env,
                     policy.sessionDir, checkTimeout, checkMaxOutput);
    const std::string stderrText = Text::trim(Text::decodeUtf8(outcome.stderr));

    switch (outcome.exitCode) {
    case 0:
        result.applies = result.enforces = true;
        result.detail = "sandbox-exec applied a deny-default profile; session write allowed, outside read denied";
        if (!report.empty()) result.detail += "; " + report;
        break;
    case 10:
        result.applies = true;
        result.detail = "profile applied but the session was not writable: " + stderrText;
        break;
    case 11:
        result.applies = true;
        result.detail = "profile applied but an outside read was NOT denied";
        break;
    default:
        result.detail = "sandbox-exec failed (exit " + std::to_string(outcome.exitCode) + "): " + stderrText;
        break;
    }
}

} // namespace

CheckResult run(const std::string& launcher) {
    CheckResult result;
    result.osVersion = Platform::osVersion();
    result.sandboxExec = launcher;
    if (::access(launcher.c_str(), X_OK) != 0) {
        result.detail = launcher + " is missing or not executable";
        return result;
    }
    result.available = true;

    const std::string root = Platform::temporaryDirectory() + "/kelvor-sandbox-check-" + std::to_string(::getpid()) +
                             "-" + std::to_string(Platform::randomNumber());
    bool rootCreated = false; // an entry that was already there is not ours to remove
    try {
        probe(result, root, launcher, rootCreated);
    } catch (const SandboxError& e) {
        result.detail = e.description();
    } catch (const std::exception& e) {
        result.detail = Text::decodeUtf8(e.what());
    }
    if (rootCreated) TreeRemoval::remove(root); // what the probe's command left there, however deep
    return result;
}

} // namespace SandboxCore::SandboxCheck
