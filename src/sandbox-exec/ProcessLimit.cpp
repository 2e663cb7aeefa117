// The run's pids cgroup or its RLIMIT_NPROC. The cgroups belong to whoever runs
// the launcher: it makes one directory below its own cgroup, writes only that
// directory's pids.max and cgroup.procs, moves back to where it was, and removes
// the directory; nothing else is changed.
#include "ProcessLimit.h"

#include "Descriptors.h"
#include "Errors.h"
#include "HostFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace SandboxExec::ProcessLimit {
namespace {

constexpr std::string_view childPrefix = "kelvor-sandbox-";
// How long a keeper waits for the last task of a killed run to be gone before it gives up (the next launch
// then removes the cgroup).
constexpr int keeperTries = 1000;
constexpr auto keeperPause = std::chrono::milliseconds(10);

bool listHas(std::string_view list, std::string_view item, char separator) {
    while (!list.empty()) {
        const auto end = list.find(separator);
        if (list.substr(0, end) == item) return true;
        if (end == std::string_view::npos) return false;
        list.remove_prefix(end + 1);
    }
    return false;
}

// The launcher's own cgroup in the hierarchy that has the pids controller: a cgroup v1 `pids` hierarchy,
// or cgroup v2 when its pids controller is already handed down to the children of ours.
struct Hierarchy {
    bool v2 = false;
    std::string path; // the launcher's cgroup, relative to the hierarchy's root
};

std::optional<Hierarchy> ownCgroup() {
    const auto text = HostFiles::read("/proc/self/cgroup");
    std::optional<Hierarchy> found, unified;
    if (!text) return found;
    HostFiles::forEachLine(*text, [&](std::string_view line) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) return true;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (listHas(controllers, "pids", ',')) {
            found = Hierarchy{false, path};
            return false;
        }
        if (line.starts_with("0::")) unified = Hierarchy{true, path};
        return true;
    });
    return found ? found : unified;
}

// Where that cgroup's directory is mounted in the launcher's view (its mount root taken off the path).
std::optional<std::string> directoryOf(const Hierarchy& hierarchy) {
    const auto text = HostFiles::read("/proc/self/mountinfo");
    std::optional<std::string> directory;
    if (!text) return directory;
    HostFiles::forEachLine(*text, [&](std::string_view line) {
        using HostFiles::nextField;
        nextField(line); // mount id
        nextField(line); // parent id
        nextField(line); // device
        const std::string root(nextField(line));
        const std::string point(nextField(line));
        for (std::string_view field = nextField(line); !field.empty() && field != "-"; field = nextField(line)) {}
        const std::string_view type = nextField(line);
        nextField(line); // source
        const std::string_view options = nextField(line);
        const bool matches = hierarchy.v2 ? type == "cgroup2" : type == "cgroup" && listHas(options, "pids", ',');
        if (!matches) return true;
        if (root == "/") directory = point + (hierarchy.path == "/" ? "" : hierarchy.path);
        else if (hierarchy.path == root) directory = point;
        else if (hierarchy.path.starts_with(root + "/")) directory = point + hierarchy.path.substr(root.size());
        return !directory;
    });
    return directory;
}

std::string firstLine(const std::string& path) {
    const std::string text = HostFiles::read(path).value_or("");
    return text.substr(0, text.find('\n'));
}

bool writeText(const std::string& path, const std::string& text) {
    Kelvor::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Cgroups of launches that ended without removing theirs (a keeper killed with its launcher): the
// launcher's pid is gone, and the directory can only be removed when no task is left in it.
void removeStale(const std::string& directory) {
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(directory.c_str()), &::closedir);
    if (!stream) return;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(childPrefix)) continue;
        const long pid = std::strtol(entry->d_name + childPrefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlinkat(::dirfd(stream.get()), entry->d_name, AT_REMOVEDIR);
    }
}

// The keeper: waits until nobody holds the line any more (the launcher and init), then removes the cgroup
// as soon as its last task is gone. It stays in the supervisor's process group, so that nothing of the
// launch outlives a kill of that group (the tool's timeout); the next launch then removes the cgroup.
[[noreturn]] void keep(const Kelvor::UniqueFd& line, const std::string& path) {
    // It holds nothing of the launch but its line, on descriptor 0: a pipe end it kept would stay open as
    // long as it lives (the relay of standard input ends when the launcher closes its stop pipe).
    if (::dup2(line.get(), 0) != 0 || !Descriptors::closeFrom(1)) ::_exit(1);
    char byte;
    while (::read(0, &byte, 1) < 0 && errno == EINTR) {}
    for (int i = 0; i < keeperTries; ++i) {
        if (::rmdir(path.c_str()) == 0 || errno != EBUSY) ::_exit(0);
        std::this_thread::sleep_for(keeperPause);
    }
    ::_exit(1);
}

