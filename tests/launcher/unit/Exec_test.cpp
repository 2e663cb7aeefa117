// Starting the command: the PATH search and the 126/127 statuses, seen from a
// parent as the launcher's caller sees them.
#include "Exec.h"

#include "Errors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace SandboxExec {
namespace {

namespace fs = std::filesystem;

// Each list is compared whole and in order, because the order of the candidates decides which file
// gets tried first.
TEST(Exec, CandidatesFollowThePath) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Exec::candidates("ls", "/usr/bin:/bin"), (V{"/usr/bin/ls", "/bin/ls"}));
    // An empty PATH element stands for the current directory, so the leading and the trailing
    // colon each give "./ls", and the repeated entry is kept.
    EXPECT_EQ(Exec::candidates("ls", ":/bin:"), (V{"./ls", "/bin/ls", "./ls"}));
    // A null PATH means the variable is unset; the search then falls back to /bin before /usr/bin.
    EXPECT_EQ(Exec::candidates("ls", nullptr), (V{"/bin/ls", "/usr/bin/ls"}));
    // A name that holds a slash is taken as it stands and PATH plays no part.
    EXPECT_EQ(Exec::candidates("./ls", "/usr/bin"), (V{"./ls"}));
    EXPECT_EQ(Exec::candidates("/x/ls", "/usr/bin"), (V{"/x/ls"}));
}

class ExecInChild : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test binaries that run at the same time out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("launcher-exec-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "denied");
        fs::create_directories(dir_ / "ok");
        writeScript(dir_ / "denied" / "tool", 0644); // found first, not executable
        writeScript(dir_ / "ok" / "tool", 0755);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void writeScript(const fs::path& path, fs::perms mode) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before its mode changes and before anything runs it.
        std::ofstream(path) << "#!/bin/sh\nexit 42\n";
        fs::permissions(path, mode);
    }
    static void writeScript(const fs::path& path, int mode) { writeScript(path, static_cast<fs::perms>(mode)); }

    // Runs Exec::command in a child the way the launcher's command process does; returns its exit code.
    int run(const std::vector<std::string>& argv, const std::string& path) {
        // A command that starts replaces its process, so each run needs a child; the PATH set
        // there leaves the test's own environment alone.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("PATH", path.c_str(), 1);
            // Every path here ends in _exit, which keeps the child from running on into the
            // remaining tests or flushing output buffers copied from the parent. Status 99 marks a
            // command call that returned without throwing.
            try {
                Exec::command(argv);
            } catch (const LaunchError& e) {
                ::_exit(e.status());
            }
            ::_exit(99);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // No exit code can be -1, so death by a signal never passes for an expected status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
};

TEST_F(ExecInChild, StatusesTellMissingFromNotExecutable) {
    const std::string denied = (dir_ / "denied").string(), ok = (dir_ / "ok").string();
    EXPECT_EQ(run({"tool"}, denied + ":" + ok), 42) << "a non-executable match is skipped, as shells do";
    EXPECT_EQ(run({"tool"}, denied), Status::cannotExecute);
    EXPECT_EQ(run({"no-such-tool"}, denied + ":" + ok), Status::notFound);
    // The slash rules out a search: the executable "tool" in the ok directory is on PATH but is
    // not used instead.
    EXPECT_EQ(run({(dir_ / "denied" / "tool").string()}, ok), Status::cannotExecute);
    EXPECT_EQ(run({(dir_ / "missing").string()}, ok), Status::notFound);
    EXPECT_EQ(run({"tool", "arg"}, ok), 42);
}

} // namespace
} // namespace SandboxExec
