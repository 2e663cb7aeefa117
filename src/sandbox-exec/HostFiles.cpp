/*
 * Reads a file to its end in chunks and cuts blank-separated fields from a line without copying
 * them.
 */
#include "HostFiles.h"

#include "UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace SandboxExec::HostFiles {

std::optional<std::string> read(const std::string& path) {
    const Kelvor::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // Only a read of 0 ends the text, since files in /proc report no usable size beforehand.
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string_view nextField(std::string_view& line) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    const std::string_view field = line.substr(0, end);
    // The blank after the field stays for the next call to skip: "ab cd" yields "ab" and leaves "
    // cd".
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

} // namespace SandboxExec::HostFiles
