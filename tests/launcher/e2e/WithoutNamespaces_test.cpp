// Where namespaces are refused (Docker's default seccomp profile, made here by
// kelvor-no-namespaces): the launcher refuses, naming the launch without
// namespaces and how the installation allows it; allowed, the same run works.
// The confinement suite, the compatibility table and check run through the
// allowed launcher as the CTest variant launcher_e2e_without_namespaces.
#include "E2eHarness.h"

#include <gtest/gtest.h>

using namespace E2e;

namespace {

ToolRun runThrough(const std::string& launcher, const Workspace& ws, const RunSpec& spec) {
    std::vector<std::string> argv{Tools::built().testable};
    for (const auto& arg : ws.runArgs(spec)) argv.push_back(arg);
    auto env = toolEnvironment(Launcher::real, Tools::built());
    env["KELVOR_TEST_LAUNCHER"] = launcher;
    return toolRunOf(runProcess(argv, env));
}

TEST(WithoutNamespaces, RefusedUnlessTheInstallationAllowsIt) {
    Workspace ws;
    const RunSpec spec{sh("echo ran")};
    const ToolRun allowed = runThrough(KELVOR_WITHOUT_NAMESPACES_LAUNCHER, ws, spec);
    ASSERT_EQ(allowed.status(), 0) << allowed.describe();
    EXPECT_EQ(allowed.out(), "ran\n") << allowed.describe();

    const ToolRun refused = runThrough(KELVOR_NAMESPACES_REFUSED_LAUNCHER, ws, spec);
    EXPECT_EQ(refused.status(), 69) << refused.describe();
    const std::string error = refused.doc.value("error", "");
    for (const char* part : {"user namespaces are refused here", "seccomp profile",
                             "\"without-namespaces = allow\" in /etc/kelvor-sandbox/launcher.conf", "sandbox-exec(1)"})
        EXPECT_TRUE(contains(error, part)) << part << " is not named in: " << error;
}

} // namespace
