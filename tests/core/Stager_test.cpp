#include "Stager.h"

#include "Errors.h"
#include "support/Files.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace SandboxCore;
using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// prefix, 32 lower-case hexadecimal digits, suffix.
bool isStagedName(const std::string& path, const std::string& prefix, const std::string& suffix) {
    if (path.size() != prefix.size() + 32 + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix))
        return false;
    const std::string digits = path.substr(prefix.size(), 32);
    return digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A session and a place outside it for source files, both under a fresh temporary root.
class StagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.mkdir("session");
        dir.mkdir("outside");
        policy = SandboxPolicy::make(root + "/session", {}, {});
    }
    void TearDown() override {
        for (const auto& path : immutable) setImmutable(path, false);
    }
    std::string source(const std::string& name, const std::string& bytes = "data") {
        const std::string path = root + "/outside/" + name;
        writeFile(path, bytes);
        return path;
    }
    TempDir dir;
    std::string root = dir.path();
    SandboxPolicy policy;
    std::vector<std::string> immutable;
};

} // namespace

TEST(StagerExtension, KeepsOnlyShortAlphanumericExtensionsInLowerCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"/data/Report.CSV", "csv"},    {"notes", ""},        {"archive.tar.gz", "gz"},  {"data.json5", "json5"},
        {"x.ext-1", ""},                {"x.abcdefghijk", ""}, {"x.abcdefghij", "abcdefghij"},
        {"x.\xC3\xA9", ""},             {"x.", ""},           {".profile", ""},          {"/dir.d/noext", ""},
        {"/a/b.Tar.Z", "z"},
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(Stager::sanitizedExtension(path), extension) << path;
}

TEST_F(StagerTest, StagesAPrivateCopyUnderAnUnguessableName) {
    const std::string original = source("Report.CSV", std::string("a,b\n\0\xff", 6));
    const mode_t oldMask = ::umask(0277); // would leave 0400 without the explicit chmod
    const std::string first = Stager::stage(original, policy);
    ::umask(oldMask);
    EXPECT_TRUE(isStagedName(first, policy.stagedDir() + "/real-", ".csv")) << first;
    EXPECT_EQ(readFile(first), readFile(original));
    EXPECT_EQ(modeOf(first), 0600);
    EXPECT_EQ(fs::directory_iterator(policy.stagedDir())->path(), first); // the one entry

    EXPECT_TRUE(Stager::cleanup(policy, first));
    const std::string second = Stager::stage(original, policy);
    EXPECT_NE(second, first);
    EXPECT_EQ(modeOf(policy.stagedDir()), 0700 & ~oldMask);
}

TEST_F(StagerTest, LinkToARegularFileIsStagedUnderTheTargetsExtension) {
    const std::string target = source("table.TSV");
    fs::create_symlink(target, root + "/outside/link.txt");
    const std::string staged = Stager::stage(root + "/outside/link.txt", policy);
    EXPECT_TRUE(staged.ends_with(".tsv")) << staged;
}

TEST_F(StagerTest, EmptySourceGivesEmptyCopy) {
    const std::string staged = Stager::stage(source("empty", ""), policy);
    EXPECT_EQ(readFile(staged), "");
    EXPECT_EQ(modeOf(staged), 0600);
}

