// The supervisor's answers to the calls that read a file's extended attributes:
// an attribute's value is content, but the kernel asks only for read permission
// on the inode, which Landlock does not govern (it checks reading at an open).
// So the object is resolved and opened here, answered only where the grants let
// the command read it, and read here through our own descriptor; the value is
// copied into the command's memory as the kernel would copy it out.
#include "SupervisorCalls.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef SYS_listxattrat
#define SYS_listxattrat 465
#endif

namespace SandboxExec::Supervisor {
namespace {

// Every form, the descriptor ones too, is answered for readable objects only: a descriptor may be an O_PATH
// one, which Landlock lets the command open anywhere without checking that it may read.
template <class Read>
std::int64_t readOf(const Command& c, const Rules& rules, const Naming& naming, std::uint64_t buffer,
                    std::uint64_t size, Read read) {
    const Target target = resolve(c, naming);
    requireReadable(target, rules);
    // As the kernel: a size above the largest value or list is taken as that largest; 0 asks for the size.
    std::vector<char> value(std::min<std::uint64_t>(size, XATTR_SIZE_MAX));
    const ssize_t length = read(target.viaProc(), value.data(), value.size());
    if (length < 0) throw CallError{errno};
    c.checkStillWaiting();
    if (size) c.write(buffer, std::span<const char>(value.data(), static_cast<std::size_t>(length)));
    return length;
}

// getxattr, lgetxattr and fgetxattr: name, value and size follow the object.
std::int64_t value(const Command& c, const Rules& rules, const Naming& naming, int nameArg, std::uint64_t buffer,
                   std::uint64_t size) {
    const std::string name = attributeName(c, nameArg);
    // Through /proc/self/fd/N, whose link leads to the object itself (a link too, opened without following).
    return readOf(c, rules, naming, buffer, size, [&](const std::string& object, char* into, std::size_t room) {
        return ::getxattr(object.c_str(), name.c_str(), into, room);
    });
}

std::int64_t names(const Command& c, const Rules& rules, const Naming& naming, std::uint64_t buffer,
                   std::uint64_t size) {
    return readOf(c, rules, naming, buffer, size, [](const std::string& object, char* into, std::size_t room) {
        return ::listxattr(object.c_str(), into, room);
    });
}

// getxattrat: a read takes no flags.
std::int64_t valueAt(const Command& c, const Rules& rules) {
    const AttributeArgs args = attributeArgs(c);
    if (args.flags) throw CallError{EINVAL};
    return value(c, rules, byAt(c, c.intArg(2)), 3, args.value, args.size);
}

using R = const Rules&;
using C = const Command&;

const Handler handlers[] = {
    {SYS_getxattr, [](C c, R r) { return value(c, r, byPath(c, 0, true), 1, c.arg(2), c.arg(3)); }},
    {SYS_lgetxattr, [](C c, R r) { return value(c, r, byPath(c, 0, false), 1, c.arg(2), c.arg(3)); }},
    {SYS_fgetxattr, [](C c, R r) { return value(c, r, byDescriptor(c), 1, c.arg(2), c.arg(3)); }},
    {SYS_getxattrat, valueAt},
    {SYS_listxattr, [](C c, R r) { return names(c, r, byPath(c, 0, true), c.arg(1), c.arg(2)); }},
    {SYS_llistxattr, [](C c, R r) { return names(c, r, byPath(c, 0, false), c.arg(1), c.arg(2)); }},
    {SYS_flistxattr, [](C c, R r) { return names(c, r, byDescriptor(c), c.arg(1), c.arg(2)); }},
    {SYS_listxattrat, [](C c, R r) { return names(c, r, byAt(c, c.intArg(2)), c.arg(3), c.arg(4)); }},
};

} // namespace

std::span<const Handler> attributeReadHandlers() { return handlers; }

} // namespace SandboxExec::Supervisor
