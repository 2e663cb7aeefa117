/*
 * Checks which paths SandboxPolicy::make accepts as session, read files and runtime directories,
 * and the text of its refusals. Paths are resolved first and then judged, the session before the
 * reads and the reads before the runtimes, and the first failure ends the call. The fixture passes
 * its own home directory, so its cases do not depend on the user's real one; only the test without
 * the fixture leaves it out. Most cases go through refusal, which turns the outcome into a string.
 */
#include "Errors.h"
#include "Policy.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

using namespace SandboxCore;
using TestSupport::TempDir;
using V = std::vector<std::string>;

namespace {

// A home directory and a session beside it, both under one temporary root.
class PolicyTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in order of declaration, and the next
    // two create their directories through it.
    TempDir root;
    std::string home = root.mkdir("home/u");
    std::string session = root.mkdir("work/s1");

    // Uses description(), so the prefix in the expected text also checks the kind of error.
    // "<accepted>" stands for a call that returned.
    std::string refusal(const std::string& s, const V& reads = {}, const V& runtimes = {}) {
        try {
            SandboxPolicy::make(s, reads, runtimes, home);
        } catch (const SandboxError& e) {
            return e.description();
        }
        return "<accepted>";
    }
};

} // namespace

TEST_F(PolicyTest, ResolvesSortsAndDeduplicates) {
    std::string a = root.file("data/a.csv"), b = root.file("data/b.csv");
    std::filesystem::create_symlink(a, root / "data/link-to-a");
    std::string rt1 = root.mkdir("rt/one"), rt2 = root.mkdir("rt/two");
    std::filesystem::create_symlink(session, root / "session-link");

    // The inputs are out of order and name two targets twice: a again through a link, and rt2
    // again with a trailing slash. Duplicates show only after resolving, so three entries shrink
    // to two in each list. The session may itself be reached through a link from outside.
    SandboxPolicy p = SandboxPolicy::make(root / "session-link", {b, a, root / "data/link-to-a"}, {rt2, rt1, rt2 + "/"},
                                          home);
    EXPECT_EQ(p.sessionDir, session);
    EXPECT_EQ(p.readFiles, (V{a, b}));
    EXPECT_EQ(p.runtimeDirs, (V{rt1, rt2}));
    EXPECT_EQ(p.homeDir, home);
    EXPECT_EQ(p.stagedDir(), session + "/.staged");
    EXPECT_EQ(p.tmpDir(), session + "/tmp");
    // Pins both ends of the list: locations below the given home come first, and a fixed system
    // path ends it.
    EXPECT_EQ(p.protectedDirs().front(), home + "/.ssh");
    EXPECT_EQ(p.protectedDirs().back(), "/Volumes");

    // A runtime below home (not protected), a runtime inside the session and a system root are accepted.
    std::string inside = root.mkdir("work/s1/rt");
    // Only the home directory itself, its ancestors and the protected locations are closed to a
    // runtime, so a plain tools directory below home passes.
    EXPECT_NO_THROW(SandboxPolicy::make(session, {}, {root.mkdir("home/u/tools"), inside, "/usr"}, home));
    // Read files inside the session are accepted too.
    EXPECT_NO_THROW(SandboxPolicy::make(session, {root.file("work/s1/in.txt")}, {}, home));
}

TEST_F(PolicyTest, SessionRefusals) {
    std::string file = root.file("plain");
    EXPECT_EQ(refusal(file), "invalid path: --session is not a directory: " + file);
    // Home and the two directories above it tested here get the same message, followed by the
    // resolved path that was refused.
    EXPECT_EQ(refusal(home), "invalid path: --session must not be the home directory or one of its ancestors: " + home);
    EXPECT_EQ(refusal("/"), "invalid path: --session must not be the home directory or one of its ancestors: /");
    EXPECT_EQ(refusal(root / "home"),
              "invalid path: --session must not be the home directory or one of its ancestors: " + (root / "home"));
    EXPECT_EQ(refusal("/usr/lib"), "invalid path: --session must not be inside system path /usr: /usr/lib");
    EXPECT_EQ(refusal("/bin"), "invalid path: --session must not be inside system path /usr: /usr/bin")
        << "/bin resolves into /usr on a merged-/usr system";
    std::string config = root.mkdir("home/u/.config/app");
    EXPECT_EQ(refusal(config),
              "invalid path: --session overlaps protected location " + home + "/.config: " + config);
    // Overlap works in both directions. The .config/app case lies inside a protected location,
    // while Library lies above one, Library/Keychains, which the test never creates, so the check
    // does not need it to exist.
    std::string library = root.mkdir("home/u/Library");
    EXPECT_EQ(refusal(library),
              "invalid path: --session overlaps protected location " + home + "/Library/Keychains: " + library);
    EXPECT_EQ(refusal(""), "invalid path: empty path");
    EXPECT_EQ(refusal(root / "nope"), "invalid path: cannot resolve " + (root / "nope") + ": No such file or directory");
}

