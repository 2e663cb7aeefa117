// A run by an ordinary user: confined through a user namespace mapping the user
// to itself, or, where the system refuses user namespaces to that user, refused
// by the launcher with 71 and a message that says why.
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

} // namespace
