// The command's user: the caller's own ids and names, or the sandbox's user for a root caller.
#include "Users.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace SandboxExec::Users {
namespace {

// The first field of the line of a passwd or group file whose third field is id.
std::string nameOf(const char* file, unsigned id) {
    std::ifstream in(file);
    const std::string wanted = std::to_string(id);
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        const auto third = second == std::string::npos ? second : line.find(':', second + 1);
        if (third == std::string::npos) continue;
        if (line.compare(second + 1, third - second - 1, wanted) == 0 && first > 0) return line.substr(0, first);
    }
    return wanted;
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
