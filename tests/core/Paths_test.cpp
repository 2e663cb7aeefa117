/*
 * Exercises path handling: resolving, classifying, finding links that lead out of a session,
 * comparing and quoting. Cases that need real files and links build them in a TempDir, while
 * ancestors and isSameOrInside work on text and need nothing on disk. Refusals are compared
 * through invalidPathMessage, which drops the kind's prefix. Two tests change state of the whole
 * process, the current directory and HOME, and put it back before they end.
 */
#include "Errors.h"
#include "Paths.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <pwd.h>
#include <unistd.h>

using namespace SandboxCore;
using TestSupport::TempDir;

namespace {

// Gives "<no error>" when the call returns normally, so a missing refusal fails the comparison.
// Exceptions of other types pass through and fail the test.
std::string invalidPathMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const SandboxError& e) {
        EXPECT_EQ(e.which(), SandboxError::Kind::invalidPath);
        return e.message();
    }
    return "<no error>";
}

} // namespace

TEST(Paths, ResolveFollowsLinksAndReportsFailures) {
    TempDir dir;
    dir.mkdir("real/sub");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    // The link leads to real, sub/.. comes back to it, and the last sub/ loses its slash, which
    // leaves real/sub. Equality also needs the TempDir path itself to be free of links.
    EXPECT_EQ(Paths::resolve(dir / "link/sub/../sub/"), dir / "real/sub");
    EXPECT_EQ(Paths::resolve("/"), "/");
    EXPECT_EQ(invalidPathMessage([] { Paths::resolve(""); }), "empty path");
    EXPECT_EQ(invalidPathMessage([&] { Paths::resolve(dir / "missing"); }),
              "cannot resolve " + (dir / "missing") + ": No such file or directory");
}

// Links the last command may have left in the session, and the same kind of links elsewhere.
TEST(Paths, LinkLeavingTheSessionIsFoundWhereverThePathEntersIt) {
    TempDir dir;
    const std::string s = dir.mkdir("s"), out = dir.mkdir("out"), secret = dir.file("out/f");
    dir.mkdir("s/real");
    std::filesystem::create_symlink(out, dir / "s/out-link");
    std::filesystem::create_symlink(secret, dir / "s/file-link");
    std::filesystem::create_symlink("real", dir / "s/in-link");
    std::filesystem::create_symlink("out-link", dir / "s/chain");
    std::filesystem::create_symlink(s, dir / "s-link");
    std::filesystem::create_symlink(secret, dir / "direct");
    struct Case {
        std::string path, link;
    };
    // A result is the first link that leads out, then its target as stored: chain is shown with
    // "out-link", not with the directory finally reached. An empty result means that no link in
    // the path leaves the session.
    const std::vector<Case> cases{
        {s + "/out-link/f", s + "/out-link -> " + out},
        {s + "/file-link", s + "/file-link -> " + secret},
        {s + "/chain/f", s + "/chain -> out-link"},
        {s + "/real/../file-link", s + "/file-link -> " + secret},
        {dir / "s-link/out-link", s + "/out-link -> " + out},  // the session reached through a link
        {s + "/in-link", ""},                                  // a link that stays inside
        {dir / "direct", ""},                                  // outside the session: as before
        {s + "/../out/f", ""},                                 // written to leave: no link involved
    };
    for (const auto& c : cases) EXPECT_EQ(Paths::linkLeaving(c.path, s), c.link) << c.path;

    // The relative case needs the session as current directory. That is shared by the whole
    // process, so it is put back below.
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(s);
    EXPECT_EQ(Paths::linkLeaving("file-link", s), s + "/file-link -> " + secret) << "a path relative to the session";
    std::filesystem::current_path(cwd);
}

TEST(Paths, KindAndExists) {
    TempDir dir;
    dir.mkdir("d");
    dir.file("f");
    std::filesystem::create_symlink(dir / "d", dir / "to-d");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(Paths::kind(dir / "f"), Paths::Kind::regularFile);
    EXPECT_EQ(Paths::kind(dir / "to-d"), Paths::Kind::directory);
    EXPECT_EQ(Paths::kind("/dev/null"), Paths::Kind::other);
    // kind follows links, so a link without a target is an error, while exists looks at the link
    // itself and finds it.
    EXPECT_EQ(invalidPathMessage([&] { Paths::kind(dir / "dangling"); }),
              "cannot stat " + (dir / "dangling") + ": No such file or directory");
    EXPECT_TRUE(Paths::exists(dir / "dangling"));
    EXPECT_FALSE(Paths::exists(dir / "gone"));
}

