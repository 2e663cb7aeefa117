// Launcher, init and command. Signals are blocked in all three and taken with
// sigwaitinfo in the first two, so nothing runs in a signal handler; the
// command gets the launcher's original mask back before it is started.
#include "Init.h"

#include "Errors.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace SandboxExec::Init {
namespace {

// Every signal that can be sent on to the command: not the two that cannot be
// caught, not SIGCHLD (which the launcher and init need for themselves), and
// not the ones the kernel raises for a fault of the receiving process itself.
sigset_t forwardedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < NSIG; ++sig) {
        switch (sig) {
        case SIGKILL: case SIGSTOP: case SIGCHLD:
        case SIGSEGV: case SIGBUS: case SIGILL: case SIGFPE: case SIGTRAP: case SIGSYS:
            continue;
        default:
            if (sig < 32 || (sig >= SIGRTMIN && sig <= SIGRTMAX)) sigaddset(&set, sig);
        }
    }
    return set;
}

void say(const std::string& reason) {
    const std::string line = "sandbox-exec: " + reason + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

int takeSignal(const sigset_t& set, siginfo_t& info) {
    for (;;) {
        const int sig = ::sigwaitinfo(&set, &info);
        if (sig > 0 || errno != EINTR) return sig;
    }
}

struct Inherited {
    sigset_t mask;
    struct sigaction childAction;
};

// Runs one step in a child; a failure ends that child with its status and reason.
void runOrExit(const std::function<void()>& step) {
    try {
        step();
    } catch (const LaunchError& e) {
        say(e.what());
        ::_exit(e.status());
    } catch (const std::exception& e) {
        say(e.what());
        ::_exit(Status::unenforceable);
    }
}

// The command: the original signal mask and SIGCHLD action, then execve.
[[noreturn]] void commandMain(const Inherited& inherited, const std::function<void()>& start) {
    ::sigaction(SIGCHLD, &inherited.childAction, nullptr);
    ::sigprocmask(SIG_SETMASK, &inherited.mask, nullptr);
    runOrExit(start);
    say("the command returned without being started");
    ::_exit(Status::unenforceable);
}

struct CommandStart {
    const Inherited* inherited;
    const std::function<void()>* start;
};

int commandEntry(void* argument) {
    const auto* command = static_cast<const CommandStart*>(argument);
    commandMain(*command->inherited, *command->start);
}

// The command's process shares init's memory until it executes (CLONE_VM and
// CLONE_VFORK, as posix_spawn does; init is suspended meanwhile): no page tables
// are copied and no page is copied on write. It runs on a stack of its own;
// what it allocates before executing (the PATH candidates, a failure's reason)
// comes from init's heap while init waits, as if init had done it. It closes
// none of init's descriptors: they are all close-on-exec.
pid_t startCommand(const Inherited& inherited, const std::function<void()>& start) {
    constexpr std::size_t stackSize = 256 * 1024;
    void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    // A guard page at the bottom: an overflow faults instead of writing into init's memory.
    if (::mprotect(stack, static_cast<std::size_t>(::getpagesize()), PROT_NONE) != 0) {
        const int err = errno;
        ::munmap(stack, stackSize);
        errno = err;
        return -1;
    }
    CommandStart command{&inherited, &start};
    const pid_t pid =
        ::clone(commandEntry, static_cast<char*>(stack) + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &command);
    const int err = errno;
    ::munmap(stack, stackSize);
    errno = err;
    return pid;
}

// Pid 1 of the namespace. It sends the command's raw wait status to the
// launcher, because pid 1 cannot die by a signal it sends itself.
[[noreturn]] void initMain(const Inherited& inherited, const sigset_t& waited, Kelvor::UniqueFd lifeline,
                           Kelvor::UniqueFd statusOut, const std::function<void()>& confine,
                           const std::function<void()>& start) {
    // Nothing of init can be reached from inside (/proc/1/exe, mem, fd, environ, pidfd_getfd): init holds
    // the host's tree until the new root is built, and the pipe the command's status goes up.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        say(systemReason("prctl", "PR_SET_DUMPABLE", errno));
        ::_exit(Status::unenforceable);
    }
    // Killing the launcher (the supervisor SIGKILLs it on a timeout) kills init, and so the namespace.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        say(systemReason("prctl", "PR_SET_PDEATHSIG", errno));
        ::_exit(Status::unenforceable);
    }
    // The launcher may have died before the line above: its end of the lifeline is then closed.
    pollfd check{lifeline.get(), POLLIN, 0};
    if (::poll(&check, 1, 0) != 0) ::_exit(Status::unenforceable);
    lifeline.reset();
    // A session and process group of the run's own: kill(0, ...) or kill(-pgid, ...) from inside names only
    // the run's processes, never the launcher or whoever started it; and the run has no controlling terminal.
    if (::setsid() < 0) {
        say(systemReason("setsid", "(init)", errno));
        ::_exit(Status::unenforceable);
    }

    runOrExit(confine);

    const pid_t command = startCommand(inherited, start);
    if (command < 0) {
        say(systemReason("clone", "(command)", errno));
        ::_exit(Status::unenforceable);
    }
    for (;;) {
        siginfo_t info{};
        const int sig = takeSignal(waited, info);
        if (sig == SIGCHLD) {
            int status = 0;
            pid_t pid;
            // Orphans of the namespace are reparented to init: reap them all.
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
                if (pid != command) continue;
                [[maybe_unused]] auto n = ::write(statusOut.get(), &status, sizeof status);
                ::_exit(0); // the kernel now kills whatever is left in the namespace
            }
        } else if (sig > 0 && info.si_pid == 0) {
            // Sent from outside the namespace (the launcher); what the command sends init is dropped.
            ::kill(command, sig);
        } else if (sig < 0) {
            // Cannot happen with a valid set; never spin: just wait for the command.
            int status = 0;
            while (::waitpid(command, &status, 0) < 0 && errno == EINTR) {}
            [[maybe_unused]] auto n = ::write(statusOut.get(), &status, sizeof status);
            ::_exit(0);
        }
    }
}


