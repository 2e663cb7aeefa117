// The filter the launcher loads is the program built from SyscallRules.cpp:
// the header generated at build time must equal what libseccomp makes of the
// rules now, and loading it must refuse what the rules refuse.
#include "SyscallFilter.h"
#include "SyscallFilterProgram.h"
#include "SyscallRules.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace SandboxExec {
namespace {

struct GeneratedProgram {
    const char* name;
    const sock_filter* generated;
    std::size_t size;
    SyscallRules::Program (*now)();
};

const GeneratedProgram generatedPrograms[] = {
    {"namespaced", SyscallFilterProgram::instructions, std::size(SyscallFilterProgram::instructions),
     [] { return SyscallRules::compile(SyscallRules::Variant::namespaced); }},
    {"withoutNamespaces", SyscallFilterProgram::withoutNamespaces, std::size(SyscallFilterProgram::withoutNamespaces),
     [] { return SyscallRules::compile(SyscallRules::Variant::withoutNamespaces); }},
    {"ioctlAllowList", SyscallFilterProgram::ioctlAllowList, std::size(SyscallFilterProgram::ioctlAllowList),
     SyscallRules::ioctlAllowList},
};

TEST(SyscallFilter, TheGeneratedProgramsAreWhatTheRulesCompileTo) {
    for (const auto& program : generatedPrograms) {
        SCOPED_TRACE(program.name);
        const auto compiled = program.now();
        EXPECT_EQ(SyscallFilterProgram::auditArch, compiled.auditArch);
        ASSERT_EQ(program.size, compiled.instructions.size())
            << "the generator wrote another program than the rules make now";
        for (std::size_t i = 0; i < compiled.instructions.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& generated = program.generated[i];
            const auto& now = compiled.instructions[i];
            EXPECT_EQ(generated.code, now.code);
            EXPECT_EQ(generated.jt, now.jt);
            EXPECT_EQ(generated.jf, now.jf);
            EXPECT_EQ(generated.k, now.k);
        }
    }
}

// In a child: 0 when the filter loads and refuses an internet socket while a
// unix socket still works; otherwise a distinct code for what went wrong.
int loadInChild() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(10);
        try {
            Report report;
            SyscallFilter::load(report);
        } catch (...) {
            ::_exit(11);
        }
        if (::socket(AF_INET, SOCK_STREAM, 0) >= 0 || errno != EPERM) ::_exit(12);
        if (::socket(AF_UNIX, SOCK_STREAM, 0) < 0) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SyscallFilter, LoadsAndRefusesWhatTheRulesRefuse) {
    // 10: no-new-privileges refused, 11: the kernel refused the program, 12: an internet socket was made,
    // 13: a unix socket was refused.
    EXPECT_EQ(loadInChild(), 0);
}

// What a call is made on: a file of our own opened for reading only, and a pseudo-terminal of our own (-1
// where none can be had).
struct Descriptors {
    int file = -1, terminal = -1;
};

// A call that the kernel makes for the owner of the file and terminal.
struct DescriptorCall {
    const char* name;
    std::function<int(const Descriptors&)> call; // 0, or the errno the call left
    int withoutNamespaces;                       // the errno the filter answers there; 0: the call is made
    int namespaced;                              // the same in a namespaced launch
};

int result(int rc) { return rc == -1 ? errno : 0; }

