/*
 * Small wrappers over file system calls, for tests that prepare files or look at the result. The
 * functions share no state. Writing a file and listing descriptors report failure by throwing, the
 * others through their return value.
 */
#include "support/Files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), {}};
    } catch (const std::exception&) {
        // The stream buffer throws on a failed read, e.g. /proc/<pid>/cmdline of a process that just ended.
        return {};
    }
}

void writeFile(const std::string& path, const std::string& bytes, std::optional<mode_t> mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    // chmod ignores the umask, which would trim a mode given at creation.
    if (mode && ::chmod(path.c_str(), *mode) != 0)
        throw std::runtime_error("chmod " + path + ": " + std::strerror(errno));
}

bool exists(const std::string& path) {
    // A dangling symbolic link counts as existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool setImmutable(const std::string& path, bool on) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // FS_IOC_SETFLAGS replaces the whole set, so one bit is changed in the flags just read and the
    // others stay.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

std::vector<std::string> openDescriptors() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error(std::string("opendir /proc/self/fd: ") + std::strerror(errno));
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The listing includes the descriptor opendir itself uses, which is left out. The dot
        // entries are tested first because std::stoi throws on them.
        if (name != "." && name != ".." && std::stoi(name) != ::dirfd(dir)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

} // namespace TestSupport
