// Where namespaces are refused (Docker's default seccomp profile, made here by
// kelvor-no-namespaces): the launcher refuses, naming the launch without
// namespaces and how the installation allows it; allowed, the same run works.
// The confinement suite, the compatibility table and check run through the
// allowed launcher as the CTest variant launcher_e2e_without_namespaces.
#include "E2eHarness.h"

#include <gtest/gtest.h>

using namespace E2e;

namespace {

ToolRun runThrough(const std::string& launcher, const Workspace& ws, const RunSpec& request) {
    std::vector<std::string> argv{Tools::built().testable};
    for (const auto& arg : ws.runArgs(request)) argv.push_back(arg);
    auto env = toolEnvironment(Launcher::real, Tools::built());
    env["KELVOR_TEST_LAUNCHER"] = launcher;
    return toolRunOf(runProcess(argv, env));
}

TEST(WithoutNamespaces, RefusedUnlessTheInstallationAllowsIt) {
    Workspace ws;
    const RunSpec echo{sh("echo ran")};
    const ToolRun allowed = runThrough(KELVOR_WITHOUT_NAMESPACES_LAUNCHER, ws, echo);
    ASSERT_EQ(allowed.status(), 0) << allowed.describe();
    EXPECT_EQ(allowed.out(), "ran\n") << allowed.describe();

    const ToolRun refused = runThrough(KELVOR_NAMESPACES_REFUSED_LAUNCHER, ws, echo);
    EXPECT_EQ(refused.status(), 69) << refused.describe();
    const std::string error = refused.doc.value("error", "");
    for (const char* part : {"user namespaces are refused here", "seccomp profile",
                             "\"without-namespaces = allow\" in /etc/kelvor-sandbox/launcher.conf", "sandbox-exec(1)"})
        EXPECT_TRUE(contains(error, part)) << part << " is not named in: " << error;
}

// What --report (and so check's detail) says of such a launch: its layers in the order they are set up,
// then each part of the profile it leaves open.
TEST(WithoutNamespaces, ReportNamesTheLayersInOrderAndWhatStaysOpen) {
    Workspace ws;
    const std::string profile = "(version 1)\n(deny default)\n(allow process-fork)\n(allow signal (target same-sandbox))\n"
                                "(allow file-read* file-write* (subpath \"" + ws.session + "\"))\n";
    const auto run = runProcess({KELVOR_WITHOUT_NAMESPACES_LAUNCHER, "--report", "-p", profile},
                                TestSupport::currentEnvironment());
    ASSERT_EQ(run.exitCode(), 0) << run.err;
    const auto missingAt = run.out.find("\nmissing: ");
    ASSERT_NE(missingAt, std::string::npos) << run.out;
    const std::string inForce = run.out.substr(0, missingAt), missing = run.out.substr(missingAt);
    std::size_t at = 0;
    for (const char* layer : {"no namespaces (refused here; allowed by launcher.conf)",
                              "; no capabilities, no new privileges; Landlock ABI ", "; system-call filter (also no System "
                                                                                     "V IPC or message queues; ioctls by "
                                                                                     "an allow list)"}) {
        const auto found = inForce.find(layer, at);
        EXPECT_NE(found, std::string::npos) << layer << " is not named in its place in: " << inForce;
        if (found != std::string::npos) at = found;
    }
    for (const char* open : {"stat metadata of any path", "/proc: the container's own", "refusing to execute memfds",
                             "/dev/shm: the container's shared one", "noexec places", "host name: the container's"})
        EXPECT_TRUE(contains(missing, open)) << open << " is not named in: " << missing;
}

} // namespace