// Returns the launcher's end of the keeper's line.
Kelvor::UniqueFd startKeeper(const std::string& path, pid_t& keeper) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ::rmdir(path.c_str());
        failSystem(Status::unenforceable, "pipe", "(cgroup keeper)");
    }
    Kelvor::UniqueFd lineIn(ends[0]), lineOut(ends[1]);
    keeper = ::fork();
    if (keeper < 0) {
        ::rmdir(path.c_str());
        failSystem(Status::unenforceable, "fork", "(cgroup keeper)");
    }
    if (keeper == 0) {
        lineOut.reset();
        keep(lineIn, path);
    }
    return lineOut;
}

// The caller's own RLIMIT_NPROC, where it is lower than ours, bounds each run instead (the kernel counts it
// for the caller's user as a whole, and not at all for root).
rlim_t boundFor(const rlimit& caller) {
    return std::min(caller.rlim_cur, static_cast<rlim_t>(maxTasks));
}

rlimit callerLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) failSystem(Status::unenforceable, "getrlimit", "RLIMIT_NPROC");
    return limit;
}

// The report's line for the bound, and what holds it.
std::string boundLayer(rlim_t bound, const std::string& how) {
    return "at most " + std::to_string(bound) + " processes and threads (" + how + ")";
}

} // namespace

void Cgroup::finish() {
    if (keeper_ <= 0) return;
    const std::string self = std::to_string(::getpid());
    [[maybe_unused]] auto n = ::write(leave_.get(), self.data(), self.size());
    leave_.reset();
    keeperLine_.reset();
    while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {}
    keeper_ = -1;
}

Cgroup enter(Report& report) {
    Cgroup cgroup;
    const auto hierarchy = ownCgroup();
    const auto directory = hierarchy ? directoryOf(*hierarchy) : std::nullopt;
    if (!directory) {
        cgroup.unavailable_ = "no pids cgroup is mounted here";
        return cgroup;
    }
    if (hierarchy->v2 && !listHas(firstLine(*directory + "/cgroup.subtree_control"), "pids", ' ')) {
        cgroup.unavailable_ = "the launcher's cgroup v2 (" + *directory + ") does not hand the pids controller "
                              "to its children";
        return cgroup;
    }
    removeStale(*directory);
    const std::string path = *directory + "/" + std::string(childPrefix) + std::to_string(::getpid());
    if (::mkdir(path.c_str(), 0755) != 0) {
        cgroup.unavailable_ = "no pids cgroup can be made here (" + systemReason("mkdir", path, errno) + ")";
        return cgroup;
    }
    Kelvor::UniqueFd leave(::open((*directory + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    const rlim_t bound = boundFor(callerLimit());
    if (!leave || !writeText(path + "/pids.max", std::to_string(bound))) {
        cgroup.unavailable_ = "the pids cgroup " + path + " cannot be set (" + std::strerror(errno) + ")";
        ::rmdir(path.c_str());
        return cgroup;
    }
    cgroup.keeperLine_ = startKeeper(path, cgroup.keeper_);
    cgroup.leave_ = std::move(leave);
    if (!writeText(path + "/cgroup.procs", std::to_string(::getpid()))) {
        cgroup.unavailable_ = "the launcher cannot move into " + path + " (" + std::strerror(errno) + ")";
        cgroup.finish(); // the keeper removes it again
        return cgroup;
    }
    report.layers.push_back(boundLayer(bound, "a pids cgroup of the run's own"));
    return cgroup;
}

void limitUser(const Cgroup& cgroup, uid_t callerUid, Count count, Report& report) {
    if (cgroup.holdsTheRun()) return;
    if (callerUid == 0) {
        report.missing.push_back("process limit: " + cgroup.unavailable() + ", and RLIMIT_NPROC does not hold "
                                 "root's own user, so only the host's limits bound the run's processes and threads");
        return;
    }
    // Soft and hard: the command, without CAP_SYS_RESOURCE, cannot raise it again.
    const rlim_t bound = boundFor(callerLimit());
    const rlimit limit{bound, bound};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) failSystem(Status::unenforceable, "setrlimit", "RLIMIT_NPROC");
    report.layers.push_back(boundLayer(bound, count == Count::runsOwn
                                                  ? "RLIMIT_NPROC in the run's user namespace"
                                                  : "RLIMIT_NPROC of the caller's user, whose other processes count too"));
}

} // namespace SandboxExec::ProcessLimit
