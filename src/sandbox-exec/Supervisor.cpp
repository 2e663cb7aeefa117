// The supervisor: the filter that hands the supervised calls to a listener, and
// the loop that answers them, acting as the command (see SupervisorCalls.h for
// the pieces and DESIGN.md, "The supervisor", for why it works this way).
#include "Supervisor.h"

#include "Errors.h"
#include "FilterArguments.h"
#include "LandlockAbi.h"
#include "SupervisorCalls.h"
#include "SyscallFilterProgram.h"

#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifndef SYS_file_setattr
#define SYS_file_setattr 469
#endif

namespace SandboxExec::Supervisor {
namespace {

namespace LL = LandlockAbi;

// The program's last block: everything it does not refuse is allowed.
void endWithRefusalOfUnixDatagrams(std::vector<sock_filter>& p) {
    // Only a datagram socket sends to an address named in sendto or sendmsg (a stream socket refuses one, a
    // seqpacket socket ignores it); without them those calls reach no socket by path and need no supervision.
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketpair, 0, 7));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FilterArguments::lowWord(0)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 5));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FilterArguments::lowWord(1)));
    p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf)); // the type without SOCK_CLOEXEC and SOCK_NONBLOCK
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_DGRAM, 1, 0));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_RAW, 0, 1)); // a unix SOCK_RAW is a datagram socket
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

void addInodeFlagRequests(std::vector<sock_filter>& p) {
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 6));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FilterArguments::lowWord(1)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FS_IOC_SETFLAGS, 3, 0));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FS_IOC32_SETFLAGS, 2, 0));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FS_IOC_FSSETXATTR, 1, 0));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
}

std::vector<sock_filter> notifyProgram() {
    std::vector<sock_filter> p;
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SyscallFilterProgram::auditArch, 1, 0));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS)); // another table of numbers
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1)); // x32 calls
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    const auto notify = [&p](long number) {
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
        p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    };
    for (const auto& handlers : {metadataHandlers(), socketHandlers(), attributeReadHandlers()})
        for (const auto& handler : handlers) notify(handler.number);
    for (const auto& handler : watchHandlers()) notify(handler.number);
    addInodeFlagRequests(p);
    // Attributes set through a structure in memory: as on a kernel without the call (callers fall back).
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_file_setattr, 0, 1));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    // fanotify marks an inode on read permission alone (unprivileged since Linux 5.13), as inotify does, and its
    // marks are made in one call on a descriptor the supervisor cannot make for the command: refused, as for a
    // caller without CAP_SYS_ADMIN before 5.13.
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fanotify_init, 0, 1));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    endWithRefusalOfUnixDatagrams(p);
    return p;
}

bool hasCapability(const __user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3], unsigned cap) {
    return data[cap / 32].effective & (1U << (cap % 32));
}

// The calling thread becomes the command for good: its ids (also what a peer of a socket sees) and no
// capability, so every check the kernel makes on what the supervisor does is the command's own.
void becomeCommand(const Rules& rules) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) failSystem(Status::unenforceable, "capget", "(supervisor)");
    // Raw calls: the C library's wrappers would change every thread of the process.
    const gid_t group = rules.gid;
    if (hasCapability(data, CAP_SETGID) && ::syscall(SYS_setgroups, 1, &group) != 0)
        failSystem(Status::unenforceable, "setgroups", "(supervisor)");
    if (::syscall(SYS_setresgid, rules.gid, rules.gid, rules.gid) != 0)
        failSystem(Status::unenforceable, "setresgid", std::to_string(rules.gid));
    if (::syscall(SYS_setresuid, rules.uid, rules.uid, rules.uid) != 0)
        failSystem(Status::unenforceable, "setresuid", std::to_string(rules.uid));
    std::memset(data, 0, sizeof data);
    if (::syscall(SYS_capset, &header, data) != 0) failSystem(Status::unenforceable, "capset", "(supervisor)");
    if (::syscall(SYS_capget, &header, data) != 0) failSystem(Status::unenforceable, "capget", "(supervisor)");
    for (const auto& set : data)
        if (set.effective || set.permitted)
            throw LaunchError(Status::unenforceable, "the supervisor still holds capabilities");
}

const Handler* handlerFor(int number) {
    for (const auto& handlers : {metadataHandlers(), socketHandlers(), inodeFlagHandlers(), attributeReadHandlers()})
        for (const auto& handler : handlers)
            if (handler.number == number) return &handler;
    return nullptr;
}

const WatchHandler* watchHandlerFor(int number) {
    for (const auto& handler : watchHandlers())
        if (handler.number == number) return &handler;
    return nullptr;
}

std::int64_t answerCall(const Command& command, const Rules& rules, Watchers& watchers, int number) {
    if (const Handler* handler = handlerFor(number)) return handler->answer(command, rules);
    if (const WatchHandler* handler = watchHandlerFor(number)) return handler->answer(command, rules, watchers);
    throw CallError{ENOSYS};
}

