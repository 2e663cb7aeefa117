// Mount layout of the sandbox. The root is a small tmpfs; the host's tree is
// reachable below /.oldroot only while the places are bound in, then detached.
// Landlock never covers chmod, chown, utime, extended attributes or mapping
// code as executable; read-only and noexec mounts do. Only the runtime
// directories inside a writable place are both writable and executable.
#include "Mounts.h"

#include "Errors.h"
#include "PathText.h"
#include "ProcFiles.h"
#include "Refusal.h"
#include "UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <vector>

namespace SandboxExec::Mounts {
namespace {

constexpr const char* oldRoot = "/.oldroot";
// The root holds only directories, links and a few small files, and is read-only once built.
constexpr const char* rootOptions = "size=1m,nr_inodes=4096,mode=0755";
// An empty directory laid over what is hidden.
constexpr const char* emptyOptions = "size=4k,nr_inodes=1,mode=0555";

enum class Kind { missing, symlink, directory, other };

// What is at path, not following a last link; mount receives the id of the mount it lies on.
Kind kindOf(const std::string& path, std::uint64_t* mount = nullptr) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Kind::missing;
        if (errno == EACCES && path.starts_with(oldRoot))
            throw LaunchError(Status::unenforceable,
                              systemReason("lstat", path.substr(std::string_view(oldRoot).size()), errno) +
                                  ": the sandbox is built inside its user namespace, where the caller's privilege "
                                  "does not reach the files of other users (a root caller loses its permission "
                                  "override there); make the directories on the way searchable for others, or "
                                  "name a place outside them");
        failSystem(Status::unenforceable, "lstat", path);
    }
    if (mount) {
        if (!(st.stx_mask & STATX_MNT_ID))
            throw LaunchError(Status::unenforceable, "statx gives no mount id on this kernel (needs Linux 5.8)");
        *mount = st.stx_mnt_id;
    }
    if (S_ISLNK(st.stx_mode)) return Kind::symlink;
    return S_ISDIR(st.stx_mode) ? Kind::directory : Kind::other;
}

void mountOrFail(const char* source, const std::string& target, const char* type, unsigned long flags,
                 const char* data, std::string_view what) {
    if (::mount(source, target.c_str(), type, flags, data) != 0) Refusal::fail(Refusal::Step::setUp, what, target);
}

// Whether the host mounted this place read-only. Such a place stays read-only inside, however the profile
// grants it (stricter, never weaker): the caller's view of it is read-only, and in a user namespace the
// flag is locked anyway.
bool readOnlyOnTheHost(const std::string& path) {
    struct statvfs st {};
    return ::statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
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
        Refusal::fail(Refusal::Step::setUp, "mount_setattr", path);
    }
}

// Inside a chroot whose root is not a mount point, "/" cannot be made private
// and pivot_root refuses to move it. So a clone of the whole tree is attached
// below a mount point that can be made private first, and becomes the root:
// from then on "/" is a private mount root like any other.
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

// Mounts a fresh tmpfs on a directory of the host and makes it the root; the
// host's tree stays reachable below oldRoot. Any directory will do: once the
// tmpfs has moved to the root, the host's tree shows what it covered.
void enterNewRoot() {
    const char* base = nullptr;
    for (const char* candidate : {"/tmp", "/usr", "/etc"})
        if (kindOf(candidate) == Kind::directory) {
            base = candidate;
            break;
        }
    if (!base) throw LaunchError(Status::unenforceable, "no directory to build the sandbox's root on (/tmp, /usr, /etc)");
    mountOrFail("tmpfs", base, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, rootOptions, "mount tmpfs");
    const std::string put = std::string(base) + oldRoot;
    if (::mkdir(put.c_str(), 0700) != 0) failSystem(Status::unenforceable, "mkdir", put);
    if (::syscall(SYS_pivot_root, base, put.c_str()) != 0) Refusal::fail(Refusal::Step::setUp, "pivot_root", base);
    if (::chdir("/") != 0) failSystem(Status::unenforceable, "chdir", "/");
}

