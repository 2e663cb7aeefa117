// The supervisor's answers to the calls that change a file's metadata (mode,
// owner, times, extended attributes), which Landlock does not govern: the
// object is resolved and opened here, allowed only inside the writable places,
// and changed here through our own descriptor, with the command's ids and no
// capability, so the kernel applies the command's own permission checks.
#include "SupervisorCalls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
#ifndef SYS_removexattrat
#define SYS_removexattrat 466
#endif

namespace SandboxExec::Supervisor {
namespace {

// Resolves, checks the place and that the caller still waits, then acts on what was checked.
template <class Act> std::int64_t onTarget(const Command& c, const Rules& rules, const Naming& naming, Act act) {
    const Target target = resolve(c, naming);
    requireInside(target, rules.writable);
    c.checkStillWaiting();
    if (act(target) != 0) throw CallError{errno};
    return 0;
}

std::int64_t changeMode(const Command& c, const Rules& rules, const Naming& naming, std::uint64_t mode) {
    return onTarget(c, rules, naming, [&](const Target& t) {
        if (t.type == S_IFLNK) return errno = EOPNOTSUPP, -1; // Linux keeps no mode on a link
        return ::fchmodat(AT_FDCWD, t.viaProc().c_str(), static_cast<mode_t>(mode & 07777), 0);
    });
}

std::int64_t changeOwner(const Command& c, const Rules& rules, const Naming& naming, int uidArg) {
    const auto uid = static_cast<uid_t>(c.intArg(uidArg));
    const auto gid = static_cast<gid_t>(c.intArg(uidArg + 1));
    return onTarget(c, rules, naming,
                    [&](const Target& t) { return ::fchownat(t.fd.get(), "", uid, gid, AT_EMPTY_PATH); });
}

std::int64_t changeTimes(const Command& c, const Rules& rules, const Naming& naming, const timespec* times) {
    return onTarget(c, rules, naming,
                    [&](const Target& t) { return ::utimensat(t.fd.get(), "", times, AT_EMPTY_PATH); });
}

// utimes and futimesat take microseconds; the kernel's own range check.
std::optional<std::array<timespec, 2>> fromTimevals(const Command& c, std::uint64_t address) {
    if (!address) return std::nullopt;
    const auto raw = c.bytes(address, 2 * sizeof(timeval));
    std::array<timespec, 2> times{};
    for (int i = 0; i < 2; ++i) {
        timeval tv{};
        std::memcpy(&tv, raw.data() + i * sizeof tv, sizeof tv);
        if (tv.tv_usec < 0 || tv.tv_usec >= 1000000) throw CallError{EINVAL};
        times[i] = {tv.tv_sec, tv.tv_usec * 1000};
    }
    return times;
}

std::optional<std::array<timespec, 2>> fromTimespecs(const Command& c, std::uint64_t address) {
    if (!address) return std::nullopt;
    const auto raw = c.bytes(address, 2 * sizeof(timespec));
    std::array<timespec, 2> times{};
    std::memcpy(times.data(), raw.data(), raw.size());
    return times;
}

std::int64_t changeTimes(const Command& c, const Rules& rules, const Naming& naming,
                         const std::optional<std::array<timespec, 2>>& times) {
    return changeTimes(c, rules, naming, times ? times->data() : nullptr);
}

std::int64_t setAttribute(const Command& c, const Rules& rules, const Naming& naming, int nameArg,
                          std::uint64_t value, std::uint64_t size, int flags) {
    const std::string name = attributeName(c, nameArg);
    if (size > XATTR_SIZE_MAX) throw CallError{E2BIG};
    const auto bytes = size ? c.bytes(value, size) : std::vector<char>();
    return onTarget(c, rules, naming, [&](const Target& t) {
        if (t.type == S_IFLNK) return errno = EPERM, -1; // no user attributes on links
        return ::setxattr(t.viaProc().c_str(), name.c_str(), bytes.data(), bytes.size(), flags);
    });
}

// setxattr, lsetxattr and fsetxattr: name, value, size and flags follow the object.
std::int64_t setAttributeOf(const Command& c, const Rules& rules, const Naming& naming) {
    return setAttribute(c, rules, naming, 1, c.arg(2), c.arg(3), c.intArg(4));
}

std::int64_t removeAttribute(const Command& c, const Rules& rules, const Naming& naming, int nameArg) {
    const std::string name = attributeName(c, nameArg);
    return onTarget(c, rules, naming, [&](const Target& t) {
        if (t.type == S_IFLNK) return errno = EPERM, -1;
        return ::removexattr(t.viaProc().c_str(), name.c_str());
    });
}

std::int64_t setAttributeAt(const Command& c, const Rules& rules) {
    const AttributeArgs args = attributeArgs(c);
    return setAttribute(c, rules, byAt(c, c.intArg(2)), 3, args.value, args.size, static_cast<int>(args.flags));
}

// chattr's flags and the extended flags of FS_IOC_FSSETXATTR, on a descriptor: set through a descriptor of our
// own, opened again (for reading, as the ioctls need an open file) from the object that was checked.
std::int64_t setInodeFlags(const Command& c, const Rules& rules) {
    const auto request = static_cast<unsigned>(c.intArg(1));
    const auto size = request == FS_IOC_FSSETXATTR ? sizeof(fsxattr) : sizeof(int);
    auto value = c.bytes(c.arg(2), size);
    return onTarget(c, rules, byDescriptor(c), [&](const Target& t) {
        Kelvor::UniqueFd file(::open(t.viaProc().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        return file ? ::ioctl(file.get(), request, value.data()) : -1;
    });
}

using R = const Rules&;
using C = const Command&;

const Handler handlers[] = {
#ifdef SYS_chmod
    {SYS_chmod, [](C c, R r) { return changeMode(c, r, byPath(c, 0, true), c.arg(1)); }},
    {SYS_chown, [](C c, R r) { return changeOwner(c, r, byPath(c, 0, true), 1); }},
    {SYS_lchown, [](C c, R r) { return changeOwner(c, r, byPath(c, 0, false), 1); }},
    {SYS_utime,
     [](C c, R r) {
         std::optional<std::array<timespec, 2>> times;
         if (c.arg(1)) {
             const auto raw = c.bytes(c.arg(1), sizeof(utimbuf));
             utimbuf buf{};
             std::memcpy(&buf, raw.data(), sizeof buf);
             times = std::array<timespec, 2>{timespec{buf.actime, 0}, timespec{buf.modtime, 0}};
         }
         return changeTimes(c, r, byPath(c, 0, true), times);
     }},
    {SYS_utimes, [](C c, R r) { return changeTimes(c, r, byPath(c, 0, true), fromTimevals(c, c.arg(1))); }},
    {SYS_futimesat,
     [](C c, R r) { return changeTimes(c, r, Naming{c.intArg(0), c.arg(1), true, false}, fromTimevals(c, c.arg(2))); }},
#endif
    {SYS_fchmod, [](C c, R r) { return changeMode(c, r, byDescriptor(c), c.arg(1)); }},
    {SYS_fchmodat, [](C c, R r) { return changeMode(c, r, Naming{c.intArg(0), c.arg(1), true, false}, c.arg(2)); }},
    {SYS_fchmodat2, [](C c, R r) { return changeMode(c, r, byAt(c, c.intArg(3)), c.arg(2)); }},
    {SYS_fchown, [](C c, R r) { return changeOwner(c, r, byDescriptor(c), 1); }},
    {SYS_fchownat, [](C c, R r) { return changeOwner(c, r, byAt(c, c.intArg(4)), 2); }},
    {SYS_utimensat,
     [](C c, R r) {
         // Without a path the descriptor itself, and then no flag is allowed.
         const int flags = c.intArg(3);
         if (!c.arg(1) && flags) throw CallError{EINVAL};
         return changeTimes(c, r, byAt(c, flags), fromTimespecs(c, c.arg(2)));
     }},
    {SYS_setxattr, [](C c, R r) { return setAttributeOf(c, r, byPath(c, 0, true)); }},
    {SYS_lsetxattr, [](C c, R r) { return setAttributeOf(c, r, byPath(c, 0, false)); }},
    {SYS_fsetxattr, [](C c, R r) { return setAttributeOf(c, r, byDescriptor(c)); }},
    {SYS_setxattrat, setAttributeAt},
    {SYS_removexattr, [](C c, R r) { return removeAttribute(c, r, byPath(c, 0, true), 1); }},
    {SYS_lremovexattr, [](C c, R r) { return removeAttribute(c, r, byPath(c, 0, false), 1); }},
    {SYS_fremovexattr, [](C c, R r) { return removeAttribute(c, r, byDescriptor(c), 1); }},
    {SYS_removexattrat, [](C c, R r) { return removeAttribute(c, r, byAt(c, c.intArg(2)), 3); }},
};

const Handler ioctls[] = {{SYS_ioctl, setInodeFlags}};

} // namespace

std::span<const Handler> metadataHandlers() { return handlers; }
std::span<const Handler> inodeFlagHandlers() { return ioctls; }

} // namespace SandboxExec::Supervisor
