// The launcher's own failures as its caller sees them: a "sandbox-exec: "
// line on stderr and a distinct exit status, before anything is applied.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// What one launcher run left behind. The status stays -1 when the pipes can't be made or the
// launcher dies of a signal, so neither can pass for an expected exit status.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Forks, points the child's stdout and stderr at two pipes and executes SANDBOX_EXEC there; the
// parent gathers both streams and reaps the child. A failed exec ends the child with 99, a status
// none of the cases expects.
Outcome runLauncher(const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // These pointers refer into SANDBOX_EXEC and the strings of args, which stay alive until
        // execv; the closing null is what ends the list for it.
        std::vector<char*> argv{const_cast<char*>(SANDBOX_EXEC)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(SANDBOX_EXEC, argv.data());
        ::_exit(99);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    Outcome outcome;
    // The loop for each pipe ends at end of file, which can come only because the parent has
    // closed its own write ends above.
    for (auto [fd, text] : {std::pair{outPipe[0], &outcome.out}, std::pair{errPipe[0], &outcome.err}}) {
        std::array<char, 4096> buffer;
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) text->append(buffer.data(), n);
        ::close(fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

const std::string minimal = "(version 1)\n(deny default)\n(allow process-fork)\n(allow signal (target same-sandbox))\n";

TEST(LauncherCommandLine, OwnFailuresHaveTheirStatusAndOneLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message; // part of the stderr line
    };
    const std::vector<Case> cases{
        {{}, 64, "usage: sandbox-exec -p PROFILE"},
        {{"-p"}, 64, "usage:"},
        {{"-p", minimal}, 64, "usage:"},
        {{"-f", "/tmp/profile.sb", "--", "/bin/true"}, 64, "usage:"},
        {{"--print-plan", "-p", minimal, "--", "/bin/true"}, 64, "usage:"},
        {{"-p", "(version 1)\n(allow default)\n", "--", "/bin/true"}, 65, "unsupported profile form at line 2: (allow default)"},
        {{"-p", "(version 1)\n", "--", "/bin/true"}, 65, "no (deny default)"},
        {{"-p", "(version 1)\n(deny default)\n", "--", "/bin/true"}, 71, "denies process-fork"},
    };
    for (const auto& c : cases) {
        // The guard matters for the first case: front() on an empty argument list would be
        // undefined.
        SCOPED_TRACE(c.args.empty() ? std::string("(no arguments)") : c.args.front());
        const auto outcome = runLauncher(c.args);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("sandbox-exec: ")) << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        // The first newline must also be the last character. For an empty text both sides wrap to
        // npos and agree, so it is the prefix check above that catches a silent failure.
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "exactly one line: " << outcome.err;
        EXPECT_TRUE(outcome.out.empty());
    }
}

TEST(LauncherCommandLine, PrintsThePlanWithoutApplyingIt) {
    const auto outcome = runLauncher({"--print-plan", "-p", minimal + "(allow file-read* (subpath \"/usr\"))\n"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("grant subtree /usr: read_file read_dir\n"), std::string::npos) << outcome.out;
    EXPECT_TRUE(outcome.err.empty());
}

} // namespace
