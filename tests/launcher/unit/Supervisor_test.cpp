// The supervisor against a real command: a child confined by Landlock (write
// granted in one directory of a fixture) makes each call once with the
// supervisor's filter and the supervisor serving it in a thread of the test,
// and once with Landlock alone: the control, in which every call changes what
// it names, inside the writable directory or not, because Landlock governs no
// metadata and no connect to a socket by path. Run as root, the child is user
// 1000, as a root launcher's command is, and owns the whole fixture.
#include "Landlock.h"
#include "LandlockAbi.h"
#include "Supervisor.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace SandboxExec {
namespace {

namespace LL = LandlockAbi;

constexpr int noEffect = 250; // the call succeeded but changed nothing

struct Fixture {
    TestSupport::TempDir dir;
    unsigned uid = ::geteuid() == 0 ? 1000 : ::geteuid();
    unsigned gid = ::geteuid() == 0 ? 1000 : ::getegid();
    std::string in = dir.mkdir("inside"), out = dir.mkdir("output"); // names of one length
    Kelvor::UniqueFd inSocket, outSocket; // listening, bound in each directory

    Fixture() {
        dir.file("inside/f");
        dir.file("output/f");
        std::filesystem::create_symlink("../output/f", in + "/link-out");
        ::setxattr((out + "/f").c_str(), "user.kept", "1", 1, 0);
        ::setxattr((in + "/f").c_str(), "user.value", "inside", 6, 0);
        inSocket = listening(in + "/sock");
        outSocket = listening(out + "/sock");
        // The command's own files; without them every "inside" case would fail for the wrong reason.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            if (::lchown(entry.path().c_str(), uid, gid) != 0)
                throw std::system_error(errno, std::generic_category(), "lchown " + entry.path().string());
        if (::chown(dir.path().c_str(), uid, gid) != 0)
            throw std::system_error(errno, std::generic_category(), "chown " + dir.path());
        if (::geteuid() == 0) dir.file("inside/roots", "r"); // root's own file, the command's to read only
    }

    static Kelvor::UniqueFd listening(const std::string& path) {
        Kelvor::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 4) != 0)
            throw std::runtime_error("cannot listen on " + path);
        ::chmod(path.c_str(), 0666);
        return fd;
    }

    std::string receivedInside() const {
        Kelvor::UniqueFd peer(::accept(inSocket.get(), nullptr, nullptr));
        char data[8] = {};
        return peer && ::read(peer.get(), data, sizeof data - 1) > 0 ? data : "";
    }

    // What a refused call must have left as it was: the outside file and its socket.
    std::string outsideState() const {
        struct stat st {};
        ::stat((out + "/f").c_str(), &st);
        int flags = 0;
        const Kelvor::UniqueFd file(::open((out + "/f").c_str(), O_RDONLY | O_CLOEXEC));
        ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags);
        char value[16] = {};
        ::getxattr((out + "/f").c_str(), "user.kept", value, sizeof value - 1);
        Kelvor::UniqueFd peer(::accept(outSocket.get(), nullptr, nullptr));
        return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mtime) +
               " " + value + " " + std::to_string(flags) + (peer ? " connected" : "");
    }
};

int result(long rc) { return rc < 0 ? errno : 0; }

int modeIs(const std::string& path, mode_t mode) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == mode ? 0 : noEffect;
}

int thenCheck(int rc, const std::function<int()>& check) { return rc ? rc : check(); }

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
    return ::write(fd, "ping", 4) == 4 ? 0 : errno;
}

// Another thread flips the path between the file inside and the one outside while chmod runs on it again and
// again: a supervisor that let the kernel read the path again after its check would change the outside file.
int chmodWhileThePathFlips(const Fixture& f) {
    std::string path = f.in + "/f";
    const std::string other = f.out + "/f";
    if (other.size() != path.size()) return noEffect;
    std::atomic<bool> done = false;
    std::thread flipper([&] {
        for (bool outside = true; !done; outside = !outside)
            std::memcpy(path.data(), (outside ? other : f.in + "/f").data(), path.size());
    });
    for (int i = 0; i < 3000; ++i) ::chmod(path.c_str(), 0600);
    done = true;
    flipper.join();
    return 0;
}

// The command's own /proc/self/fd/N of an O_PATH descriptor (the C library's lchmod names a file so).
std::string viaProc(const std::string& path) { return "/proc/self/fd/" + std::to_string(::open(path.c_str(), O_PATH)); }

// chattr +d (no dump), which a file's owner may set.
int setFlags(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return errno;
    flags |= FS_NODUMP_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return errno;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NODUMP_FL) ? 0 : noEffect;
}

