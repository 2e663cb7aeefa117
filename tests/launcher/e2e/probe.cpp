// A small program the end-to-end tests run inside the sandbox (from a runtime
// directory) and outside it, to perform one thing and report what happened:
//
//   kelvor-e2e-probe hello                         prints "hello from probe"
//   kelvor-e2e-probe syscall NAME                  performs one system call, prints "NAME OK" or "NAME <errno name>"
//   kelvor-e2e-probe segv                          dies of a real SIGSEGV
//   kelvor-e2e-probe daemon-setsid HEARTBEAT MARK  leaves a daemon in a new session
//   kelvor-e2e-probe daemon-double-fork HEARTBEAT MARK
//                                                  leaves a grandchild in a new process group
//   kelvor-e2e-probe hold-open FILE HEARTBEAT MARK leaves a daemon in a new session holding FILE open
//   kelvor-e2e-probe bomb processes|threads MOST MADE STOP MARK
//                                                  starts waiting processes (or threads) until that fails
//                                                  or MOST are there, writes how many into MADE, and exits
//                                                  once STOP exists (at most two minutes)
//
// A daemon appends one byte to HEARTBEAT every 50 ms for at most two minutes;
// MARK is only there to be found in /proc/PID/cmdline by the test.
// Every system call is made with arguments that are harmless for a privileged
// caller too: invalid magic, missing paths, bad descriptors, or an effect that
// dies with the probe.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <climits>
#include <cstdlib>
#include <pthread.h>
#include <linux/bpf.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/perf_event.h>
#include <map>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The result of one call: 0 on success, else the errno it left.
using Call = std::function<int()>;

int result(long rc) { return rc == -1 ? errno : 0; }

int closing(long fd) {
    if (fd < 0) return errno;
    close(static_cast<int>(fd));
    return 0;
}

// Runs `body` in a child and returns the errno the child reports through its exit status.
int inChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid < 0) return errno;
    if (pid == 0) _exit(body());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
}

int ptraceAttach() {
    pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) {
        pause();
        _exit(0);
    }
    int rc = result(ptrace(PTRACE_ATTACH, child, nullptr, nullptr));
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    return rc;
}

int processVm(bool write) {
    long value = 42;
    long copy = 0;
    iovec local{&copy, sizeof copy};
    iovec remote{&value, sizeof value};
    return result(write ? process_vm_writev(getpid(), &remote, 1, &local, 1, 0)
                        : process_vm_readv(getpid(), &local, 1, &remote, 1, 0));
}

