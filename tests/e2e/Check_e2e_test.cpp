// `kelvor-sandbox check` end to end with fake launchers: its four outcomes,
// the missing launcher, and the removal of its throw-away root.
#include "Harness.h"

using namespace e2e;

namespace {

// Check roots this tool process made, found by their name.
std::vector<std::string> checkRootsOf(pid_t pid) {
    std::vector<std::string> found;
    // The process id keeps roots of other runs in the shared /tmp out of the result, and the dash
    // after it keeps 12 from matching 123.
    const std::string prefix = "kelvor-sandbox-check-" + std::to_string(pid) + "-";
    for (const auto& entry : fs::directory_iterator("/tmp"))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

} // namespace

TEST(Check, ReportsEachOutcomeAndRemovesItsRoot) {
    // The three flags build on each other: no row has one true after an earlier one is false.
    // detailStart is the whole text if detailExact is set, otherwise a prefix, as in the
    // deny-write row, where more text may follow the shell's message.
    struct Case {
        std::string launcher;
        bool available, applies, enforces;
        std::string detailStart;
        bool detailExact;
    } cases[] = {
        {fake("hiding"), true, true, true,
         "sandbox-exec applied a deny-default profile; session write allowed, outside read denied", true},
        {fake("pass-through"), true, true, false, "profile applied but an outside read was NOT denied", true},
        {fake("deny-write"), true, true, false, "profile applied but the session was not writable: sh: 1: cannot create inside.txt", false},
        {fake("rejecting"), true, false, false,
         "sandbox-exec failed (exit 65): sandbox-exec: profile rejected: unbound variable \"kelvor\"", true},
        {"/nonexistent/sandbox-exec", false, false, false, "/nonexistent/sandbox-exec is missing or not executable",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.launcher);
        Tool tool({"check"}, c.launcher);
        const pid_t pid = tool.pid();
        const Finished f = tool.finish();
        const bool usable = c.available && c.applies && c.enforces;
        EXPECT_EQ(f.status, usable ? 0 : 69);
        // The fallback is the opposite of the expected value, so a missing key fails the check
        // instead of passing as a match.
        EXPECT_EQ(f.doc.value("available", !c.available), c.available);
        EXPECT_EQ(f.doc.value("applies", !c.applies), c.applies);
        EXPECT_EQ(f.doc.value("enforces", !c.enforces), c.enforces);
        EXPECT_EQ(f.doc.value("sandboxExec", ""), c.launcher);
        const std::string detail = f.doc.value("detail", "");
        EXPECT_TRUE(c.detailExact ? detail == c.detailStart : detail.starts_with(c.detailStart)) << detail;
        // The expected error line is built from the detail just read, so the JSON and the error
        // stream must give the same reason; a usable sandbox leaves the error stream empty.
        EXPECT_EQ(f.err, usable ? "" : "kelvor-sandbox: sandbox not usable: " + detail + "\n");
        EXPECT_TRUE(f.doc.value("osVersion", "").starts_with("Linux "));
        // Exactly the six keys read above, so an extra key fails here.
        EXPECT_EQ(f.doc.size(), 6u);
        EXPECT_TRUE(checkRootsOf(pid).empty());
    }
}

TEST(Check, RunsTheScriptInItsOwnRootUnderTheTemporaryDirectory) {
    // A launcher that records where it ran and what it was given, then enforces like "hiding".
    const TestSupport::TempDir scratch;
    const std::string dir = scratch.path();
    // pwd truncates the file and ls appends to it, so cwd holds the session path first and its
    // listing second. The arguments are written one to a line. exec then hands over to "hiding",
    // whose exit status becomes that of the launcher.
    writeFile(dir + "/recording",
              "#!/bin/sh\npwd > " + dir + "/cwd\nprintf '%s\\n' \"$@\" > " + dir + "/args\nls -ld . >> " + dir +
                  "/cwd\nexec " + fake("hiding") + " \"$@\"\n");
    fs::permissions(dir + "/recording", fs::perms::owner_all);
    const Finished f = runTool({"check"}, dir + "/recording");
    EXPECT_EQ(f.status, 0) << f.err;
    std::istringstream cwd(readFile(dir + "/cwd"));
    std::string session, listing;
    std::getline(cwd, session);
    std::getline(cwd, listing);
    EXPECT_TRUE(session.starts_with("/tmp/kelvor-sandbox-check-") && session.ends_with("/session")) << session;
    EXPECT_TRUE(listing.starts_with("drwx------")) << listing;
    const std::string args = readFile(dir + "/args");
    EXPECT_TRUE(args.starts_with("-p\n;; kelvor-sandbox profile")) << args;
    // After -c come the script, "sh" as its $0 and the outside file as its $1. The script exits
    // with 10 if the inside write fails, 11 if the outside read succeeds, and 0 otherwise. Cutting
    // the 8 characters of "/session" off the session path gives the root, where outside.txt lies
    // beside the session.
    EXPECT_TRUE(args.ends_with("--\n/bin/sh\n-c\necho ok > inside.txt || exit 10; cat \"$1\" >/dev/null 2>&1 && exit 11; "
                               "exit 0\nsh\n" + session.substr(0, session.size() - 8) + "/outside.txt\n"))
        << args;
    // Asks for the whole root, not just the session in it.
    EXPECT_FALSE(exists(session.substr(0, session.size() - 8)));
}

TEST(Check, AppendsWhatTheLauncherReportsToASuccess) {
    // A launcher that answers --report with two lines, and enforces like "hiding" otherwise.
    const TestSupport::TempDir scratch;
    const std::string launcher = scratch.path() + "/reporting";
    // The doubled backslashes leave \n for the shell's printf to expand, so the report is two
    // lines. They are expected in the detail joined by "; ", with no separator left over from the
    // final line break.
    writeFile(launcher, "#!/bin/sh\nif [ \"$1\" = --report ]; then printf 'in force: a; b\\nmissing: /proc: masked\\n'; "
                        "exit 0; fi\nexec " + fake("hiding") + " \"$@\"\n");
    fs::permissions(launcher, fs::perms::owner_all);
    const Finished f = runTool({"check"}, launcher);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.doc.value("detail", ""), "sandbox-exec applied a deny-default profile; session write allowed, outside "
                                         "read denied; in force: a; b; missing: /proc: masked");
}

TEST(Check, ProductReportsTheMissingSystemLauncher) {
    Tool tool({"check"}, std::nullopt, product, true);
    const pid_t pid = tool.pid();
    const Finished f = tool.finish();
    // This status means the launcher could not be hidden, so the run says nothing about a missing
    // one and the test is skipped.
    if (f.status == cannotHideLauncher) GTEST_SKIP() << "cannot hide /usr/bin/sandbox-exec in a private mount namespace";
    EXPECT_EQ(f.status, 69);
    EXPECT_EQ(f.doc.value("available", true), false);
    EXPECT_EQ(f.doc.value("sandboxExec", ""), "/usr/bin/sandbox-exec");
    EXPECT_EQ(f.doc.value("detail", ""), "/usr/bin/sandbox-exec is missing or not executable");
    EXPECT_TRUE(checkRootsOf(pid).empty());
}
