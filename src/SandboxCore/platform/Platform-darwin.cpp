// macOS forms of the platform facilities. Not built on Linux.
#include "Platform.h"

#include "Text.h"

#include <cstdlib>
#include <mach/mach_time.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace SandboxCore::Platform {

short spawnFlags() {
    // POSIX_SPAWN_CLOEXEC_DEFAULT closes every descriptor in the child that no file action sets
    // up, so addCloseOtherDescriptors has nothing to add and reports success.
    return POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_CLOEXEC_DEFAULT;
}

int addCloseOtherDescriptors(posix_spawn_file_actions_t*) { return 0; }

int childEndDescriptor(pid_t) { return -1; }

void enlargePipe(int, int) {}

size_t largePageCapacity(size_t size) { return size; }

void useLargePages(void*, size_t) {}

void prepareForWriting(void*, size_t) {}

// Ignores the sink and reads into scratch, at most 65536 bytes a call, so a larger size takes
// several calls.
ssize_t discardFromPipe(int fd, int, size_t size) {
    char scratch[65536];
    return ::read(fd, scratch, std::min(size, sizeof scratch));
}

std::string pseudoFileSystem(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return "";
    const std::string type = fs.f_fstypename;
    return type == "devfs" || type == "fdesc" ? type : "";
}

bool cloneFile(int, int) { return false; }

// Holes are not looked for: from 4096 with end 10000 gives one range {4096, 10000}, and asking
// again from 10000 gives nothing.
std::optional<std::pair<off_t, off_t>> nextData(int, off_t from, off_t end) {
    if (from >= end) return std::nullopt;
    return std::pair{from, end};
}

ssize_t copyInKernel(int, off_t, int, off_t, size_t) {
    errno = ENOSYS;
    return -1;
}

// The change time is compared too, because a writer can set the modification time back.
bool sameVersion(const struct stat& before, const struct stat& after) {
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return before.st_size == after.st_size && same(before.st_mtimespec, after.st_mtimespec) && same(before.st_ctimespec, after.st_ctimespec);
}

// This clock stands still while the machine sleeps.
int64_t monotonicNanos() { return static_cast<int64_t>(::clock_gettime_nsec_np(CLOCK_UPTIME_RAW)); }

void randomBytes(void* buffer, size_t size) { ::arc4random_buf(buffer, size); }

uint32_t randomNumber() { return ::arc4random(); }

std::string temporaryDirectory() {
    char buffer[1024];
    // confstr returns the length it needs, NUL included; 0 means failure and more than the buffer
    // means a cut path, so both fall back to /tmp.
    size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
    std::string dir = (n > 0 && n <= sizeof buffer) ? std::string(buffer) : std::string("/tmp");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return Text::decodeUtf8(dir);
}

std::string osVersion() {
    // Zero-filled, so a failed sysctlbyname leaves an empty string to print.
    char product[256] = {};
    char build[256] = {};
    size_t productSize = sizeof product, buildSize = sizeof build;
    ::sysctlbyname("kern.osproductversion", product, &productSize, nullptr, 0);
    ::sysctlbyname("kern.osversion", build, &buildSize, nullptr, 0);
    return Text::decodeUtf8(std::string("Version ") + product + " (Build " + build + ")");
}

bool launcherReports() { return false; }

} // namespace SandboxCore::Platform
