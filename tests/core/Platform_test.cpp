#include "Platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace SandboxCore;

namespace {

bool readable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN) != 0;
}

} // namespace

TEST(PlatformChildEnd, WakesAPollOnlyOnceWaitidSeesTheEnd) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        char byte = 0;
        ::close(gate[1]);
        if (::read(gate[0], &byte, 1) < 0) ::_exit(1);
        ::_exit(7);
    }
    ::close(gate[0]);
    const int fd = Platform::childEndDescriptor(pid);
    ASSERT_GE(fd, 0) << "no pidfd for the child";
    EXPECT_FALSE(readable(fd, 0)); // still waiting at the gate
    ::close(gate[1]);              // now it ends
    EXPECT_TRUE(readable(fd, 10000)); // the bound only keeps a broken descriptor from hanging the test
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, pid); // so the loop's next pass reaps it instead of waiting an interval
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    ::close(fd);
}

TEST(PlatformDiscard, EmptiesThePipeAndReportsAsReadDoes) {
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    for (const int sink : {devNull, -1}) { // spliced away, or read and dropped
        SCOPED_TRACE(sink);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        const std::string bytes(50000, 'x');
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        size_t dropped = 0;
        ssize_t n = 0;
        while ((n = Platform::discardFromPipe(fds[0], sink, 4096)) > 0) {
            EXPECT_LE(n, 4096);
            dropped += static_cast<size_t>(n);
        }
        EXPECT_EQ(dropped, bytes.size());
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, EAGAIN); // empty, the writer still there
        ::close(fds[1]);
        EXPECT_EQ(Platform::discardFromPipe(fds[0], sink, 4096), 0); // end of file
        ::close(fds[0]);
    }
    ::close(devNull);
}
