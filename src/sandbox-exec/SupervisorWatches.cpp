// The supervisor's answers to inotify: a watch needs only read permission on
// the inode, which Landlock does not check, so the command's instances are made
// here and every watch is added here, on an object resolved and checked as
// readable. The kernel is never asked to run the command's own call: it would
// read the path again from memory the command can change after the check.
//
// Which of our instances the command's descriptor N is cannot be asked of the
// kernel in a container (kcmp and pidfd_getfd are refused there, and every
// inotify instance is the same anonymous inode). So each instance gets, as its
// first watch, one on an inode of its own (a memfd made for it, which nothing
// else can watch: the command's watches all pass the checks here, and a memfd
// has no path). /proc/TID/fdinfo/N lists every watch of N with its inode, and
// the one whose sentinel is listed there is the command's.
#include "SupervisorCalls.h"

#include "HostFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

namespace SandboxExec::Supervisor {
namespace {

// The whole of a /proc file (fdinfo grows with every watch); empty where it cannot be read.
std::string contentOf(const std::string& path) { return HostFiles::read(path).value_or(""); }

// The sentinel's watch as /proc/PID/fdinfo prints it: "inotify wd:1 ino:INO sdev:DEV " in hexadecimal, DEV in
// the kernel's own encoding of a device number (major << 20 | minor).
std::string sentinelKey(int sentinel) {
    struct stat st {};
    if (::fstat(sentinel, &st) != 0) throw CallError{errno};
    const auto device = (static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev);
    char key[96];
    std::snprintf(key, sizeof key, "inotify wd:1 ino:%lx sdev:%lx ", static_cast<unsigned long>(st.st_ino), device);
    return key;
}

void closeOnExec(int fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw CallError{errno};
}

// The start time of a task (the 22nd field of /proc/TID/stat), which tells it from a later task of the same id.
std::string startOf(const Command& command) {
    const std::string stat = contentOf(command.procDir() + "/stat");
    auto at = stat.rfind(')'); // the name before it may hold spaces and parentheses
    for (int field = 2; at != std::string::npos && field < 22; ++field) at = stat.find(' ', at + 1);
    if (at == std::string::npos) throw CallError{ESRCH};
    return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

bool isInotify(const Command& command, int fd) {
    char target[32];
    const std::string link = command.procDir() + "/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length < 0) throw CallError{errno == ENOENT ? EBADF : errno};
    return std::string_view(target, static_cast<std::size_t>(length)) == "anon_inode:inotify";
}

// Up to this many watches an instance is found through fdinfo at every call; beyond, a task's descriptor is taken
// to be the instance it was found to be before (fdinfo costs a line per watch, about 2 µs each).
constexpr unsigned foundEveryTimeUpTo = 64;

} // namespace

struct Watchers::Instance {
    Kelvor::UniqueFd fd;       // our duplicate: the same open file as the command's
    Kelvor::UniqueFd sentinel; // kept open: closing the last descriptor of a memfd removes its inode and watches
    std::string key;
    unsigned watches = 0; // added through us (again on the same inode too)
};

Watchers::Watchers() = default;
Watchers::~Watchers() = default;

// The instances some process still holds; run before making more, since each one we keep counts against the
// user's limit of instances (fs.inotify.max_user_instances, 128 by default) as long as we keep it.
void Watchers::dropUnheld() {
    if (instances_.size() < keepUpTo_) return;
    std::string held;
    const std::string own = std::to_string(::getpid()); // our duplicates are no process's instance
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    while (proc) {
        const dirent* entry = ::readdir(proc.get());
        if (!entry) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || entry->d_name == own) continue;
        const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), &::closedir);
        while (dir) {
            const dirent* fd = ::readdir(dir.get());
            if (!fd) break;
            char target[32];
            const ssize_t length = ::readlinkat(::dirfd(dir.get()), fd->d_name, target, sizeof target);
            if (length == 17 && std::string_view(target, 17) == "anon_inode:inotify")
                held += contentOf(std::string("/proc/") + entry->d_name + "/fdinfo/" + fd->d_name);
        }
    }
    const auto before = instances_.size();
    std::erase_if(instances_, [&](const Instance& i) { return held.find(i.key) == std::string::npos; });
    if (instances_.size() != before) known_.clear(); // their numbers may come back for new ones
    keepUpTo_ = std::max<std::size_t>(16, 2 * instances_.size());
}

