// Mount layout of the sandbox. Landlock never covers chmod, chown, utime,
// extended attributes or mapping code as executable; read-only and noexec
// mounts do.
#include "Mounts.h"

#include "Errors.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace SandboxExec::Mounts {
namespace {

enum class Kind { missing, symlink, directory, other };

Kind kindOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Kind::missing;
        failSystem(Status::unenforceable, "lstat", path);
    }
    if (S_ISLNK(st.st_mode)) return Kind::symlink;
    return S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
}

void mountOrFail(const char* source, const std::string& target, const char* type, unsigned long flags,
                 const char* data, std::string_view what) {
    if (::mount(source, target.c_str(), type, flags, data) != 0) failSystem(Status::unenforceable, what, target);
}

void bindToItself(const std::string& path) {
    mountOrFail(path.c_str(), path, nullptr, MS_BIND | MS_REC, nullptr, "mount --rbind");
}

void setAttributes(const std::string& path, unsigned flags, std::uint64_t set, std::uint64_t clear) {
    mount_attr attr{};
    attr.attr_set = set;
    attr.attr_clr = clear;
    if (::mount_setattr(AT_FDCWD, path.c_str(), flags, &attr, sizeof attr) != 0) {
        if (errno == ENOSYS)
            throw LaunchError(Status::unenforceable,
                              "mount_setattr is missing from this kernel (needs Linux 5.12); cannot make the "
                              "file system read-only");
        failSystem(Status::unenforceable, "mount_setattr", path);
    }
}

// Inside a chroot whose root is not a mount point, "/" cannot be made private,
// and a mount made on it would show up in the host's namespace. So a clone of
// the whole tree is attached below a mount point that can be made private
// first, and becomes the root: from then on "/" is a private mount root.
void enterClonedRoot() {
    const char* anchor = nullptr;
    for (const char* candidate : {"/proc", "/dev", "/sys", "/run", "/tmp"}) {
        if (::mount(nullptr, candidate, nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            anchor = candidate;
            break;
        }
    }
    if (!anchor)
        throw LaunchError(Status::unenforceable, "the root directory is not a mount point (a chroot?) and no mount "
                                                 "below it can hold a private copy; the sandbox's mounts cannot be "
                                                 "kept from the host's");
    Kelvor::UniqueFd tree(::open_tree(AT_FDCWD, "/", OPEN_TREE_CLONE | AT_RECURSIVE | OPEN_TREE_CLOEXEC));
    if (!tree) failSystem(Status::unenforceable, "open_tree", "/");
    if (::move_mount(tree.get(), "", AT_FDCWD, anchor, MOVE_MOUNT_F_EMPTY_PATH) != 0)
        failSystem(Status::unenforceable, "move_mount / to", anchor);
    if (::fchdir(tree.get()) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0)
        failSystem(Status::unenforceable, "chroot", "(the copy of /)");
}

} // namespace

void apply(const Plan& plan, const std::string& cwd) {
    // Nothing done here may propagate back to the host's mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL) failSystem(Status::unenforceable, "mount --make-rprivate", "/");
        enterClonedRoot();
        mountOrFail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr, "mount --make-rprivate");
    }

    std::vector<std::string> writable;
    for (const auto& path : plan.writable) {
        const auto kind = kindOf(path);
        if (kind == Kind::missing) continue;
        bindToItself(path);
        writable.push_back(path);
    }
    // A symbolic link is not the place the denial names; its target has its own rules.
    for (const auto& path : plan.readOnly)
        if (const auto kind = kindOf(path); kind == Kind::directory || kind == Kind::other) bindToItself(path);

    bool shm = false;
    if (plan.privateShm && kindOf("/dev/shm") == Kind::directory) {
        mountOrFail("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777", "mount tmpfs");
        shm = true;
    }

    for (const auto& path : plan.hidden) {
        const auto kind = kindOf(path);
        if (kind == Kind::directory)
            mountOrFail("tmpfs", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=000",
                        "mount tmpfs");
        else if (kind == Kind::other)
            throw LaunchError(Status::unenforceable, "cannot hide a denied file inside a readable place: " + path);
    }

    // Every mount read-only; then the writable places and /dev/shm writable again.
    setAttributes("/", AT_RECURSIVE, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID, 0);
    for (const auto& path : writable) {
        setAttributes(path, 0, MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, MOUNT_ATTR_RDONLY);
        setAttributes(path, AT_RECURSIVE, MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, 0);
    }
    if (shm) setAttributes("/dev/shm", 0, 0, MOUNT_ATTR_RDONLY);

    // The host's /proc shows every process of the machine; nothing inside needs it.
    if (kindOf("/proc") == Kind::directory)
        mountOrFail("tmpfs", "/proc", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=555",
                    "mount tmpfs");

    if (::chdir(cwd.c_str()) != 0) failSystem(Status::unenforceable, "chdir", cwd);
}

} // namespace SandboxExec::Mounts
