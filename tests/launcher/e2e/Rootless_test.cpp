// Who the command is. A run by an ordinary user: confined through a user namespace
// mapping the user to itself, or, where the system refuses user namespaces to that
// user, refused by the launcher with 71 and a message that says why. A run by root:
// the command is the sandbox's ordinary user, mapped to root outside.
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace E2e;

namespace {

constexpr const char* userName = "kelvor-e2e";

// An ordinary user with a home directory; created for the test when missing, and then removed again.
struct TestUser {
    Identity id{};
    bool created = false;
    TestUser() {
        if (!lookup()) {
            ProcessResult added = runProcess({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", userName},
                                             {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
            if (added.exitCode() != 0) throw std::runtime_error("useradd " + std::string(userName) + ": " + added.err);
            created = true;
            if (!lookup()) throw std::runtime_error("useradd made no " + std::string(userName));
        }
    }
    ~TestUser() {
        if (created) runProcess({"/usr/sbin/userdel", "-r", userName}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    }
    bool lookup() {
        passwd* entry = getpwnam(userName);
        if (!entry) return false;
        id = {entry->pw_uid, entry->pw_gid};
        return true;
    }
};

// Whether the system lets this user create a user namespace (a chroot, or a distribution policy, may not).
bool userNamespacesAllowed(const Identity& who) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(2);
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return text;
}

TEST(Rootless, OrdinaryUserRunIsConfinedOrRefusedClearly) {
    if (getuid() != 0) GTEST_SKIP() << "creating the test user and running as it needs root";
    TestUser user;
    Workspace ws;
    ws.handTo(user.id);
    // Copies the user can reach, wherever the build tree lives.
    std::filesystem::create_directory(ws.root + "/bin");
    Tools tools = Tools::built().copiedTo(ws.root + "/bin");
    std::string drop = ws.outside + "/drop";  // writable by everyone outside the sandbox
    std::filesystem::create_directory(drop);
    chmod(drop.c_str(), 01777);
    RunSpec runSpec{sh("echo reached; printf 'b\\na\\n' | sort | tr a-z A-Z; id -u; cat \"$1\"; echo pwned > \"$2\"/planted",
                    {ws.secret(), drop})};
    std::string works = "reached\nA\nB\n" + std::to_string(user.id.uid) + "\n";

    ToolRun control = ws.run(Launcher::passThrough, runSpec, user.id, tools);
    ASSERT_EQ(control.status(), 0) << control.describe();
    EXPECT_EQ(control.out(), works + Workspace::secretText);
    EXPECT_TRUE(exists(drop + "/planted")) << "the user cannot write outside even unconfined";
    std::filesystem::remove(drop + "/planted");

    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    ToolRun run = ws.run(Launcher::real, runSpec, user.id, tools);
    if (userNamespacesAllowed(user.id)) {
        ASSERT_EQ(run.status(), 0) << run.describe();
        EXPECT_EQ(run.out(), works) << run.describe();
        EXPECT_FALSE(exists(drop + "/planted")) << "a confined user wrote outside the session";
    } else {
        EXPECT_EQ(run.status(), 69) << run.describe();
        EXPECT_EQ(run.doc.value("errorKind", ""), "sandboxUnavailable") << run.describe();
        std::string error = lower(run.doc.value("error", ""));
        EXPECT_NE(error.find("(exit 71"), std::string::npos) << run.describe();
        EXPECT_NE(error.find("user namespace"), std::string::npos) << "the refusal does not say why\n" << run.describe();
    }
}

// Outside, the command of a root caller would be root: the sandbox makes it an ordinary user
// without capabilities, and what it writes still belongs to the caller.
TEST(RootCaller, CommandIsAnOrdinaryUserWhoseFilesBelongToTheCaller) {
    if (getuid() != 0) GTEST_SKIP() << "a root caller's run needs root";
    if (rootCommandStaysRoot()) GTEST_SKIP() << "no user namespace here: a root caller's command stays root";
    const RunSpec runSpec{sh("echo \"$(id -u) $(id -g) $(id -un)\"; grep CapEff /proc/self/status; echo x > made")};
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        ToolRun run = ws.run(launcher, runSpec);
        ASSERT_EQ(run.status(), 0) << run.describe();
        const bool confined = launcher == Launcher::real;
        EXPECT_TRUE(run.out().starts_with(confined ? "1000 1000 sandbox\n" : "0 0 root\n")) << run.describe();
        EXPECT_EQ(contains(run.out(), "CapEff:\t0000000000000000\n"), confined) << run.describe();
        struct stat made {};
        ASSERT_EQ(stat((ws.session + "/made").c_str(), &made), 0) << run.describe();
        EXPECT_EQ(made.st_uid, 0u);
        EXPECT_EQ(made.st_gid, 0u);
    }
}

// The price of that user namespace: root's permission override does not reach files of users the
// namespace does not map. A place behind another user's private directory is refused, saying why.
TEST(RootCaller, APlaceBehindAnotherUsersPrivateDirectoryIsRefusedSayingWhy) {
    if (getuid() != 0) GTEST_SKIP() << "a root caller's run needs root";
    if (rootCommandStaysRoot()) GTEST_SKIP() << "no user namespace here: a root caller keeps its reach";
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        const std::string privateDir = ws.outside + "/private", file = privateDir + "/inner/f";
        std::filesystem::create_directories(privateDir + "/inner");
        writeFile(file, "behind a private directory\n", 0644);
        ASSERT_EQ(chown(privateDir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(privateDir.c_str(), 0700), 0);
        RunSpec runSpec{{"cat", file}};
        runSpec.reads = {file};
        ToolRun run = ws.run(launcher, runSpec);
        if (launcher == Launcher::passThrough) {
            EXPECT_EQ(run.out(), "behind a private directory\n") << run.describe();
            continue;
        }
        EXPECT_EQ(run.status(), 69) << run.describe();
        const std::string error = run.doc.value("error", "");
        EXPECT_TRUE(contains(error, "lstat " + file + ": Permission denied")) << run.describe();
        EXPECT_TRUE(contains(error, "user namespace")) << run.describe();
    }
}

} // namespace