const DescriptorCall descriptorCalls[] = {
    // Needs only a read descriptor and ownership.
    {"F_SETLEASE", [](const Descriptors& d) { return result(::fcntl(d.file, F_SETLEASE, F_RDLCK)); }, EACCES, EACCES},
    // The kernel reads the command as an unsigned int: upper bits make no other command.
    {"F_SETLEASE with high bits",
     [](const Descriptors& d) {
         return result(static_cast<int>(::syscall(SYS_fcntl, d.file, 0x100000000UL | F_SETLEASE, F_RDLCK)));
     },
     EACCES, EACCES},
    // Changes the inode's generation (and ctime) through a read descriptor, where the file system knows it.
    {"FS_IOC_SETVERSION",
     [](const Descriptors& d) {
         long version = 7;
         return result(::ioctl(d.file, FS_IOC_SETVERSION, &version));
     },
     ENOTTY, 0},
    // Upper bits set: the kernel reads an unsigned int, so it is the same request, refused or allowed alike.
    {"FS_IOC_SETVERSION with high bits",
     [](const Descriptors& d) {
         long version = 7;
         return result(::ioctl(d.file, 0xffffffff00000000UL | FS_IOC_SETVERSION, &version));
     },
     ENOTTY, 0},
    {"FIONREAD", [](const Descriptors& d) { int n = 0; return result(::ioctl(d.file, FIONREAD, &n)); }, 0, 0},
    {"FIONREAD with high bits",
     [](const Descriptors& d) {
         int n = 0;
         return result(::ioctl(d.file, 0x100000000UL | FIONREAD, &n));
     },
     0, 0},
    {"FIOCLEX", [](const Descriptors& d) { return result(::ioctl(d.file, FIOCLEX)); }, 0, 0},
    {"FS_IOC_GETFLAGS",
     [](const Descriptors& d) {
         long flags = 0;
         return result(::ioctl(d.file, FS_IOC_GETFLAGS, &flags));
     },
     0, 0},
    // Typing into a terminal: left to the kernel in a namespaced launch, where no terminal reaches the command.
    {"TIOCSTI",
     [](const Descriptors& d) {
         const char key = '\n';
         return result(::ioctl(d.terminal, TIOCSTI, &key));
     },
     ENOTTY, 0},
    {"TCGETS",
     [](const Descriptors& d) {
         termios modes{};
         return result(::ioctl(d.terminal, TCGETS, &modes));
     },
     0, 0},
};

// A pseudo-terminal's other end, opened before the filter (which refuses unlocking one without namespaces).
int openTerminal() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
    const char* name = ::ptsname(master);
    return name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
}

// The call's answer in a child, after loading the filter of `variant` (none: no filter); a code above 255
// where the child could not load it.
int answerInChild(const DescriptorCall& c, const std::string& file, std::optional<SyscallRules::Variant> variant) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const Descriptors descriptors{::open(file.c_str(), O_RDONLY | O_CLOEXEC), openTerminal()};
        if (descriptors.file < 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(254);
        try {
            Report report;
            if (variant) SyscallFilter::load(report, *variant);
        } catch (...) {
            ::_exit(255);
        }
        ::_exit(c.call(descriptors));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) < 254 ? WEXITSTATUS(status) : 256 + status;
}

// Leases in both launches; ioctls by the allow list without namespaces only. The unfiltered child is the
// control: the kernel itself takes the call from the owner. Where it refuses it (a file system without
// generation numbers, no pseudo-terminals, TIOCSTI without CAP_SYS_ADMIN), that row cannot be shown here.
TEST(SyscallFilter, RefusesLeasesAndIoctlsOffTheAllowList) {
    TestSupport::TempDir dir;
    const std::string file = dir.file("leased", "some content\n");
    using V = SyscallRules::Variant;
    std::string cannotShow;
    for (const auto& c : descriptorCalls) {
        SCOPED_TRACE(c.name);
        const int unfiltered = answerInChild(c, file, std::nullopt);
        ASSERT_LT(unfiltered, 256) << "the child could not open the file";
        if (unfiltered != 0) {
            cannotShow += std::string(" ") + c.name + " (" + std::to_string(unfiltered) + ")";
            continue;
        }
        for (const auto& [variant, expected] : {std::pair{V::namespaced, c.namespaced},
                                                std::pair{V::withoutNamespaces, c.withoutNamespaces}}) {
            SCOPED_TRACE(variant == V::namespaced ? "namespaced" : "without namespaces");
            EXPECT_EQ(answerInChild(c, file, variant), expected);
        }
    }
    if (!cannotShow.empty()) GTEST_SKIP() << "the kernel itself refuses, in " << dir.path() << ":" << cannotShow;
}

} // namespace
} // namespace SandboxExec