// Signals arrive every 50 µs, as a Go runtime's do, while an attribute is made and removed again and again: a
// call the supervisor has done must not be started again by an interrupted wait (XATTR_CREATE would then fail
// with EEXIST, the removal with ENODATA).
int createAttributesUnderSignals(const Fixture& f) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGALRM, &action, nullptr);
    const itimerval often{{0, 50}, {0, 50}};
    ::setitimer(ITIMER_REAL, &often, nullptr);
    const std::string path = f.in + "/f";
    for (int i = 0; i < 300; ++i)
        if (::setxattr(path.c_str(), "user.k", "v", 1, XATTR_CREATE) != 0 || ::removexattr(path.c_str(), "user.k") != 0)
            return errno;
    return 0;
}

const timespec longAgo[2] = {{1000, 0}, {1000, 0}};
const timeval longAgoUs[2] = {{1000, 0}, {1000, 0}};

struct Case {
    const char* name;
    std::function<int(const Fixture&)> call; // in the confined child: 0, or the errno of the call
    int supervised;                          // what the call gives under the supervisor
    int landlockAlone = 0;                   // and with Landlock alone (the control)
    bool rootOnly = false;
    bool writesInside = false; // "ping" through a socket inside
};

const Case cases[] = {
    {"chmod inside",
     [](const Fixture& f) {
         return thenCheck(result(::chmod((f.in + "/f").c_str(), 0640)), [&] { return modeIs(f.in + "/f", 0640); });
     },
     0},
    {"chmod outside", [](const Fixture& f) { return result(::chmod((f.out + "/f").c_str(), 0600)); }, EACCES},
    {"chmod through a link to outside",
     [](const Fixture& f) { return result(::chmod((f.in + "/link-out").c_str(), 0600)); },
     EACCES},
    {"fchmod of a read-only descriptor outside",
     [](const Fixture& f) { return result(::fchmod(::open((f.out + "/f").c_str(), O_RDONLY), 0600)); },
     EACCES},
    {"fchmod of a descriptor inside",
     [](const Fixture& f) {
         const int rc = result(::fchmod(::open((f.in + "/f").c_str(), O_RDONLY), 0604));
         return thenCheck(rc, [&] { return modeIs(f.in + "/f", 0604); });
     },
     0},
    {"fchmodat in a directory outside",
     [](const Fixture& f) { return result(::fchmodat(::open(f.out.c_str(), O_RDONLY | O_DIRECTORY), "f", 0600, 0)); },
     EACCES},
    {"chmod from a working directory outside",
     [](const Fixture& f) {
         const int moved = result(::chdir(f.out.c_str()));
         return moved != 0 ? moved : result(::chmod("f", 0600));
     },
     EACCES},
    {"chmod from a working directory inside",
     [](const Fixture& f) {
         const int moved = result(::chdir(f.in.c_str()));
         return moved != 0 ? moved : thenCheck(result(::chmod("f", 0600)), [&] { return modeIs(f.in + "/f", 0600); });
     },
     0},
    {"chmod of /proc/self/fd of a path outside",
     [](const Fixture& f) {
         return result(::chmod(viaProc(f.out + "/f").c_str(), 0600));
     },
     EACCES},
    {"chmod of /proc/self/fd of a path inside",
     [](const Fixture& f) {
         return result(::chmod(viaProc(f.in + "/f").c_str(), 0600));
     },
     0},
    {"lchown of a link inside that leads outside",
     [](const Fixture& f) { return result(::lchown((f.in + "/link-out").c_str(), f.uid, f.gid)); },
     0},
    {"chown through a link to outside",
     [](const Fixture& f) { return result(::chown((f.in + "/link-out").c_str(), f.uid, f.gid)); },
     EACCES},
    {"chown inside to its own ids",
     [](const Fixture& f) { return result(::chown((f.in + "/f").c_str(), f.uid, f.gid)); },
     0},
    {"chown inside to another user",
     [](const Fixture& f) { return result(::chown((f.in + "/f").c_str(), f.uid + 1, -1)); },
     EPERM, EPERM},
    {"chmod of root's file inside",
     [](const Fixture& f) { return result(::chmod((f.in + "/roots").c_str(), 0666)); },
     EPERM, EPERM, true},
    {"utimensat outside",
     [](const Fixture& f) { return result(::utimensat(AT_FDCWD, (f.out + "/f").c_str(), longAgo, 0)); },
     EACCES},
    {"futimens of a read-only descriptor outside",
     [](const Fixture& f) { return result(::futimens(::open((f.out + "/f").c_str(), O_RDONLY), longAgo)); },
     EACCES},
    {"utimes outside", [](const Fixture& f) { return result(::utimes((f.out + "/f").c_str(), longAgoUs)); }, EACCES},
    {"utimensat inside",
     [](const Fixture& f) { return result(::utimensat(AT_FDCWD, (f.in + "/f").c_str(), longAgo, 0)); },
     0},
    {"setxattr inside",
     [](const Fixture& f) { return result(::setxattr((f.in + "/f").c_str(), "user.k", "v", 1, 0)); },
     0},
    {"setxattr outside",
     [](const Fixture& f) { return result(::setxattr((f.out + "/f").c_str(), "user.k", "v", 1, 0)); },
     EACCES},
    {"fsetxattr of a read-only descriptor outside",
     [](const Fixture& f) {
         return result(::fsetxattr(::open((f.out + "/f").c_str(), O_RDONLY), "user.k", "v", 1, 0));
     },
     EACCES},
    {"removexattr outside",
     [](const Fixture& f) { return result(::removexattr((f.out + "/f").c_str(), "user.kept")); },
     EACCES},
    {"connect to a socket outside", [](const Fixture& f) { return connectTo(f.out + "/sock"); }, EACCES},
    {"connect to a socket inside", [](const Fixture& f) { return connectTo(f.in + "/sock"); }, 0, 0, false, true},
    {"chattr's flags on a read-only descriptor outside",
     [](const Fixture& f) { return setFlags(f.out + "/f"); },
     EACCES},
    {"chattr's flags on a descriptor inside", [](const Fixture& f) { return setFlags(f.in + "/f"); }, 0},
    {"chmod while another thread flips the path", chmodWhileThePathFlips, 0},
    {"an attribute made and removed while signals arrive", createAttributesUnderSignals, 0},
    {"a unix datagram socket",
     [](const Fixture&) { return result(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)); },
     EPERM},
    {"a unix datagram socket pair",
     [](const Fixture&) { int fds[2]; return result(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds)); },
     EPERM},
};

