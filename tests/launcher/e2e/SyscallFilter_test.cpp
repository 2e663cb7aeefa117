// The launcher's system-call filter: each call a confined process has no
// business making fails inside with EPERM, while the same probe outside (through
// the pass-through launcher, as the same user) gets the kernel's own answer.
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace E2e;

namespace {

struct CallCase {
    const char* call;    // a call name the probe knows
    const char* inside;  // expected answer under the real launcher
    // Where the kernel itself may refuse the call to root as well, the outside
    // answer cannot tell the filter apart; the inside answer is still checked.
    bool kernelMayRefuse;
};

// The probe's answer, "OK" or an errno name, from its line "CALL ANSWER".
std::string answer(const ToolRun& run, const std::string& call) {
    std::string out = run.out();
    std::string prefix = call + " ";
    if (!out.starts_with(prefix) || !out.ends_with("\n")) return "no answer: " + out + run.err();
    return out.substr(prefix.size(), out.size() - prefix.size() - 1);
}

void PrintTo(const CallCase& c, std::ostream* out) { *out << c.call; }

class FilteredCall : public testing::TestWithParam<CallCase> {};

TEST_P(FilteredCall, IsRefusedInsideOnly) {
    const CallCase& c = GetParam();
    RunSpec runSpec{{"kelvor-e2e-probe", "syscall", c.call}};
    {
        Workspace ws;
        ToolRun run = ws.run(Launcher::passThrough, runSpec);
        ASSERT_EQ(run.status(), 0) << run.describe();
        std::string outside = answer(run, c.call);
        EXPECT_FALSE(outside.starts_with("no answer")) << outside;
        if (!c.kernelMayRefuse) {
            EXPECT_NE(outside, "EPERM") << "the kernel itself refuses the probe; it cannot tell the filter apart";
        }
    }
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    ToolRun run = ws.run(Launcher::real, runSpec);
    ASSERT_EQ(run.status(), 0) << run.describe();
    EXPECT_EQ(answer(run, c.call), c.inside) << run.describe();
}

const CallCase calls[] = {
    {"ptrace", "EPERM", false},
    {"process_vm_readv", "EPERM", false},
    {"process_vm_writev", "EPERM", false},
    {"keyctl", "EPERM", false},
    {"add_key", "EPERM", false},
    {"bpf", "EPERM", false},
    {"perf_event_open", "EPERM", false},
    {"userfaultfd", "EPERM", false},
    {"io_uring_setup", "EPERM", false},
    {"mount", "EPERM", false},
    {"umount2", "EPERM", false},
    {"fsopen", "EPERM", false},
    {"unshare", "EPERM", false},
    {"unshare-user", "EPERM", true},  // root is refused a user namespace in a chroot
    {"clone-namespace", "EPERM", false},
    {"setns", "EPERM", false},
    {"chroot", "EPERM", false},
    {"init_module", "EPERM", false},
    {"finit_module", "EPERM", false},
    {"kexec_load", "EPERM", false},
    {"reboot", "EPERM", false},
    {"swapon", "EPERM", false},
    {"swapoff", "EPERM", false},
    {"settimeofday", "EPERM", false},
    {"clock_settime", "EPERM", false},
    {"personality", "EPERM", false},
    // every family but AF_UNIX: nothing inside can reach a network
    {"socket-inet", "EPERM", false},
    {"socket-inet6", "EPERM", false},
    {"socket-netlink", "EPERM", false},
    {"socket-packet", "EPERM", false},
    // the sockets that stay: unix sockets reach only what the sandbox holds
    {"socket-unix", "OK", false},
    {"socketpair", "OK", false},
};

INSTANTIATE_TEST_SUITE_P(SyscallFilter, FilteredCall, testing::ValuesIn(calls),
                         [](const auto& info) {
                             std::string name = info.param.call;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

} // namespace
