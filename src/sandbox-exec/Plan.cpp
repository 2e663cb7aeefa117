// Text form of a plan, for --print-plan and for reading test failures.
#include "Plan.h"

#include "LandlockAbi.h"

#include <array>
#include <utility>

namespace SandboxExec::PlanText {

// A name's place in the table is its bit number, so the names must stay in the order of Landlock's
// access bits: 0x0C has bits 2 and 3 set and gives "read_file read_dir". A mask of 0 gives an
// empty string, and bits from 16 up add nothing.
std::string rights(std::uint64_t access) {
    // The size must match the list: a slot without a name would hold a null pointer, which the
    // append below cannot take.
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

namespace {

// The name of a mount kind as --print-plan writes it ("bind-ro").
std::string kind(MountKind kind) {
    // No default here, so a compiler that checks enum switches can point out a new kind without a
    // name.
    switch (kind) {
    case MountKind::bindReadOnly: return "bind-ro";
    case MountKind::bindWritable: return "bind-rw";
    case MountKind::bindRuntime: return "bind-rw-exec";
    case MountKind::bindData: return "bind-ro-noexec";
    case MountKind::bindTemporary: return "bind-tmp";
    case MountKind::hide: return "hide";
    case MountKind::tmpfs: return "tmpfs";
    case MountKind::proc: return "proc";
    case MountKind::link: return "link";
    case MountKind::file: return "file";
    case MountKind::replace: return "replace";
    }
    return "?";
}

// One line per mount: "bind-ro /usr", "bind-ro /etc/x from /y", "link /bin -> usr/bin", "file /etc/hosts: ...".
std::string describe(const Mount& mount) {
    std::string out = kind(mount.kind) + " " + mount.path;
    switch (mount.kind) {
    case MountKind::bindReadOnly:
    case MountKind::bindWritable:
    case MountKind::bindRuntime:
    case MountKind::bindData:
    case MountKind::bindTemporary:
        // The source is printed only where it differs, so /usr bound from /usr stays "bind-ro
        // /usr".
        if (mount.source != mount.path) out += " from " + mount.source;
        break;
    case MountKind::tmpfs: out += " size " + mount.source; break;
    case MountKind::link: out += " -> " + mount.source; break;
    case MountKind::replace: out += " with " + mount.source; break;
    case MountKind::file:
        out += ": ";
        // A newline in the content becomes a backslash and an n, which keeps the mount on one
        // line.
        for (char c : mount.source) out += c == '\n' ? std::string("\\n") : std::string(1, c);
        break;
    // hide and proc end here with kind and path alone.
    default: break;
    }
    return out;
}

} // namespace

// Items keep the order of the plan's vectors, so two plans that differ only in mount order print
// differently.
std::string describe(const Plan& plan) {
    std::string out;
    for (const auto& grant : plan.grants)
        out += std::string("grant ") + (grant.subtree ? "subtree " : "file ") + grant.path + ": " +
               rights(grant.access) + "\n";
    for (const auto& path : plan.loaderRoots) out += "loader-root " + path + "\n";
    for (const auto& mount : plan.mounts) out += "mount " + describe(mount) + "\n";
    // This line and the next are fixed text that no field of the plan feeds: a change to the
    // network or IPC set-up must be repeated here by hand.
    out += "network: new network namespace, no TCP bind/connect, no socket but AF_UNIX\n";
    out += "ipc: new IPC namespace\n";
    for (const auto& note : plan.notes) out += "note " + note + "\n";
    return out;
}

} // namespace SandboxExec::PlanText
