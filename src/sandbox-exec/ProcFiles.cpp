#include "ProcFiles.h"

#include "Errors.h"
#include "HostFiles.h"

#include <sys/random.h>

#include <cerrno>

namespace SandboxExec::ProcFiles {
namespace {

// Every line with its name and as many fields, each counter 0: the CPU lines of /proc/stat stay (top and
// glibc count the CPUs there), and so does btime, from which ps computes when each process started. The
// counters would show the host's forks, interrupts, context switches, CPU load and paging as they change.
std::string zeroedCounters(const std::string& path) {
    const auto host = HostFiles::read(path);
    if (!host) failSystem(Status::unenforceable, "read", path);
    std::string text;
    text.reserve(host->size());
    HostFiles::forEachLine(*host, [&](std::string_view line) {
        const std::string_view name = HostFiles::nextField(line);
        text += name;
        for (std::string_view value = HostFiles::nextField(line); !value.empty(); value = HostFiles::nextField(line)) {
            text += ' ';
            text += name == "btime" ? value : "0";
        }
        text += '\n';
        return true;
    });
    return text;
}

// A random version 4 UUID, as the kernel writes its boot id.
std::string randomBootId() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        failSystem(Status::unenforceable, "getrandom", "(boot id)");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    const char* const digits = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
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
