#include "Descriptors.h"

#include "Errors.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace SandboxExec::Descriptors {

void closeInherited() {
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
    if (errno != ENOSYS) failSystem(Status::unenforceable, "close_range", "3..");
    // Before Linux 5.9: the open descriptors as /proc lists them, collected before any is closed.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir("/proc/self/fd"), &::closedir);
    if (!listing) failSystem(Status::unenforceable, "opendir", "/proc/self/fd");
    std::vector<int> open;
    while (const dirent* entry = ::readdir(listing.get())) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != ::dirfd(listing.get())) open.push_back(fd);
    }
    for (int fd : open) ::close(fd);
}

} // namespace SandboxExec::Descriptors
