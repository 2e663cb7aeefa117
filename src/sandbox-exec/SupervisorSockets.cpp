// The supervisor's answer to connect(2): no Landlock ABI checks connecting to
// a unix socket by path, so the supervisor resolves the path itself, allows
// only sockets inside the granted places, connects a socket of its own to the
// very inode it checked and puts that socket in the command's descriptor
// (SECCOMP_IOCTL_NOTIF_ADDFD with SETFD). Letting the kernel run the command's
// own call instead would read the address again from memory the command can
// change after the check. An abstract name is connected by the connector, a
// process inside a Landlock domain around the command's: from out here the
// connect would pass by Landlock's scope, which only holds inside a domain.
#include "SupervisorCalls.h"

#include "Descriptors.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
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

// The address as the command gave it (at most a sockaddr_un), checked to be a unix one.
struct Address {
    std::vector<char> raw;
    bool abstract() const { return raw.size() > offsetof(sockaddr_un, sun_path) && raw[offsetof(sockaddr_un, sun_path)] == '\0'; }
    // The socket file's path, as the kernel reads it: up to the first NUL or the length.
    std::string path() const {
        const char* name = raw.data() + offsetof(sockaddr_un, sun_path);
        return std::string(name, strnlen(name, raw.size() - offsetof(sockaddr_un, sun_path)));
    }
};

Address unixAddress(const Command& c) {
    const std::uint64_t length = static_cast<std::uint32_t>(c.arg(2));
    if (length > sizeof(sockaddr_un) || length <= offsetof(sockaddr_un, sun_path)) throw CallError{EINVAL};
    Address address{c.bytes(c.arg(1), length)};
    sa_family_t family = 0;
    std::memcpy(&family, address.raw.data(), sizeof family);
    if (family != AF_UNIX) throw CallError{EINVAL};
    return address;
}

// What the connector is asked: a socket of this type connected to this abstract address.
struct AbstractRequest {
    int type = 0;
    std::uint32_t length = 0;
    char address[sizeof(sockaddr_un)] = {};
};

// The connector's answer: its socket, connected inside the run's Landlock scope, or why not.
Kelvor::UniqueFd connectedInScope(int connector, const Address& address, int type) {
    if (connector < 0) throw CallError{EPERM};
    AbstractRequest request;
    request.type = type;
    request.length = static_cast<std::uint32_t>(address.raw.size());
    std::memcpy(request.address, address.raw.data(), address.raw.size());
    if (::send(connector, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        throw CallError{ECONNREFUSED};
    char error = 0;
    Kelvor::UniqueFd socket;
    if (!receiveWithDescriptor(connector, error, socket)) throw CallError{ECONNREFUSED};
    if (error != 0) throw CallError{static_cast<unsigned char>(error)};
    if (!socket) throw CallError{ECONNREFUSED};
    return socket;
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
    return socket;
}

// A socket of ours connected where the command asked, after the checks its own call would meet.
Kelvor::UniqueFd connectedFor(const Command& c, const Rules& rules, const Address& address, const SocketState& state) {
    if (address.abstract()) return connectedInScope(rules.connector, address, state.type);
    const Target target = resolvePath(c, AT_FDCWD, address.path(), true);
    requireInside(target, rules.sockets);
    if (target.type != S_IFSOCK) throw CallError{ECONNREFUSED};
    c.checkStillWaiting();
    return connectedTo(target, state);
}

std::int64_t connectUnix(const Command& c, const Rules& rules) {
    const int fd = c.intArg(0);
    const Address address = unixAddress(c);
    const SocketState state = socketState(c, fd);
    if (state.connected) throw CallError{EISCONN};
    if (state.listening) throw CallError{EINVAL};
    if (state.bound) throw CallError{EOPNOTSUPP}; // its name could not move to the socket that replaces it
    const Kelvor::UniqueFd socket = connectedFor(c, rules, address, state);
    if (!state.nonblocking && ::fcntl(socket.get(), F_SETFL, 0) != 0) throw CallError{errno};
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
    {SYS_connect, connectUnix},
};

} // namespace

std::span<const Handler> socketHandlers() { return handlers; }

void connectAbstractNames(Kelvor::UniqueFd channel) {
    // Dies with the keeper, and holds nothing of the launcher's but its channel.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::dup2(channel.get(), 0) != 0 ||
        !Descriptors::closeFrom(1))
        ::_exit(1);
    for (;;) {
        AbstractRequest request;
        const ssize_t got = ::recv(0, &request, sizeof request, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof request) || request.length > sizeof request.address) ::_exit(0);
        int error = 0;
        // Never waits: a full backlog answers EAGAIN, as the supervisor's own connects do.
        Kelvor::UniqueFd socket(::socket(AF_UNIX, request.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket) error = errno;
        else if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(request.address), request.length) != 0)
            error = errno;
        if (!sendWithDescriptor(0, static_cast<char>(error), error ? -1 : socket.get())) ::_exit(0);
    }
}

} // namespace SandboxExec::Supervisor
