#include "SignalTrap.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace SandboxCore::SignalTrap {
namespace {

// Written only by install, before any handler exists; never closed.
int signalPipeRead = -1;
int signalPipeWrite = -1;

void makeNonBlockingCloseOnExec(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// One write of one byte: nothing else is safe here. A full pipe loses the byte.
extern "C" void onSignal(int number) {
    const unsigned char byte = static_cast<unsigned char>(number & 0xFF);
    const int savedErrno = errno;
    [[maybe_unused]] ssize_t ignored = ::write(signalPipeWrite, &byte, 1);
    errno = savedErrno;
}

} // namespace

int install() {
    if (signalPipeRead >= 0) return signalPipeRead;
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) return -1;
    makeNonBlockingCloseOnExec(fds[0]);
    makeNonBlockingCloseOnExec(fds[1]);
    signalPipeRead = fds[0];
    signalPipeWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : trapped) ::sigaction(number, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return signalPipeRead;
}

std::optional<int> pending() {
    if (signalPipeRead < 0) return std::nullopt;
    unsigned char byte = 0;
    if (::read(signalPipeRead, &byte, 1) != 1) return std::nullopt;
    return static_cast<int>(byte);
}

} // namespace SandboxCore::SignalTrap
