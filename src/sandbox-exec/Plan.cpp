// Text form of a plan, for --print-plan and for reading test failures.
#include "Plan.h"

#include "LandlockAbi.h"

#include <array>
#include <utility>

namespace SandboxExec::PlanText {

std::string rights(std::uint64_t access) {
    static const std::array<const char*, 16> names{
        "execute",   "write_file", "read_file", "read_dir",   "remove_dir", "remove_file",
        "make_char", "make_dir",   "make_reg",  "make_sock",  "make_fifo",  "make_block",
        "make_sym",  "refer",      "truncate",  "ioctl_dev",
    };
    std::string out;
    for (std::size_t bit = 0; bit < names.size(); ++bit) {
        if (!(access & (1ULL << bit))) continue;
        if (!out.empty()) out += ' ';
        out += names[bit];
    }
    return out;
}

std::string describe(const Plan& plan) {
    std::string out;
    for (const auto& grant : plan.grants)
        out += std::string("grant ") + (grant.subtree ? "subtree " : "file ") + grant.path + ": " +
               rights(grant.access) + "\n";
    for (const auto& path : plan.loaderRoots) out += "loader-root " + path + "\n";
    for (const auto& path : plan.writable) out += "writable " + path + "\n";
    for (const auto& path : plan.readOnly) out += "read-only " + path + "\n";
    for (const auto& path : plan.hidden) out += "hidden " + path + "\n";
    out += std::string("private-shm ") + (plan.privateShm ? "yes" : "no") + "\n";
    out += std::string("sysctl-read ") + (plan.sysctlRead ? "yes" : "no") + "\n";
    out += "network denied: new network namespace, no TCP bind/connect, socket() refused\n";
    out += "ipc: new IPC namespace\n";
    for (const auto& note : plan.notes) out += "note " + note + "\n";
    return out;
}

} // namespace SandboxExec::PlanText
