// launcher.conf: what it may say, and that only a file root alone could have
// written turns a launch without namespaces on.
#include "Errors.h"
#include "LauncherConfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace SandboxExec {
namespace {

// One text for the parser with either the setting it must yield or the refusal it must cause;
// "allowed" is not looked at when a refusal is given.
struct ParseCase {
    const char* name;
    const char* text;
    bool allowed;
    const char* refusal; // empty: parses
};

const ParseCase parseCases[] = {
    {"Empty", "", false, ""},
    {"Allow", "without-namespaces = allow\n", true, ""},
    {"RefuseWithoutSpacesAndAComment", "without-namespaces=refuse # the default\n", false, ""},
    {"CommentsAndBlankLines", "# the image's choice\n\n   \nwithout-namespaces = allow", true, ""},
    {"TheLastLineDecides", "without-namespaces = allow\nwithout-namespaces = refuse\n", false, ""},
    {"UnknownValue", "without-namespaces = yes\n", false, "/c line 1: without-namespaces is \"allow\" or \"refuse\", not \"yes\""},
    {"UnknownKey", "# fine\ncolour = blue\n", false, "/c line 2: unknown key \"colour\""},
    {"NoEquals", "without-namespaces allow\n", false, "/c line 1: not a \"key = value\" line"},
};

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, TakesWhatItKnowsAndNamesTheLineOfWhatItDoesNot) {
    const auto& c = GetParam();
    // An empty refusal marks a text that must parse, and the early return keeps such cases out of
    // the refusal check below.
    if (!*c.refusal) {
        EXPECT_EQ(LauncherConfig::parse(c.text, "/c").withoutNamespaces, c.allowed);
        return;
    }
    try {
        // "/c" is only the name under which the text is reported; the expected messages begin with
        // it.
        LauncherConfig::parse(c.text, "/c");
        FAIL() << "accepted";
    } catch (const LaunchError& e) {
        EXPECT_EQ(e.status(), Status::badConfig);
        // Only the beginning is compared, so a message may go on after the expected text.
        EXPECT_TRUE(std::string(e.what()).starts_with(c.refusal)) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(LauncherConfig, Parse, testing::ValuesIn(parseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory below the build's (root's, unlike /tmp), removed at the end.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        // mkdtemp replaces the X's inside this buffer, so the string must be writable and is
        // copied to dir only after the call.
        std::string pattern = std::string(KELVOR_UNIT_SCRATCH) + "/launcher-conf-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
        // mkdtemp makes the directory with mode 0700; 0755 opens it for reading while leaving root
        // the only writer, which is what the accepted case needs.
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
    }
    // remove_all does not fail on a path that is already gone, so the case that deletes the
    // directory itself needs no special treatment.
    ~Scratch() { std::filesystem::remove_all(dir); }
    std::string conf() const { return (dir / "launcher.conf").string(); }
};

struct ReadCase {
    const char* name;
    // An ASSERT inside one of these functions leaves only that function, so a failed chown is
    // recorded but the test body still goes on.
    std::function<void(const Scratch&)> make; // after launcher.conf "without-namespaces = allow" (0644) is written
    const char* outcome; // "allow", "default", or the start of the refusal after the path
};

// Each case changes one thing from the accepted state, either the file or its directory, so the
// refusal can be traced to that change. A missing file or directory is no refusal but gives the
// default.
const ReadCase readCases[] = {
    {"RootsAlone", [](const Scratch&) {}, "allow"},
    {"Missing", [](const Scratch& s) { std::filesystem::remove(s.conf()); }, "default"},
    {"MissingDirectory", [](const Scratch& s) { std::filesystem::remove_all(s.dir); }, "default"},
    {"OwnedByAnotherUser", [](const Scratch& s) { ASSERT_EQ(::chown(s.conf().c_str(), 1000, 1000), 0); },
     ": not read: it is not root's alone"},
    {"WritableByTheGroup", [](const Scratch& s) { ASSERT_EQ(::chmod(s.conf().c_str(), 0664), 0); },
     ": not read: it is not root's alone"},
    {"DirectoryWritableByOthers", [](const Scratch& s) { ASSERT_EQ(::chmod(s.dir.c_str(), 0777), 0); },
     ": not read: a directory above it is not root's alone"},
    {"DirectoryOfAnotherUser", [](const Scratch& s) { ASSERT_EQ(::chown(s.dir.c_str(), 1000, 1000), 0); },
     ": not read: a directory above it is not root's alone"},
    {"ALink", [](const Scratch& s) {
         // The real file keeps its content, owner and mode under the new name, so the link alone
         // causes the refusal. The relative target resolves within the scratch directory.
         std::filesystem::rename(s.conf(), s.dir / "real.conf");
         std::filesystem::create_symlink("real.conf", s.conf());
     }, "open "},
};

class Read : public testing::TestWithParam<ReadCase> {};

TEST_P(Read, BelievesOnlyAFileRootAloneCouldHaveWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root's and another user's files";
    const auto& c = GetParam();
    Scratch scratch;
    std::ofstream(scratch.conf()) << "without-namespaces = allow\n";
    // The mode is set explicitly because the umask could have changed the one the stream created
    // the file with.
    ASSERT_EQ(::chmod(scratch.conf().c_str(), 0644), 0);
    // The case's change must come last, since writing the file or setting its mode afterwards
    // could undo it.
    c.make(scratch);
    const std::string outcome = c.outcome;
    if (outcome == "allow" || outcome == "default") {
        // "default" expects false, the same value an explicit refusal gives.
        EXPECT_EQ(LauncherConfig::read(scratch.conf()).withoutNamespaces, outcome == "allow");
        return;
    }
    try {
        LauncherConfig::read(scratch.conf());
        FAIL() << "believed";
    } catch (const LaunchError& e) {
        EXPECT_EQ(e.status(), Status::badConfig);
        const std::string what = e.what();
        // The two kinds of message put the path in different places: a link gives "open " followed
        // by the path, while the ownership and mode refusals start with the path and continue with
        // the case's text.
        EXPECT_TRUE(what.starts_with(outcome == "open " ? "open " + scratch.conf() : scratch.conf() + outcome)) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(LauncherConfig, Read, testing::ValuesIn(readCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace SandboxExec