// Reads that need only read permission on the inode, which Landlock does not check: the supervisor answers them
// where the command may read (the writable directory) and refuses them elsewhere.
int valueIs(ssize_t length, const char* value, const std::string& expected) {
    if (length < 0) return errno;
    return std::string(value, static_cast<std::size_t>(length)) == expected ? 0 : noEffect;
}

int attributeOf(const std::string& path, const char* name, const std::string& expected) {
    char value[64];
    return valueIs(::getxattr(path.c_str(), name, value, sizeof value), value, expected);
}

int namesOf(const std::string& path, const std::string& expected) {
    char list[256];
    return valueIs(::listxattr(path.c_str(), list, sizeof list), list, expected);
}

// getxattrat(2), by a path or (AT_EMPTY_PATH) by a descriptor.
int attributeAt(int fd, const std::string& path, int flags) {
    struct {
        std::uint64_t value;
        std::uint32_t size, flags;
    } args{};
    char value[64];
    args.value = reinterpret_cast<std::uintptr_t>(value);
    args.size = sizeof value;
    return valueIs(::syscall(464, fd, path.c_str(), flags, "user.kept", &args, sizeof args), value, "1");
}

// The name of the first event an instance has within a second, or "".
std::string firstEvent(int instance) {
    pollfd ready{instance, POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) return {};
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(instance, buffer, sizeof buffer);
    if (got < static_cast<ssize_t>(sizeof(inotify_event))) return {};
    const auto* event = reinterpret_cast<const inotify_event*>(buffer);
    return event->len ? event->name : "";
}