TEST_F(PolicyTest, SessionOwnedBySomeoneElse) {
    // Handing a directory to another user takes root. As root the current user is 0, so an owner
    // of 65534 is enough to differ.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
    std::string other = root.mkdir("work/other");
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal(other), "invalid path: --session must be owned by the current user: " + other);
}

TEST_F(PolicyTest, ReadAndRuntimeRefusalsInOrder) {
    std::string dir = root.mkdir("d");
    std::string good = root.file("ok.txt");
    std::string ssh = root.file("home/u/.ssh/id");
    EXPECT_EQ(refusal(session, {dir}), "invalid path: --read must be a regular file: " + dir);
    EXPECT_EQ(refusal(session, {"/dev/null"}), "invalid path: --read must be a regular file: /dev/null");
    EXPECT_EQ(refusal(session, {ssh}), "invalid path: --read overlaps protected location " + home + "/.ssh: " + ssh);
    // Both dir and ssh would be refused, for different reasons; the message about dir shows that
    // the reads are checked in the order given, not in sorted order.
    EXPECT_EQ(refusal(session, {good, dir, ssh}), "invalid path: --read must be a regular file: " + dir)
        << "the first bad read in command-line order wins";
    EXPECT_EQ(refusal(root / "nope", {dir}),
              "invalid path: cannot resolve " + (root / "nope") + ": No such file or directory")
        << "the session is checked before the reads";
    EXPECT_EQ(refusal(session, {dir}, {good}), "invalid path: --read must be a regular file: " + dir)
        << "reads before runtimes";

    EXPECT_EQ(refusal(session, {}, {good}), "invalid path: --runtime must be a directory: " + good);
    // A directory counts as containing itself, so the session is refused as a runtime just like
    // its parent in the next case. A runtime inside the session is accepted, as the first test
    // shows.
    EXPECT_EQ(refusal(session, {}, {session}), "invalid path: --runtime must not contain the session: " + session);
    EXPECT_EQ(refusal(session, {}, {root / "work"}),
              "invalid path: --runtime must not contain the session: " + (root / "work"));
    EXPECT_EQ(refusal(session, {}, {root / "home"}),
              "invalid path: --runtime must not be the home directory or an ancestor of it: " + (root / "home"))
        << "home is tested before the session";
    // The runtime is the protected location itself, which is why the same path appears twice in
    // the message.
    std::string aws = root.mkdir("home/u/.aws");
    EXPECT_EQ(refusal(session, {}, {aws}),
              "invalid path: --runtime overlaps protected location " + aws + ": " + aws);
}

// A link an earlier command left in the session must not grant what lies outside; the same
// link kept elsewhere by the caller, or one that stays in the session, is followed as always.
TEST_F(PolicyTest, LinksInTheSessionCannotLeadOut) {
    std::string secret = root.file("home/u/secret.txt"), tools = root.mkdir("home/u/tools");
    std::filesystem::create_symlink(secret, root / "work/s1/output.csv");
    std::filesystem::create_symlink(tools, root / "work/s1/rt");
    // The message names the link, its stored target and, after the last colon, the resolved path.
    EXPECT_EQ(refusal(session, {session + "/output.csv"}),
              "invalid path: --read leaves the session through the link " + session + "/output.csv -> " + secret +
                  ": " + secret);
    // The trailing slash does not hide the link: it is still found and is reported without the
    // slash.
    EXPECT_EQ(refusal(session, {}, {session + "/rt/"}),
              "invalid path: --runtime leaves the session through the link " + session + "/rt -> " + tools + ": " +
                  tools);

    std::filesystem::create_symlink(secret, root / "work/link-beside");
    std::filesystem::create_symlink(tools, root / "work/rt-beside");
    // This relative link dangles until the next line creates its target, which must happen before
    // make resolves it.
    std::filesystem::create_symlink("built", root / "work/s1/current");
    std::string built = root.mkdir("work/s1/built");
    SandboxPolicy p = SandboxPolicy::make(session, {root / "work/link-beside"}, {root / "work/rt-beside", session + "/current"}, home);
    EXPECT_EQ(p.readFiles, (V{secret}));
    // Sorting goes by resolved path, so tools, below home/, comes before built, below work/,
    // although both were given through links with other names.
    EXPECT_EQ(p.runtimeDirs, (V{tools, built}));
}