int Watchers::make(int flags) {
    if (flags & ~(IN_NONBLOCK | IN_CLOEXEC)) throw CallError{EINVAL};
    dropUnheld();
    Instance instance{Kelvor::UniqueFd(::inotify_init1(flags & IN_NONBLOCK)), {}, {}};
    if (!instance.fd) throw CallError{errno};
    closeOnExec(instance.fd.get());
    instance.sentinel = Kelvor::UniqueFd(static_cast<int>(::syscall(SYS_memfd_create, "kelvor-inotify", MFD_CLOEXEC)));
    if (!instance.sentinel) throw CallError{errno};
    const std::string path = "/proc/self/fd/" + std::to_string(instance.sentinel.get());
    // Nothing happens to the memfd while we keep it: the watch reports no event.
    if (::inotify_add_watch(instance.fd.get(), path.c_str(), IN_DELETE_SELF) != 1) throw CallError{ENOMEM};
    instance.key = sentinelKey(instance.sentinel.get());
    instances_.push_back(std::move(instance));
    return instances_.back().fd.get();
}

void Watchers::handedOut(const Command& command, int fd, int instance) {
    // Whatever a task had at that number before, it is this instance now.
    std::erase_if(known_, [&](const Known& k) { return k.fd == fd; });
    try {
        known_.push_back({command.pid(), startOf(command), fd, instance});
    } catch (const CallError&) {
        // the task has ended since its call returned: nothing to remember
    }
}

int Watchers::found(const Command& command, int fd) {
    const std::string info = contentOf(command.procDir() + "/fdinfo/" + std::to_string(fd));
    if (info.empty()) throw CallError{EBADF};
    for (const auto& instance : instances_)
        if (info.find(instance.key) != std::string::npos) {
            std::erase_if(known_, [&](const Known& k) { return k.task == command.pid() && k.fd == fd; });
            known_.push_back({command.pid(), startOf(command), fd, instance.fd.get()});
            return instance.fd.get();
        }
    throw CallError{EINVAL}; // not an inotify instance (or one whose first watch the command removed)
}

int Watchers::of(const Command& command, int fd) {
    if (fd < 0) throw CallError{EBADF};
    if (!isInotify(command, fd)) throw CallError{EINVAL};
    for (const auto& k : known_) {
        if (k.task != command.pid() || k.fd != fd) continue;
        const auto instance = std::find_if(instances_.begin(), instances_.end(),
                                           [&](const Instance& i) { return i.fd.get() == k.instance; });
        if (instance != instances_.end() && instance->watches >= foundEveryTimeUpTo && k.started == startOf(command))
            return k.instance;
        break;
    }
    return found(command, fd);
}

void Watchers::added(int instance) {
    for (auto& i : instances_)
        if (i.fd.get() == instance) ++i.watches;
}

namespace {

// The instance is made here and put in the command's next free descriptor, which the kernel returns from the
// command's call (SECCOMP_ADDFD_FLAG_SEND: the answer and the descriptor arrive together).
std::int64_t makeInstance(const Command& c, const Rules&, Watchers& watchers, int flags) {
    const int instance = watchers.make(flags);
    c.checkStillWaiting();
    seccomp_notif_addfd add{};
    add.id = c.id();
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<std::uint32_t>(instance);
    add.newfd_flags = (flags & IN_CLOEXEC) ? O_CLOEXEC : 0;
    const int given = ::ioctl(c.listener(), SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    if (given < 0) throw CallError{errno};
    watchers.handedOut(c, given, instance);
    return given;
}

// inotify_add_watch(fd, path, mask): the path resolved and checked here, the watch added through our duplicate
// of the instance on the object we opened, so the command's memory is read once.
std::int64_t addWatch(const Command& c, const Rules& rules, Watchers& watchers) {
    const int instance = watchers.of(c, c.intArg(0));
    const auto mask = static_cast<std::uint32_t>(c.arg(2));
    const Target target = resolve(c, Naming{AT_FDCWD, c.arg(1), !(mask & IN_DONT_FOLLOW), false});
    requireReadable(target, rules);
    c.checkStillWaiting();
    // The object is already found (without following where asked); /proc/self/fd/N leads to it itself.
    const int wd = ::inotify_add_watch(instance, target.viaProc().c_str(), mask & ~IN_DONT_FOLLOW);
    if (wd < 0) throw CallError{errno};
    watchers.added(instance);
    return wd;
}

const WatchHandler handlers[] = {
#ifdef SYS_inotify_init
    {SYS_inotify_init, [](const Command& c, const Rules& r, Watchers& w) { return makeInstance(c, r, w, 0); }},
#endif
    {SYS_inotify_init1,
     [](const Command& c, const Rules& r, Watchers& w) { return makeInstance(c, r, w, c.intArg(0)); }},
    {SYS_inotify_add_watch, addWatch},
};

} // namespace

std::span<const WatchHandler> watchHandlers() { return handlers; }

} // namespace SandboxExec::Supervisor
