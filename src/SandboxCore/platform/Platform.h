// The few operating-system facilities whose form differs between Linux and
// macOS, behind one small interface. One source file per system implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <spawn.h>
#include <string>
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

// Copies what it can of the regular file `in` into the empty file `out` inside
// the kernel (a reflink where the file system offers one, else copy_file_range,
// on Linux; nothing on macOS) and leaves both offsets after what it copied. It
// stops quietly at the end of the file or the first refusal: the caller goes on
// with read and write, which see the true end of the file and report failures.
void copyFileInKernel(int in, int out);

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