// Another run's session (it carries the mark every run leaves) is no safer than this one: a link
// found there that leads out of it is refused, deeper inside it or from a session within it too.
// The same links in a directory no run has used are the caller's own and are followed.
TEST_F(PolicyTest, LinksInAnyMarkedSessionCannotLeadOut) {
    const std::string secret = root.file("home/u/secret.txt"), tools = root.mkdir("home/u/tools");
    const std::string other = root.mkdir("work/other"), inner = root.mkdir("work/other/inner");
    root.file("work/other/kept.txt");
    namespace fs = std::filesystem;
    fs::create_symlink(secret, other + "/result.txt");
    fs::create_symlink(tools, other + "/rt");
    root.mkdir("work/other/deep/er");
    fs::create_symlink(secret, other + "/deep/er/result.txt");
    // The target is relative to the directory that holds the link, so this one leads to
    // work/other/kept.txt.
    fs::create_symlink("../kept.txt", inner + "/up.txt"); // leaves the inner session, stays in the outer
    fs::create_symlink("kept.txt", other + "/same.txt");  // stays in its session
    // Builds the expected refusal. Target is the text stored in the link and resolved the path it
    // leads to; they differ for a relative link such as up.txt.
    const auto leaves = [&](const std::string& option, const std::string& link, const std::string& target,
                            const std::string& resolved) {
        return "invalid path: " + option + " leaves the session through the link " + link + " -> " + target +
               ": " + resolved;
    };
    // Returns "<accepted>" or the refusal text. The session is the fixture's own throughout, so
    // what varies is the other directory named in the reads and runtimes.
    const auto accepted = [&](const V& reads, const V& runtimes) { return refusal(session, reads, runtimes); };
    // Must run before the mark files exist; the same links give different answers once they do.
    EXPECT_EQ(accepted({other + "/result.txt", other + "/same.txt", inner + "/up.txt"}, {other + "/rt"}),
              "<accepted>") << "no run has marked the directory: the caller's own links";

    // Both levels are marked, which makes inner a session within a session.
    root.file("work/other/.kelvor-session", "");
    root.file("work/other/inner/.kelvor-session", "");
    EXPECT_EQ(accepted({other + "/result.txt"}, {}), leaves("--read", other + "/result.txt", secret, secret));
    // The directory deep/er carries no mark of its own, so the mark has to be found further up the
    // path.
    EXPECT_EQ(accepted({other + "/deep/er/result.txt"}, {}),
              leaves("--read", other + "/deep/er/result.txt", secret, secret));
    EXPECT_EQ(accepted({}, {other + "/rt"}), leaves("--runtime", other + "/rt", tools, tools));
    // The link stays within the outer session but leaves the inner one, and leaving either is
    // enough for a refusal.
    EXPECT_EQ(accepted({inner + "/up.txt"}, {}),
              leaves("--read", inner + "/up.txt", "../kept.txt", other + "/kept.txt"));
    // The mark alone forbids nothing: a link that stays in its marked session is still followed.
    EXPECT_EQ(accepted({other + "/same.txt"}, {}), "<accepted>");
}

TEST(Policy, WithoutHomeTheUserDatabaseDecides) {
    TempDir dir;
    // No home is passed, so the policy has to find one itself. Comparing sessionDir with the
    // TempDir path works only if that path is already resolved.
    SandboxPolicy p = SandboxPolicy::make(dir.path(), {}, {});
    EXPECT_FALSE(p.homeDir.empty());
    EXPECT_EQ(p.sessionDir, dir.path());
    EXPECT_TRUE(p.readFiles.empty());
    EXPECT_TRUE(p.runtimeDirs.empty());
}

// A name that is not UTF-8 would be repaired into the name of its twin: both exist here, and
// only the well-formed one (the control) is accepted. A link whose target is not UTF-8 likewise.
TEST_F(PolicyTest, PathsThatAreNotUtf8AreRefusedNotRepaired) {
    // EF BF BD is U+FFFD, the character that replaces an ill-formed byte. Repairing "s2\xFF"
    // therefore gives exactly the twin's name, and a repaired path would lead to a different
    // directory that really exists.
    const std::string bad = root.mkdir("work/s2\xFF"), twin = root.mkdir("work/s2\xEF\xBF\xBD");
    const std::string badFile = root.file("in\xFF.txt"), twinFile = root.file("in\xEF\xBF\xBD.txt");
    const std::string badDir = root.mkdir("rt\xFF"), twinDir = root.mkdir("rt\xEF\xBF\xBD");
    std::filesystem::create_directory_symlink(bad, root / "work/via-link");
    const std::string shown = "\xEF\xBF\xBD";
    // The slash binds tighter than the plus, so root / "work/s2" forms the path first and the
    // replacement character is appended to it. The message shows the repaired name, which reads
    // just like the twin's.
    EXPECT_EQ(refusal(bad), "invalid path: --session is not valid UTF-8: " + root / "work/s2" + shown);
    EXPECT_EQ(refusal(session, {badFile}), "invalid path: --read is not valid UTF-8: " + root / "in" + shown + ".txt");
    EXPECT_EQ(refusal(session, {}, {badDir}), "invalid path: --runtime is not valid UTF-8: " + root / "rt" + shown);
    // The link's own name is well formed, so the refusal comes from resolving it, and the message
    // gives both the path as passed and the repaired target.
    EXPECT_EQ(refusal(root / "work/via-link"), "invalid path: cannot resolve " + root / "work/via-link" +
                                                   ": not valid UTF-8: " + root / "work/s2" + shown);

    // The control: names that truly contain U+FFFD are valid UTF-8 and must come back byte for
    // byte.
    const SandboxPolicy p = SandboxPolicy::make(twin, {twinFile}, {twinDir}, home);
    EXPECT_EQ(p.sessionDir, twin);
    EXPECT_EQ(p.readFiles, (V{twinFile}));
    EXPECT_EQ(p.runtimeDirs, (V{twinDir}));
}
