#include "Runner.h"

#include "SessionLock.h"
#include "SignalTrap.h"
#include "Spawner.h"
#include "support/Files.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace SandboxCore;
using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// Tests of the pure string helpers pass "/s", which need not exist; runs and locks need a real
// directory.
SandboxPolicy policyAt(const std::string& session, std::vector<std::string> runtimes = {}) {
    return SandboxPolicy{session, {}, std::move(runtimes), "/home/someone"};
}

// A session under a fresh temporary root, with a pass-through launcher beside it.
class RunnerTest : public ::testing::Test {
protected:
    // Must stay the first member: the ones below are initialised from it in declaration order, and
    // it is destroyed after them.
    TempDir dir;
    std::string root = dir.path(), session = dir.mkdir("session");
    // Drops its arguments up to and including the first "--" and execs the rest. Because exec
    // keeps the process, the command's exit status reaches the runner unchanged.
    std::string launcher = dir.file("pass-through", "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
    // The script is started directly as a program, so it needs execute permission.
    void SetUp() override { fs::permissions(launcher, fs::perms::owner_all); }
};

} // namespace

TEST(Runner, SignalNames) {
    // Three of these numbers have names; the others fall back to "SIG" plus the number, even 9,
    // which the system calls SIGKILL.
    const std::pair<int, std::string> cases[] = {{1, "SIGHUP"}, {2, "SIGINT"}, {15, "SIGTERM"}, {9, "SIG9"}, {0, "SIG0"}};
    for (const auto& [number, name] : cases) EXPECT_EQ(SandboxRunner::signalName(number), name);
}

