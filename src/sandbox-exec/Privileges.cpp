// Capabilities and no-new-privileges, without libcap: a handful of prctl calls.
#include "Privileges.h"

#include "Errors.h"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace SandboxExec::Privileges {

namespace {

// Without these, a process of uid 0 regains full capabilities at every execve.
void lockSecureBits() {
    // Each bit comes with its lock, so it cannot be changed back later. SECBIT_KEEP_CAPS itself is
    // left out while its lock is set, which fixes it at off.
    constexpr unsigned long lockedBits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                         SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                         SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, lockedBits, 0, 0, 0) != 0)
        failSystem(Status::unenforceable, "prctl", "PR_SET_SECUREBITS");
}

void dropBoundingSet() {
    // 64 is only an upper bound: where the last known capability is 40, the call for 41 gives
    // EINVAL and ends the loop.
    for (unsigned long cap = 0; cap < 64; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
        if (errno == EINVAL) break; // past the last capability this kernel knows
        failSystem(Status::unenforceable, "prctl PR_CAPBSET_DROP", std::to_string(cap));
    }
}

// Empty ambient, effective, permitted and inheritable sets (dropping needs no privilege), then no new privileges.
void emptySetsAndNoNewPrivileges() {
    // EINVAL is let through because a kernel without ambient capabilities has no such set to
    // clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        failSystem(Status::unenforceable, "prctl", "PR_CAP_AMBIENT_CLEAR_ALL");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits each set into two 32-bit words, hence an array; zeroed, it asks for empty
    // sets.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0) failSystem(Status::unenforceable, "capset", "(all empty)");
    // Reads the sets back into the same array, so the check below sees what the kernel holds and
    // not what was asked for.
    if (::syscall(SYS_capget, &header, data) != 0) failSystem(Status::unenforceable, "capget", "");
    for (const auto& set : data)
        if (set.effective || set.permitted || set.inheritable)
            throw LaunchError(Status::unenforceable, "capabilities are still held after dropping them");
    // Cannot be undone, and children and executed programs inherit it.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failSystem(Status::unenforceable, "prctl", "PR_SET_NO_NEW_PRIVS");
}

bool holdsSetpcap() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) failSystem(Status::unenforceable, "capget", "");
    // CAP_SETPCAP is 8, so this tests mask 0x100 in word 0.
    return (data[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) != 0;
}

} // namespace

// The order matters: the first two steps need CAP_SETPCAP, which the third gives up.
void dropAll(Report& report) {
    lockSecureBits();
    dropBoundingSet();
    emptySetsAndNoNewPrivileges();
    report.layers.push_back("no capabilities, no new privileges");
}

// Without CAP_SETPCAP the kernel refuses changes to the secure bits and the bounding set, so both
// are left as they are and only the last step runs. The report line is the same either way.
void dropHeld(Report& report) {
    if (holdsSetpcap()) return dropAll(report);
    emptySetsAndNoNewPrivileges();
    report.layers.push_back("no capabilities, no new privileges");
}

} // namespace SandboxExec::Privileges
