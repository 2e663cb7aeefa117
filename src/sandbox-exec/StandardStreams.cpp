#include "StandardStreams.h"

#include "Errors.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

namespace SandboxExec::StandardStreams {
namespace {

enum class Kind { closed, kept, null, relayed };

bool isNullDevice(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

bool socketOption(int fd, int option, int& value) {
    socklen_t size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0;
}

// A unix stream or seqpacket socket connected to its peer reaches that peer alone, whom the caller chose. Any
// other socket (inet, netlink, unix datagram, listening or not yet connected) can be sent to or connected
// anywhere the caller's network reaches, outside every namespace of the run.
bool isConnectedUnixStream(int fd) {
    int domain = 0, type = 0, listening = 0;
    if (!socketOption(fd, SO_DOMAIN, domain) || domain != AF_UNIX) return false;
    if (!socketOption(fd, SO_TYPE, type) || (type != SOCK_STREAM && type != SOCK_SEQPACKET)) return false;
    if (!socketOption(fd, SO_ACCEPTCONN, listening) || listening != 0) return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

Kind kindOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Kind::closed;
    if (isNullDevice(st)) return Kind::null;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) failSystem(Status::unenforceable, "fstatfs", "fd " + std::to_string(fd));
    // An anonymous pipe; a named pipe lies on a file system of the host and is relayed.
    if (fs.f_type == PIPEFS_MAGIC) return Kind::kept;
    if (fs.f_type == SOCKFS_MAGIC) return isConnectedUnixStream(fd) ? Kind::kept : Kind::relayed;
    return Kind::relayed;
}

// O_NONBLOCK means nothing to a regular file: changed through one descriptor, it shows through the other
// only when both are one open file. Put back at once.
bool statusFlagsShared(int a, int b) {
    const int flags = ::fcntl(a, F_GETFL);
    if (flags < 0 || ::fcntl(b, F_GETFL) != flags || ::fcntl(a, F_SETFL, flags ^ O_NONBLOCK) != 0) return false;
    const bool shared = ::fcntl(b, F_GETFL) == (flags ^ O_NONBLOCK);
    ::fcntl(a, F_SETFL, flags);
    return shared;
}

// Where kcmp is refused (Docker's default profile without CAP_SYS_PTRACE, a kernel built without it): the
// same inode, and for a regular file, whose every open file keeps an offset of its own, shared status flags.
// A pipe, terminal or socket has no offset: written through either descriptor, it gets the same bytes.
bool sameOpenFile(int a, int b) {
    const pid_t self = ::getpid();
    const long same = ::syscall(SYS_kcmp, self, self, KCMP_FILE, a, b);
    if (same >= 0) return same == 0;
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) return false;
    if (!S_ISREG(sa.st_mode)) return (::fcntl(a, F_GETFL) & O_ACCMODE) == (::fcntl(b, F_GETFL) & O_ACCMODE);
    return statusFlagsShared(a, b);
}

bool writeAll(int to, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = ::write(to, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

ssize_t readSome(int from, char* buffer, std::size_t size) {
    ssize_t n;
    do n = ::read(from, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// Waits for one of the descriptors; false when poll itself fails.
bool await(pollfd* fds, nfds_t count) {
    for (;;) {
        if (::poll(fds, count, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// What standard input is read from: what can be read again (a regular file, at an offset) or left in place
// (a named pipe, teed) is given back as far as the command did not consume it.
enum class Source { stream, terminal, file, namedPipe };

// One relayed stream: what the relay process holds.
struct Route {
    Kelvor::UniqueFd original; // the caller's file, terminal, device or socket
    Kelvor::UniqueFd pipeEnd;  // the relay's end of the command's pipe
    // Input from a regular file or a named pipe only: a read end of the command's pipe, to count what is
    // left in it at the end, and the end of the launcher's stop pipe.
    Kelvor::UniqueFd unread, stop;
    Kelvor::UniqueFd sink; // a named pipe's: the null device, where what the command took is spliced
    Source source = Source::stream;
    off_t start = -1; // a regular file's offset when the launch began
};

// Copies from the command's pipe to the original until every writer of the pipe is gone or the original
// refuses; closing our end then lets the writer see EPIPE, as it would without us.
void copyOutput(Route& route) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = readSome(route.pipeEnd.get(), buffer, sizeof buffer);
        if (n <= 0 || !writeAll(route.original.get(), buffer, static_cast<std::size_t>(n))) return;
    }
}

// A terminal, a socket or a device cannot be read back. From a terminal the next read is made only once the
// command has taken everything before it (its pipe holds one page, so it is writable only when empty): what
// is typed ahead, one line at most goes to the relay rather than to the next reader.
void copyStreamInput(Route& route) {
    const bool terminal = route.source == Source::terminal;
    std::vector<char> buffer(terminal ? static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 65536);
    for (;;) {
        pollfd drained{route.pipeEnd.get(), POLLOUT, 0};
        if (!await(&drained, 1) || (drained.revents & POLLERR) != 0) return;
        const ssize_t n = readSome(route.original.get(), buffer.data(), buffer.size());
        if (n <= 0 || !writeAll(route.pipeEnd.get(), buffer.data(), static_cast<std::size_t>(n))) return;
    }
}

// Takes `size` bytes that were teed off the named pipe, without waiting: another reader may have had them.
void discard(const Route& route, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::splice(route.original.get(), nullptr, route.sink.get(), nullptr, size, SPLICE_F_NONBLOCK);
        if (n <= 0) return;
        size -= static_cast<std::size_t>(n);
    }
}

// A named pipe is not read but teed into the command's pipe (copied, left in place), a page at a time; what
// the command took is read off it once taken, and at the end (the stop pipe ends) what it took of the last
// page, so that the rest stays for the caller's next reader.
void copyNamedPipeInput(Route& route) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t teed = 0; // in the command's pipe, and still in the named pipe
    for (;;) {
        if (route.pipeEnd && teed == 0) {
            const ssize_t n = ::tee(route.original.get(), route.pipeEnd.get(), page, SPLICE_F_NONBLOCK);
            if (n > 0) teed = static_cast<std::size_t>(n);
            else if (n == 0 || errno != EAGAIN) route.pipeEnd.reset(); // no writer left: the end of the input
        }
        // The command's pipe holds one page: writable means the command took all that was teed.
        pollfd fds[2] = {{route.stop.get(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (route.pipeEnd && teed > 0) fds[1] = {route.pipeEnd.get(), POLLOUT, 0};
        else if (route.pipeEnd) fds[1].fd = route.original.get();
        if (!await(fds, 2) || fds[0].revents != 0) break;
        if (teed > 0 && fds[1].revents != 0) {
            discard(route, teed);
            teed = 0;
        }
    }
    int left = 0;
    if (::ioctl(route.unread.get(), FIONREAD, &left) == 0 && static_cast<std::size_t>(left) <= teed)
        discard(route, teed - static_cast<std::size_t>(left));
}

// A regular file is read with pread, its shared offset untouched, as fast as the command takes it; when the
// launcher has finished (the stop pipe ends), the offset is set just past what the command consumed, so that
// the caller's next reader (`while read` around the launcher) goes on from there.
void copyFileInput(Route& route) {
    char buffer[65536];
    std::size_t have = 0, at = 0;
    off_t written = 0;
    for (;;) {
        if (route.pipeEnd && at == have) {
            ssize_t n;
            do n = ::pread(route.original.get(), buffer, sizeof buffer, route.start + written);
            while (n < 0 && errno == EINTR);
            if (n <= 0) route.pipeEnd.reset(); // the end of the file: the command sees it once it has read the rest
            have = n > 0 ? static_cast<std::size_t>(n) : 0;
            at = 0;
        }
        pollfd fds[2] = {{route.stop.get(), POLLIN, 0}, {route.pipeEnd ? route.pipeEnd.get() : -1, POLLOUT, 0}};
        if (!await(fds, 2) || fds[0].revents != 0) break;
        if ((fds[1].revents & POLLOUT) == 0) continue;
        const ssize_t w = ::write(route.pipeEnd.get(), buffer + at, have - at);
        if (w > 0) {
            at += static_cast<std::size_t>(w);
            written += w;
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            route.pipeEnd.reset();
        }
    }
    int left = 0;
    if (::ioctl(route.unread.get(), FIONREAD, &left) != 0) return; // the offset stays where it was
    ::lseek(route.original.get(), route.start + written - left, SEEK_SET);
}

// One process per stream, each a blocking copy, so that no stream waits for another. The child keeps only
// its own route: another stream's end held there (the launcher's 0, 1 and 2 are the command's ends by now)
// would keep that stream from ending.
pid_t startRelay(std::size_t which, std::array<Route, 3>& routes, Kelvor::UniqueFd& stopInput) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) failSystem(Status::unenforceable, "fork", "(standard stream relay)");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != parent) ::_exit(1);
        ::signal(SIGPIPE, SIG_IGN);
        for (std::size_t other = 0; other < routes.size(); ++other)
            if (other != which) routes[other] = Route{};
        stopInput.reset();
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        Route& route = routes[which];
        if (which > 0) copyOutput(route);
        else if (route.source == Source::file) copyFileInput(route);
        else if (route.source == Source::namedPipe) copyNamedPipeInput(route);
        else copyStreamInput(route);
        ::_exit(0);
    }
    routes[which] = Route{};
    return pid;
}

struct Pipe {
    Kelvor::UniqueFd readEnd, writeEnd;
};

Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) failSystem(Status::unenforceable, "pipe", "(standard streams)");
    return {Kelvor::UniqueFd(ends[0]), Kelvor::UniqueFd(ends[1])};
}

Kelvor::UniqueFd duplicate(int fd) {
    Kelvor::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) failSystem(Status::unenforceable, "dup", "fd " + std::to_string(fd));
    return copy;
}

// The command's end takes the descriptor's place (without close-on-exec).
void putInPlace(int end, int fd) {
    if (::dup2(end, fd) < 0) failSystem(Status::unenforceable, "dup2", "fd " + std::to_string(fd));
}

Source sourceOf(int fd, off_t& start) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Source::stream;
    if (S_ISFIFO(st.st_mode)) return Source::namedPipe;
    if (::isatty(fd) != 0) return Source::terminal;
    if (S_ISREG(st.st_mode) && (start = ::lseek(fd, 0, SEEK_CUR)) >= 0) return Source::file;
    return Source::stream;
}