// A new file on the new root holding text.
void createWithText(const std::string& path, const std::string& text, mode_t mode) {
    const Kelvor::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        failSystem(Status::unenforceable, "write", path);
}

// Builds one place after another on the new root.
class Builder {
public:
    explicit Builder(Report& report) : report_(report) { kindOf("/", &rootMount_); }

    void add(const Mount& mount) {
        switch (mount.kind) {
        case MountKind::bindReadOnly:
        case MountKind::bindWritable:
        case MountKind::bindRuntime:
        case MountKind::bindData:
            if (mount.source.find('*') != std::string::npos)
                bindEach(mount);
            else
                bind(mount.source, mount.path, mount.kind);
            break;
        case MountKind::bindTemporary: temporary(mount.source, mount.path); break;
        case MountKind::hide: hide(mount.path); break;
        case MountKind::tmpfs:
            if (!makeTarget(mount.path, true)) break;
            mountAt("tmpfs", mount.path, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                        ("size=" + mount.source + ",mode=1777").c_str(), "mount tmpfs");
            writable_.push_back(mount.path);
            break;
        case MountKind::proc: proc(mount.path); break;
        case MountKind::link: link(mount.path, mount.source); break;
        case MountKind::file: file(mount.path, mount.source); break;
        case MountKind::replace: replace(mount.path, mount.source); break;
        }
    }

    const std::vector<std::string>& writable() const { return writable_; }
    const std::vector<std::string>& runtimes() const { return runtimes_; }
    const std::vector<std::string>& data() const { return data_; }
    const std::vector<std::string>& temporaries() const { return temporaries_; }
    // What writable() and runtimes() make writable again: those the host did not mount read-only.
    std::uint64_t writableAgain(const std::string& path) const {
        return keptReadOnly_.count(path) != 0 ? 0 : MOUNT_ATTR_RDONLY;
    }

private:
    // A directory on the new root as an earlier look-up found it, else as it is now: the places below /etc
    // alone made every directory above them be looked up some forty times.
    Kind lookUp(const std::string& path, std::uint64_t& mount) {
        if (const auto known = directories_.find(path); known != directories_.end()) {
            mount = known->second;
            return Kind::directory;
        }
        const Kind kind = kindOf(path, &mount);
        if (kind == Kind::directory) directories_.emplace(path, mount);
        return kind;
    }

    // What a mount at path changes: the mount that path and everything below it lie on.
    void forget(const std::string& path) {
        for (auto known = directories_.lower_bound(path); known != directories_.end() && known->first.starts_with(path);) {
            const std::string& name = known->first;
            if (name.size() == path.size() || name[path.size()] == '/') known = directories_.erase(known);
            else ++known;
        }
    }

    void mountAt(const char* source, const std::string& target, const char* type, unsigned long flags,
                 const char* data, std::string_view what) {
        mountOrFail(source, target, type, flags, data, what);
        forget(target);
    }

    // Whether the launcher may make a mount point on this mount: the new root's own, or the session's
    // temporary directory at /tmp (for the places below /tmp); never another place bound from the host.
    bool ours(std::uint64_t mount) const {
        return mount == rootMount_ || (temporaryMount_ != 0 && mount == temporaryMount_);
    }

    // Makes the missing parents of path, but only where ours() allows it, and never through a link.
    bool makeParents(const std::string& path) {
        std::uint64_t mount = rootMount_;
        for (auto slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string part = path.substr(0, slash);
            std::uint64_t partMount = 0;
            switch (lookUp(part, partMount)) {
            case Kind::directory: mount = partMount; continue;
            case Kind::missing:
                if (!ours(mount)) return false;
                if (::mkdir(part.c_str(), 0755) != 0) failSystem(Status::unenforceable, "mkdir", part);
                directories_.emplace(part, mount);
                continue;
            default: return false;
            }
        }
        return true;
    }