// Every process of the keeper's Landlock domain but the keeper, killed and reaped. The domain's
// signal scope keeps kill(-1) to the run: the launcher, the caller and the container's other
// processes are outside it. Orphans come to the keeper (the subreaper), so it reaps them all.
void killTheRun() {
    for (;;) {
        ::kill(-1, SIGKILL);
        int status = 0;
        if (::waitpid(-1, &status, 0) < 0 && errno == ECHILD) return;
    }
}

[[noreturn]] void failKeeper(const char* call, const char* object) {
    say(systemReason(call, object, errno));
    ::_exit(Status::unenforceable);
}

// The keeper of a launch without namespaces: the command's parent and the reaper of its orphans.
[[noreturn]] void keeperMain(const Inherited& inherited, const sigset_t& waited, Kelvor::UniqueFd lifeline,
                             Kelvor::UniqueFd statusOut, const std::function<void()>& keep,
                             const std::function<void()>& start) {
    // Its memory holds what the launcher read: nothing of the command's may read it.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) failKeeper("prctl", "PR_SET_DUMPABLE");
    if (::setsid() < 0) failKeeper("setsid", "(keeper)");
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) failKeeper("prctl", "PR_SET_CHILD_SUBREAPER");
    runOrExit(keep);
    Kelvor::UniqueFd signals(::signalfd(-1, &waited, SFD_CLOEXEC));
    if (!signals) failKeeper("signalfd", "(keeper)");
    const pid_t command = startCommand(inherited, start);
    if (command < 0) failKeeper("clone", "(command)");
    for (;;) {
        pollfd ready[2] = {{signals.get(), POLLIN, 0}, {lifeline.get(), POLLIN, 0}};
        const int polled = ::poll(ready, 2, -1);
        if (polled < 0 && errno == EINTR) continue;
        // The launcher has died (killed on a timeout, or with the tool), or the keeper can no longer wait.
        if (polled < 0 || ready[1].revents) {
            killTheRun();
            ::_exit(Status::unenforceable);
        }
        signalfd_siginfo info{};
        if (::read(signals.get(), &info, sizeof info) != sizeof info) continue;
        if (info.ssi_signo != SIGCHLD) {
            ::kill(command, static_cast<int>(info.ssi_signo));
            continue;
        }
        int status = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
            if (pid != command) continue;
            [[maybe_unused]] auto n = ::write(statusOut.get(), &status, sizeof status);
            killTheRun();
            ::_exit(0);
        }
    }
}

