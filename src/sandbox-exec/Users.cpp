// Reads the names of the running user and group from the host's files.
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

User current() {
    User user;
    user.uid = ::geteuid();
    user.gid = ::getegid();
    user.name = user.uid == 0 ? "root" : nameOf("/etc/passwd", user.uid);
    user.group = user.gid == 0 ? "root" : nameOf("/etc/group", user.gid);
    return user;
}

} // namespace SandboxExec::Users
