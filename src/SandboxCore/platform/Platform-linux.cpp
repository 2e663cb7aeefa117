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
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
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

namespace {

struct PseudoFileSystem {
    unsigned long magic;
    const char* name;
};

// File systems whose regular files hold no data of their own (linux/magic.h, and configfs and
// mqueue, which it does not name).
constexpr PseudoFileSystem pseudoFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},         {SYSFS_MAGIC, "sysfs"},         {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},         {SECURITYFS_MAGIC, "securityfs"}, {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},   {BPF_FS_MAGIC, "bpf"},          {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},       {SELINUX_MAGIC, "selinuxfs"},   {SMACK_MAGIC, "smackfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},    {NSFS_MAGIC, "nsfs"},           {RDTGROUP_SUPER_MAGIC, "resctrl"},
    {XENFS_SUPER_MAGIC, "xenfs"},       {OPENPROM_SUPER_MAGIC, "openpromfs"}, {DEVPTS_SUPER_MAGIC, "devpts"},
    {0x65735543, "fusectl"},            {0x62656570, "configfs"},       {0x19800202, "mqueue"},
};

} // namespace

std::string pseudoFileSystem(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return "";
    const auto type = static_cast<unsigned long>(fs.f_type);
    for (const auto& pseudo : pseudoFileSystems)
        if (pseudo.magic == type) return pseudo.name;
    return "";
}

bool cloneFile(int in, int out) { return ::ioctl(out, FICLONE, in) == 0; }

std::optional<std::pair<off_t, off_t>> nextData(int fd, off_t from, off_t end) {
    if (from >= end) return std::nullopt;
    const off_t start = ::lseek(fd, from, SEEK_DATA);
    if (start < 0) {
        if (errno == ENXIO) return std::nullopt; // nothing but holes up to the end of the file
        return std::pair{from, end};            // no hole support here: all of it is data
    }
    if (start >= end) return std::nullopt;
    const off_t stop = ::lseek(fd, start, SEEK_HOLE);
    return std::pair{start, stop < 0 ? end : std::min(stop, end)};
}

ssize_t copyInKernel(int in, off_t inAt, int out, off_t outAt, size_t size) {
    loff_t from = inAt, to = outAt;
    return ::copy_file_range(in, &from, out, &to, size, 0);
}

bool sameVersion(const struct stat& before, const struct stat& after) {
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return before.st_size == after.st_size && same(before.st_mtim, after.st_mtim) && same(before.st_ctim, after.st_ctim);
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
