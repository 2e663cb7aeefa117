// The reader accepts every profile the builder writes and refuses, naming the
// form, everything the builder never writes.
#include "ProfileReader.h"

#include "Policy.h"
#include "ProfileBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace SandboxExec {
namespace {

using SandboxCore::SandboxPolicy;

// Scans each rule's filters without looking at its effect or operations, so a match in a deny rule
// counts as much as one in an allow rule. Kind and path must both equal the wanted filter: a
// subpath "/a" does not answer for a literal "/a".
bool hasFilter(const Profile& profile, FilterKind kind, const std::string& path) {
    return std::any_of(profile.rules.begin(), profile.rules.end(), [&](const Rule& rule) {
        return std::find(rule.filters.begin(), rule.filters.end(), Filter{kind, path}) != rule.filters.end();
    });
}

// Feeds the builder's output straight into the reader, so a change to the text the builder writes
// that the reader does not follow fails here.
TEST(ProfileReader, ReadsEveryShapeOfBuilderProfile) {
    // The shapes differ in which lists are empty and in a runtime directory lying under the
    // session directory (/tmp/s/rt in /tmp/s). The last policy puts quotes, a backslash,
    // parentheses, a semicolon and UTF-8 bytes into paths. These must come back byte for byte, not
    // end a string, close a form or start a comment.
    const std::vector<SandboxPolicy> policies{
        {"/Users/u/work/s1", {"/Users/u/data/in.csv"}, {"/Users/u/runtimes/py"}, "/Users/u"},
        {"/tmp/s", {}, {}, "/root"},
        {"/tmp/s", {}, {"/opt/homebrew", "/tmp/s/rt"}, "/home/u"},
        {"/tmp/a \"quoted\" \\ dir", {"/tmp/in (1).csv", "/tmp/caf\xc3\xa9;x"}, {}, "/home/u"},
    };
    for (const auto& policy : policies) {
        SCOPED_TRACE(policy.sessionDir);
        const auto profile = ProfileReader::read(SandboxCore::ProfileBuilder::build(policy));
        // Fatal on purpose: front() on an empty vector is undefined behaviour.
        ASSERT_FALSE(profile.rules.empty());
        // The (deny default) form is kept as a rule of its own and comes first.
        EXPECT_EQ(profile.rules.front().operations, std::vector{Operation::defaultRule});
        EXPECT_TRUE(hasFilter(profile, FilterKind::subpath, policy.sessionDir));
        EXPECT_TRUE(hasFilter(profile, FilterKind::subpath, policy.stagedDir()));
        // The root is looked for as a literal, which names that one directory; a subpath "/" would
        // take in the whole tree.
        EXPECT_TRUE(hasFilter(profile, FilterKind::literal, "/"));
        for (const auto& file : policy.readFiles) EXPECT_TRUE(hasFilter(profile, FilterKind::literal, file));
        for (const auto& dir : policy.runtimeDirs) EXPECT_TRUE(hasFilter(profile, FilterKind::subpath, dir));
    }
}

// Order and effect are checked together because the deny on /a/x lies within the subpath /a
// allowed before it.
TEST(ProfileReader, KeepsRulesInOrderWithTheirEffects) {
    // The commented line holds a complete allow form for "/". Were it read as a rule, there would
    // be four rules, not three, and the deny would move to index 3.
    const auto profile = ProfileReader::read("(version 1)\n(deny default)\n"
                                             "(allow file-read* file-write* (subpath \"/a\") (literal \"/b\"))\n"
                                             "; a comment (allow file-read* (subpath \"/\"))\n"
                                             "(deny file-write* (subpath \"/a/x\"))\n");
    ASSERT_EQ(profile.rules.size(), 3u);
    EXPECT_EQ(profile.rules[1].effect, Effect::allow);
    // A form with two operations and two filters stays one rule, not four. The extra parentheses
    // keep the preprocessor from splitting the macro's arguments at the comma inside the braces.
    EXPECT_EQ(profile.rules[1].operations, (std::vector{Operation::fileReadAll, Operation::fileWriteAll}));
    EXPECT_EQ(profile.rules[1].filters, (std::vector<Filter>{{FilterKind::subpath, "/a"}, {FilterKind::literal, "/b"}}));
    EXPECT_EQ(profile.rules[2].effect, Effect::deny);
    EXPECT_EQ(profile.rules[2].filters, (std::vector<Filter>{{FilterKind::subpath, "/a/x"}}));
}

TEST(ProfileReader, RefusesWhatTheBuilderNeverWritesNamingTheForm) {
    const std::string head = "(version 1)\n(deny default)\n";
    struct Case {
        std::string text;
        std::string expected; // part of the message
    };
    // Escapes pass through C++ first: "/a\\n" gives the reader a backslash and an n, while "/a\tb"
    // gives it a real tab. In the unterminated string both closing parentheses fall inside the
    // string, so the string is reported and not an unclosed form.
    const std::vector<Case> cases{
        {"", "empty profile"},
        {"(deny default)\n", "must start with (version 1) at line 1: (deny default)"},
        {"(version 2)\n(deny default)\n", "unsupported profile version at line 1: (version 2)"},
        {"(version 1)\n", "no (deny default)"},
        {"(version 1)\n(allow file-read* (subpath \"/usr\"))\n(deny default)\n",
         "must begin with (deny default), not at line 2: (allow file-read* (subpath \"/usr\"))"},
        {head + "(deny default)\n", "(deny default) must come right after (version 1) at line 3"},
        {head + "(version 1)\n", "a second version form at line 3"},
        {"(version 1)\n(allow default)\n", "unsupported profile form at line 2: (allow default)"},
        {head + "(allow mach-lookup (global-name \"com.apple.x\"))\n",
         "unsupported operation \"mach-lookup\" at line 3: (allow mach-lookup (global-name \"com.apple.x\"))"},
        {head + "(allow file-read* (regex #\"^/usr\"))\n", "unexpected character \"#\""},
        {head + "(allow file-read* (subpath \"usr\"))\n", "not absolute and canonical at line 3"},
        {head + "(allow file-read* (subpath \"/usr/../etc\"))\n", "not absolute and canonical"},
        {head + "(allow file-read* (subpath \"/usr/\"))\n", "not absolute and canonical"},
        {head + "(allow file-read* (subpath \"//usr\"))\n", "not absolute and canonical"},
        {head + "(allow file-read* (subpath \"/usr/./bin\"))\n", "not absolute and canonical"},
        {head + "(allow file-read*)\n", "unsupported profile form at line 3: (allow file-read*)"},
        {head + "(allow file-read* (subpath \"/a\" \"/b\"))\n", "unsupported profile form"},
        {head + "(allow file-read* (target same-sandbox))\n", "unsupported profile form"},
        {head + "(allow file-read* process-fork (subpath \"/a\"))\n", "unsupported profile form"},
        {head + "(allow network*)\n", "unsupported profile form at line 3: (allow network*)"},
        {head + "(allow network-outbound (remote ip \"localhost:*\"))\n", "unsupported operation \"network-outbound\""},
        {head + "(deny process-fork)\n", "unsupported profile form at line 3: (deny process-fork)"},
        {head + "(allow signal)\n", "unsupported profile form at line 3: (allow signal)"},
        {head + "(allow signal (target others))\n", "unsupported profile form"},
        {head + "(allow sysctl-read (sysctl-name \"kern.x\"))\n", "unsupported profile form"},
        {head + "(allow process-fork process-fork)\n", "unsupported profile form"},
        {head + "(allow file-read* (subpath \"/a\")\n", "unclosed \"(\" opened at line 3"},
        {head + "(allow file-read* (subpath \"/a))", "unterminated string"},
        {head + "(allow file-read* (subpath \"/a\\n\"))\n", "unsupported escape"},
        {head + "(allow file-read* (subpath \"/a\tb\"))\n", "control character in a string"},
        {head + "(allow file-read* (subpath (subpath \"/a\")))\n", "nested too deeply"},
        {head + "allow\n", "expected \"(\" at the start of a form"},
        {head + ")\n", "expected \"(\""},
        {head + "#| block |#\n", "expected \"(\""},
        {head + "(allow file-read* (subpath \"/a\")) (debug deny)\n", "unsupported profile form at line 3: (debug deny)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ProfileReader::read(c.text);
            // Not fatal, so the remaining cases still run after a profile is wrongly accepted.
            ADD_FAILURE() << "accepted";
        } catch (const ProfileError& e) {
            // A substring search, which lets a case give only the fragment that tells its refusal
            // from the others.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST(ProfileReader, CutsLongFormsInMessages) {
    // 1001 characters with the slash, so a message that quoted the form whole could not stay under
    // the 300 checked below.
    const std::string path = "/" + std::string(1000, 'a');
    try {
        ProfileReader::read("(version 1)\n(deny default)\n(allow file-read* (regexp \"" + path + "\"))\n");
        FAIL() << "accepted";
    } catch (const ProfileError& e) {
        EXPECT_LT(std::string(e.what()).size(), 300u);
        // The cut must leave the start of the form, enough to find it by.
        EXPECT_NE(std::string(e.what()).find("(allow file-read* (regexp \"/aaa"), std::string::npos);
    }
}

} // namespace
} // namespace SandboxExec