    // Whether the directory holding path lies where ours() lets a mount point be made.
    bool parentIsOurs(const std::string& path) {
        std::uint64_t parentMount = 0;
        lookUp(path.substr(0, std::max<std::size_t>(path.rfind('/'), 1)), parentMount);
        return ours(parentMount);
    }

    // The mount point for a place: what is there already, or a new directory or empty file where ours() allows.
    bool makeTarget(const std::string& path, bool directory) {
        if (!makeParents(path)) return false;
        const auto existing = kindOf(path);
        // A mount point of the other kind (a directory where a file is bound, left in /tmp by an earlier run)
        // cannot take the place.
        if (existing == Kind::directory || existing == Kind::other) return (existing == Kind::directory) == directory;
        if (existing == Kind::symlink || !parentIsOurs(path)) return false;
        if (directory) {
            if (::mkdir(path.c_str(), 0755) != 0) failSystem(Status::unenforceable, "mkdir", path);
        } else {
            Kelvor::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
            if (!fd) failSystem(Status::unenforceable, "create", path);
        }
        return true;
    }

    // A symbolic link at path, unless something is there already.
    void link(const std::string& path, const std::string& target) {
        if (makeParents(path) && kindOf(path) == Kind::missing && ::symlink(target.c_str(), path.c_str()) != 0)
            failSystem(Status::unenforceable, "symlink", path);
    }

