#include "ProcFiles.h"

#include "Errors.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace SandboxExec::ProcFiles {
namespace {

// Every line with its name and as many fields, each counter 0: the CPU lines of /proc/stat stay (top and
// glibc count the CPUs there), and so does btime, from which ps computes when each process started. The
// counters would show the host's forks, interrupts, context switches, CPU load and paging as they change.
std::string zeroedCounters(const std::string& path) {
    std::ifstream host(path);
    if (!host) failSystem(Status::unenforceable, "open", path);
    std::string text;
    for (std::string line; std::getline(host, line);) {
        std::istringstream fields(line);
        std::string name, value;
        fields >> name;
        text += name;
        while (fields >> value) {
            text += ' ';
            text += name == "btime" ? value : "0";
        }
        text += "\n";
    }
    return text;
}

// A random version 4 UUID, as the kernel writes its boot id.
std::string randomBootId() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        failSystem(Status::unenforceable, "getrandom", "(boot id)");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string text;
    for (int i = 0; i < 16; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex;
    }
    return text + "\n";
}

} // namespace

std::string make(std::string_view name, const std::string& path) {
    if (name == zeroed) return zeroedCounters(path);
    if (name == bootId) return randomBootId();
    throw LaunchError(Status::unenforceable, "no replacement named " + std::string(name) + " for " + path);
}

} // namespace SandboxExec::ProcFiles
