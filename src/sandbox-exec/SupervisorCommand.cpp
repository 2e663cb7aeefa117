// The command seen from the supervisor: its memory through /proc/TID/mem (the
// one way that works in a container's default seccomp profile, which refuses
// process_vm_readv and pidfd_getfd), its directories and descriptors through
// /proc/TID/cwd and /proc/TID/fd/N, and the objects its calls name.
#include "SupervisorCalls.h"

#include "PathText.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace SandboxExec::Supervisor {
namespace {

constexpr std::uint64_t pageSize = 4096; // the smallest page: a read never crosses into a page unasked

// A nonzero errorInstead hides the real errno from the command; with 0 the errno of the open is
// passed on. O_CLOEXEC is added here, so callers give only the access flags.
Kelvor::UniqueFd openOrFail(const std::string& path, int flags, int errorInstead = 0) {
    Kelvor::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) throw CallError{errorInstead ? errorInstead : errno};
    return fd;
}

// The command's own /proc/self and /proc/thread-self, which would lead to the supervisor's if it walked them.
std::string ownProc(const Command& command, const std::string& path) {
    // For task 42, /proc/self/fd/3 becomes /proc/42/fd/3, and /proc/thread-self/fd/3 becomes
    // /proc/42/task/42/fd/3: the part after the matched name is kept as it is.
    const std::string tid = std::to_string(command.pid());
    for (const auto& [name, replacement] : {std::pair<std::string, std::string>{"/proc/self", "/proc/" + tid},
                                            {"/proc/thread-self", "/proc/" + tid + "/task/" + tid}})
        if (Kelvor::PathText::isSameOrInside(path, name)) return replacement + path.substr(name.size());
    return path;
}

std::string realPath(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink adds no NUL and cuts silently, so a result that fills the buffer may be incomplete
    // and is refused: a shortened path could match the wrong place. Past this check the length is
    // at least 1, which front() below relies on.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) throw CallError{EACCES};
    std::string path(buffer, static_cast<std::size_t>(length));
    if (path.front() != '/') return {}; // pipe:[N], socket:[N], anon_inode:...
    const std::string removed = " (deleted)";
    if (path.size() > removed.size() && path.ends_with(removed)) path.resize(path.size() - removed.size());
    return path;
}

// Takes ownership of the descriptor. Type and path are both read from it and not from the name the
// command gave, so they describe the object that is later acted on. The fstat comes before the
// move, which empties fd.
Target described(Kelvor::UniqueFd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw CallError{errno};
    Target target{std::move(fd), {}, static_cast<mode_t>(st.st_mode & S_IFMT)};
    target.path = realPath(target.fd.get());
    return target;
}

} // namespace

Command::Command(int listener, const seccomp_notif& request) : listener_(listener), request_(request) {}

std::string Command::procDir() const { return "/proc/" + std::to_string(pid()); }

int Command::memory() const {
    // Read and write: the calls that return data (attribute reads) copy it out as the kernel would.
    if (!memory_) memory_ = openOrFail(procDir() + "/mem", O_RDWR, EPERM);
    return memory_.get();
}

std::vector<char> Command::bytes(std::uint64_t address, std::size_t size) const {
    std::vector<char> out(size);
    std::size_t done = 0;
    while (done < size) {
        // The offset of pread is signed: an address above INT64_MAX would turn negative. Checking
        // on each round also covers a range that starts below the limit and runs past it.
        if (address + done > static_cast<std::uint64_t>(INT64_MAX)) throw CallError{EFAULT};
        const ssize_t got = ::pread(memory(), out.data() + done, size - done, static_cast<off_t>(address + done));
        if (got < 0 && errno == EINTR) continue;
        // A short read is continued by the loop, so either all size bytes come back or the call
        // fails with EFAULT. Size 0 returns an empty vector without opening the memory.
        if (got <= 0) throw CallError{EFAULT};
        done += static_cast<std::size_t>(got);
    }
    return out;
}

void Command::write(std::uint64_t address, std::span<const char> data) const {
    std::size_t done = 0;
    while (done < data.size()) {
        if (address + done > static_cast<std::uint64_t>(INT64_MAX)) throw CallError{EFAULT};
        const ssize_t put =
            ::pwrite(memory(), data.data() + done, data.size() - done, static_cast<off_t>(address + done));
        if (put < 0 && errno == EINTR) continue;
        // Chunks written before the failure stay in the command's memory; nothing is rolled back.
        if (put <= 0) throw CallError{EFAULT};
        done += static_cast<std::size_t>(put);
    }
}

std::string Command::string(std::uint64_t address, std::size_t limit, int tooLong) const {
    std::string out;
    // Page by page: the string may end just before a page that is not mapped.
    while (out.size() <= limit) {
        const std::uint64_t at = address + out.size();
        // The first chunk ends at the page boundary: at address 8176 it is 4096 - 4080 = 16 bytes,
        // and the next starts at 8192 and takes a whole page. A NUL in the first chunk thus
        // returns before the following page is touched.
        const std::size_t chunk = static_cast<std::size_t>(pageSize - at % pageSize);
        const auto piece = bytes(at, chunk);
        for (char c : piece) {
            if (c == '\0') return out;
            out.push_back(c);
        }
    }
    throw CallError{tooLong};
}

