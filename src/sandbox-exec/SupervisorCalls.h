// The supervisor's pieces (see Supervisor.h): the command as the supervisor sees
// it from outside (its memory, working directory and descriptors through /proc),
// the objects its calls name, and the answers per family of calls.
#pragma once

#include "Supervisor.h"
#include "UniqueFd.h"

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace SandboxExec::Supervisor {

// A call refused or failed: the command's call returns -1 with this errno.
struct CallError {
    int error;
};

// The task behind one notification, looked at through /proc/TID. Nothing read
// here is trusted for longer than the call: the command may change its memory,
// descriptors and working directory at any moment, so what is resolved is
// opened and kept as a descriptor of our own, and the action is done on that.
class Command {
public:
    Command(int listener, const seccomp_notif& request);

    std::uint64_t arg(int index) const { return request_.data.args[index]; }
    // An argument the kernel takes as an int (a descriptor, AT_FDCWD, flags).
    int intArg(int index) const { return static_cast<int>(static_cast<std::uint32_t>(arg(index))); }
    pid_t pid() const { return static_cast<pid_t>(request_.pid); }
    std::uint64_t id() const { return request_.id; }
    int listener() const { return listener_; }

    // Bytes of the command's memory (EFAULT where they are not mapped).
    std::vector<char> bytes(std::uint64_t address, std::size_t size) const;
    // A NUL-terminated string of at most limit bytes before the NUL (longer: tooLong).
    std::string string(std::uint64_t address, std::size_t limit, int tooLong) const;
    // Writes bytes into the command's memory, as the kernel would copy a call's result out (EFAULT where
    // they are not mapped). Call it after checkStillWaiting: the pid may name another task otherwise.
    void write(std::uint64_t address, std::span<const char> data) const;

    // The command's working directory (AT_FDCWD) or one of its descriptors, opened with O_PATH.
    Kelvor::UniqueFd directory(int dirfd) const;
    Kelvor::UniqueFd descriptor(int fd) const;
    // /proc/TID, where the command's own /proc/self and /proc/thread-self lead.
    std::string procDir() const;

    // Throws when the task has gone since the notification (its pid may name another task now).
    void checkStillWaiting() const;

private:
    int memory() const; // /proc/TID/mem, opened at first use
    int listener_;
    seccomp_notif request_;
    mutable Kelvor::UniqueFd memory_;
};

// An object a call names, opened by the supervisor with O_PATH, and where it lies.
struct Target {
    Kelvor::UniqueFd fd;
    std::string path; // the real path of the object (a removed file's last one); empty for pipes, sockets and the like
    mode_t type = 0;  // S_IFMT bits
    std::string viaProc() const; // /proc/self/fd/N: the object itself for calls that take only a path
};

// How a call names its object: a path relative to a directory descriptor (or the working directory), or the
// descriptor itself (no path, or an empty one where the call allows that).
struct Naming {
    int dirfd;
    std::uint64_t path; // address of the path in the command's memory; 0 for the descriptor itself
    bool follow;        // whether the call follows a link in the final component
    bool emptyPath;     // an empty path names the descriptor (AT_EMPTY_PATH)
};

// The usual namings: a path in argument pathArg from the working directory; the descriptor in argument 0;
// the *at forms' directory (0), path (1) and AT_ flags (EINVAL for any but AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH).
Naming byPath(const Command& command, int pathArg, bool follow);
Naming byDescriptor(const Command& command);
Naming byAt(const Command& command, int flags);
// An attribute's name in argument nameArg (ERANGE when empty or longer than XATTR_NAME_MAX).
std::string attributeName(const Command& command, int nameArg);

// The value, size and flags that setxattrat and getxattrat take in a structure that may grow (its address in
// argument 4, its size in 5): what follows the known part must be zero.
struct AttributeArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};
AttributeArgs attributeArgs(const Command& command);

// Opens what the call names as the command would find it. Throws CallError with the kernel's errno.
Target resolve(const Command& command, const Naming& naming);
// The same for a non-empty path already copied out of the command's memory.
Target resolvePath(const Command& command, int dirfd, const std::string& path, bool follow);

// Refuses (EACCES) a target outside every one of places.
void requireInside(const Target& target, const std::vector<std::string>& places);
// Refuses (EACCES) a target the grants do not let the command read: a directory outside every listable place,
// anything else outside every readable place and not a file granted for reading.
void requireReadable(const Target& target, const Rules& rules);

// One supervised system call and its answer: the value the call returns, or a CallError.
struct Handler {
    long number;
    std::int64_t (*answer)(const Command&, const Rules&);
};

// One byte, with at most one descriptor (SCM_RIGHTS; fd -1: none), over a unix socket: false where it could
// not be sent. Receiving gives false where no message came, and leaves fd empty where it carried none.
bool sendWithDescriptor(int channel, char byte, int fd);
bool receiveWithDescriptor(int channel, char& byte, Kelvor::UniqueFd& fd);

std::span<const Handler> metadataHandlers();
// ioctl, of which the filter sends only the requests that set a file's flags (FS_IOC_SETFLAGS, FS_IOC_FSSETXATTR).
std::span<const Handler> inodeFlagHandlers();
std::span<const Handler> socketHandlers();
// The inotify instances the supervisor made for the command (each with a sentinel watch on an inode of its own
// that identifies it in /proc/TID/fdinfo/N), kept as duplicates through which watches are added.
class Watchers {
public:
    Watchers();
    ~Watchers();
    Watchers(const Watchers&) = delete;
    Watchers& operator=(const Watchers&) = delete;

    // A new instance (inotify_init1's flags), kept here; returns our duplicate's descriptor.
    int make(int flags);
    // The command's task has our instance as its descriptor fd now.
    void handedOut(const Command& command, int fd, int instance);
    // Our duplicate of the instance that is the command's descriptor fd: EBADF, or EINVAL for no instance of ours.
    int of(const Command& command, int fd);
    // A watch was added through our duplicate.
    void added(int instance);

private:
    struct Instance;
    // Which instance a task's descriptor was found to be, while that task lives (its start time tells).
    struct Known {
        pid_t task;
        std::string started;
        int fd;
        int instance;
    };
    void dropUnheld();
    int found(const Command& command, int fd);
    std::vector<Instance> instances_;
    std::vector<Known> known_;
    std::size_t keepUpTo_ = 16;
};

// A supervised call whose answer keeps state across calls (the inotify instances).
struct WatchHandler {
    long number;
    std::int64_t (*answer)(const Command&, const Rules&, Watchers&);
};

// inotify_init, inotify_init1, inotify_add_watch.
std::span<const WatchHandler> watchHandlers();

// The calls that read extended attributes (values and lists of names): answered for readable objects only.
std::span<const Handler> attributeReadHandlers();

} // namespace SandboxExec::Supervisor
