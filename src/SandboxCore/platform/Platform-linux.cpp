// Linux (glibc 2.34 or later) forms of the platform facilities.
#include "Platform.h"

#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

extern "C" { // glibc 2.36 declares these without C linkage for C++
#include <sys/pidfd.h>
}

namespace SandboxCore::Platform {

short spawnFlags() {
    // POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK (0x000E).
    return POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
}

int addCloseOtherDescriptors(posix_spawn_file_actions_t* actions) {
    return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

int childEndDescriptor(pid_t pid) { return ::pidfd_open(pid, 0); }

void enlargePipe(int fd, int size) { ::fcntl(fd, F_SETPIPE_SZ, size); }

void preferLargePages(void* start, size_t size) {
    // madvise takes whole pages: the ones that lie inside the buffer.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(start) + page - 1) / page * page;
    const auto end = (reinterpret_cast<uintptr_t>(start) + size) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

ssize_t discardFromPipe(int fd, int sink, size_t size) {
    if (sink >= 0) {
        const ssize_t n = ::splice(fd, nullptr, sink, nullptr, size, SPLICE_F_NONBLOCK);
        if (n >= 0 || errno != EINVAL) return n;
    }
    char scratch[65536]; // EINVAL: this sink takes no splice
    return ::read(fd, scratch, std::min(size, sizeof scratch));
}

void copyFileInKernel(int in, int out) {
    // A reflink shares the blocks until either file is written: still a private copy.
    if (::ioctl(out, FICLONE, in) == 0) {
        // Go on after what was cloned; a file that cannot be positioned is copied again from the start.
        const off_t cloned = ::lseek(out, 0, SEEK_END);
        if (cloned > 0 && ::lseek(in, cloned, SEEK_SET) != cloned) ::lseek(out, 0, SEEK_SET);
        return;
    }
    // 0 is taken as a refusal too (file systems whose files claim no size return it); read finds the end.
    constexpr size_t chunk = size_t{1} << 30;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return;
    }
}

int64_t monotonicNanos() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void randomBytes(void* buffer, size_t size) { ::arc4random_buf(buffer, size); }

uint32_t randomNumber() { return ::arc4random(); }

std::string temporaryDirectory() { return "/tmp"; }

std::string osVersion() {
    struct utsname names {};
    if (::uname(&names) != 0) return "Linux";
    return Text::decodeUtf8(std::string(names.sysname) + " " + names.release + " " + names.version);
}

bool launcherReports() { return true; }

} // namespace SandboxCore::Platform
