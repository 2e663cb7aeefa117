#include "Spawner.h"

#include "Errors.h"
#include "Platform.h"
#include "SignalTrap.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

namespace SandboxCore::Spawner {
namespace {

constexpr int pollIntervalMs = 50;
constexpr int64_t drainNanos = 1'000'000'000;
// A pipe this large lets a child write a megabyte between two wake-ups of the loop.
constexpr int pipeSize = 1 << 20;
// Reading an empty pipe finds out whether it is at its end; this much is made room for.
constexpr size_t probeSize = 4096;
// The captured bytes of a stream get their room in one allocation, up to this much: the
// bytes then never move, and pages not written stay untouched, so the room costs no memory.
constexpr int64_t reserveLimit = int64_t{1} << 30;
// A stream that has brought this much is worth moving onto large pages.
constexpr size_t largePagesFrom = 64 * 1024;

struct Pipe {
    Kelvor::UniqueFd read;
    Kelvor::UniqueFd write;
};

void makePipe(Pipe& p) {
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) {
        int err = errno;
        throw SandboxError::internalError("pipe: " + Errors::systemReason(err));
    }
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

// NUL-terminated copies for the system's argument and environment vectors.
class CStringVector {
public:
    explicit CStringVector(const std::vector<std::string>& items) {
        pointers_.reserve(items.size() + 1);
        for (const auto& item : items) {
            char* copy = ::strdup(item.c_str());
            if (copy == nullptr) {
                release();
                throw std::bad_alloc();
            }
            pointers_.push_back(copy);
        }
        pointers_.push_back(nullptr);
    }
    CStringVector(const CStringVector&) = delete;
    CStringVector& operator=(const CStringVector&) = delete;
    ~CStringVector() { release(); }
    char* const* data() const { return pointers_.data(); }

private:
    void release() {
        for (char* p : pointers_) std::free(p);
        pointers_.clear();
    }
    std::vector<char*> pointers_;
};

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& env) {
    // std::map iterates its names in ascending byte order.
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
}

// Deadline in monotonic nanoseconds; none when the sum leaves the clock's range.
std::optional<int64_t> deadlineAfter(int64_t start, double timeoutSeconds) {
    const double nanos = timeoutSeconds * 1e9;
    if (std::isnan(nanos)) return std::nullopt;
    if (nanos <= 0) return start;
    if (!(nanos < 9.2e18)) return std::nullopt; // below INT64_MAX, so the conversion is defined
    int64_t deadline = 0;
    if (__builtin_add_overflow(start, static_cast<int64_t>(nanos), &deadline)) return std::nullopt;
    return deadline;
}

struct Stream {
    Kelvor::UniqueFd& fd;
    std::string& bytes;
    bool open = true;
    bool truncated = false;
    bool reserved = false;
    bool onLargePages = false;
};

// What both streams share: the cap, and where the bytes past it go.
struct Capture {
    int64_t maxOutput;
    Kelvor::UniqueFd sink; // /dev/null, opened when the cap is first reached
    bool sinkTried = false;