Route inputRoute(Kelvor::UniqueFd& stopInput) {
    Pipe pipe = makePipe();
    Route route;
    route.original = duplicate(0);
    route.pipeEnd = std::move(pipe.writeEnd);
    route.source = sourceOf(0, route.start);
    if (route.source == Source::file || route.source == Source::namedPipe) {
        route.unread = duplicate(pipe.readEnd.get());
        Pipe stop = makePipe();
        route.stop = std::move(stop.readEnd);
        stopInput = std::move(stop.writeEnd);
    }
    if (route.source == Source::namedPipe) {
        route.sink.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!route.sink) failSystem(Status::unenforceable, "open", "/dev/null");
    }
    if (route.source == Source::file) {
        // Written without blocking, so that every byte the pipe took is counted when the launch ends.
        if (::fcntl(route.pipeEnd.get(), F_SETFL, O_NONBLOCK) != 0)
            failSystem(Status::unenforceable, "fcntl", "(standard input's pipe)");
    } else if (route.source != Source::stream) {
        // One page: the relay can tell when the command has taken everything (best effort; a larger pipe
        // only lets it go further ahead).
        ::fcntl(route.pipeEnd.get(), F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE)));
    }
    putInPlace(pipe.readEnd.get(), 0);
    return route;
}

// One pipe for fd and, when given, 2 as well: `> log 2>&1` keeps the order in which the command wrote.
Route outputRoute(int fd, bool alsoError) {
    Pipe pipe = makePipe();
    Route route;
    route.original = duplicate(fd);
    route.pipeEnd = std::move(pipe.readEnd);
    putInPlace(pipe.writeEnd.get(), fd);
    if (alsoError) putInPlace(pipe.writeEnd.get(), 2);
    return route;
}

} // namespace

