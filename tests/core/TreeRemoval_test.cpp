#include "TreeRemoval.h"

#include "UniqueFd.h"
#include "support/Files.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace SandboxCore;
using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// Memory where there is some: on a disk every removed directory costs a journal write, and a
// deep tree takes minutes to remove (rm -rf as long) where the walk itself takes seconds.
std::string quickBase() {
    struct statfs fs {};
    return ::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0
               ? "/dev/shm"
               : "/tmp";
}

// A chain of `levels` directories named "d" below path, made through descriptors (no path grows).
void makeChain(const std::string& path, int levels) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    Kelvor::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < levels && fd; ++i) {
        ASSERT_EQ(::mkdirat(fd.get(), "d", 0700), 0);
        fd = Kelvor::UniqueFd(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(fd);
}

// Runs work on a thread with a small stack and a soft limit of `descriptors` open files.
int withinBounds(rlim_t descriptors, const std::function<int()>& work) {
    rlimit old {};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = descriptors;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Job {
        const std::function<int()>* work;
        int result = -1;
    } job{&work};
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    const auto body = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->result = (*j->work)();
        return nullptr;
    };
    EXPECT_EQ(::pthread_create(&thread, &attr, body, &job), 0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attr);
    ::setrlimit(RLIMIT_NOFILE, &old);
    return job.result;
}

} // namespace

// A command can leave any depth: the walk holds a few descriptors and a flat stack
// (64 open files and 256 KiB of stack here) however deep the tree goes.
TEST(TreeRemoval, RemovesADeepChainWithFewDescriptorsAndASmallStack) {
    TempDir dir(quickBase());
    const std::string top = dir / "deep";
    makeChain(top, 100000);
    EXPECT_EQ(withinBounds(64, [&] { return TreeRemoval::remove(top); }), 0);
    EXPECT_FALSE(exists(top));
}

// Wide levels, files and links on the way down; what a link points at stays.
TEST(TreeRemoval, RemovesEveryKindOfEntryAndNeverFollowsALink) {
    TempDir dir;
    const std::string kept = dir.file("outside/sub/file", "keep");
    const std::string top = dir.mkdir("tree");
    for (int i = 0; i < 300; ++i) {
        const std::string branch = top + "/b" + std::to_string(i);
        fs::create_directories(branch + "/x/y");
        writeFile(branch + "/x/y/f", "x");
    }
    fs::create_directories(top + "/empty");
    ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(dir / "outside", top + "/b7/x/to-outside");
    fs::create_symlink(kept, top + "/file-link");
    EXPECT_EQ(withinBounds(64, [&] { return TreeRemoval::remove(top); }), 0);
    EXPECT_FALSE(exists(top));
    EXPECT_EQ(readFile(kept), "keep");

    fs::create_directory_symlink(dir / "outside", dir / "link-top");
    EXPECT_EQ(TreeRemoval::remove(dir / "link-top"), 0);
    EXPECT_EQ(readFile(kept), "keep");
    EXPECT_EQ(TreeRemoval::remove(dir / "missing"), 0);
}

TEST(TreeRemoval, ReportsTheFirstFailure) {
    TempDir dir;
    const std::string top = dir.file("tree/a/b/stuck", "x");
    if (!setImmutable(top, true)) GTEST_SKIP() << "no immutable attribute on this file system";
    EXPECT_EQ(TreeRemoval::remove(dir / "tree"), EPERM);
    setImmutable(top, false);
    EXPECT_TRUE(exists(top));
    EXPECT_EQ(TreeRemoval::remove(dir / "tree"), 0);
}
