#include "Stager.h"

#include "Errors.h"
#include "Paths.h"
#include "UniqueFd.h"
#include "support/Files.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sys/resource.h>
#include <thread>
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

// The whole content in one read (readFile walks a large file byte by byte).
std::string contentOf(const std::string& path) {
    std::string bytes(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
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
    const Stager::StagedCopy copy = Stager::stage(original, policy);
    const std::string first = copy.path;
    ::umask(oldMask);
    EXPECT_TRUE(isStagedName(first, policy.stagedDir() + "/real-", ".csv")) << first;
    EXPECT_EQ(readFile(first), readFile(original));
    EXPECT_EQ(modeOf(first), 0600);
    EXPECT_EQ(fs::directory_iterator(policy.stagedDir())->path(), first); // the one entry

    EXPECT_TRUE(Stager::cleanup(policy, &copy));
    const std::string second = Stager::stage(original, policy).path;
    EXPECT_NE(second, first);
    EXPECT_EQ(modeOf(policy.stagedDir()), 0700 & ~oldMask);
}

TEST_F(StagerTest, LinkToARegularFileIsStagedUnderTheTargetsExtension) {
    const std::string target = source("table.TSV");
    fs::create_symlink(target, root + "/outside/link.txt");
    const std::string staged = Stager::stage(root + "/outside/link.txt", policy).path;
    EXPECT_TRUE(staged.ends_with(".tsv")) << staged;
}

TEST_F(StagerTest, EmptySourceGivesEmptyCopy) {
    const std::string staged = Stager::stage(source("empty", ""), policy).path;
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
        const Stager::StagedCopy copy = Stager::stage(original, policy);
        const std::string staged = copy.path;
        EXPECT_EQ(readFile(staged).size(), large.size());
        EXPECT_TRUE(readFile(staged) == large);
        EXPECT_EQ(modeOf(staged), 0600);
        EXPECT_TRUE(Stager::cleanup(policy, &copy));
    }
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
    // Regular files by their paths (the control) whose content is made up as it is read (pagemap,
    // not tried here, gives 256 GiB).
    const std::string self = "/proc/" + std::to_string(::getpid());
    for (const std::string& pseudo : {self + "/status", self + "/mem"})
        ASSERT_EQ(Paths::kind(pseudo), Paths::Kind::regularFile) << pseudo;
    const std::pair<std::string, std::string> cases[] = {
        {"/proc/self/status", "--stage-real must not lie on a pseudo file system (proc): " + self + "/status"},
        {"/proc/self/mem", "--stage-real must not lie on a pseudo file system (proc): " + self + "/mem"},
        {"/sys/kernel/mm/transparent_hugepage/enabled",
         "--stage-real must not lie on a pseudo file system (sysfs): /sys/kernel/mm/transparent_hugepage/enabled"},
        {root + "/session/output.csv", "--stage-real leaves the session through the link " + root +
                                           "/session/output.csv -> " + secret + ": " + secret},
        {root + "/outside", "--stage-real must be a regular file: " + root + "/outside"},
        {root + "/outside/fifo", "--stage-real must be a regular file: " + root + "/outside/fifo"},
        {"/dev/null", "--stage-real must be a regular file: /dev/null"},
        {root + "/session/own.txt", "--stage-real file must not be inside the session: " + root + "/session/own.txt"},
        {root + "/outside/alias", "--stage-real file must not also be passed with --read: " + readFile},
    };
    for (const auto& [path, message] : cases) {
        if (!fs::exists(path)) continue; // sysfs is not mounted in every container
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

TEST_F(StagerTest, WriteFailureLeavesThePartialCopyForCleanup) {
    // A file-size limit stops the copy's writes with EFBIG (SIGXFSZ ignored, as a tool's caller may).
    const std::string original = source("big.bin", std::string(1 << 20, 'x'));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::optional<SandboxError> error;
    try {
        Stager::stage(original, policy);
    } catch (const SandboxError& e) {
        error = e;
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(error) << "staged past the file-size limit";
    EXPECT_EQ(error->which(), SandboxError::Kind::staging);
    EXPECT_TRUE(error->message().starts_with("write " + policy.stagedDir() + "/real-")) << error->message();
    EXPECT_TRUE(error->message().ends_with(".bin: " + Errors::systemReason(EFBIG))) << error->message();
    EXPECT_EQ(std::distance(fs::directory_iterator(policy.stagedDir()), {}), 1);
    EXPECT_TRUE(Stager::cleanup(policy, nullptr));
    EXPECT_FALSE(fs::exists(policy.stagedDir()));
}

// Holes are not copied as zeros: the copy takes no more room than the source, wherever the
// source lies. The control shows the source really has holes on this file system.
TEST_F(StagerTest, HolesStayHoles) {
    const TempDir shmDir("/dev/shm");
    for (const std::string& original : {root + "/outside/sparse.bin", shmDir / "sparse.bin"}) {
        SCOPED_TRACE(original);
        writeFile(original, "");
        fs::resize_file(original, 16ull << 20);
        {
            Kelvor::UniqueFd fd(::open(original.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_EQ(::pwrite(fd.get(), "start", 5, 0), 5);
            ASSERT_EQ(::pwrite(fd.get(), "middle", 6, 10 << 20), 6);
        }
        struct stat src {};
        ASSERT_EQ(::stat(original.c_str(), &src), 0);
        if (src.st_blocks * 512 >= (1 << 20)) GTEST_SKIP() << "no holes on this file system";
        const Stager::StagedCopy staging = Stager::stage(original, policy);
        const std::string staged = staging.path;
        struct stat copy {};
        ASSERT_EQ(::stat(staged.c_str(), &copy), 0);
        EXPECT_EQ(copy.st_size, src.st_size);
        EXPECT_LE(copy.st_blocks, src.st_blocks + 64) << "holes were filled";
        EXPECT_TRUE(contentOf(staged) == contentOf(original));
        EXPECT_TRUE(Stager::cleanup(policy, &staging));
    }
}

// A byte on the stop descriptor (the signal trap's pipe) ends the copy at once and stays there
// for the run to take; without one (the control) the same copy completes.
TEST_F(StagerTest, SignalStopsTheCopyAndIsLeftForTheRun) {
    const TempDir shmDir("/dev/shm");
    const std::string original = shmDir / "dense.bin";
    writeFile(original, std::string(32 << 20, 'd'));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Kelvor::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    const Stager::StagedCopy whole = Stager::stage(original, policy, readEnd.get());
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(fs::file_size(whole.path), 32u << 20);
    ASSERT_TRUE(Stager::cleanup(policy, &whole));

    ASSERT_EQ(::write(writeEnd.get(), "\x0F", 1), 1);
    const Stager::StagedCopy stopped = Stager::stage(original, policy, readEnd.get());
    EXPECT_FALSE(stopped.complete);
    EXPECT_LT(fs::file_size(stopped.path), 32u << 20) << "copied whole";
    char byte = 0;
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), 1);
    EXPECT_EQ(byte, '\x0F');
    EXPECT_TRUE(Stager::cleanup(policy, nullptr));
}

// A source written to while it is copied would give a copy of two versions: refused, whether it
// is changed in place or grows. The control copies the same file left alone.
TEST_F(StagerTest, SourceChangedWhileCopiedIsRefused) {
    const TempDir shmDir("/dev/shm");
    const std::string original = shmDir / "changing.bin";
    writeFile(original, std::string(64 << 20, 'c'));
    const auto copiesWhile = [&](const std::function<void(int)>& change) {
        Kelvor::UniqueFd fd(::open(original.c_str(), O_WRONLY | O_CLOEXEC));
        std::atomic<bool> done = false;
        std::thread writer([&] {
            while (!done) change(fd.get());
        });
        std::optional<std::string> message;
        try {
            Stager::stage(original, policy);
        } catch (const SandboxError& e) {
            message = e.message();
        }
        done = true;
        writer.join();
        Stager::cleanup(policy, nullptr);
        return message;
    };
    EXPECT_EQ(copiesWhile([](int) { std::this_thread::yield(); }), std::nullopt);
    const std::string refused = "copy " + original + ": the file changed while it was copied";
    EXPECT_EQ(copiesWhile([](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1); }), refused);
    EXPECT_EQ(copiesWhile([](int fd) { ::lseek(fd, 0, SEEK_END); ASSERT_EQ(::write(fd, "x", 1), 1); }), refused);
}

// The source is swapped with a named pipe between its check and its open, as fast as possible:
// each attempt stages a regular file or refuses the pipe, and none waits for a writer.
TEST_F(StagerTest, SourceSwappedForAPipeNeverHangs) {
    const std::string target = source("target.txt"), other = root + "/outside/other";
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    std::atomic<bool> done = false;
    std::thread swapper([&] {
        while (!done) ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    auto attempts = std::async(std::launch::async, [&] {
        int staged = 0, refused = 0;
        for (int i = 0; i < 2000; ++i) {
            try {
                if (Stager::stage(target, policy).complete) ++staged;
            } catch (const SandboxError&) {
                ++refused; // the pipe, or a file renamed while it was copied
            }
            Stager::cleanup(policy, nullptr);
        }
        return std::pair{staged, refused};
    });
    const bool finished = attempts.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    done = true;
    swapper.join();
    if (!finished) {
        // Frees the open that waits for a writer, so that the test ends.
        for (const std::string& path : {target, other}) Kelvor::UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
        attempts.wait();
        FAIL() << "staging waited on a named pipe";
    }
    const auto [staged, refused] = attempts.get();
    EXPECT_EQ(staged + refused, 2000);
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

// Whether the data is gone is asked of the copy, not of its name: a second link made anywhere,
// and then a decoy put under the staged name, still count as a copy that survived.
TEST_F(StagerTest, CleanupCountsAnyOtherLinkOfTheCopyAsNotDeleted) {
    EXPECT_TRUE(Stager::cleanup(policy, nullptr));
    const std::string kept = root + "/session/deep/kept";
    fs::create_directories(root + "/session/deep");
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> ways = {
        {"a second link", [&](const std::string& staged) { ASSERT_EQ(::link(staged.c_str(), kept.c_str()), 0); }},
        {"moved away, a decoy in its place",
         [&](const std::string& staged) {
             ASSERT_EQ(::link(staged.c_str(), kept.c_str()), 0);
             ASSERT_EQ(::unlink(staged.c_str()), 0);
             writeFile(staged, "decoy");
         }},
    };
    for (const auto& [name, keep] : ways) {
        SCOPED_TRACE(name);
        const Stager::StagedCopy copy = Stager::stage(source("a.txt"), policy);
        keep(copy.path);
        EXPECT_FALSE(Stager::cleanup(policy, &copy));
        EXPECT_FALSE(fs::exists(policy.stagedDir())); // removed all the same
        EXPECT_EQ(Stager::namesOf(copy, root + "/session"), std::vector<std::string>{kept});
        EXPECT_EQ(readFile(kept), "data");
        fs::remove(kept);
        EXPECT_TRUE(Stager::namesOf(copy, root + "/session").empty());
    }
    const Stager::StagedCopy again = Stager::stage(source("b.txt"), policy);
    EXPECT_TRUE(Stager::cleanup(policy, &again));
}

TEST_F(StagerTest, UnremovableStagedDirIsReported) {
    const Stager::StagedCopy copy = Stager::stage(source("a.txt"), policy);
    const std::string staged = copy.path;
    if (!setImmutable(staged, true)) GTEST_SKIP() << "no immutable attribute on this file system";
    immutable.push_back(staged);
    EXPECT_FALSE(Stager::cleanup(policy, &copy));
    EXPECT_FALSE(Stager::cleanup(policy, nullptr));
    try {
        Stager::removeStale(policy);
        ADD_FAILURE() << "removed an immutable file";
    } catch (const SandboxError& e) {
        EXPECT_EQ(e.which(), SandboxError::Kind::staging);
        EXPECT_EQ(e.message(), "cannot remove stale " + policy.stagedDir() + ": " + Errors::systemReason(EPERM));
    }
}
