/*
 * Checks both halves of the session mark on real directories: placing it must leave a regular file
 * named .kelvor-session, and the lookup must climb from a path to the nearest directory holding an
 * entry of that name. The lookup test makes its marks by hand, so it does not depend on place.
 */
#include "SessionMark.h"

#include "support/Files.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace SandboxCore;
using namespace TestSupport;
namespace fs = std::filesystem;

// Whatever an earlier command left under the mark's name becomes a plain file again, and what
// a link there pointed at stays as it was.
TEST(SessionMark, PlaceLeavesARegularFileWhateverStoodThere) {
    TempDir dir;
    const std::string session = dir.mkdir("s"), mark = session + "/.kelvor-session";
    const std::string kept = dir.file("outside/kept", "keep");
    const std::vector<std::function<void()>> before = {
        [] {},
        [&] { writeFile(mark, "anything"); },
        [&] { fs::create_symlink(kept, mark); },
        [&] { fs::create_directory_symlink(dir / "outside", mark); },
        [&] { dir.file("s/.kelvor-session/deep/file"); },
    };
    for (const auto& make : before) {
        std::error_code ec;
        fs::remove_all(mark, ec);
        make();
        SessionMark::place(session);
        struct stat st {};
        // Not stat, which would follow a leftover link to the regular file "kept" and hide that
        // the link is still there.
        ASSERT_EQ(::lstat(mark.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(readFile(kept), "keep");
    }
}

TEST(SessionMark, SessionAroundIsTheInnermostMarkedDirectory) {
    TempDir dir;
    const std::string outer = dir.mkdir("outer"), inner = dir.mkdir("outer/a/inner"), deep = dir.mkdir("outer/a/inner/b/c");
    // Without a mark anywhere above, the answer is an empty string, not an error.
    EXPECT_EQ(SessionMark::sessionAround(deep), "");
    dir.file("outer/.kelvor-session", "");
    EXPECT_EQ(SessionMark::sessionAround(deep), outer);
    EXPECT_EQ(SessionMark::sessionAround(outer), outer);
    fs::create_directory(inner + "/.kelvor-session"); // any entry of the name counts
    EXPECT_EQ(SessionMark::sessionAround(deep), inner);
    // The search goes upwards only, so marks below the starting directory do not count.
    EXPECT_EQ(SessionMark::sessionAround(dir.path()), "");
}