TEST(Paths, AncestorsOutermostFirst) {
    using V = std::vector<std::string>;
    // Neither the root nor the path itself is listed: "/a/b/c" gives "/a" and "/a/b", and a
    // trailing slash adds nothing.
    EXPECT_EQ(Paths::ancestors("/"), V{});
    EXPECT_EQ(Paths::ancestors("/a"), V{});
    EXPECT_EQ(Paths::ancestors("/a/b/c"), (V{"/a", "/a/b"}));
    EXPECT_EQ(Paths::ancestors("/a/b/c/"), (V{"/a", "/a/b"}));
    EXPECT_EQ(Paths::ancestors("/Users/u/work/s1"), (V{"/Users", "/Users/u", "/Users/u/work"}));
    EXPECT_EQ(Paths::ancestors("rel"), V{});
}

TEST(Paths, IsSameOrInsideIsATextTest) {
    EXPECT_TRUE(Paths::isSameOrInside("/a/b", "/a/b"));
    EXPECT_TRUE(Paths::isSameOrInside("/a/b/c", "/a/b"));
    EXPECT_TRUE(Paths::isSameOrInside("/anything", "/"));
    EXPECT_TRUE(Paths::isSameOrInside("/", "/"));
    // A shared prefix is not enough; the match must end at a slash or at the end of the path. The
    // root needs care because it already ends in one.
    EXPECT_FALSE(Paths::isSameOrInside("/a/bc", "/a/b"));
    EXPECT_FALSE(Paths::isSameOrInside("/", "/a"));
    EXPECT_FALSE(Paths::isSameOrInside("/a", "/a/b"));
    EXPECT_TRUE(Paths::isSameOrInside("/a/b", "/a"));
    EXPECT_TRUE(Paths::isSameOrInside("/a", "/"));
    EXPECT_FALSE(Paths::isSameOrInside("/ab", "/a"));
}

TEST(Paths, SbplQuote) {
    // Only the quote and the backslash gain a backslash; the result includes the surrounding
    // quotes, so an empty path gives two of them.
    EXPECT_EQ(Paths::sbplQuote("/x\"y\\z"), "\"/x\\\"y\\\\z\"");
    EXPECT_EQ(Paths::sbplQuote(""), "\"\"");
    EXPECT_EQ(Paths::sbplQuote("/caf\xC3\xA9/\xC2\x85"), "\"/caf\xC3\xA9/\xC2\x85\"") << "é and U+0085 pass";
    struct Case {
        std::string path, shown;
    };
    const Case refused[] = {
        {"/a\tb", R"("/a\tb")"}, {"/a\nb", R"("/a\nb")"}, {"/a\x7f", R"("/a\u{7f}")"}, {"/q\"\x01", R"("/q\"\u{1}")"}};
    // A named record rather than a structured binding: clang 14 cannot capture bindings in a lambda.
    for (const Case& c : refused)
        EXPECT_EQ(invalidPathMessage([&] { Paths::sbplQuote(c.path); }), "path contains a control character: " + c.shown);
}

TEST(Paths, UserHomeComesFromTheUserDatabaseNotHOME) {
    const struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // userHome returns a resolved path, so the database entry is resolved too before comparing.
    const std::string expected = Paths::resolve(entry->pw_dir);
    const char* saved = std::getenv("HOME");
    // Copied because setenv may invalidate the string getenv returned; afterwards saved only tells
    // whether HOME was set, so an unset variable is unset again rather than left empty.
    std::string savedHome = saved ? saved : "";
    ::setenv("HOME", "/nonexistent-home", 1);
    EXPECT_EQ(Paths::userHome(), expected);
    if (saved) ::setenv("HOME", savedHome.c_str(), 1);
    else ::unsetenv("HOME");
}