    // The host's place, as it is there: a link stays a link, a missing place stays missing.
    void bind(const std::string& source, const std::string& path, MountKind kind) {
        const std::string host = oldRoot + source;
        const auto found = kindOf(host);
        if (found == Kind::missing) return;
        if (found == Kind::symlink) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
            if (n < 0) failSystem(Status::unenforceable, "readlink", source);
            target[n] = '\0';
            link(path, target);
            return;
        }
        if (!makeTarget(path, found == Kind::directory)) return;
        mountAt(host.c_str(), path, nullptr, MS_BIND | MS_REC, nullptr, "mount --rbind");
        if (kind == MountKind::bindWritable) writable_.push_back(path);
        if (kind == MountKind::bindRuntime) runtimes_.push_back(path);
        if ((kind == MountKind::bindWritable || kind == MountKind::bindRuntime) && readOnlyOnTheHost(host))
            keptReadOnly_.insert(path);
        if (kind == MountKind::bindData) data_.push_back(path);
    }

    // The session's temporary directory at /tmp, where it is a directory (a link left there is not followed).
    void temporary(const std::string& source, const std::string& path) {
        const std::string host = oldRoot + source;
        // A session on a read-only file system has no temporary directory to give: the places below /tmp
        // could not have their mount points made in it.
        if (kindOf(host) != Kind::directory || readOnlyOnTheHost(host) || !makeTarget(path, true)) return;
        mountAt(host.c_str(), path, nullptr, MS_BIND, nullptr, "mount --bind");
        kindOf(path, &temporaryMount_);
        temporaries_.push_back(path);
    }

    // Every host path the pattern (in the last component only) matches, each at its own path.
    void bindEach(const Mount& mount) {
        const auto slash = mount.source.rfind('/');
        const std::string directory = mount.source.substr(0, std::max<std::size_t>(slash, 1));
        const std::string pattern = mount.source.substr(slash + 1);
        for (const auto& name : namesIn(directory))
            if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) {
                const std::string path = (directory == "/" ? "" : directory) + "/" + name;
                bind(path, path, mount.kind);
            }
    }

    // The names in a host directory, read once per launch however many patterns look there: reading
    // a large directory such as /etc is one of the dearer steps of building the root.
    const std::vector<std::string>& namesIn(const std::string& directory) {
        auto [entry, added] = listings_.try_emplace(directory);
        if (!added) return entry->second;
        const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir((oldRoot + directory).c_str()), &::closedir);
        if (!stream) return entry->second; // like a pattern without matches
        // In the directory's own order: the places bound are distinct, so the order does not matter.
        while (const dirent* item = ::readdir(stream.get())) entry->second.emplace_back(item->d_name);
        return entry->second;
    }

    void hide(const std::string& path) {
        const auto kind = kindOf(path);
        if (kind == Kind::directory) {
            if (emptyDirectory_.empty()) {
                mountAt("tmpfs", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, emptyOptions,
                            "mount tmpfs");
                emptyDirectory_ = path;
            } else {
                mountAt(emptyDirectory_.c_str(), path, nullptr, MS_BIND, nullptr, "mount --bind");
            }
        } else if (kind == Kind::other) {
            mountAt((std::string(oldRoot) + "/dev/null").c_str(), path, nullptr, MS_BIND, nullptr,
                        "mount --bind /dev/null over");
        }
    }

    // A proc of the sandbox's PID namespace. Where the kernel refuses one (a
    // container runtime that masks parts of its own /proc), /proc stays an empty
    // directory: programs that need it fail, nothing is shown that should not be,
    // and the report says so.
    void proc(const std::string& path) {
        if (!makeTarget(path, true)) return;
        if (::mount("proc", path.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
            forget(path);
            return;
        }
        if (errno != EPERM && errno != EACCES) failSystem(Status::unenforceable, "mount proc", path);
        report_.missing.push_back(path + ": " + procRefusal());
    }

    // Why the kernel refused a new proc: mounts over parts of the host's (the container's masked paths) make
    // it refuse one to a user namespace, so that the new one cannot show what they cover.
    static std::string procRefusal() {
        const std::string hostProc = std::string(oldRoot) + "/proc/";
        std::ifstream mounts(hostProc + "self/mountinfo");
        bool masked = false;
        for (std::string line; !masked && std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            masked = point.starts_with(hostProc);
        }
        // No "; " in here: the report joins its items with it.
        const std::string effect = "it is an empty directory, so ps, /dev/stdout, /dev/fd and whatever reads "
                                   "/proc/self fail";
        if (!masked) return "the kernel refuses a new proc here, and " + effect;
        return "the container masks parts of its own /proc (mounts over them), and the kernel then refuses a new "
               "proc to a user namespace, so " + effect + " (Docker and podman: --security-opt "
               "systempaths=unconfined, Kubernetes: procMount: Unmasked)";
    }

    void file(const std::string& path, const std::string& text) {
        if (!makeParents(path) || kindOf(path) != Kind::missing || !parentIsOurs(path)) return;
        createWithText(path, text, 0644);
    }

    // The replacement is written on the new root, bound over the file and unlinked again: the bind keeps it.
    void replace(const std::string& path, const std::string& name) {
        if (kindOf(path) != Kind::other) return;
        const std::string scratch = "/.replacement";
        createWithText(scratch, ProcFiles::make(name, path), 0444);
        mountAt(scratch.c_str(), path, nullptr, MS_BIND, nullptr, "mount --bind over");
        if (::unlink(scratch.c_str()) != 0) failSystem(Status::unenforceable, "unlink", scratch);
    }

    Report& report_;
    std::uint64_t rootMount_ = 0;
    std::uint64_t temporaryMount_ = 0;
    std::string emptyDirectory_;
    std::map<std::string, std::vector<std::string>> listings_;
    std::map<std::string, std::uint64_t> directories_; // path on the new root -> the id of the mount it lies on
    std::vector<std::string> writable_;
    std::vector<std::string> runtimes_;
    std::vector<std::string> data_;
    std::vector<std::string> temporaries_;
    std::set<std::string> keptReadOnly_;
};

// Removes dir/name where it is an empty directory or an empty regular file.
void removeIfEmpty(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode))
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR); // fails unless empty
    else if (S_ISREG(st.st_mode) && st.st_size == 0)
        ::unlinkat(dir, name.c_str(), 0);
}

