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
    RunSpec spec{{"kelvor-e2e-probe", "syscall", c.call}};
    {
        Workspace ws;
        ToolRun run = ws.run(Launcher::passThrough, spec);
        ASSERT_EQ(run.status(), 0) << run.describe();
        std::string outside = answer(run, c.call);
        EXPECT_FALSE(outside.starts_with("no answer")) << outside;
        EXPECT_NE(outside, "EPERM") << "the kernel itself refuses the probe; it cannot tell the filter apart";
    }
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    ToolRun run = ws.run(Launcher::real, spec);
    ASSERT_EQ(run.status(), 0) << run.describe();
    EXPECT_EQ(answer(run, c.call), c.inside) << run.describe();
}

INSTANTIATE_TEST_SUITE_P(SyscallFilter, FilteredCall,
                         testing::Values(CallCase{"ptrace", "EPERM"}, CallCase{"process_vm_readv", "EPERM"},
                                         CallCase{"process_vm_writev", "EPERM"}, CallCase{"keyctl", "EPERM"},
                                         CallCase{"add_key", "EPERM"}, CallCase{"bpf", "EPERM"},
                                         CallCase{"perf_event_open", "EPERM"}, CallCase{"userfaultfd", "EPERM"},
                                         CallCase{"io_uring_setup", "EPERM"}, CallCase{"mount", "EPERM"},
                                         CallCase{"umount2", "EPERM"}, CallCase{"fsopen", "EPERM"},
                                         CallCase{"unshare", "EPERM"}, CallCase{"unshare-user", "EPERM"},
                                         CallCase{"clone-namespace", "EPERM"}, CallCase{"setns", "EPERM"},
                                         CallCase{"chroot", "EPERM"}, CallCase{"init_module", "EPERM"},
                                         CallCase{"finit_module", "EPERM"}, CallCase{"kexec_load", "EPERM"},
                                         CallCase{"reboot", "EPERM"}, CallCase{"swapon", "EPERM"},
                                         CallCase{"swapoff", "EPERM"}, CallCase{"settimeofday", "EPERM"},
                                         CallCase{"clock_settime", "EPERM"}, CallCase{"personality", "EPERM"},
                                         CallCase{"socket-inet", "EPERM"}, CallCase{"socket-unix", "EPERM"},
                                         // the one socket call that stays: a pair connects nothing outside
                                         CallCase{"socketpair", "OK"}),
                         [](const auto& info) {
                             std::string name = info.param.call;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

} // namespace
