// The supervisor's answer to connect(2): no Landlock ABI checks connecting to
// a unix socket by path, so the supervisor resolves the path itself, allows
// only sockets inside the granted places, connects a socket of its own to the
// very inode it checked and puts that socket in the command's descriptor
// (SECCOMP_IOCTL_NOTIF_ADDFD with SETFD). Letting the kernel run the command's
// own call instead would read the address again from memory the command can
// change after the check. Abstract names are refused: connecting from out here
// would pass by Landlock's scope, which only holds in the command's domain.
#include "SupervisorCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace SandboxExec::Supervisor {
namespace {

// The command's socket as /proc/TID/net/unix and /proc/TID/fdinfo/N show it.
struct SocketState {
    int type = 0;
    bool connected = false;
    bool listening = false;
    bool bound = false;
    bool nonblocking = false;
    bool closeOnExec = false;
};

unsigned long socketInode(const Command& c, int fd) {
    char link[64] = {};
    const std::string path = c.procDir() + "/fd/" + std::to_string(fd);
    if (fd < 0 || ::readlink(path.c_str(), link, sizeof link - 1) < 0) throw CallError{EBADF};
    unsigned long inode = 0;
    if (std::sscanf(link, "socket:[%lu]", &inode) != 1) throw CallError{ENOTSOCK};
    return inode;
}

SocketState socketState(const Command& c, int fd) {
    const unsigned long inode = socketInode(c, fd);
    SocketState state;
    std::ifstream table(c.procDir() + "/net/unix");
    bool found = false;
    for (std::string line; !found && std::getline(table, line);) {
        // Num: RefCount Protocol Flags Type St Inode [Path]
        unsigned flags = 0, type = 0, st = 0;
        unsigned long lineInode = 0;
        int end = 0;
        if (std::sscanf(line.c_str(), "%*[^:]: %*x %*x %x %x %x %lu%n", &flags, &type, &st, &lineInode, &end) != 4 ||
            lineInode != inode)
            continue;
        found = true;
        state.type = static_cast<int>(type);
        state.connected = st == 3;           // SS_CONNECTED
        state.listening = flags & 0x10000;   // __SO_ACCEPTCON
        state.bound = line.size() > static_cast<std::size_t>(end) + 1;
    }
    if (!found) throw CallError{EACCES}; // not a unix socket: nothing the run may connect by path
    std::ifstream info(c.procDir() + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        unsigned flags = 0;
        if (std::sscanf(line.c_str(), "flags: %o", &flags) != 1) continue;
        state.nonblocking = flags & O_NONBLOCK;
        state.closeOnExec = flags & O_CLOEXEC;
    }
    return state;
}

// The socket file's path out of the address, as the kernel reads it: up to the first NUL or the length.
std::string socketPath(const Command& c) {
    const std::uint64_t length = static_cast<std::uint32_t>(c.arg(2));
    if (length > sizeof(sockaddr_un) || length <= offsetof(sockaddr_un, sun_path)) throw CallError{EINVAL};
    const auto raw = c.bytes(c.arg(1), length);
    sa_family_t family = 0;
    std::memcpy(&family, raw.data(), sizeof family);
    if (family != AF_UNIX) throw CallError{EINVAL};
    const char* name = raw.data() + offsetof(sockaddr_un, sun_path);
    const std::size_t size = length - offsetof(sockaddr_un, sun_path);
    if (name[0] == '\0') throw CallError{EPERM}; // abstract: Landlock's scope, out of reach here
    return std::string(name, strnlen(name, size));
}

// A connected socket of ours, of the command's type, to the socket file the target holds.
Kelvor::UniqueFd connectedTo(const Target& target, const SocketState& state) {
    Kelvor::UniqueFd socket(::socket(AF_UNIX, state.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) throw CallError{errno};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string viaProc = target.viaProc();
    std::memcpy(address.sun_path, viaProc.c_str(), viaProc.size() + 1);
    // Never waits: a full backlog answers EAGAIN, whether or not the command's socket blocks.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw CallError{errno};
    if (!state.nonblocking && ::fcntl(socket.get(), F_SETFL, 0) != 0) throw CallError{errno};
    return socket;
}

std::int64_t connectByPath(const Command& c, const Rules& rules) {
    const int fd = c.intArg(0);
    const std::string path = socketPath(c);
    const SocketState state = socketState(c, fd);
    if (state.connected) throw CallError{EISCONN};
    if (state.listening) throw CallError{EINVAL};
    if (state.bound) throw CallError{EOPNOTSUPP}; // its name could not move to the socket that replaces it
    const Target target = resolvePath(c, AT_FDCWD, path, true);
    requireInside(target, rules.sockets);
    if (target.type != S_IFSOCK) throw CallError{ECONNREFUSED};
    c.checkStillWaiting();
    const Kelvor::UniqueFd socket = connectedTo(target, state);
    seccomp_notif_addfd add{};
    add.id = c.id();
    add.flags = SECCOMP_ADDFD_FLAG_SETFD;
    add.srcfd = static_cast<std::uint32_t>(socket.get());
    add.newfd = static_cast<std::uint32_t>(fd);
    add.newfd_flags = state.closeOnExec ? O_CLOEXEC : 0;
    if (::ioctl(c.listener(), SECCOMP_IOCTL_NOTIF_ADDFD, &add) < 0) throw CallError{errno};
    return 0;
}

const Handler handlers[] = {
    {SYS_connect, connectByPath},
};

} // namespace

std::span<const Handler> socketHandlers() { return handlers; }

} // namespace SandboxExec::Supervisor
