// The command's user: the caller's own ids and names, or the sandbox's user for a root caller.
#include "Users.h"

#include "HostFiles.h"

#include <unistd.h>

#include <string>
#include <string_view>

namespace SandboxExec::Users {
namespace {

// The first field of the line of a passwd or group file whose third field is id.
std::string nameOf(const char* file, unsigned id) {
    const std::string wanted = std::to_string(id);
    const std::string text = HostFiles::read(file).value_or("");
    std::string name = wanted;
    HostFiles::forEachLine(text, [&](std::string_view line) {
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        const auto third = second == std::string_view::npos ? second : line.find(':', second + 1);
        if (third == std::string_view::npos) return true;
        if (line.substr(second + 1, third - second - 1) != wanted || first == 0) return true;
        name = std::string(line.substr(0, first));
        return false;
    });
    return name;
}

} // namespace

User inside() {
    if (::geteuid() == 0) return User{sandboxUid, sandboxGid, sandboxName, sandboxName};
    User user;
    user.uid = ::geteuid();
    user.gid = ::getegid();
    user.name = nameOf("/etc/passwd", user.uid);
    user.group = user.gid == 0 ? "root" : nameOf("/etc/group", user.gid);
    return user;
}

} // namespace SandboxExec::Users
