#include "Stager.h"

#include "Errors.h"
#include "Paths.h"
#include "Platform.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace SandboxCore::Stager {
namespace {

constexpr size_t copyBufferSize = 65536;

int removeEntryAt(int parentFd, const char* name);

// Removes everything inside the open directory; 0 or the errno of the first failure.
int removeContents(int dirFd) {
    const int iterFd = ::dup(dirFd);
    if (iterFd < 0) return errno;
    DIR* dir = ::fdopendir(iterFd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(iterFd);
        return err;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        if (int err = removeEntryAt(dirFd, name.c_str()); err != 0) return err;
    }
    return 0;
}

// Removes one entry below parentFd, recursing into directories and never following a link.
int removeEntryAt(int parentFd, const char* name) {
    struct stat st {};
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    Kelvor::UniqueFd dirFd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.get() < 0) return errno;
    if (int err = removeContents(dirFd.get()); err != 0) return err;
    dirFd.reset();
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// Removes a path and everything below it without following links; 0 or an errno.
int removeTree(const std::string& path) { return removeEntryAt(AT_FDCWD, path.c_str()); }

bool lstatSucceeds(const std::string& path, struct stat* st = nullptr) {
    struct stat local {};
    return ::lstat(path.c_str(), st != nullptr ? st : &local) == 0;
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

// Writes all n bytes, continuing after partial writes; the errno of a failure, else 0.
int writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, data, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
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

std::string stage(const std::string& original, const SandboxPolicy& policy) {
    const std::string source = Paths::resolve(original);
    SandboxPolicy::checkStaysInSession(original, source, policy.sessionDir, "--stage-real");
    if (Paths::kind(source) != Paths::Kind::regularFile)
        throw SandboxError::invalidPath("--stage-real must be a regular file: " + source);
    if (Paths::isSameOrInside(source, policy.sessionDir))
        throw SandboxError::invalidPath("--stage-real file must not be inside the session: " + source);
    if (std::find(policy.readFiles.begin(), policy.readFiles.end(), source) != policy.readFiles.end())
        throw SandboxError::invalidPath("--stage-real file must not also be passed with --read: " + source);

    const std::string stagedDir = policy.stagedDir();
    if (::mkdir(stagedDir.c_str(), 0700) != 0) failStaging("mkdir", stagedDir, errno);

    const std::string extension = sanitizedExtension(source);
    const std::string staged = stagedDir + "/real-" + randomHex() + (extension.empty() ? "" : "." + extension);

    Kelvor::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) failStaging("open", source, errno);
    Kelvor::UniqueFd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) failStaging("create", staged, errno);
    ::fchmod(out.get(), 0600); // exactly 0600, whatever the umask took away

    // The kernel copies what it can; read and write take over where it stopped, find the end and name failures.
    Platform::copyFileInKernel(in.get(), out.get());
    std::vector<char> buffer(copyBufferSize);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failStaging("read", source, errno);
        }
        if (int err = writeAll(out.get(), buffer.data(), static_cast<size_t>(n)); err != 0)
            failStaging("write", staged, err);
    }
    // Some file systems (NFS, FUSE) report a full disk only when the copy is closed.
    if (::close(out.release()) != 0) failStaging("close", staged, errno);
    in.reset();
    return staged;
}

void removeStale(const SandboxPolicy& policy) {
    const std::string stagedDir = policy.stagedDir();
    if (!lstatSucceeds(stagedDir)) return;
    if (int err = removeTree(stagedDir); err != 0)
        throw SandboxError::staging("cannot remove stale " + stagedDir + ": " + Errors::systemReason(err));
}

bool cleanup(const SandboxPolicy& policy, const std::optional<std::string>& stagedFile) {
    // A second hard link keeps the data alive after stagedDir is gone, so decide first.
    bool canBeGone = true;
    if (stagedFile) {
        struct stat st {};
        if (lstatSucceeds(*stagedFile, &st) && st.st_nlink >= 2) canBeGone = false;
    }
    const std::string stagedDir = policy.stagedDir();
    if (lstatSucceeds(stagedDir)) removeTree(stagedDir);
    return canBeGone && !lstatSucceeds(stagedDir);
}

} // namespace SandboxCore::Stager