    int discardSink() {
        if (!sinkTried) {
            sinkTried = true;
            sink.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        }
        return sink.get();
    }
};

// Reads everything available now, straight into the stream's bytes while there is
// room under the shared cap; what lies past the cap is taken out and dropped.
void drain(Stream& stream, const Stream& other, Capture& capture) {
    for (;;) {
        const int64_t room = capture.maxOutput - static_cast<int64_t>(stream.bytes.size()) -
                             static_cast<int64_t>(other.bytes.size());
        ssize_t n = 0;
        if (room > 0) {
            int available = 0;
            if (::ioctl(stream.fd.get(), FIONREAD, &available) != 0) available = 0;
            if (available > 0 && !stream.reserved) {
                // Room for all it may keep and the marker, so the bytes never move. Should the
                // system refuse so much at once, the bytes grow as they come instead.
                stream.reserved = true;
                try {
                    stream.bytes.reserve(Platform::largePageCapacity(
                        stream.bytes.size() + static_cast<size_t>(std::min(room, reserveLimit)) +
                        truncationMarker.size()));
                } catch (const std::bad_alloc&) {
                }
            }
            const size_t want = static_cast<size_t>(
                std::min<int64_t>(room, std::max<int64_t>(available, static_cast<int64_t>(probeSize))));
            const size_t kept = stream.bytes.size();
            if (!stream.onLargePages && kept + want >= largePagesFrom) {
                stream.onLargePages = true;
                Platform::useLargePages(stream.bytes.data(), stream.bytes.capacity());
            }
            // The pages about to be filled get their memory in one call, not a fault each (a read
            // of a page or less would take one fault anyway); only within the room reserved.
            if (want > probeSize && stream.bytes.capacity() >= kept + want)
                Platform::prepareForWriting(stream.bytes.data() + kept, want);
            stream.bytes.resize(kept + want);
            n = ::read(stream.fd.get(), stream.bytes.data() + kept, want);
            stream.bytes.resize(kept + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        } else {
            n = Platform::discardFromPipe(stream.fd.get(), capture.discardSink(), static_cast<size_t>(pipeSize));
            if (n > 0) stream.truncated = true;
        }
        if (n > 0) continue;
        if (n == 0) {
            stream.open = false;
            return;
        }
        if (errno == EINTR) continue;
        return;
    }
}

void killGroupAndChild(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// The child's pipes: read ends non-blocking, close-on-exec and large; write ends for the child.
void makeOutputPipes(Pipe& out, Pipe& err) {
    makePipe(out);
    makePipe(err);
    for (Kelvor::UniqueFd* readEnd : {&out.read, &err.read}) {
        ::fcntl(readEnd->get(), F_SETFL, ::fcntl(readEnd->get(), F_GETFL) | O_NONBLOCK);
        ::fcntl(readEnd->get(), F_SETFD, FD_CLOEXEC);
        Platform::enlargePipe(readEnd->get(), pipeSize);
    }
}

// Starts the child in a process group of its own: standard input on the null device, output
// into the pipes' write ends, the trapped signals at their defaults and nothing blocked.
pid_t spawnChild(const std::string& executable, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& cwd, int outWrite, int errWrite) {
    FileActions actions;
    SpawnAttributes attributes;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), outWrite, 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), errWrite, 2);
    ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
    Platform::addCloseOtherDescriptors(actions.get());

    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : SignalTrap::trapped) sigaddset(&defaults, number);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    ::posix_spawnattr_setsigmask(attributes.get(), &emptyMask);
    ::posix_spawnattr_setflags(attributes.get(), Platform::spawnFlags());

    const CStringVector args(argv);
    const CStringVector environment(environmentEntries(env));
    pid_t pid = -1;
    const int spawnResult =
        ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), args.data(), environment.data());
    if (spawnResult != 0) throw SandboxError::internalError(Errors::callFailed("posix_spawn", executable, spawnResult));
    return pid;
}

// One supervised child: its streams, its deadline, and how far its end has come.
struct Supervision {
    pid_t pid;
    int trapFd;
    Stream out;
    Stream err;
    Capture capture;
    std::optional<int64_t> deadline;
    Kelvor::UniqueFd childEnd; // readable once the child has ended, so that the loop wakes then
    int64_t drainDeadline = 0;
    bool reaped = false;
    bool killSent = false;
    int waitStatus = 0;
};

// Reaps the child once it has ended, or kills it when its time is up.
void watchChild(Supervision& s, SpawnOutcome& outcome) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    const bool ended =
        ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == s.pid;
    if (ended) {
        // The group dies while its leader is unreaped, so its ID cannot be reused meanwhile.
        ::kill(-s.pid, SIGKILL);
        while (::waitpid(s.pid, &s.waitStatus, 0) < 0 && errno == EINTR) {
        }
        s.reaped = true;
        s.drainDeadline = Platform::monotonicNanos() + drainNanos;
    } else if (!s.killSent && s.deadline && Platform::monotonicNanos() >= *s.deadline) {
        killGroupAndChild(s.pid);
        outcome.timedOut = true;
        s.killSent = true;
    }
}

