// Runs kelvor-sandbox as a child process with a chosen launcher and collects
// its status, standard output (one JSON document) and standard error.
#pragma once

#include "support/Files.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using TestSupport::eventually;
using TestSupport::exists;
using TestSupport::readFile;
using TestSupport::setImmutable;
using TestSupport::writeFile;

inline const std::string testable = KELVOR_TESTABLE;
inline const std::string product = KELVOR_PRODUCT;
inline std::string fake(const std::string& name) { return std::string(KELVOR_FAKES) + "/" + name + ".sh"; }

// Exit status of a child that could not hide the system launcher (see Tool).
inline constexpr int cannotHideLauncher = TestSupport::cannotHideSystemLauncher;

struct Finished {
    int status = -1; // exit status, or 1000 + signal when the tool was killed
    std::string out, err;
    json doc;
};

// One running kelvor-sandbox, with this process's environment but LANG=C and
// KELVOR_TEST_LAUNCHER naming the launcher (or unset).
class Tool {
public:
    Tool(const std::vector<std::string>& args, const std::optional<std::string>& launcher,
         const std::string& program = testable, bool withoutSystemLauncher = false,
         std::optional<TestSupport::Identity> as = std::nullopt)
        : process_(argv(program, args), environment(launcher), {.as = as, .hideSystemLauncher = withoutSystemLauncher}) {}
    pid_t pid() const { return process_.pid(); }
    void signal(int number) const { process_.signal(number); }

    Finished finish() {
        const TestSupport::ProcessResult r = process_.finish();
        Finished f;
        f.status = r.exited() ? r.exitCode() : 1000 + r.termSignal();
        f.out = r.out;
        f.err = r.err;
        f.doc = json::parse(f.out, nullptr, false);
        return f;
    }

private:
    static std::vector<std::string> argv(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    static TestSupport::Environment environment(const std::optional<std::string>& launcher) {
        TestSupport::Environment env = TestSupport::currentEnvironment();
        if (launcher) env["KELVOR_TEST_LAUNCHER"] = *launcher;
        else env.erase("KELVOR_TEST_LAUNCHER");
        env["LANG"] = "C";
        env.erase("LC_ALL");
        return env;
    }

    TestSupport::Process process_;
};

inline Finished runTool(const std::vector<std::string>& args, const std::optional<std::string>& launcher,
                        const std::string& program = testable) {
    return Tool(args, launcher, program).finish();
}

// A fresh root under /tmp with a session directory and a data directory outside it.
class Sandbox : public ::testing::Test {
protected:
    std::vector<std::string> run(const std::vector<std::string>& command, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{"run", "--session", session};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }
    static std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

    TestSupport::TempDir dir;
    std::string root = dir.path(), session = dir.mkdir("session"), data = dir.mkdir("data");
};

} // namespace e2e