seccomp_notif_resp answer(int listener, const seccomp_notif& request, const Rules& rules, Watchers& watchers) {
    seccomp_notif_resp response{};
    response.id = request.id;
    try {
        response.val = answerCall(Command(listener, request), rules, watchers, request.data.nr);
    } catch (const CallError& e) {
        response.error = -e.error;
    } catch (const std::exception&) {
        response.error = -ENOMEM; // the supervisor's own allocation failed; the call did nothing
    }
    return response;
}

// The kernel reads and writes its own size of these structures, which may have grown since our headers.
struct Buffers {
    std::vector<unsigned char> request, response;
    Buffers() {
        seccomp_notif_sizes sizes{};
        if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
            failSystem(Status::unenforceable, "seccomp", "SECCOMP_GET_NOTIF_SIZES");
        request.resize(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        response.resize(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    }
};

// Receives one notification and answers it; false once no process of the filter is left.
bool answerOne(int listener, Buffers& buffers, const Rules& rules, Watchers& watchers) {
    std::fill(buffers.request.begin(), buffers.request.end(), 0);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, buffers.request.data()) != 0)
        return errno == ENOENT || errno == EINTR; // ENOENT: the caller was killed before we looked
    seccomp_notif request{};
    std::memcpy(&request, buffers.request.data(), sizeof request);
    const seccomp_notif_resp response = answer(listener, request, rules, watchers);
    std::fill(buffers.response.begin(), buffers.response.end(), 0);
    std::memcpy(buffers.response.data(), &response, sizeof response);
    // ENOENT: the caller has gone meanwhile, or the answer went with a descriptor (SECCOMP_ADDFD_FLAG_SEND).
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, buffers.response.data());
    return true;
}

std::string canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

} // namespace

Rules rulesFor(const Plan& plan, const User& user) {
    Rules rules;
    rules.uid = user.uid;
    rules.gid = user.gid;
    for (const auto& grant : plan.grants) {
        const std::string path = canonical(grant.path);
        if (path.empty()) continue; // a missing place holds nothing
        if (!grant.subtree) {       // a single file is never a place, but may be read
            if (grant.access & LL::readFile) rules.readableFiles.push_back(path);
            continue;
        }
        if ((grant.access & LL::writeFile) && (grant.access & LL::makeReg)) rules.writable.push_back(path);
        if (grant.access & LL::makeSock) rules.sockets.push_back(path);
        if (grant.access & LL::readFile) rules.readable.push_back(path);
        if (grant.access & LL::readDir) rules.listable.push_back(path);
    }
    return rules;
}

Kelvor::UniqueFd installNotifyFilter() {
    auto program = notifyProgram();
    sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    // Killable only once the supervisor has the call: a signal then cannot make the command repeat a call the
    // supervisor has already done for it (Go's runtime signals its threads every few milliseconds).
    const unsigned flags = SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
    Kelvor::UniqueFd listener(static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog)));
    if (!listener && errno == EBUSY)
        throw LaunchError(Status::unenforceable, "seccomp SECCOMP_FILTER_FLAG_NEW_LISTENER: another seccomp supervisor "
                                                 "already listens for this process (one listener per process)");
    if (!listener) failSystem(Status::unenforceable, "seccomp", "SECCOMP_FILTER_FLAG_NEW_LISTENER");
    return listener; // close-on-exec, as the kernel makes it
}

namespace {

// One byte and room for one descriptor (SCM_RIGHTS).
struct DescriptorMessage {
    char space[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    iovec io{&byte, 1};
    msghdr message{};

    DescriptorMessage() {
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

} // namespace

bool sendWithDescriptor(int channel, char byte, int fd) {
    DescriptorMessage m;
    m.byte = byte;
    if (fd < 0) {
        m.message.msg_control = nullptr;
        m.message.msg_controllen = 0;
    } else {
        cmsghdr* header = CMSG_FIRSTHDR(&m.message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(channel, &m.message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

bool receiveWithDescriptor(int channel, char& byte, Kelvor::UniqueFd& fd) {
    DescriptorMessage m;
    ssize_t got;
    do {
        got = ::recvmsg(channel, &m.message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got != 1) return false;
    byte = m.byte;
    const cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(header), sizeof received);
        fd = Kelvor::UniqueFd(received);
    }
    return true;
}

void sendListener(int channel, int listener) {
    if (!sendWithDescriptor(channel, 'l', listener)) failSystem(Status::unenforceable, "sendmsg", "(listener)");
}

Kelvor::UniqueFd receiveListener(int channel) {
    char byte = 0;
    Kelvor::UniqueFd listener;
    if (!receiveWithDescriptor(channel, byte, listener)) return {};
    return listener;
}

void serve(int listener, const Rules& rules) {
    becomeCommand(rules);
    Buffers buffers;
    Watchers watchers;
    for (;;) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            failSystem(Status::unenforceable, "poll", "(supervisor)");
        }
        if (ready.revents & POLLIN) {
            if (!answerOne(listener, buffers, rules, watchers)) return;
        } else if (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return; // every process of the filter has gone
        }
    }
}

} // namespace SandboxExec::Supervisor