Kelvor::UniqueFd Command::directory(int dirfd) const {
    // Must be tested first: AT_FDCWD is negative, and descriptor refuses negative numbers with
    // EBADF.
    if (dirfd == AT_FDCWD) return openOrFail(procDir() + "/cwd", O_PATH | O_DIRECTORY);
    return descriptor(dirfd);
}

Kelvor::UniqueFd Command::descriptor(int fd) const {
    if (fd < 0) throw CallError{EBADF};
    Kelvor::UniqueFd opened(::open((procDir() + "/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC));
    // A descriptor the task does not have is a missing entry under /proc/TID/fd, while the kernel
    // would tell the command EBADF.
    if (!opened) throw CallError{errno == ENOENT ? EBADF : errno};
    return opened;
}

void Command::checkStillWaiting() const {
    // A copy, since the ioctl takes a pointer to a writable id and request_ is const here. The
    // check belongs after the reads through /proc/TID and before the action, as it tells whether
    // the task they looked at was still the notified one.
    std::uint64_t id = request_.id;
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) throw CallError{ESRCH};
}

Naming byPath(const Command& command, int pathArg, bool follow) {
    return {AT_FDCWD, command.arg(pathArg), follow, false};
}

Naming byDescriptor(const Command& command) { return {command.intArg(0), 0, true, false}; }

Naming byAt(const Command& command, int flags) {
    constexpr int atFlags = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH;
    // Refused before any path is read, so an unknown flag gives EINVAL even with a bad address.
    if (flags & ~atFlags) throw CallError{EINVAL};
    return {command.intArg(0), command.arg(1), !(flags & AT_SYMLINK_NOFOLLOW), (flags & AT_EMPTY_PATH) != 0};
}

std::string attributeName(const Command& command, int nameArg) {
    auto name = command.string(command.arg(nameArg), XATTR_NAME_MAX, ERANGE);
    // An empty string is a valid result of string, so it has to be refused separately.
    if (name.empty()) throw CallError{ERANGE};
    return name;
}

AttributeArgs attributeArgs(const Command& command) {
    constexpr std::size_t largest = 4096;
    const auto size = command.arg(5);
    // The known part is 8 + 4 + 4 = 16 bytes. A size of 15 gives EINVAL; 24 is accepted if bytes
    // 16 to 23 are zero, and E2BIG otherwise. The upper bound is checked before bytes allocates a
    // buffer of the size the command chose.
    if (size < sizeof(AttributeArgs)) throw CallError{EINVAL};
    if (size > largest) throw CallError{E2BIG};
    const auto raw = command.bytes(command.arg(4), size);
    for (std::size_t i = sizeof(AttributeArgs); i < raw.size(); ++i)
        if (raw[i]) throw CallError{E2BIG};
    AttributeArgs args{};
    std::memcpy(&args, raw.data(), sizeof args);
    return args;
}

std::string Target::viaProc() const { return "/proc/self/fd/" + std::to_string(fd.get()); }

Target resolve(const Command& command, const Naming& naming) {
    if (naming.path == 0) {
        if (naming.dirfd == AT_FDCWD) throw CallError{EFAULT}; // the kernel reads a path from address 0
        return described(command.descriptor(naming.dirfd));
    }
    const std::string path = command.string(naming.path, PATH_MAX - 1, ENAMETOOLONG);
    if (path.empty()) {
        if (!naming.emptyPath) throw CallError{ENOENT};
        // Uses directory and not descriptor, so that an empty path with AT_FDCWD names the working
        // directory.
        return described(command.directory(naming.dirfd));
    }
    return resolvePath(command, naming.dirfd, path, naming.follow);
}

Target resolvePath(const Command& command, int dirfd, const std::string& path, bool follow) {
    const std::string walked = ownProc(command, path);
    // An absolute path ignores the directory, as in the kernel.
    Kelvor::UniqueFd base = walked.front() == '/' ? Kelvor::UniqueFd() : command.directory(dirfd);
    // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing with ELOOP; the
    // target's type is then S_IFLNK, which callers can test for.
    const int flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    Kelvor::UniqueFd fd(::openat(base ? base.get() : AT_FDCWD, walked.c_str(), flags));
    if (!fd) throw CallError{errno};
    return described(std::move(fd));
}

void requireInside(const Target& target, const std::vector<std::string>& places) {
    // Objects without a path, such as pipes and sockets, lie in no place. An empty list of places
    // refuses everything too.
    if (target.path.empty()) throw CallError{EACCES};
    for (const auto& place : places)
        if (Kelvor::PathText::isSameOrInside(target.path, place)) return;
    throw CallError{EACCES};
}

void requireReadable(const Target& target, const Rules& rules) {
    if (target.type == S_IFDIR) return requireInside(target, rules.listable);
    // A granted file must match by its whole path; other non-directories fall through to the
    // readable places. Directories have returned above, so a directory in a readable place that is
    // not also listable is refused.
    for (const auto& file : rules.readableFiles)
        if (!target.path.empty() && target.path == file) return;
    requireInside(target, rules.readable);
}

} // namespace SandboxExec::Supervisor