// Once the launcher's child has ended: the command's status from the pipe, or the child's own failure.
[[noreturn]] void endAsTheCommand(const Kelvor::UniqueFd& statusIn, int initStatus, const std::function<void()>& finish) {
    int commandStatus = 0;
    ssize_t got;
    do {
        got = ::read(statusIn.get(), &commandStatus, sizeof commandStatus);
    } while (got < 0 && errno == EINTR);
    const bool ended = got == sizeof commandStatus;
    // No status: init failed before or while starting the command, and said why (a status of its own).
    const bool initSaidWhy = WIFEXITED(initStatus) && WEXITSTATUS(initStatus) != 0;
    if (!ended && !initSaidWhy)
        say("the sandbox's init ended without a status" +
            (WIFSIGNALED(initStatus) ? " (signal " + std::to_string(WTERMSIG(initStatus)) + ")" : std::string()));
    finish();
    if (ended) mirror(commandStatus);
    ::_exit(initSaidWhy ? WEXITSTATUS(initStatus) : Status::unenforceable);
}

} // namespace

void mirror(int waitStatus) {
    if (WIFEXITED(waitStatus)) ::_exit(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) {
        const int sig = WTERMSIG(waitStatus);
        // The mirror must not write a core file, not even through a core_pattern pipe.
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig); // a signal whose default action does not end a process
    }
    ::_exit(Status::unenforceable);
}

namespace {

// The launcher's side of either design: forks the child that runs childMain, runs beside, forwards
// signals to the child until it ends, then finishes and ends as the command did.
[[noreturn]] void launch(bool keeper, const std::function<void()>& confine, const std::function<void()>& start,
                         const std::function<void()>& beside, const std::function<void()>& finish) {
    sigset_t waited = forwardedSignals();
    sigaddset(&waited, SIGCHLD);
    Inherited inherited{};
    if (::sigprocmask(SIG_BLOCK, &waited, &inherited.mask) != 0) failSystem(Status::unenforceable, "sigprocmask", "");
    // SIGCHLD set to be ignored by our parent would make the kernel reap our children for us.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &defaultAction, &inherited.childAction);

    int statusPipe[2], lifelinePipe[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0 || ::pipe2(lifelinePipe, O_CLOEXEC) != 0)
        failSystem(Status::unenforceable, "pipe", "");
    Kelvor::UniqueFd statusIn(statusPipe[0]), statusOut(statusPipe[1]);
    Kelvor::UniqueFd lifelineIn(lifelinePipe[0]), lifelineOut(lifelinePipe[1]);

    const pid_t child = ::fork();
    if (child < 0) failSystem(Status::unenforceable, "fork", keeper ? "(keeper)" : "(init)");
    if (child == 0) {
        statusIn.reset();
        lifelineOut.reset();
        if (keeper) keeperMain(inherited, waited, std::move(lifelineIn), std::move(statusOut), confine, start);
        initMain(inherited, waited, std::move(lifelineIn), std::move(statusOut), confine, start);
    }
    statusOut.reset();
    lifelineIn.reset();
    beside();

    int childStatus = 0;
    for (;;) {
        siginfo_t info{};
        const int sig = takeSignal(waited, info);
        if (sig == SIGCHLD) {
            if (::waitpid(child, &childStatus, WNOHANG) == child) break;
        } else if (sig > 0) {
            ::kill(child, sig);
        } else {
            while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {}
            break;
        }
    }
    endAsTheCommand(statusIn, childStatus, finish);
}

} // namespace

void run(const std::function<void()>& confine, const std::function<void()>& start,
         const std::function<void()>& finish) {
    launch(false, confine, start, [] {}, finish);
}

void runKeeper(const std::function<void()>& keep, const std::function<void()>& start,
               const std::function<void()>& beside, const std::function<void()>& finish) {
    launch(true, keep, start, beside, finish);
}

} // namespace SandboxExec::Init
