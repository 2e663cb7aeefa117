// Reading launcher.conf: what it may say, and whose it must be to be believed.
#include "LauncherConfig.h"

#include "Errors.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace SandboxExec::LauncherConfig {
namespace {

// Stripping \r as well lets a file with CRLF line ends parse; text of blanks alone gives an empty
// view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

[[noreturn]] void refuse(const std::string& where, const std::string& why) {
    throw LaunchError(Status::badConfig, where + ": " + why);
}

// Owned by root and writable by no one else: what only root can have written or can change.
bool rootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The directory holding the file and every directory above it: whoever may write one of them
// may put another file in the place of this one.
void checkDirectories(const std::string& path, int directory) {
    // A duplicate, so that the walk can replace and close its own descriptor while the caller's
    // stays open.
    Kelvor::UniqueFd current(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; current && depth < 64; ++depth) {
        struct stat st {};
        if (::fstat(current.get(), &st) != 0) failSystem(Status::badConfig, "fstat", "(a directory above " + path + ")");
        if (!rootsAlone(st)) refuse(path, "not read: a directory above it is not root's alone (owned by root, "
                                          "writable by no one else)");
        // Going up by ".." from the descriptor held follows the real parents, whatever links the
        // path's text went through.
        Kelvor::UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat up {};
        if (!parent || ::fstat(parent.get(), &up) != 0) failSystem(Status::badConfig, "open", "(a directory above " + path + ")");
        // At the root ".." leads back to the same directory, so equal device and inode end the
        // walk, after the root itself has passed the check above.
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return; // the root
        current = std::move(parent);
    }
}

} // namespace

Settings parse(std::string_view text, const std::string& path) {
    Settings settings;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted before blank and comment lines are skipped, so messages give the line number an
        // editor shows.
        ++number;
        const std::string where = path + " line " + std::to_string(number);
        // Without a '#', find returns npos and substr keeps the whole line. "without-namespaces =
        // allow # why" becomes "without-namespaces = allow".
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) refuse(where, "not a \"key = value\" line: " + std::string(line));
        const auto key = trimmed(line.substr(0, equals));
        const auto value = trimmed(line.substr(equals + 1));
        if (key != "without-namespaces") refuse(where, "unknown key \"" + std::string(key) + "\"");
        if (value != "allow" && value != "refuse")
            refuse(where, "without-namespaces is \"allow\" or \"refuse\", not \"" + std::string(value) + "\"");
        // A repeated key is no error: the last line wins.
        settings.withoutNamespaces = value == "allow";
    }
    return settings;
}

Settings read(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string directoryPath = slash == 0 ? "/" : path.substr(0, slash);
    Kelvor::UniqueFd directory(::open(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        // A missing directory means the same as a missing file: the defaults, which refuse to run
        // without namespaces. Other errors throw.
        if (errno == ENOENT) return Settings{};
        failSystem(Status::badConfig, "open", directoryPath);
    }
    // Opened relative to the directory held, so the directory checked below is the one the file
    // came from. O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps a FIFO from
    // blocking the open before its type is checked.
    Kelvor::UniqueFd file(::openat(directory.get(), path.c_str() + slash + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return Settings{};
        failSystem(Status::badConfig, "open", path);
    }
    struct stat st {};
    // Type, owner and mode are taken from the open descriptor, so they describe the very file that
    // is read, even if its name is given to another meanwhile.
    if (::fstat(file.get(), &st) != 0) failSystem(Status::badConfig, "fstat", path);
    if (!S_ISREG(st.st_mode)) refuse(path, "not read: not a regular file");
    if (!rootsAlone(st)) refuse(path, "not read: it is not root's alone (owned by root, writable by no one else)");
    checkDirectories(path, directory.get());
    std::string text(static_cast<std::size_t>(st.st_size > 65536 ? 65536 : st.st_size), '\0');
    const ssize_t got = ::read(file.get(), text.data(), text.size());
    if (got < 0) failSystem(Status::badConfig, "read", path);
    // The read may return less than the size asked for; left in place, the remaining NUL bytes
    // would be parsed as text and refused.
    text.resize(static_cast<std::size_t>(got));
    return parse(text, path);
}

} // namespace SandboxExec::LauncherConfig