void Relay::finish() {
    if (input < 0 && outputs[0] < 0 && outputs[1] < 0) return;
    // The launcher's own 0, 1 and 2 are the command's ends of the pipes: an output ends when they are closed too.
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    for (const pid_t pid : outputs) {
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    if (input < 0) return;
    // A regular file's or a named pipe's relay gives back what is unread and ends; the others are not waited for.
    if (stopInput) stopInput.reset();
    else ::kill(input, SIGKILL);
    while (::waitpid(input, nullptr, 0) < 0 && errno == EINTR) {}
}

Relay relayHostFiles() {
    std::array<Route, 3> routes{};
    Relay relay;
    const bool relayed[3] = {kindOf(0) == Kind::relayed, kindOf(1) == Kind::relayed, kindOf(2) == Kind::relayed};
    const bool shared = relayed[1] && relayed[2] && sameOpenFile(1, 2);
    if (relayed[0]) routes[0] = inputRoute(relay.stopInput);
    if (relayed[1]) routes[1] = outputRoute(1, shared);
    if (relayed[2] && !shared) routes[2] = outputRoute(2, false);
    for (std::size_t fd = 0; fd < 3; ++fd) {
        if (!routes[fd].original) continue;
        const pid_t pid = startRelay(fd, routes, relay.stopInput);
        if (fd == 0) relay.input = pid;
        else relay.outputs[fd - 1] = pid;
    }
    return relay;
}

void reopenNullInside() {
    for (int fd = 0; fd < 3; ++fd) {
        if (kindOf(fd) != Kind::null) continue;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) failSystem(Status::unenforceable, "fcntl", "fd " + std::to_string(fd));
        Kelvor::UniqueFd inside(::open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC));
        if (!inside) failSystem(Status::unenforceable, "open", "/dev/null (standard descriptor " + std::to_string(fd) + ")");
        struct stat st {};
        if (::fstat(inside.get(), &st) != 0 || !isNullDevice(st))
            throw LaunchError(Status::unenforceable, "/dev/null inside the sandbox is not the null device");
        if (::dup2(inside.get(), fd) < 0) failSystem(Status::unenforceable, "dup2", "fd " + std::to_string(fd));
    }
}

} // namespace SandboxExec::StandardStreams
