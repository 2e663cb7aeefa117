/*
 * Locks the open session directory itself, so no separate lock file is created or left behind.
 */
#include "SessionLock.h"

#include "Errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace SandboxCore::SessionLock {

Kelvor::UniqueFd acquire(const SandboxPolicy& policy) {
    const std::string& session = policy.sessionDir;
    // A link as the last path component fails here rather than locking its target.
    Kelvor::UniqueFd fd(::open(session.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw SandboxError::internalError(Errors::callFailed("open", session, errno));
    for (;;) {
        // The lock belongs to this open, so a second acquire within the same process is refused
        // too.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) throw SandboxError::invalidPath("--session is in use by another run: " + session);
        throw SandboxError::internalError(Errors::callFailed("flock", session, errno));
    }
}

} // namespace SandboxCore::SessionLock
