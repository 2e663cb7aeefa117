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
#include <utility>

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

namespace {

constexpr uintptr_t largePage = uintptr_t{2} << 20;
constexpr int adviceCollapse = 25; // MADV_COLLAPSE (Linux 6.1), which glibc 2.36 does not name

uintptr_t roundDown(uintptr_t value, uintptr_t unit) { return value / unit * unit; }
uintptr_t roundUp(uintptr_t value, uintptr_t unit) { return roundDown(value + unit - 1, unit); }

// The pages under [start, start + size): madvise takes whole pages.
std::pair<uintptr_t, uintptr_t> pagesUnder(const void* start, size_t size) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<uintptr_t>(start);
    return {roundDown(at, page), roundUp(at + size, page)};
}

} // namespace

size_t largePageCapacity(size_t size) {
    // glibc maps a block of n bytes with 17 to 40 bytes of its own (n and its header rounded
    // to 16, then a size field), rounded up to pages; a string asks for its capacity and the
    // terminating NUL. So this capacity gives a mapping of exactly whole large pages, which
    // Linux 6.7 and later places on a large-page boundary. Anything else only costs the
    // large pages of the start of the buffer.
    constexpr size_t overhead = 64;
    if (size < largePage / 2 || size > SIZE_MAX - largePage) return size;
    return roundUp(size + overhead, largePage) - overhead;
}

void useLargePages(void* start, size_t size) {
    const auto [first, last] = pagesUnder(start, size);
    const uintptr_t begin = roundUp(first, largePage), end = roundDown(last, largePage);
    if (end <= begin) return;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    if (begin == first) ::madvise(reinterpret_cast<void*>(begin), largePage, adviceCollapse);
}

void prepareForWriting(void* start, size_t size) {
    const auto [begin, end] = pagesUnder(start, size);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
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
