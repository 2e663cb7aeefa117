#include "Spawner.h"

#include "Errors.h"
#include "SignalTrap.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace SandboxCore;
using TestSupport::openDescriptors;

namespace {

SpawnOutcome sh(const std::string& script, double timeout = 30, int64_t maxOutput = 65536,
                const std::map<std::string, std::string>& env = {{"PATH", "/usr/bin:/bin"}}) {
    return Spawner::run("/bin/sh", {"/bin/sh", "-c", script}, env, "/", timeout, maxOutput);
}

// A process outside the test's children is gone or a zombie waiting for its reaper.
bool processIsDeadNow(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return true;
    int ignored = 0;
    char state = '?';
    const int fields = std::fscanf(stat, "%d %*s %c", &ignored, &state);
    std::fclose(stat);
    return fields == 2 && (state == 'Z' || state == 'X');
}

// A killed process takes a moment to die; wait for that, up to a generous bound.
bool processIsDead(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (processIsDeadNow(pid)) return true;
        ::usleep(10000);
    }
    return false;
}

// Shell text that waits until the last background process ($!) has its own session.
const std::string untilEscaped = "p=$!; while [ \"$(cut -d' ' -f6 /proc/$p/stat)\" = \"$(cut -d' ' -f6 /proc/$$/stat)\" ]; "
                                 "do sleep 0.01; done; ";

const std::string marker(Spawner::truncationMarker);

// CPU time this process has used so far (its children not counted), in milliseconds.
int64_t cpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

} // namespace

