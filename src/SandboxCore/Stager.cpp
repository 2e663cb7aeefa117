#include "Stager.h"

#include "Errors.h"
#include "Paths.h"
#include "Platform.h"
#include "TreeRemoval.h"
#include "UniqueFd.h"

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace SandboxCore::Stager {
namespace {

constexpr size_t copyBufferSize = 65536;
// Bytes copied between two looks for a signal: staging ends within milliseconds of one.
constexpr off_t stopCheckInterval = off_t{8} << 20;

// Gone, not merely out of sight: a session its owner may not search hides what is in it.
bool absent(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string randomHex() {
    unsigned char bytes[16];
    Platform::randomBytes(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0F]);
    }
    return hex;
}

[[noreturn]] void failStaging(const std::string& action, const std::string& object, int err) {
    throw SandboxError::staging(Errors::callFailed(action, object, err));
}

[[noreturn]] void refuse(const std::string& message) { throw SandboxError::invalidPath(message); }

// Writes all n bytes at `at`, continuing after partial writes; the errno of a failure, else 0.
int pwriteAll(int fd, const char* data, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t written = ::pwrite(fd, data, n, at);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        at += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

// The source as it was opened and checked: the copy reads this descriptor and nothing else.
struct Source {
    std::string path;
    Kelvor::UniqueFd fd;
    struct stat status {};
};

// Opens without following a last link and without waiting on a FIFO swapped in since the path was
// looked at, then checks what was opened: a regular file on a file system that holds data.
Source openSource(const std::string& path) {
    Source source{path, Kelvor::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY))};
    if (!source.fd) failStaging("open", path, errno);
    if (::fstat(source.fd.get(), &source.status) != 0) failStaging("fstat", path, errno);
    if (!S_ISREG(source.status.st_mode)) refuse("--stage-real must be a regular file: " + path);
    if (const std::string pseudo = Platform::pseudoFileSystem(source.fd.get()); !pseudo.empty())
        refuse("--stage-real must not lie on a pseudo file system (" + pseudo + "): " + path);
    const int flags = ::fcntl(source.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(source.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) failStaging("fcntl", path, errno);
    return source;
}

// True when a byte waits on stopFd (the signal trap's pipe); it stays there for the run to take.
bool stopRequested(int stopFd) {
    if (stopFd < 0) return false;
    pollfd entry{stopFd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

// Copies one stretch of data to the same offset of the copy: the kernel while it will, then read
// and write, which name the side that failed. Returns the bytes copied, 0 when the source ended.
class StretchCopier {
public:
    StretchCopier(const Source& from, int to, const std::string& toPath) : from_(from), to_(to), toPath_(toPath) {}

    off_t copy(off_t at, off_t size) {
        if (inKernel_) {
            const ssize_t n = Platform::copyInKernel(from_.fd.get(), at, to_, at, static_cast<size_t>(size));
            if (n > 0) return n;
            inKernel_ = false; // 0 as well: some file systems claim no size to the kernel's copy
        }
        if (buffer_.empty()) buffer_.resize(copyBufferSize);
        const size_t want = static_cast<size_t>(std::min<off_t>(size, static_cast<off_t>(buffer_.size())));
        ssize_t n;
        do n = ::pread(from_.fd.get(), buffer_.data(), want, at);
        while (n < 0 && errno == EINTR);
        if (n < 0) failStaging("read", from_.path, errno);
        if (int err = pwriteAll(to_, buffer_.data(), static_cast<size_t>(n), at); err != 0)
            failStaging("write", toPath_, err);
        return n;
    }

private:
    const Source& from_;
    int to_;
    const std::string& toPath_;
    bool inKernel_ = true;
    std::vector<char> buffer_;
};

enum class Copy { complete, stopped };

// Copies at most the size the source had when it was checked, holes left as holes: a clone where
// the file system offers one, else the stretches of data, with a look at stopFd before each chunk.
Copy copyData(const Source& source, int out, const std::string& staged, int stopFd) {
    const off_t size = source.status.st_size;
    if (stopRequested(stopFd)) return Copy::stopped;
    if (Platform::cloneFile(source.fd.get(), out)) return Copy::complete;
    StretchCopier copier(source, out, staged);
    for (off_t from = 0; const auto data = Platform::nextData(source.fd.get(), from, size);) {
        const off_t end = data->second;
        for (off_t at = data->first; at < end;) {
            if (stopRequested(stopFd)) return Copy::stopped;
            const off_t copied = copier.copy(at, std::min(stopCheckInterval, end - at));
            if (copied == 0) return Copy::complete; // it shrank: checkCopied refuses it
            at += copied;
        }
        from = end;
    }
    // A hole at the end has no data to copy but counts in the size.
    if (::ftruncate(out, size) != 0) failStaging("truncate", staged, errno);
    return Copy::complete;
}

// Refuses a copy whose source changed while it was copied: it may hold parts of two versions.
void checkCopied(const Source& source, int out, const std::string& staged) {
    struct stat now {}, copy {};
    if (::fstat(source.fd.get(), &now) != 0) failStaging("fstat", source.path, errno);
    if (::fstat(out, &copy) != 0) failStaging("fstat", staged, errno);
    if (!Platform::sameVersion(source.status, now) || copy.st_size != source.status.st_size)
        throw SandboxError::staging("copy " + source.path + ": the file changed while it was copied");
}

} // namespace

std::string sanitizedExtension(const std::string& path) {
    const std::string name = Paths::lastComponent(path);
    const auto dot = name.rfind('.');
    // A name whose only dot leads it (".profile") is a hidden name, not an extension.
    if (dot == std::string::npos || dot == 0) return "";
    std::string extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > 10 || !std::all_of(extension.begin(), extension.end(), isAsciiAlnum))
        return "";
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return extension;
}

StagedCopy stage(const std::string& original, const SandboxPolicy& policy, int stopFd) {
    const std::string resolved = Paths::resolve(original);
    SandboxPolicy::checkStaysInSession(original, resolved, policy.sessionDir, "--stage-real");
    if (Paths::kind(resolved) != Paths::Kind::regularFile)
        refuse("--stage-real must be a regular file: " + resolved);
    if (Paths::isSameOrInside(resolved, policy.sessionDir))
        refuse("--stage-real file must not be inside the session: " + resolved);
    if (std::find(policy.readFiles.begin(), policy.readFiles.end(), resolved) != policy.readFiles.end())
        refuse("--stage-real file must not also be passed with --read: " + resolved);
    const Source source = openSource(resolved);

    const std::string stagedDir = policy.stagedDir();
    if (::mkdir(stagedDir.c_str(), 0700) != 0) failStaging("mkdir", stagedDir, errno);
    const std::string extension = sanitizedExtension(resolved);
    const std::string staged = stagedDir + "/real-" + randomHex() + (extension.empty() ? "" : "." + extension);
    Kelvor::UniqueFd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) failStaging("create", staged, errno);
    ::fchmod(out.get(), 0600); // exactly 0600, whatever the umask took away
    StagedCopy copy{staged, true, Kelvor::UniqueFd(::open(staged.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC))};
    if (!copy.inode) failStaging("open", staged, errno);

    if (copyData(source, out.get(), staged, stopFd) == Copy::stopped) {
        copy.complete = false;
        return copy;
    }
    checkCopied(source, out.get(), staged);
    // Some file systems (NFS, FUSE) report a full disk only when the copy is closed.
    if (::close(out.release()) != 0) failStaging("close", staged, errno);
    return copy;
}

