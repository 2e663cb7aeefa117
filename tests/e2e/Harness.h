// Runs kelvor-sandbox as a child process with a chosen launcher and collects
// its status, standard output (one JSON document) and standard error.
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string testable = KELVOR_TESTABLE;
inline const std::string product = KELVOR_PRODUCT;
inline std::string fake(const std::string& name) { return std::string(KELVOR_FAKES) + "/" + name + ".sh"; }

// Exit status of a child that could not hide the system launcher (see Tool).
inline constexpr int cannotHideLauncher = 125;

// In a forked child: a private mount namespace in which the system launcher is
// covered by a plain, non-executable file, so the product sees none. Nothing
// outside the child's namespace changes; where "/" cannot be made private (no
// root, or a chroot whose root is no mount point) the child gives up.
inline void hideSystemLauncherInChild(const std::string& scratch) {
    const char* launcher = "/usr/bin/sandbox-exec";
    struct stat st {};
    if (::lstat(launcher, &st) != 0) return;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(cannotHideLauncher);
    const std::string plain = scratch + "/not-a-launcher";
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0 || ::mount(plain.c_str(), launcher, nullptr, MS_BIND, nullptr) != 0)
        ::_exit(cannotHideLauncher);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Finished {
    int status = -1; // exit status, or 1000 + signal when the tool was killed
    std::string out, err;
    json doc;
};

// One running kelvor-sandbox; its output goes to files so that nothing blocks.
class Tool {
public:
    Tool(const std::vector<std::string>& args, const std::optional<std::string>& launcher,
         const std::string& program = testable, bool withoutSystemLauncher = false) {
        char pattern[] = "/tmp/kelvor-e2e-out-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        outDir_ = pattern;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Start with the default actions even when the test runner ignores some signals.
            for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(number, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (withoutSystemLauncher) hideSystemLauncherInChild(outDir_);
            if (launcher) ::setenv("KELVOR_TEST_LAUNCHER", launcher->c_str(), 1);
            else ::unsetenv("KELVOR_TEST_LAUNCHER");
            ::setenv("LANG", "C", 1);
            ::unsetenv("LC_ALL");
            const int out = ::open((outDir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((outDir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;
    ~Tool() {
        if (pid_ > 0 && !finished_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(outDir_);
    }
    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }

    Finished finish() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        finished_ = true;
        Finished f;
        f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        f.out = readFile(outDir_ + "/out");
        f.err = readFile(outDir_ + "/err");
        f.doc = json::parse(f.out, nullptr, false);
        return f;
    }

private:
    pid_t pid_ = -1;
    bool finished_ = false;
    std::string outDir_;
};

inline Finished runTool(const std::vector<std::string>& args, const std::optional<std::string>& launcher,
                        const std::string& program = testable) {
    return Tool(args, launcher, program).finish();
}

// Waits (bounded) until a path exists; true when it appeared.
inline bool waitFor(const std::function<bool()>& ready) {
    for (int i = 0; i < 3000; ++i) {
        if (ready()) return true;
        ::usleep(5000);
    }
    return false;
}

// Sets or clears the immutable attribute; false where the file system has none.
inline bool setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A fresh root under /tmp with a session directory and a data directory outside it.
class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvor-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        session = root + "/session";
        data = root + "/data";
        fs::create_directory(session);
        fs::create_directory(data);
    }
    void TearDown() override { fs::remove_all(root); }

    std::vector<std::string> run(const std::vector<std::string>& command, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{"run", "--session", session};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }
    static std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

    std::string root, session, data;
};

} // namespace e2e
