/*
 * Closes descriptors with a single close_range call, or by walking /proc/self/fd where the kernel
 * lacks it; closeInherited turns a false from closeFrom into a LaunchError.
 */
#include "Descriptors.h"

#include "Errors.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace SandboxExec::Descriptors {

bool closeFrom(unsigned first) noexcept {
    if (::syscall(SYS_close_range, first, ~0U, 0U) == 0) return true;
    // Only a missing system call leads to the fallback; any other error is the caller's to handle.
    if (errno != ENOSYS) return false;
    // Before Linux 5.9: the open descriptors as /proc lists them, collected before any is closed.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir("/proc/self/fd"), &::closedir);
    if (!listing) return false;
    std::vector<int> open;
    try {
        while (const dirent* entry = ::readdir(listing.get())) {
            const int fd = std::atoi(entry->d_name);
            // atoi gives 0 for "." and "..", so a first of 3 skips them; the listing's own
            // descriptor is left to closedir.
            if (fd >= static_cast<int>(first) && fd != ::dirfd(listing.get())) open.push_back(fd);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int fd : open) ::close(fd);
    return true;
}

void closeInherited() {
    if (!closeFrom(3)) failSystem(Status::unenforceable, "close_range", "3..");
}

} // namespace SandboxExec::Descriptors