// A watch on dir through instance, then a file made in the watched directory: 0 when the event names it.
int watchSees(int instance, const std::string& dir, const std::string& name) {
    if (::inotify_add_watch(instance, dir.c_str(), IN_CREATE) < 0) return errno;
    ::close(::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    return firstEvent(instance) == name ? 0 : noEffect;
}

// Two instances: a watch added through the second (by a duplicate of its descriptor) reaches that one alone.
int watchReachesItsOwnInstance(const Fixture& f) {
    const int first = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), second = ::inotify_init1(IN_CLOEXEC);
    if (first < 0 || second < 0) return errno;
    if (::inotify_add_watch(first, "/proc", IN_CREATE) < 0) return errno; // now both have watches
    if (::dup2(second, 200) < 0) return errno;
    if (::inotify_add_watch(200, f.in.c_str(), IN_CREATE) < 0) return errno;
    ::close(::open((f.in + "/made").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    if (firstEvent(second) != "made") return noEffect;
    char buffer[512];
    return ::read(first, buffer, sizeof buffer) < 0 && errno == EAGAIN ? 0 : noEffect;
}

// An instance with more watches than the supervisor looks up every time, closed, and its number given to a new
// one: a watch through that number must reach the new instance; and in a child, through the inherited descriptor.
int watchReachesANewInstanceAtAnOldNumber(const Fixture& f) {
    const int old = ::inotify_init1(IN_CLOEXEC);
    if (old < 0) return errno;
    for (int i = 0; i < 80; ++i) {
        const std::string dir = f.in + "/d" + std::to_string(i);
        if (::mkdir(dir.c_str(), 0700) != 0 || ::inotify_add_watch(old, dir.c_str(), IN_CREATE) < 0) return errno;
    }
    if (::inotify_add_watch(old, (f.in + "/d0").c_str(), IN_CREATE) < 0) return errno; // known by now
    ::close(old);
    const int again = ::inotify_init1(IN_CLOEXEC);
    if (again != old) return noEffect;
    if (::inotify_add_watch(again, (f.in + "/d1").c_str(), IN_CREATE) < 0) return errno;
    ::close(::open((f.in + "/d1/made").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    if (firstEvent(again) != "made") return noEffect;
    const pid_t child = ::fork();
    if (child == 0) ::_exit(watchSees(again, f.in + "/d2", "by-child"));
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : noEffect;
}

// More instances made and closed, one after the other, than a user may hold at once (128 by default).
int manyInstancesOneAfterTheOther(const Fixture& f) {
    for (int i = 0; i < 300; ++i) {
        const int instance = ::inotify_init1(IN_CLOEXEC);
        if (instance < 0) return errno;
        if (::inotify_add_watch(instance, f.in.c_str(), IN_CREATE) < 0) return errno;
        ::close(instance);
    }
    return 0;
}

const Case readCases[] = {
    {"getxattr inside", [](const Fixture& f) { return attributeOf(f.in + "/f", "user.value", "inside"); }, 0},
    {"getxattr outside", [](const Fixture& f) { return attributeOf(f.out + "/f", "user.kept", "1"); }, EACCES},
    {"getxattr through a link to outside",
     [](const Fixture& f) { return attributeOf(f.in + "/link-out", "user.kept", "1"); },
     EACCES},
    {"lgetxattr of a link inside that leads outside",
     [](const Fixture& f) {
         char value[64];
         return valueIs(::lgetxattr((f.in + "/link-out").c_str(), "user.kept", value, sizeof value), value, "");
     },
     ENODATA, ENODATA},
    {"getxattr of size 0 gives the size",
     [](const Fixture& f) {
         return ::getxattr((f.in + "/f").c_str(), "user.value", nullptr, 0) == 6 ? 0 : noEffect;
     },
     0},
    {"getxattr into too small a buffer",
     [](const Fixture& f) {
         char value[3];
         return result(::getxattr((f.in + "/f").c_str(), "user.value", value, sizeof value));
     },
     ERANGE, ERANGE},
    {"fgetxattr of a descriptor inside",
     [](const Fixture& f) {
         char value[64];
         const int fd = ::open((f.in + "/f").c_str(), O_RDONLY | O_CLOEXEC);
         return valueIs(::fgetxattr(fd, "user.value", value, sizeof value), value, "inside");
     },
     0},
    {"getxattrat outside", [](const Fixture& f) { return attributeAt(AT_FDCWD, f.out + "/f", 0); }, EACCES},
    // The kernel takes no O_PATH descriptor here; the supervisor, which reaches it through /proc, refuses it too.
    {"getxattrat of an O_PATH descriptor outside",
     [](const Fixture& f) { return attributeAt(::open((f.out + "/f").c_str(), O_PATH), "", AT_EMPTY_PATH); },
     EACCES, EBADF},
    // An O_PATH descriptor is opened without Landlock's read check, and its /proc/self/fd link leads to the file.
    {"getxattr of /proc/self/fd of an O_PATH descriptor outside",
     [](const Fixture& f) { return attributeOf(viaProc(f.out + "/f"), "user.kept", "1"); },
     EACCES},
    {"listxattr inside", [](const Fixture& f) { return namesOf(f.in + "/f", std::string("user.value") + '\0'); }, 0},
    {"listxattr outside", [](const Fixture& f) { return namesOf(f.out + "/f", std::string("user.kept") + '\0'); },
     EACCES},
    {"an inotify watch outside",
     [](const Fixture& f) {
         return result(::inotify_add_watch(::inotify_init1(IN_CLOEXEC), f.out.c_str(), IN_CREATE));
     },
     EACCES},
    {"an inotify watch inside sees a file made there",
     [](const Fixture& f) { return watchSees(::inotify_init1(IN_CLOEXEC), f.in, "new"); },
     0},
    {"an inotify watch through the old inotify_init",
     [](const Fixture& f) { return watchSees(static_cast<int>(::syscall(SYS_inotify_init)), f.in, "old"); },
     0},
    {"inotify watches reach their own instance", watchReachesItsOwnInstance, 0},
    {"inotify instances made and closed, more than a user may hold", manyInstancesOneAfterTheOther, 0},
    {"an inotify watch through a number that held another instance", watchReachesANewInstanceAtAnOldNumber, 0},
    {"a fanotify group (unprivileged since Linux 5.13)",
     [](const Fixture&) { return result(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID, O_RDONLY)); },
     EPERM},
};

// With readsInside, nothing is readable but the writable directory and /proc (the command's own descriptors).
Plan planOf(const Fixture& f, bool readsInside = false) {
    Plan plan;
    plan.grants = {{readsInside ? "/proc" : "/", true, LL::readFile | LL::readDir | LL::execute},
                   {f.in, true, LL::fsRights(7)}};
    return plan;
}

// The confined child: the command's ids, no new privileges, Landlock, and with supervised the supervisor's filter,
// whose listener goes to the parent. Ends with the call's result as its status.
[[noreturn]] void confinedCall(const Fixture& f, const Case& c, bool supervised, int channel, bool readsInside) {
    if (::geteuid() == 0) {
        const gid_t group = f.gid;
        if (::setgroups(1, &group) != 0 || ::setresgid(f.gid, f.gid, f.gid) != 0 ||
            ::setresuid(f.uid, f.uid, f.uid) != 0)
            ::_exit(126);
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); // as the command's execve makes it again
    }
    try {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(126);
        const auto landlock = Landlock::detect();
        Report report;
        Landlock::enforce(landlock, Landlock::prepare(landlock, planOf(f, readsInside)), report);
        if (supervised) Supervisor::sendListener(channel, Supervisor::installNotifyFilter().get());
    } catch (const std::exception&) {
        ::_exit(126);
    }
    ::_exit(c.call(f));
}

int run(const Fixture& f, const Case& c, bool supervised, bool readsInside = false) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) confinedCall(f, c, supervised, channel[1], readsInside);
    ::close(channel[1]);
    Kelvor::UniqueFd own(channel[0]);
    std::thread server;
    bool served = true;
    if (supervised) {
        Kelvor::UniqueFd listener = Supervisor::receiveListener(own.get());
        const auto rules = Supervisor::rulesFor(planOf(f, readsInside), User{f.uid, f.gid});
        server = std::thread([&served, rules, fd = std::move(listener)] {
            try {
                Supervisor::serve(fd.get(), rules);
            } catch (const std::exception&) {
                served = false;
            }
        });
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (server.joinable()) server.join();
    EXPECT_TRUE(served);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Supervisor, AllowsMetadataAndSocketsOnlyInsideTheGrantedPlaces) {
    if (!Landlock::detect().used) GTEST_SKIP() << "no Landlock here";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && ::geteuid() != 0) continue;
        {
            const Fixture control;
            EXPECT_EQ(run(control, c, false), c.landlockAlone) << std::strerror(c.landlockAlone);
            if (c.writesInside) {
                EXPECT_EQ(control.receivedInside(), "ping");
            }
        }
        const Fixture f;
        const std::string before = f.outsideState();
        EXPECT_EQ(run(f, c, true), c.supervised) << std::strerror(c.supervised);
        EXPECT_EQ(f.outsideState(), before);
        if (c.writesInside) {
            EXPECT_EQ(f.receivedInside(), "ping");
        }
    }
}

TEST(Supervisor, AnswersReadsOfAttributesAndWatchesOnlyWhereTheCommandMayRead) {
    if (!Landlock::detect().used) GTEST_SKIP() << "no Landlock here";
    for (const auto& c : readCases) {
        SCOPED_TRACE(c.name);
        {
            const Fixture control;
            EXPECT_EQ(run(control, c, false, true), c.landlockAlone) << std::strerror(c.landlockAlone);
        }
        const Fixture f;
        EXPECT_EQ(run(f, c, true, true), c.supervised) << std::strerror(c.supervised);
    }
}

} // namespace
} // namespace SandboxExec