int bpfMapCreate() {
    bpf_attr attr{};  // map type 0 is invalid: an unfiltered kernel answers EINVAL
    return closing(syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
}

int perfEventOpen() {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_CPU_CLOCK;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return closing(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

int ioUringSetup() {
    io_uring_params params{};
    return closing(syscall(SYS_io_uring_setup, 1, &params));
}

int cloneWithNamespace() {
    long pid = syscall(SYS_clone, CLONE_NEWUTS | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid < 0) return errno;
    if (pid == 0) _exit(0);
    while (waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {}
    return 0;
}

// Raw system calls: the C library checks these values itself and would answer
// EINVAL before the kernel, or a filter, ever sees the call.
int setInvalidTime(bool clock) {
    if (clock) {
        timespec ts{0, 2'000'000'000};  // tv_nsec out of range: never applied
        return result(syscall(SYS_clock_settime, CLOCK_REALTIME, &ts));
    }
    timeval tv{0, 2'000'000};  // tv_usec out of range: never applied
    return result(syscall(SYS_settimeofday, &tv, nullptr));
}

constexpr const char* missingPath = "/nonexistent-kelvor-e2e-probe";

const std::map<std::string_view, Call>& calls() {
    static const std::map<std::string_view, Call> table{
        {"ptrace", ptraceAttach},
        {"process_vm_readv", [] { return processVm(false); }},
        {"process_vm_writev", [] { return processVm(true); }},
        {"keyctl", [] { return result(syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1)); }},
        {"add_key", [] { return result(syscall(SYS_add_key, "user", "kelvor-e2e-probe", "v", 1, KEY_SPEC_PROCESS_KEYRING)); }},
        {"bpf", bpfMapCreate},
        {"perf_event_open", perfEventOpen},
        {"userfaultfd", [] { return closing(syscall(SYS_userfaultfd, O_CLOEXEC)); }},
        {"io_uring_setup", ioUringSetup},
        {"mount", [] { return result(mount("none", missingPath, "tmpfs", 0, nullptr)); }},
        {"umount2", [] { return result(umount2(missingPath, 0)); }},
        {"fsopen", [] { return closing(syscall(SYS_fsopen, "tmpfs", 0)); }},
        {"unshare", [] { return inChild([] { return result(unshare(CLONE_NEWUTS)); }); }},
        {"unshare-user", [] { return inChild([] { return result(unshare(CLONE_NEWUSER)); }); }},
        {"clone-namespace", cloneWithNamespace},
        {"setns", [] { return result(setns(-1, CLONE_NEWNET)); }},
        {"chroot", [] { return result(chroot(missingPath)); }},
        {"init_module", [] { return result(syscall(SYS_init_module, nullptr, 0, "")); }},
        {"finit_module", [] { return result(syscall(SYS_finit_module, -1, "", 0)); }},
        {"kexec_load", [] { return result(syscall(SYS_kexec_load, 0, 0, nullptr, ~0UL)); }},
        {"reboot", [] { return result(syscall(SYS_reboot, 0, 0, 0, nullptr)); }},  // wrong magic
        {"swapon", [] { return result(swapon(missingPath, 0)); }},
        {"swapoff", [] { return result(swapoff(missingPath)); }},
        {"settimeofday", [] { return setInvalidTime(false); }},
        {"clock_settime", [] { return setInvalidTime(true); }},
        {"personality", [] { return result(personality(static_cast<unsigned long>(PER_LINUX) | ADDR_NO_RANDOMIZE)); }},
        {"socket-inet", [] { return closing(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
        {"socket-inet6", [] { return closing(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
        {"socket-netlink", [] { return closing(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0)); }},
        {"socket-packet", [] { return closing(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }},
        {"socket-unix", [] { return closing(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
        {"socketpair", [] {
             int fds[2];
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
             close(fds[0]);
             close(fds[1]);
             return 0;
         }},
    };
    return table;
}

int syscallProbe(std::string_view name) {
    auto it = calls().find(name);
    if (it == calls().end()) {
        std::fprintf(stderr, "kelvor-e2e-probe: unknown call %.*s\n", static_cast<int>(name.size()), name.data());
        return 2;
    }
    int err = it->second();
    const char* errName = err == 0 ? "OK" : strerrorname_np(err);
    std::printf("%.*s %s\n", static_cast<int>(name.size()), name.data(), errName ? errName : "E?");
    return 0;
}

[[noreturn]] void heartbeat(const char* path, int holdFd) {
    for (int i = 0; i < 2400; ++i) {  // two minutes at most, should a test fail to kill it
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, ".", 1);
            close(fd);
        }
        usleep(50'000);
    }
    if (holdFd >= 0) close(holdFd);
    _exit(0);
}

void detachStdio() {
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
}

// The starter returns once the daemon has beaten, so the daemon surely ran before the command ends.
int awaitFirstBeat(const char* heartbeatPath) {
    for (int i = 0; i < 200; ++i) {
        struct stat st;
        if (stat(heartbeatPath, &st) == 0 && st.st_size > 0) return 0;
        usleep(25'000);
    }
    std::fprintf(stderr, "kelvor-e2e-probe: the daemon never beat\n");
    return 1;
}

int daemonSetsid(const char* heartbeatPath, const char* holdPath) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) return awaitFirstBeat(heartbeatPath);
    setsid();
    detachStdio();
    int held = holdPath ? open(holdPath, O_RDONLY) : -1;
    heartbeat(heartbeatPath, held);
}

int daemonDoubleFork(const char* heartbeatPath) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        setpgid(0, 0);
        if (fork() == 0) {
            detachStdio();
            heartbeat(heartbeatPath, -1);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return awaitFirstBeat(heartbeatPath);
}

[[noreturn]] void waitForever() {
    for (;;) pause();
}

// A bomb that stops itself at `most`, so that it stays small where nothing bounds it. Processes leave the
// standard descriptors, so that the run's output ends with the probe; they die with the run, or by the test.
int bomb(std::string_view kind, long most, const char* madePath, const char* stopPath) {
    long made = 0;
    for (; made < most; ++made) {
        if (kind == "threads") {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
            pthread_t thread;
            const int err = pthread_create(&thread, &attr, [](void*) -> void* { waitForever(); }, nullptr);
            pthread_attr_destroy(&attr);
            if (err != 0) break;
        } else {
            const pid_t pid = fork();
            if (pid < 0) break;
            if (pid == 0) {
                for (int fd = 0; fd < 3; ++fd) close(fd);
                waitForever();
            }
        }
    }
    const std::string text = std::to_string(made) + "\n";
    int fd = open(madePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    close(fd);
    struct stat st;
    for (int i = 0; i < 2400 && stat(stopPath, &st) != 0; ++i) usleep(50'000);
    std::printf("made %ld\n", made);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "hello" && argc == 2) {
        std::puts("hello from probe");
        return 0;
    }
    if (mode == "syscall" && argc == 3) return syscallProbe(argv[2]);
    if (mode == "segv" && argc == 2) {
        std::signal(SIGSEGV, SIG_DFL);
        volatile int* volatile target = nullptr;  // opaque to the optimiser: a real fault, not a trap
        *target = 1;
        return 1;
    }
    if (mode == "daemon-setsid" && argc == 4) return daemonSetsid(argv[2], nullptr);
    if (mode == "daemon-double-fork" && argc == 4) return daemonDoubleFork(argv[2]);
    if (mode == "hold-open" && argc == 5) return daemonSetsid(argv[3], argv[2]);
    if (mode == "bomb" && argc == 7) return bomb(argv[2], std::atol(argv[3]), argv[4], argv[5]);
    std::fprintf(stderr, "usage: kelvor-e2e-probe hello | syscall NAME | segv | daemon-setsid HEARTBEAT MARK |"
                         " daemon-double-fork HEARTBEAT MARK | hold-open FILE HEARTBEAT MARK | bomb processes|threads MOST MADE STOP MARK\n");
    return 2;
}