// The path below the temporary directory of each place bound directly in it (not inside another place there),
// and the directories on the way, children before their parents.
std::set<std::string, std::greater<>> madeBelow(const Plan& plan, const std::string& tmp) {
    std::vector<std::string> places;
    for (const auto& mount : plan.mounts)
        if (mount.path != tmp && Kelvor::PathText::isSameOrInside(mount.path, tmp)) places.push_back(mount.path);
    std::set<std::string, std::greater<>> made;
    for (const auto& path : places) {
        const bool nested = std::any_of(places.begin(), places.end(), [&](const std::string& other) {
            return other != path && Kelvor::PathText::isSameOrInside(path, other);
        });
        if (nested) continue;
        for (std::string below = path.substr(tmp.size() + 1); !below.empty();
             below = below.substr(0, below.rfind('/') == std::string::npos ? 0 : below.rfind('/')))
            made.insert(below);
    }
    return made;
}

} // namespace

void removeMountPoints(const Plan& plan) {
    const auto tmp = std::find_if(plan.mounts.begin(), plan.mounts.end(),
                                  [](const Mount& mount) { return mount.kind == MountKind::bindTemporary; });
    if (tmp == plan.mounts.end()) return;
    const Kelvor::UniqueFd base(::open(tmp->source.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!base) return;
    for (const auto& below : madeBelow(plan, tmp->path)) {
        // The directory holding it, reached one component at a time, never through a link.
        Kelvor::UniqueFd dir(::fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
        std::size_t start = 0;
        for (auto slash = below.find('/'); dir && slash != std::string::npos; slash = below.find('/', start)) {
            dir = Kelvor::UniqueFd(::openat(dir.get(), below.substr(start, slash - start).c_str(),
                                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            start = slash + 1;
        }
        if (dir) removeIfEmpty(dir.get(), below.substr(start));
    }
}

void apply(const Plan& plan, const std::string& cwd, Report& report) {
    // Nothing done here may propagate back to the host's mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL) failSystem(Status::unenforceable, "mount --make-rprivate", "/");
        enterClonedRoot();
        mountOrFail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr, "mount --make-rprivate");
    }
    enterNewRoot();

    Builder builder(report);
    for (const auto& mount : plan.mounts) builder.add(mount);

    if (::umount2(oldRoot, MNT_DETACH) != 0) Refusal::fail(Refusal::Step::setUp, "umount", oldRoot);
    if (::rmdir(oldRoot) != 0) failSystem(Status::unenforceable, "rmdir", oldRoot);

    // Every mount read-only; the places of data noexec (without Landlock, the only layer that keeps
    // their files from being started); then the writable places writable again, and noexec all the way down.
    setAttributes("/", AT_RECURSIVE, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID, 0);
    for (const auto& path : builder.data()) setAttributes(path, AT_RECURSIVE, MOUNT_ATTR_NOEXEC, 0);
    // The temporary directory: its own mount alone (the places bound below it keep their kinds).
    for (const auto& path : builder.temporaries())
        setAttributes(path, 0, MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, MOUNT_ATTR_RDONLY);
    for (const auto& path : builder.writable()) {
        setAttributes(path, 0, MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, builder.writableAgain(path));
        setAttributes(path, AT_RECURSIVE, MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, 0);
    }
    // A runtime directory inside a writable place: its own mount writable and executable again,
    // not what is mounted below it.
    for (const auto& path : builder.runtimes())
        setAttributes(path, 0, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, MOUNT_ATTR_NOEXEC | builder.writableAgain(path));

    // A working directory the sandbox does not hold is not there: start at the root.
    if (::chdir(cwd.c_str()) != 0 && ::chdir("/") != 0) failSystem(Status::unenforceable, "chdir", "/");
    report.layers.push_back("a file system of the profile's places alone, read-only outside the writable places, "
                            "noexec where nothing is executed or mapped as code");
}

} // namespace SandboxExec::Mounts
