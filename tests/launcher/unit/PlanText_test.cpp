// The plans of a few representative profiles, held as they print: the session
// alone, read files, runtime directories (one inside the session), and one of
// the forms the compiler turns into notes and hidden places. Each NAME.sb in
// plans/ compiles to the text in NAME.plan.
#include "Compiler.h"
#include "ProfileReader.h"
#include "Users.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace SandboxExec {
namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Standard output of the built launcher run with args (empty when it fails).
std::string launcherOutput(const std::string& args) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((std::string(SANDBOX_EXEC) + " " + args).c_str(), "r"), ::pclose);
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;) out.append(buffer.data(), n);
    return out;
}

TEST(PlanText, RepresentativeProfilesPrintTheirKnownPlans) {
    const User sandboxUser{Users::sandboxUid, Users::sandboxGid, Users::sandboxName, Users::sandboxName};
    for (const char* name : {"session-only", "read-files", "runtimes", "edges"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string(KELVOR_PLANS_DIR) + "/" + name;
        const std::string profile = fileText(base + ".sb");
        const std::string expected = fileText(base + ".plan");
        ASSERT_FALSE(profile.empty() || expected.empty()) << base;
        EXPECT_EQ(PlanText::describe(Compiler::compile(ProfileReader::read(profile), sandboxUser)), expected);
        // A root caller's command is the sandbox's user: --print-plan prints the same text.
        if (::geteuid() == 0) {
            EXPECT_EQ(launcherOutput("--print-plan -p \"$(cat '" + base + ".sb')\""), expected);
        }
    }
}

} // namespace
} // namespace SandboxExec
