// Small text files of the host (/proc, /etc) read whole with read(2): no
// stream objects, whose locale set-up costs a launch more than the reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace SandboxExec::HostFiles {

// The file's whole text; nullopt where it cannot be opened or read (errno tells why).
std::optional<std::string> read(const std::string& path);

// Calls each(line) for every line of text, without its newline; stops early when each returns false.
template <typename Each> void forEachLine(std::string_view text, Each&& each) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (!each(text.substr(0, end))) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// The next field of line separated by blanks (spaces or tabs), taken off its front; empty at the end.
std::string_view nextField(std::string_view& line);

} // namespace SandboxExec::HostFiles