TEST_F(StagerTest, CopiesTheWholeFileWhereverItLies) {
    std::string large(3 * 1048576 + 123, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Another file system: the kernel will not copy across, read and write do.
    const TempDir shmDir("/dev/shm");
    const std::string shm = shmDir / "large.bin";
    writeFile(shm, large);
    for (const std::string& original : {source("large.bin", large), shm}) {
        SCOPED_TRACE(original);
        const std::string staged = Stager::stage(original, policy);
        EXPECT_EQ(readFile(staged).size(), large.size());
        EXPECT_TRUE(readFile(staged) == large);
        EXPECT_EQ(modeOf(staged), 0600);
        EXPECT_TRUE(Stager::cleanup(policy, staged));
    }
    // A file that claims to be empty until it is read.
    const std::string staged = Stager::stage("/proc/self/status", policy);
    EXPECT_TRUE(readFile(staged).starts_with("Name:")) << readFile(staged);
}

TEST_F(StagerTest, RefusesBadSourcesBeforeCreatingAnything) {
    const std::string readFile = source("also-read.txt");
    fs::create_symlink(readFile, root + "/outside/alias");
    policy = SandboxPolicy::make(root + "/session", {readFile}, {});
    writeFile(root + "/session/own.txt", "x");
    ASSERT_EQ(::mkfifo((root + "/outside/fifo").c_str(), 0600), 0);
    // Left in the session by an earlier command; the same link kept outside is staged (LinkToARegularFile...).
    const std::string secret = source("secret.csv");
    fs::create_symlink(secret, root + "/session/output.csv");
    const std::pair<std::string, std::string> cases[] = {
        {root + "/session/output.csv", "--stage-real leaves the session through the link " + root +
                                           "/session/output.csv -> " + secret + ": " + secret},
        {root + "/outside", "--stage-real must be a regular file: " + root + "/outside"},
        {root + "/outside/fifo", "--stage-real must be a regular file: " + root + "/outside/fifo"},
        {"/dev/null", "--stage-real must be a regular file: /dev/null"},
        {root + "/session/own.txt", "--stage-real file must not be inside the session: " + root + "/session/own.txt"},
        {root + "/outside/alias", "--stage-real file must not also be passed with --read: " + readFile},
    };
    for (const auto& [path, message] : cases) {
        try {
            Stager::stage(path, policy);
            ADD_FAILURE() << "staged " << path;
        } catch (const SandboxError& e) {
            EXPECT_EQ(e.which(), SandboxError::Kind::invalidPath);
            EXPECT_EQ(e.message(), message);
        }
        EXPECT_FALSE(fs::exists(policy.stagedDir()));
    }
}

TEST_F(StagerTest, ExistingStagedDirIsRefusedUntilRemovedAsStale) {
    fs::create_directory(policy.stagedDir());
    try {
        Stager::stage(source("a.txt"), policy);
        ADD_FAILURE() << "staged into an existing directory";
    } catch (const SandboxError& e) {
        EXPECT_EQ(e.which(), SandboxError::Kind::staging);
        EXPECT_EQ(e.message(), "mkdir " + policy.stagedDir() + ": " + Errors::systemReason(EEXIST));
    }
    Stager::removeStale(policy);
    EXPECT_NO_THROW(Stager::stage(source("a.txt"), policy));
}

TEST_F(StagerTest, ReadFailureLeavesThePartialCopyForCleanup) {
    // Reading a process's memory at offset 0 fails with EIO.
    const std::string mem = "/proc/" + std::to_string(::getpid()) + "/mem";
    try {
        Stager::stage("/proc/self/mem", policy);
        ADD_FAILURE() << "staged " << mem;
    } catch (const SandboxError& e) {
        EXPECT_EQ(e.which(), SandboxError::Kind::staging);
        EXPECT_EQ(e.message(), "read " + mem + ": " + Errors::systemReason(EIO));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(policy.stagedDir()), {}), 1);
    EXPECT_TRUE(Stager::cleanup(policy, std::nullopt));
    EXPECT_FALSE(fs::exists(policy.stagedDir()));
}

TEST_F(StagerTest, RemoveStaleRemovesAnyLeftoverWithoutFollowingLinks) {
    fs::create_directories(root + "/outside/kept/sub");
    writeFile(root + "/outside/kept/sub/file", "keep");
    const std::string staged = policy.stagedDir();
    const std::vector<std::function<void()>> leftovers = {
        [&] {
            fs::create_directories(staged + "/deep/er");
            writeFile(staged + "/deep/er/f", "x");
            writeFile(staged + "/real-0", "x");
            fs::create_directory_symlink(root + "/outside/kept", staged + "/link-inside");
        },
        [&] { writeFile(staged, "a plain file"); },
        [&] { fs::create_directory_symlink(root + "/outside/kept", staged); },
    };
    for (const auto& make : leftovers) {
        make();
        Stager::removeStale(policy);
        EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
        EXPECT_EQ(readFile(root + "/outside/kept/sub/file"), "keep");
    }
    EXPECT_NO_THROW(Stager::removeStale(policy)); // nothing there: nothing to do
}

TEST_F(StagerTest, CleanupCountsASecondHardLinkAsNotDeleted) {
    EXPECT_TRUE(Stager::cleanup(policy, std::nullopt));
    const std::string staged = Stager::stage(source("a.txt"), policy);
    ASSERT_EQ(::link(staged.c_str(), (root + "/session/kept").c_str()), 0);
    EXPECT_FALSE(Stager::cleanup(policy, staged));
    EXPECT_FALSE(fs::exists(policy.stagedDir())); // removed all the same
    EXPECT_EQ(readFile(root + "/session/kept"), "data");

    const std::string again = Stager::stage(source("b.txt"), policy);
    EXPECT_TRUE(Stager::cleanup(policy, again));
}

TEST_F(StagerTest, UnremovableStagedDirIsReported) {
    const std::string staged = Stager::stage(source("a.txt"), policy);
    if (!setImmutable(staged, true)) GTEST_SKIP() << "no immutable attribute on this file system";
    immutable.push_back(staged);
    EXPECT_FALSE(Stager::cleanup(policy, staged));
    EXPECT_FALSE(Stager::cleanup(policy, std::nullopt));
    try {
        Stager::removeStale(policy);
        ADD_FAILURE() << "removed an immutable file";
    } catch (const SandboxError& e) {
        EXPECT_EQ(e.which(), SandboxError::Kind::staging);
        EXPECT_EQ(e.message(), "cannot remove stale " + policy.stagedDir() + ": " + Errors::systemReason(EPERM));
    }
}
