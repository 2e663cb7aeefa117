#include "SessionMark.h"

#include "Errors.h"
#include "Paths.h"
#include "TreeRemoval.h"
#include "UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace SandboxCore::SessionMark {
namespace {

constexpr mode_t markMode = 0600;

// Any entry of that name counts: what a command may have made of it still says "session".
bool marked(const std::string& dir) {
    struct stat st {};
    return ::lstat((dir + "/" + fileName).c_str(), &st) == 0;
}

} // namespace

void place(const std::string& sessionDir) {
    const std::string mark = sessionDir + "/" + fileName;
    struct stat st {};
    if (::lstat(mark.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // A mode a command set on it goes back (never through a link). Where that fails the mark still
        // marks: it is its existence that counts.
        if ((st.st_mode & 07777) != markMode) {
            [[maybe_unused]] const int ignored = ::fchmodat(AT_FDCWD, mark.c_str(), markMode, AT_SYMLINK_NOFOLLOW);
        }
        return;
    }
    // Only a regular file is bound read-only in its place; a link would be copied as a link.
    if (const int err = TreeRemoval::remove(mark); err != 0) {
        if (err == EROFS) return; // nothing there to take away, and nothing a command could write
        throw SandboxError::internalError(Errors::callFailed("remove", mark, err));
    }
    const Kelvor::UniqueFd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, markMode));
    // A session on a read-only file system needs no mark: no command can plant a link there.
    if (!fd && errno != EROFS) throw SandboxError::internalError(Errors::callFailed("create", mark, errno));
}

std::string sessionAround(const std::string& dir) {
    if (marked(dir)) return dir;
    const auto chain = Paths::ancestors(dir); // outermost first; the root is never a session
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (marked(*it)) return *it;
    return "";
}

} // namespace SandboxCore::SessionMark
