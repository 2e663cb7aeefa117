// The few operating-system facilities whose form differs between Linux and
// macOS, behind one small interface. One source file per system implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <spawn.h>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <sys/types.h>

namespace SandboxCore::Platform {

// posix_spawn flags: own process group, default signals, empty mask, and on
// macOS POSIX_SPAWN_CLOEXEC_DEFAULT (glibc has no such flag and rejects unknown ones).
short spawnFlags();

// Adds the file action that leaves the child only descriptors 0, 1 and 2
// (closefrom(3) on Linux; nothing on macOS, where the spawn flag does it).
// Returns the call's result.
int addCloseOtherDescriptors(posix_spawn_file_actions_t* actions);

// A descriptor that polls readable once the child `pid` has ended (a pidfd on
// Linux), so that the supervision loop wakes at once; -1 where there is none
// (macOS, a kernel without pidfds): the loop then notices the end at its next
// interval. The caller closes it.
int childEndDescriptor(pid_t pid);

// Lets the pipe of `fd` hold `size` bytes where the system allows it
// (F_SETPIPE_SZ on Linux; nothing on macOS). Best effort: the result is not reported.
void enlargePipe(int fd, int size);

// The capacity to reserve for at least `size` bytes so that the buffer can lie on whole
// large pages: with glibc a block this large is a mapping of its own, and Linux starts a
// mapping of whole 2 MiB multiples on a 2 MiB boundary. `size` itself on macOS.
size_t largePageCapacity(size_t size);

// Puts the `size` bytes at `start`, a buffer that has turned out to be worth it, on
// large pages, so that filling the rest costs a fault per 2 MiB instead of per 4 KiB:
// madvise MADV_HUGEPAGE on Linux for every whole 2 MiB inside the buffer's pages, and
// MADV_COLLAPSE (Linux 6.1) for the first where the buffer starts it, since the
// allocator has written there already; nothing on macOS. Best effort: the result is
// not reported.
void useLargePages(void* start, size_t size);

// Gives the pages under [start, start + size) their memory now, in one call, so that
// writing them takes no page fault per page (madvise MADV_POPULATE_WRITE on Linux 5.14
// and later; nothing on macOS). Best effort: without it the writes fault as before.
void prepareForWriting(void* start, size_t size);

// Takes up to `size` bytes out of the pipe `fd` and drops them without copying
// them into the process where the system can (splice into `sink`, an open
// /dev/null, on Linux; a plain read elsewhere or when `sink` is -1).
// Returns as read does: the count, 0 at end of file, or -1 with errno set.
ssize_t discardFromPipe(int fd, int sink, size_t size);

// The name of the pseudo file system `fd` lies on (proc, sysfs, cgroup and the like on
// Linux: their files make up their size and content as they are read), or "" for one
// that holds data. The caller refuses to copy from the former.
std::string pseudoFileSystem(int fd);

// Makes the empty file `out` share the blocks of the whole regular file `in` (a reflink,
// FICLONE, where the Linux file system offers one; never on macOS). False where it
// cannot: `out` is then untouched and the caller copies.
bool cloneFile(int in, int out);

// The next stretch of `fd` that may hold data, at or after `from` and before `end`, as
// {start, stop}; none when only holes remain (SEEK_DATA and SEEK_HOLE on Linux). A file
// system that knows no holes, and macOS here, report all of [from, end) as data.
std::optional<std::pair<off_t, off_t>> nextData(int fd, off_t from, off_t end);

// Copies up to `size` bytes from `in` at `inAt` to `out` at `outAt` inside the kernel
// (copy_file_range on Linux): the count, 0 at the end of `in`, or -1 with errno set
// where the kernel will not (always on macOS). The caller reads and writes instead.
ssize_t copyInKernel(int in, off_t inAt, int out, off_t outAt, size_t size);

// True when two stats of one file show the same version of it: the same size, and the
// same modification and change times to the nanosecond.
bool sameVersion(const struct stat& before, const struct stat& after);

// Monotonic time in nanoseconds (CLOCK_MONOTONIC on Linux, uptime on macOS).
int64_t monotonicNanos();

// Unpredictable bytes and numbers from the system's generator (arc4random).
void randomBytes(void* buffer, size_t size);
uint32_t randomNumber();

// The per-user temporary directory, without a trailing slash ("/tmp" on Linux).
std::string temporaryDirectory();

// The operating system's human-readable version string, as the system reports it.
std::string osVersion();

// Whether the launcher answers `--report -p PROFILE` with what it puts in force
// (ours on Linux does; the system's on macOS has no such option).
bool launcherReports();

} // namespace SandboxCore::Platform