void removeStale(const SandboxPolicy& policy) {
    const std::string stagedDir = policy.stagedDir();
    if (absent(stagedDir)) return;
    if (int err = TreeRemoval::remove(stagedDir); err != 0)
        throw SandboxError::staging("cannot remove stale " + stagedDir + ": " + Errors::systemReason(err));
}

bool cleanup(const SandboxPolicy& policy, const StagedCopy* copy) {
    const std::string stagedDir = policy.stagedDir();
    if (!absent(stagedDir)) TreeRemoval::remove(stagedDir);
    if (!absent(stagedDir)) return false;
    if (copy == nullptr) return true;
    // Asked of the copy itself, not of a name: a command may have linked it elsewhere and put
    // something else under its name.
    struct stat st {};
    return copy->inode && ::fstat(copy->inode.get(), &st) == 0 && st.st_nlink == 0;
}

std::vector<std::string> namesOf(const StagedCopy& copy, const std::string& dir) {
    constexpr std::size_t mostNames = 3;
    constexpr std::size_t mostEntries = 200000;
    struct stat target {};
    std::vector<std::string> names;
    if (!copy.inode || ::fstat(copy.inode.get(), &target) != 0) return names;
    namespace fs = std::filesystem;
    std::error_code error;
    fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, error);
    for (std::size_t seen = 0; !error && walk != fs::recursive_directory_iterator() && seen < mostEntries; ++seen) {
        struct stat st {};
        const std::string path = walk->path().string();
        if (::lstat(path.c_str(), &st) == 0) {
            if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) names.push_back(path);
            if (names.size() == mostNames) break;
            if (S_ISDIR(st.st_mode) && st.st_dev != target.st_dev) walk.disable_recursion_pending();
        }
        walk.increment(error);
    }
    return names;
}

std::string removeLeftover(const SandboxPolicy& policy) {
    const std::string stagedDir = policy.stagedDir();
    if (const int err = TreeRemoval::remove(stagedDir); err != 0)
        return "cannot remove " + stagedDir + " left by the command: " + Errors::systemReason(err);
    return "";
}

} // namespace SandboxCore::Stager
