/*
 * Runs a program as a forked child whose output comes back through two pipes. The constructor
 * builds the argument and environment arrays, forks, and has the child set up descriptors, mounts
 * and identity, in that order, before the exec. finish() then alternates between a waitpid that
 * does not block and a short poll of the pipes, so a child that writes more than a pipe holds is
 * not stuck. The value -1 in pid_, out_ or err_ means that part is done, and both finish() and the
 * destructor go by it.
 */
#include "support/Process.h"

#include "UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

using namespace std::chrono_literals;

namespace TestSupport {

namespace {

constexpr const char* systemLauncher = "/usr/bin/sandbox-exec";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The result points into `strings`, which must outlive it and stay unchanged. execve finds the end
// of the array by the closing null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reads what is available; false at end of file.
bool drain(int& fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is empty for now but a writer still holds it. End of file and other errors fall
        // through, and the -1 stored in fd stops further polling.
        if (n < 0 && errno == EAGAIN) return true;
        ::close(fd);
        fd = -1;
        return false;
    }
}

// In the forked child: covers the system launcher with `plain` in a private mount namespace.
void hideSystemLauncherInChild(const char* plain) {
    struct stat st {};
    if (::lstat(systemLauncher, &st) != 0) return; // nothing to hide
    // The mounts are made private before the bind, or it could propagate to the namespace the
    // child came from.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(plain, systemLauncher, nullptr, MS_BIND, nullptr) != 0)
        ::_exit(cannotHideSystemLauncher);
}

} // namespace

Environment currentEnvironment() {
    Environment env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Splits at the first '=', so "A=b=c" gives A the value "b=c". An entry without one is
        // skipped, and the first of two equal names wins because emplace does not overwrite.
        const auto equals = text.find('=');
        if (equals != std::string::npos) env.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return env;
}

bool ProcessResult::exited() const { return WIFEXITED(status); }
int ProcessResult::exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int ProcessResult::termSignal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

Process::Process(const std::vector<std::string>& argv, const Environment& env, const ProcessOptions& options) {
    std::string plain;
    // Kept in a member so that the file is removed only after the destructor body has reaped the
    // child.
    if (options.hideSystemLauncher) plain = scratch_.emplace().file("not-a-launcher", "");

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends out of the program. The copies dup2 makes as 1 and 2 do
    // not carry the flag and survive the exec.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) fail("pipe2");
    Kelvor::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe2");
    Kelvor::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    std::vector<std::string> args = argv;
    std::vector<std::string> vars;
    for (const auto& [key, value] : env) vars.push_back(key + "=" + value);
    // Built before the fork: allocating in the child could deadlock on a heap lock another thread
    // held at that moment.
    std::vector<char*> argp = pointers(args), envp = pointers(vars);

    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        sigset_t none;
        // A blocked signal stays blocked across exec, so the runner's mask is cleared for the
        // program.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The default actions even when the test runner ignores some signals.
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(number, SIG_DFL);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(outWrite.get(), 1) < 0 || ::dup2(errWrite.get(), 2) < 0)
            ::_exit(cannotPrepareChild);
        // Comes before the change of user, since unshare and mount need privileges that setuid
        // gives up.
        if (options.hideSystemLauncher) hideSystemLauncherInChild(plain.c_str());
        const auto& as = options.as;
        // The user goes last: once it is an ordinary one, the groups can no longer be changed.
        if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0))
            ::_exit(cannotPrepareChild);
        if (::chdir("/") != 0) ::_exit(cannotPrepareChild);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(cannotExec);
    }
    pid_ = pid;
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
    out_ = outRead.release();
    err_ = errRead.release();
}

Process::~Process() {
    // finish() sets pid_ to -1 after reaping, so the kill cannot reach a later process that was
    // given the same number.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

void Process::signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
}

ProcessResult Process::finish(std::optional<std::chrono::milliseconds> bound) {
    ProcessResult result;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    while (pid_ > 0 || out_ >= 0 || err_ >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (pid_ > 0) {
            const pid_t done = ::waitpid(pid_, &result.status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                drainUntil = now + 2s; // a leftover holder of our pipes must not hang the test
            } else if (bound && now >= start + *bound && !result.overran) {
                // The flag limits this to one kill. The loop goes on, because waitpid must still
                // collect the status.
                result.overran = true;
                ::kill(pid_, SIGKILL);
            }
        } else if (!drainUntil || now >= *drainUntil) {
            // A descendant may still hold a pipe. If the child is reaped at 5 s, reading goes on
            // until 7 s and what has arrived is returned.
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        // The timeout caps how late an exit or the passing of the bound is noticed, as neither
        // wakes poll by itself.
        for (int fd : {out_, err_})
            if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
        ::poll(fds, count, count > 0 ? 20 : 1); // with both pipes closed, only the exit is awaited
        if (out_ >= 0) drain(out_, result.out);
        if (err_ >= 0) drain(err_, result.err);
    }
    return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const Environment& env,
                         const ProcessOptions& options) {
    Process process(argv, env, options);
    // A run that takes too long comes back with overran set, not as an exception.
    return process.finish(60s);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Tested before the deadline, so it runs at least once even with a bound of zero. With 50
        // ms the tests fall at about 0, 20, 40 and 60 ms.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace TestSupport