TEST(Runner, ChildPathListsRuntimeBinsBeforeTheFixedDirectories) {
    EXPECT_EQ(SandboxRunner::childPath(policyAt("/s")), "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    // Duplicates are kept: the runtime "/usr" adds a "/usr/bin" of its own although the fixed part
    // lists that directory again.
    EXPECT_EQ(SandboxRunner::childPath(policyAt("/s", {"/opt/tool", "/usr"})),
              "/opt/tool/bin:/usr/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(Runner, ChildEnvironmentIsBuiltFromScratch) {
    // PATH, HOME and TMPDIR must be replaced, LD_PRELOAD and USER dropped. There is no LANG here,
    // so the expected one is the default.
    const Environment parent{{"PATH", "/evil"}, {"HOME", "/root"}, {"TMPDIR", "/x"}, {"LD_PRELOAD", "/x.so"},
                             {"USER", "me"}};
    EXPECT_EQ(SandboxRunner::childEnvironment(policyAt("/s"), std::nullopt, parent),
              (Environment{{"PATH", "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                           {"HOME", "/s"},
                           {"TMPDIR", "/s/tmp"},
                           {"LANG", "en_US.UTF-8"},
                           {"KELVOR_SESSION", "/s"}}));
    // A staged path adds a sixth variable to the five above; without one, KELVOR_REAL_FILE is
    // absent rather than empty.
    const Environment staged = SandboxRunner::childEnvironment(policyAt("/s"), "/s/.staged/real-x.csv", {});
    EXPECT_EQ(staged.at("KELVOR_REAL_FILE"), "/s/.staged/real-x.csv");
    EXPECT_EQ(staged.size(), 6u);
}

TEST(Runner, OnlyPlainLocaleNamesReachTheChild) {
    // Pins the length limit from both sides: 64 characters pass, 65 do not.
    const std::string longest(64, 'a');
    const std::pair<std::string, bool> cases[] = {
        {"C", true},       {"en_US.UTF-8", true}, {"de_DE.ISO8859-1", true}, {"sr_RS@latin", true},
        {longest, true},   {longest + "a", false}, {"", false},              {"en US", false},
        {"/etc", false},   {"a:b", false},         {"a=b", false},           {"a\tb", false},
        {"fr_FR\xC3\xA9", false},
    };
    for (const auto& [value, accepted] : cases) {
        SCOPED_TRACE(value);
        const Environment env = SandboxRunner::childEnvironment(policyAt("/s"), std::nullopt,
                                                                {{"LANG", value}, {"LC_ALL", value}});
        // The two variables fail differently: a refused LANG becomes the default, a refused LC_ALL
        // is left out, since any value there would override LANG.
        EXPECT_EQ(env.at("LANG"), accepted ? value : "en_US.UTF-8");
        EXPECT_EQ(env.count("LC_ALL"), accepted ? 1u : 0u);
    }
    // Each variable is judged on its own.
    const Environment mixed =
        SandboxRunner::childEnvironment(policyAt("/s"), std::nullopt, {{"LANG", "bad value"}, {"LC_ALL", "C"}});
    EXPECT_EQ(mixed.at("LANG"), "en_US.UTF-8");
    EXPECT_EQ(mixed.at("LC_ALL"), "C");
}

TEST(Runner, OptionsReadTheProcessEnvironmentWithRepair) {
    ::setenv("KELVOR_RUNNER_TEST", "a\xFF" "b=c", 1);
    // The environment is copied when the options are constructed, so the variable is still found
    // after the unsetenv. The byte FF is not valid UTF-8 and becomes U+FFFD (EF BF BD); the second
    // "=" stays in the value.
    const RunOptions options("/s", {"true"});
    ::unsetenv("KELVOR_RUNNER_TEST");
    EXPECT_EQ(options.parentEnv.at("KELVOR_RUNNER_TEST"), "a\xEF\xBF\xBD" "b=c");
    EXPECT_EQ(options.timeout, 300.0);
    EXPECT_EQ(options.maxOutput, 1048576);
}

TEST(Runner, OptionChecksComeFirstAndInOrder) {
    // A row may break several rules, and its message tells which check comes first: the first row
    // breaks all three and must report the command. NaN compares false with everything, so a plain
    // "timeout <= 0" test would let it through.
    struct Case {
        std::vector<std::string> command;
        double timeout;
        int64_t maxOutput;
        std::string message;
    } cases[] = {
        {{}, 0, 0, "missing command after --"},
        {{"true"}, 0, 0, "--timeout must be > 0"},
        {{"true"}, -1, 1, "--timeout must be > 0"},
        {{"true"}, std::nan(""), 1, "--timeout must be > 0"},
        {{"true"}, 1, 0, "--max-output must be > 0"},
        {{"true"}, 1, -5, "--max-output must be > 0"},
    };
    for (const auto& c : cases) {
        // Neither path exists, so getting a usage error proves that the options are checked before
        // the session or the launcher is looked at.
        RunOptions options("/nonexistent/session", c.command);
        options.timeout = c.timeout;
        options.maxOutput = c.maxOutput;
        try {
            SandboxRunner::run(options, "/nonexistent/launcher");
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const SandboxError& e) {
            EXPECT_EQ(e.which(), SandboxError::Kind::usage);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(Runner, SurvivingCopyErrorCarriesBothPrefixes) {
    // description() puts the kind in front of the message. Passing the cause's description into a
    // new staging error therefore yields "staging error: internal error: ...".
    const SandboxError cause = SandboxError::internalError("posix_spawn /l: No such file or directory");
    const SandboxError e = SandboxRunner::survivedCopyError(cause.description(), "staged copy", "/s/.staged");
    EXPECT_EQ(e.which(), SandboxError::Kind::staging);
    EXPECT_EQ(e.description(), "staging error: internal error: posix_spawn /l: No such file or directory; "
                               "and the staged copy in /s/.staged could NOT be deleted");
}

TEST_F(RunnerTest, SmallestTimeoutAndCapAreAccepted) {
    RunOptions options(session, {"/bin/sh", "-c", "printf ab"});
    options.timeout = 0.001;
    options.maxOutput = 1;
    // One millisecond may end the command before it prints, so only an upper bound on the output
    // holds: one byte of "ab" plus the truncation marker.
    const RunResult result = SandboxRunner::run(options, launcher);
    EXPECT_LE(result.stdout.size(), 1 + Spawner::truncationMarker.size());
    EXPECT_TRUE(result.stagedDeleted);
}

// A link where tmp belongs (a command can leave one) is replaced by a directory of the session,
// never followed; anything else there may be the caller's and stays as it is.
TEST_F(RunnerTest, RunMakesTmpADirectoryOfTheSessionInPlaceOfALink) {
    const std::string outside = dir.mkdir("outside");
    const std::string kept = dir.file("outside/kept", "keep");
    const std::string tmp = session + "/tmp";
    // "replaced" means that tmp must end up as a directory made by the run, which includes the
    // case where nothing stood there.
    struct Case {
        std::string name;
        std::function<void()> make;
        bool replaced;
    };
    const Case cases[] = {
        {"missing", [] {}, true},
        {"directory with content", [&] { fs::create_directory(tmp); writeFile(tmp + "/own", "own"); }, false},
        {"link to a directory outside", [&] { fs::create_directory_symlink(outside, tmp); }, true},
        {"dangling link", [&] { fs::create_symlink(root + "/nonexistent", tmp); }, true},
        {"regular file", [&] { writeFile(tmp, "the caller's"); }, false},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }, false},
    };
    // With a file or pipe at tmp the redirection fails inside the shell. That is the command's own
    // failure, so run must still return without throwing.
    RunOptions options(session, {"/bin/sh", "-c", "echo made > \"$TMPDIR/made\""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case; a link is removed itself, not what it points at.
        fs::remove_all(tmp);
        c.make();
        // Stays zeroed when tmp is missing, which is harmless because "before" is compared only in
        // the cases that are not replaced.
        struct stat before {};
        ::lstat(tmp.c_str(), &before);
        // Under this mask a directory requested with the usual 0777 would come out as 0755, so
        // finding 0700 shows that the run asks for a private one.
        const mode_t oldMask = ::umask(022);
        EXPECT_NO_THROW(SandboxRunner::run(options, launcher));
        ::umask(oldMask);
        struct stat st {};
        ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
        if (c.replaced) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        } else {
            // An equal inode and mode show that the entry was left alone, not removed and made
            // anew.
            EXPECT_EQ(st.st_ino, before.st_ino);
            EXPECT_EQ(st.st_mode, before.st_mode);
        }
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(readFile(tmp + "/made"), "made\n");
        }
        if (c.name == "directory with content") {
            EXPECT_EQ(readFile(tmp + "/own"), "own");
        }
        if (c.name == "regular file") {
            EXPECT_EQ(readFile(tmp), "the caller's");
        }
        EXPECT_EQ(readFile(kept), "keep");
        EXPECT_FALSE(fs::exists(outside + "/made"));
    }
}

TEST_F(RunnerTest, RunsLeakNoDescriptor) {
    SignalTrap::install(); // its pipe lives for the process and is not a leak
    dir.file("data/real.txt", "real");
    const auto before = openDescriptors();

    RunOptions staged(session, {"/bin/sh", "-c", "cat \"$KELVOR_REAL_FILE\"; exit 7"});
    staged.stageReal = root + "/data/real.txt";
    const RunResult result = SandboxRunner::run(staged, launcher);
    EXPECT_EQ(result.stdout, "real");
    EXPECT_EQ(result.exitCode, 7);

    // These two runs end by throwing, one for want of a launcher and one for a source that cannot
    // be staged, so descriptors opened before the throw must be closed while unwinding.
    RunOptions missing(session, {"/bin/true"});
    EXPECT_THROW(SandboxRunner::run(missing, root + "/no-launcher"), SandboxError);
    RunOptions badSource(session, {"/bin/true"});
    badSource.stageReal = "/proc/self/mem";
    EXPECT_THROW(SandboxRunner::run(badSource, launcher), SandboxError);

    EXPECT_EQ(openDescriptors(), before);
}

// A second run on a session in use would clear the first run's staged copy as
// stale; it fails at once instead and touches nothing. Once the hold is gone
// (its run ended or was killed), the leftover is cleared as before.
TEST_F(RunnerTest, SessionInUseIsRefusedUntouched) {
    const std::string leftover = dir.file("session/.staged/real-0123.csv", "the other run's data");
    RunOptions options(session, {"/bin/true"});
    {
        // The lock lasts as long as this descriptor. The inner block closes it, which is what lets
        // the run further down succeed.
        const Kelvor::UniqueFd hold = SessionLock::acquire(policyAt(session));
        try {
            SandboxRunner::run(options, launcher);
            ADD_FAILURE() << "a second run was let into a session in use";
        } catch (const SandboxError& e) {
            EXPECT_EQ(e.which(), SandboxError::Kind::invalidPath);
            EXPECT_EQ(e.message(), "--session is in use by another run: " + session);
            EXPECT_EQ(e.exitCode(), 66);
        }
        EXPECT_EQ(readFile(leftover), "the other run's data");
        // No tmp yet: the refusal comes before the run prepares anything in the session.
        EXPECT_FALSE(fs::exists(session + "/tmp"));
    }
    EXPECT_TRUE(SandboxRunner::run(options, launcher).stagedDeleted);
    EXPECT_FALSE(fs::exists(session + "/.staged"));
}

// What a command leaves in .staged in a run that staged nothing is the command's own: it is
// removed however deep (1,200 levels under the usual soft limit of 1,024 open files), and
// the run neither fails nor reports a lost copy; the next run starts on a clean session.
TEST_F(RunnerTest, DeepStagedDirLeftByTheCommandIsRemoved) {
    rlimit old {};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit usual = old;
    // Lowers just the soft limit, so that the old value can be restored below. A removal that held
    // one descriptor open per level would run out before level 1,200.
    usual.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    // printf repeats its format for each number from seq, and %.0s prints nothing of it, which
    // gives "d/" 1,200 times.
    RunOptions leaves(session, {"/bin/sh", "-c", "p=$(printf 'd/%.0s' $(seq 1200)); mkdir -p .staged/$p"});
    const RunResult first = SandboxRunner::run(leaves, launcher);
    RunOptions next(session, {"/bin/true"});
    const RunResult second = SandboxRunner::run(next, launcher);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_TRUE(first.stagedDeleted);
    EXPECT_EQ(first.notice, "");
    EXPECT_FALSE(fs::exists(session + "/.staged"));
    EXPECT_TRUE(second.stagedDeleted);
}

// Where even that fails, the run says so beside the document, and still lost no copy.
TEST_F(RunnerTest, UnremovableStagedDirLeftByTheCommandIsANotice) {
    const std::string stuck = session + "/.staged/stuck";
    // An immutable file cannot be unlinked even by root. Setting the attribute takes privilege and
    // a file system that supports it; otherwise the file gets removed and the test is skipped.
    RunOptions leaves(session, {"/bin/sh", "-c", "mkdir .staged && echo x > .staged/stuck && chattr +i .staged/stuck"});
    const RunResult result = SandboxRunner::run(leaves, launcher);
    if (!exists(stuck)) GTEST_SKIP() << "no immutable attribute here";
    // Cleared before the checks, so that the temporary directory can be deleted afterwards.
    setImmutable(stuck, false);
    EXPECT_TRUE(result.stagedDeleted);
    EXPECT_EQ(result.notice, "cannot remove " + session + "/.staged left by the command: Operation not permitted");
}

// Every run marks its session before the command can write there, so that later runs know
// the links in it may be the command's.
TEST_F(RunnerTest, TheSessionIsMarkedBeforeTheCommandRuns) {
    // The relative path works because the command starts with the session as its working
    // directory.
    RunOptions options(session, {"/bin/sh", "-c", "test -f .kelvor-session && echo marked"});
    EXPECT_EQ(SandboxRunner::run(options, launcher).stdout, "marked\n");
}

// A command that takes the mark away (where the launcher cannot keep it read-only) does not leave
// the session unmarked for later runs.
TEST_F(RunnerTest, TheMarkIsPlacedAgainWhenTheCommandTookItAway) {
    RunOptions removes(session, {"/bin/sh", "-c", "rm .kelvor-session && ln -s /etc/passwd .kelvor-session"});
    EXPECT_EQ(SandboxRunner::run(removes, launcher).exitCode, 0);
    struct stat mark {};
    // lstat looks at the entry itself. stat would follow the command's link to /etc/passwd, a
    // regular file, and the check would pass with the mark still missing.
    ASSERT_EQ(::lstat((session + "/.kelvor-session").c_str(), &mark), 0);
    EXPECT_TRUE(S_ISREG(mark.st_mode));
}
