#include "StandardStreams.h"

#include "Errors.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace SandboxExec::StandardStreams {
namespace {

enum class Kind { closed, kept, null, relayed };

bool isNullDevice(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

Kind kindOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Kind::closed;
    if (isNullDevice(st)) return Kind::null;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) failSystem(Status::unenforceable, "fstatfs", "fd " + std::to_string(fd));
    // An anonymous pipe or a socket; a named pipe lies on a file system of the host and is relayed.
    if (fs.f_type == PIPEFS_MAGIC || fs.f_type == SOCKFS_MAGIC) return Kind::kept;
    return Kind::relayed;
}

// Copies from `from` to `to` until the end of the input or until the other side is gone; closing our end then
// lets the writer see EPIPE, as it would without us.
void copyAll(int from, int to) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            done += w;
        }
    }
}

// One process per stream, each a blocking copy, so that no stream waits for another.
pid_t startCopy(Kelvor::UniqueFd from, Kelvor::UniqueFd to, const std::array<Kelvor::UniqueFd, 6>& others) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) failSystem(Status::unenforceable, "fork", "(standard stream relay)");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != parent) ::_exit(1);
        ::signal(SIGPIPE, SIG_IGN);
        // Only its own two ends: another stream's end held here (the launcher's 0, 1 and 2 are the command's
        // ends by now) would keep that stream from ending.
        for (const auto& other : others)
            if (other) ::close(other.get());
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        copyAll(from.get(), to.get());
        ::_exit(0);
    }
    return pid;
}

} // namespace

void Relay::finish() const {
    if (input < 0 && outputs[0] < 0 && outputs[1] < 0) return;
    // The launcher's own 0, 1 and 2 are the command's ends of the pipes: an output ends when they are closed too.
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    for (const pid_t pid : outputs) {
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    // Input nobody reads any more (the run is over) is not waited for.
    if (input > 0) {
        ::kill(input, SIGKILL);
        ::waitpid(input, nullptr, 0);
    }
}

Relay relayHostFiles() {
    // Per standard descriptor: the relay's source and destination.
    std::array<Kelvor::UniqueFd, 6> ends{};
    for (int fd = 0; fd < 3; ++fd) {
        if (kindOf(fd) != Kind::relayed) continue;
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) failSystem(Status::unenforceable, "pipe", "(standard streams)");
        Kelvor::UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
        Kelvor::UniqueFd original(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        if (!original) failSystem(Status::unenforceable, "dup", "fd " + std::to_string(fd));
        // The command's end takes the descriptor's place (without close-on-exec); the relay keeps the other.
        if (::dup2(fd == 0 ? readEnd.get() : writeEnd.get(), fd) < 0)
            failSystem(Status::unenforceable, "dup2", "fd " + std::to_string(fd));
        const auto slot = static_cast<std::size_t>(2 * fd);
        if (fd == 0) {
            ends[slot] = std::move(original);
            ends[slot + 1] = std::move(writeEnd);
        } else {
            ends[slot] = std::move(readEnd);
            ends[slot + 1] = std::move(original);
        }
    }
    Relay relay;
    for (std::size_t fd = 0; fd < 3; ++fd) {
        if (!ends[2 * fd]) continue;
        const pid_t pid = startCopy(std::move(ends[2 * fd]), std::move(ends[2 * fd + 1]), ends);
        if (fd == 0) relay.input = pid;
        else relay.outputs[fd - 1] = pid;
    }
    return relay; // the launcher's copies of the relay's ends close as they go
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