// Sleeps until output, a trapped signal or the child's end comes, or an interval passes.
void waitForActivity(Supervision& s) {
    pollfd fds[4];
    nfds_t count = 0;
    if (s.out.open) fds[count++] = {s.out.fd.get(), POLLIN, 0};
    if (s.err.open) fds[count++] = {s.err.fd.get(), POLLIN, 0};
    if (s.trapFd >= 0) fds[count++] = {s.trapFd, POLLIN, 0};
    if (s.reaped) s.childEnd.reset();
    const bool watchingEnd = static_cast<bool>(s.childEnd);
    if (watchingEnd) fds[count++] = {s.childEnd.get(), POLLIN, 0};
    ::poll(fds, count, pollIntervalMs);
    // It stays readable from now on: having woken the loop once, it is done. The next
    // pass sees the end; should waitid not see it yet (a tracer reports first), the
    // interval paces the loop as before instead of a poll that returns at once.
    if (watchingEnd && fds[count - 1].revents != 0) s.childEnd.reset();
}

// Until the child has ended and its output is drained, or the drain's time is up.
void supervise(Supervision& s, SpawnOutcome& outcome) {
    for (;;) {
        if (!s.reaped) watchChild(s, outcome);
        if (s.reaped && ((!s.out.open && !s.err.open) || Platform::monotonicNanos() >= s.drainDeadline)) break;
        waitForActivity(s);
        if (s.out.open) drain(s.out, s.err, s.capture);
        if (s.err.open) drain(s.err, s.out, s.capture);
        if (const std::optional<int> signal = SignalTrap::pending(); signal && !outcome.interruptedBy) {
            outcome.interruptedBy = *signal;
            if (!s.reaped) {
                killGroupAndChild(s.pid);
                s.killSent = true;
            }
        }
    }
}

// The wait status as exit code and signal; the truncation marker where the cap was reached.
void finishOutcome(const Supervision& s, SpawnOutcome& outcome) {
    const int signalNumber = s.waitStatus & 0x7F;
    if (signalNumber != 0) {
        outcome.exitCode = 128 + signalNumber;
        outcome.termSignal = signalNumber;
    } else {
        outcome.exitCode = (s.waitStatus >> 8) & 0xFF;
    }
    if (s.out.truncated) outcome.stdout.append(truncationMarker);
    if (s.err.truncated) outcome.stderr.append(truncationMarker);
    outcome.truncated = s.out.truncated || s.err.truncated;
}

} // namespace

SpawnOutcome run(const std::string& executable, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& cwd, double timeout,
                 int64_t maxOutput) {
    const int trapFd = SignalTrap::install();
    // An ignored SIGCHLD (inherited from whoever started the tool) makes the kernel
    // reap children at once; waitid would then never see the child end and the
    // loop would never finish, not even after the kill.
    ::signal(SIGCHLD, SIG_DFL);
    const int64_t start = Platform::monotonicNanos();

    Pipe out, err;
    makeOutputPipes(out, err);
    const pid_t pid = spawnChild(executable, argv, env, cwd, out.write.get(), err.write.get());
    out.write.reset();
    err.write.reset();

    SpawnOutcome outcome;
    Supervision s{pid,
                  trapFd,
                  Stream{out.read, outcome.stdout},
                  Stream{err.read, outcome.stderr},
                  Capture{maxOutput, {}},
                  deadlineAfter(start, timeout),
                  Kelvor::UniqueFd(Platform::childEndDescriptor(pid))};
    supervise(s, outcome);

    out.read.reset();
    err.read.reset();
    outcome.durationMs = (Platform::monotonicNanos() - start) / 1'000'000;
    finishOutcome(s, outcome);
    return outcome;
}

} // namespace SandboxCore::Spawner
