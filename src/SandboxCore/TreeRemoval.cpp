#include "TreeRemoval.h"

#include "UniqueFd.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace SandboxCore::TreeRemoval {
namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

// One directory on the way down: who it is, the subdirectories still to empty, the one being emptied.
struct Level {
    Identity identity;
    std::vector<std::string> pending;
    std::string child;
};

int failure() { return errno == 0 ? EIO : errno; }

constexpr mode_t ownerAll = S_IRWXU;

// A directory of the caller's that a command left without read, write or search for its owner
// cannot be emptied as it is: the owner gives itself those rights (it is about to go). Whether
// they were missing and are given now.
bool openUp(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (st.st_mode & ownerAll) != ownerAll &&
           ::fchmod(fd, (st.st_mode & 07777) | ownerAll) == 0;
}

// Opens the directory `name` in dirFd to empty it, never following a link. One its owner may not
// read is opened up first through a descriptor of the directory itself, not through its name.
Kelvor::UniqueFd openToEmpty(int dirFd, const char* name) {
    Kelvor::UniqueFd fd(::openat(dirFd, name, directoryFlags));
    if (fd || errno != EACCES) return fd;
    const Kelvor::UniqueFd place(::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!place || ::fstat(place.get(), &st) != 0) return fd;
    const std::string self = "/proc/self/fd/" + std::to_string(place.get());
    if (::chmod(self.c_str(), (st.st_mode & 07777) | ownerAll) != 0) {
        errno = EACCES;
        return fd;
    }
    return Kelvor::UniqueFd(::openat(dirFd, name, directoryFlags));
}

bool identify(int fd, Identity& identity) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    identity = {st.st_dev, st.st_ino};
    return true;
}

// Removes the files, links and empty directories in dirFd; the others are left in `pending`.
int clearFlat(int dirFd, std::vector<std::string>& pending) {
    // A descriptor of its own for reading: closedir closes it, and dirFd keeps serving the *at calls.
    const int readFd = ::openat(dirFd, ".", directoryFlags);
    if (readFd < 0) return failure();
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(readFd), &::closedir);
    if (!dir) {
        const int err = failure();
        ::close(readFd);
        return err;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return failure();
        } else if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return failure();
        } else if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
            if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) return failure();
            if (errno != ENOENT) pending.push_back(name);
        }
        errno = 0;
    }
    return errno == 0 ? 0 : failure();
}

// Goes back up from the directory just emptied and removes it; its parent is checked to be
// the directory the walk came down from, so a tree moved meanwhile is never followed.
int ascend(Kelvor::UniqueFd& current, std::vector<Level>& levels) {
    Kelvor::UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return failure();
    levels.pop_back();
    Identity identity;
    if (!identify(parent.get(), identity)) return failure();
    if (!(identity == levels.back().identity)) return EAGAIN;
    current = std::move(parent);
    Level& level = levels.back();
    if (::unlinkat(current.get(), level.child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failure();
    level.child.clear();
    return 0;
}

// Opens the next pending subdirectory of the deepest level and makes it the deepest.
int descend(Kelvor::UniqueFd& current, std::vector<Level>& levels) {
    Level& level = levels.back();
    level.child = std::move(level.pending.back());
    level.pending.pop_back();
    Kelvor::UniqueFd child = openToEmpty(current.get(), level.child.c_str());
    if (!child) return errno == ENOENT ? 0 : failure();
    Level below;
    if (!identify(child.get(), below.identity)) return failure();
    current = std::move(child);
    levels.push_back(std::move(below));
    return 0;
}

// Empties the open directory, one level at a time.
int emptyTree(Kelvor::UniqueFd current) {
    std::vector<Level> levels(1);
    if (!identify(current.get(), levels.back().identity)) return failure();
    for (bool scanned = false;;) {
        if (!scanned) {
            int err = clearFlat(current.get(), levels.back().pending);
            if (err == EACCES && openUp(current.get())) {
                levels.back().pending.clear();
                err = clearFlat(current.get(), levels.back().pending);
            }
            if (err != 0) return err;
            scanned = true;
        }
        Level& level = levels.back();
        int err = 0;
        if (!level.pending.empty()) {
            const std::size_t depth = levels.size();
            err = descend(current, levels);
            scanned = levels.size() == depth; // a subdirectory that vanished leaves this level scanned
        } else if (levels.size() > 1) {
            err = ascend(current, levels);
        } else {
            return 0;
        }
        if (err != 0) return err;
    }
}

} // namespace

int remove(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : failure();
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : failure();
    Kelvor::UniqueFd top = openToEmpty(AT_FDCWD, path.c_str());
    if (!top) return errno == ENOENT ? 0 : failure();
    if (const int err = emptyTree(std::move(top)); err != 0) return err;
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : failure();
}

} // namespace SandboxCore::TreeRemoval