TEST(Spawner, ReportsExitStatusSignalAndOutput) {
    struct Case {
        std::string script;
        int exitCode;
        std::optional<int> termSignal;
        std::string stdout, stderr;
    } cases[] = {
        {"echo hi", 0, std::nullopt, "hi\n", ""},
        {"echo oops >&2; exit 3", 3, std::nullopt, "", "oops\n"},
        {"kill -TERM $$", 143, SIGTERM, "", ""},
        {"cat; echo read-eof", 0, std::nullopt, "read-eof\n", ""}, // standard input is empty
        {"pwd", 0, std::nullopt, "/\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const SpawnOutcome o = sh(c.script);
        EXPECT_EQ(o.exitCode, c.exitCode);
        EXPECT_EQ(o.termSignal, c.termSignal);
        EXPECT_EQ(o.stdout, c.stdout);
        EXPECT_EQ(o.stderr, c.stderr);
        EXPECT_FALSE(o.truncated);
        EXPECT_FALSE(o.timedOut);
        EXPECT_FALSE(o.interruptedBy);
    }
}

TEST(Spawner, ChildGetsExactlyTheGivenEnvironmentSorted) {
    EXPECT_EQ(Spawner::run("/usr/bin/env", {"/usr/bin/env"}, {}, "/", 10, 4096).stdout, "");
    EXPECT_EQ(Spawner::run("/usr/bin/env", {"/usr/bin/env"}, {{"b", "2"}, {"B", "x=y"}, {"A", ""}}, "/", 10, 4096).stdout,
              "A=\nB=x=y\nb=2\n");
}

TEST(Spawner, ChildHasOnlyTheStandardDescriptors) {
    const int stray = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(stray, 3);
    const SpawnOutcome o = sh("for fd in 0 1 2 " + std::to_string(stray) + "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done");
    ::close(stray);
    EXPECT_EQ(o.stdout, "0\n1\n2\n");
}

TEST(Spawner, SharedCapKeepsExactlyMaxOutputAndMarksTheStreamThatOverflowed) {
    struct Case {
        std::string script;
        int64_t maxOutput;
        size_t stdoutKept, stderrKept;
        bool stdoutMarked, stderrMarked;
    } cases[] = {
        {"printf 0123456789", 10, 10, 0, false, false},
        {"printf 0123456789x", 10, 10, 0, true, false},
        {"printf 01234; printf 56789 >&2", 10, 5, 5, false, false},
        {"printf 01234; printf 56789x >&2", 10, 5, 5, false, true},
        {"head -c 800000 /dev/zero; head -c 800000 /dev/zero >&2", 1048576, 800000, 248576, false, true},
        {"printf 0123456789; printf x >&2", 10, 10, 0, false, true}, // all of stderr lies past the cap
        {"head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2", 1048576, 1048576, 0, true, true},
        // far past the cap the child keeps writing and exits by itself
        {"head -c 20000000 /dev/zero; echo done >&2", 1, 1, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const SpawnOutcome o = sh(c.script, 30, c.maxOutput);
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_EQ(o.stdout.size(), c.stdoutKept + (c.stdoutMarked ? marker.size() : 0));
        EXPECT_EQ(o.stderr.size(), c.stderrKept + (c.stderrMarked ? marker.size() : 0));
        EXPECT_EQ(o.stdout.ends_with(marker), c.stdoutMarked);
        EXPECT_EQ(o.stderr.ends_with(marker), c.stderrMarked);
        EXPECT_EQ(o.truncated, c.stdoutMarked || c.stderrMarked);
    }
}

TEST(Spawner, KeepsTheFirstBytesInTheirOrder) {
    std::string numbers;
    for (int i = 1; i <= 300000; ++i) numbers += std::to_string(i) + "\n"; // about 2 MB, what seq prints
    for (const int64_t cap : {int64_t{1048576}, int64_t{1048575}, int64_t{4194304}}) {
        SCOPED_TRACE(cap);
        const SpawnOutcome o = sh("seq 1 300000", 30, cap);
        const bool cut = cap < static_cast<int64_t>(numbers.size());
        const std::string expected = cut ? numbers.substr(0, static_cast<size_t>(cap)) + marker : numbers;
        const auto diverge = std::mismatch(o.stdout.begin(), o.stdout.end(), expected.begin(), expected.end());
        EXPECT_EQ(o.stdout.size(), expected.size());
        EXPECT_TRUE(o.stdout == expected) << "differs from byte " << (diverge.first - o.stdout.begin());
        EXPECT_EQ(o.truncated, cut);
    }
}

TEST(Spawner, TimeoutKillsWithSigkill) {
    const SpawnOutcome o = sh("echo started; sleep 30", 0.3);
    EXPECT_TRUE(o.timedOut);
    EXPECT_EQ(o.exitCode, 137);
    EXPECT_EQ(o.termSignal, SIGKILL);
    EXPECT_EQ(o.stdout, "started\n");
}

TEST(Spawner, DeadlineBeyondTheClockMeansNoDeadline) {
    for (double timeout : {1e300, 9.3e9, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(timeout);
        const SpawnOutcome o = sh("sleep 0.1; echo hi", timeout);
        EXPECT_FALSE(o.timedOut);
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_EQ(o.stdout, "hi\n");
    }
}

TEST(Spawner, BackgroundProcessInTheGroupDiesWithTheCommand) {
    // One background process holds the pipes, one does not; both must be gone.
    const SpawnOutcome o = sh("sleep 30 & echo $!; sleep 30 >/dev/null 2>&1 & echo $!; exit 4");
    EXPECT_EQ(o.exitCode, 4);
    EXPECT_FALSE(o.termSignal);
    const auto newline = o.stdout.find('\n');
    ASSERT_NE(newline, std::string::npos);
    for (const std::string& pid : {o.stdout.substr(0, newline), o.stdout.substr(newline + 1)}) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(processIsDead(std::stoi(pid)));
    }
}

TEST(Spawner, ProcessThatLeftTheGroupDelaysTheReturnByTheDrainOnly) {
    const SpawnOutcome o = sh("setsid sleep 30 & " + untilEscaped + "echo $p; exit 5", 60);
    const pid_t escaped = std::stoi(o.stdout);
    EXPECT_FALSE(processIsDeadNow(escaped)); // it left the group, so the kill did not reach it
    ::kill(escaped, SIGKILL);
    EXPECT_EQ(o.exitCode, 5);
    EXPECT_FALSE(o.timedOut);
    EXPECT_GE(o.durationMs, 1000); // it returned at the drain deadline, not at the deadline of 60 s
    EXPECT_LT(o.durationMs, 60000);
}

TEST(Spawner, LoopSleepsWhileItWaits) {
    // A descriptor in the poll list that is always ready (the child's end once it is
    // reaped, say) would make the loop spin for the whole wait. CPU time is ours alone,
    // so a busy machine does not raise it; a few dozen idle passes take about a millisecond.
    const std::string cases[] = {
        "exec >/dev/null 2>&1; sleep 1",                          // output closed, still running
        "setsid sleep 30 & " + untilEscaped + "echo $p; exit 0", // ended; the drain waits a second
    };
    for (const auto& script : cases) {
        SCOPED_TRACE(script);
        const int64_t before = cpuMs();
        const SpawnOutcome o = sh(script, 60);
        const int64_t used = cpuMs() - before;
        if (!o.stdout.empty()) ::kill(std::stoi(o.stdout), SIGKILL);
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_GE(o.durationMs, 1000);
        EXPECT_LT(used, 100);
    }
}

TEST(Spawner, InterruptKillsTheChildAtOnce) {
    const SpawnOutcome o = sh("echo before; kill -INT $PPID; sleep 30; echo after", 60);
    EXPECT_EQ(o.interruptedBy, SIGINT);
    EXPECT_EQ(o.exitCode, 137);
    EXPECT_EQ(o.termSignal, SIGKILL);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.stdout, "before\n");
}

TEST(Spawner, InterruptWhileDrainingIsRecordedWithoutKillAndOnlyTheFirstCounts) {
    const std::string tool = std::to_string(::getpid());
    const SpawnOutcome o =
        sh("setsid sh -c 'sleep 0.3; kill -INT " + tool + "; sleep 0.2; kill -TERM " + tool + "' & " + untilEscaped + "exit 6", 60);
    while (SignalTrap::pending()) {
    }
    EXPECT_EQ(o.interruptedBy, SIGINT);
    EXPECT_EQ(o.exitCode, 6);
    EXPECT_FALSE(o.termSignal);
}

TEST(Spawner, StartFailuresThrowAndLeakNoDescriptor) {
    SignalTrap::install(); // its pipe lives for the process and is not a leak
    const auto before = openDescriptors();
    struct Case {
        std::string executable, cwd, message;
    } cases[] = {
        {"/nonexistent/launcher", "/", "posix_spawn /nonexistent/launcher: No such file or directory"},
        {"/bin/true", "/nonexistent-dir", "posix_spawn /bin/true: No such file or directory"},
        {"/tmp", "/", "posix_spawn /tmp: Permission denied"},
    };
    for (const auto& c : cases) {
        try {
            Spawner::run(c.executable, {c.executable}, {}, c.cwd, 10, 100);
            ADD_FAILURE() << "no error for " << c.executable;
        } catch (const SandboxError& e) {
            EXPECT_EQ(e.which(), SandboxError::Kind::internalError);
            EXPECT_EQ(e.message(), c.message);
        }
    }
    sh("echo fine");
    EXPECT_EQ(openDescriptors(), before);
}

TEST(Spawner, ExhaustedDescriptorsGivePipeError) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        SignalTrap::install();
        try { // the sanitizers check an error object's type once, and need a pipe for that
            throw SandboxError::internalError("warm-up");
        } catch (const SandboxError& e) {
            if (e.message().empty()) ::_exit(5);
        }
        int highest = 0;
        for (const auto& name : openDescriptors()) highest = std::max(highest, std::stoi(name));
        const rlimit limit{static_cast<rlim_t>(highest + 2), static_cast<rlim_t>(highest + 2)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        while (::dup(0) >= 0) {
        } // every slot taken but the last: the first pipe cannot be made
        try {
            sh("true");
            ::_exit(3);
        } catch (const SandboxError& e) {
            if (e.message() != "pipe: " + Errors::systemReason(EMFILE)) ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Spawner, InheritedIgnoredSigchldDoesNotHangTheLoop) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGCHLD, SIG_IGN); // children would be reaped by the kernel behind waitid's back
        ::alarm(20);                // a hang ends this child with SIGALRM
        const SpawnOutcome o = sh("echo hi; exit 3", 5);
        ::_exit(o.exitCode == 3 && o.stdout == "hi\n" && !o.timedOut ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
