/*
 * Asks the kernel where paths lead and what they name, and does the rest of its work on path text.
 * resolve() yields the canonical form that the containment tests compare, while linkLeaving()
 * takes the path as it was written, because a resolved path no longer shows the links it passed
 * through. Callers therefore resolve first, which reports a bad path by throwing, and then walk
 * the original. The two quoting functions turn a path into profile text or into a readable
 * message.
 */
#include "Paths.h"

#include "Errors.h"
#include "PathText.h"
#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SandboxCore::Paths {
namespace {

// Works on text alone and ignores trailing slashes: "/a/b/" gives "/a". The root is its own parent
// and a bare name gives "", the two values that end the climb in ancestors().
std::string parentOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

} // namespace

std::string resolve(const std::string& path) {
    if (path.empty()) throw SandboxError::invalidPath("empty path");
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        // Saved at once, since building the message may allocate and overwrite errno.
        int err = errno;
        throw SandboxError::invalidPath("cannot resolve " + Text::decodeUtf8(path) + ": " + Errors::systemReason(err));
    }
    const std::string canonical = resolved.get();
    // Checked on the result as well, because a plain ASCII path can lead through a link to a name
    // in other bytes.
    if (!Text::isUtf8(canonical))
        throw SandboxError::invalidPath("cannot resolve " + Text::decodeUtf8(path) + ": not valid UTF-8: " +
                                        Text::decodeUtf8(canonical));
    return canonical;
}

void requireUtf8(const std::string& path, const std::string& label) {
    if (!Text::isUtf8(path))
        throw SandboxError::invalidPath(label + " is not valid UTF-8: " + Text::decodeUtf8(path));
}

std::string linkLeaving(const std::string& path, const std::string& container) {
    return linkLeaving(path, [&container](const std::string& dir) {
        return isSameOrInside(dir, container) ? container : std::string();
    });
}

// Walks the path one component at a time, with current holding the link-free directory reached so
// far. With container "/s" and "/s/a" linking to "../out", the path "/s/a/f" stops at "a" and
// gives "/s/a -> ../out". A component that cannot be examined also gives "", so path must have
// been resolved beforehand.
std::string linkLeaving(const std::string& path, const std::function<std::string(const std::string&)>& containerOf) {
    std::string current = "/";
    if (!path.starts_with('/')) {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) return "";
        current = Text::decodeUtf8(cwd.get());
    }
    // The components still to walk, the next one last; a link's target takes the link's place.
    std::vector<std::string> rest;
    // Appends the components in reverse, so that rest.back() is the next to walk: "a//b/" adds
    // "b", then "a". Empty parts are dropped.
    const auto push = [&rest](const std::string& text) {
        std::vector<std::string> parts;
        for (std::size_t start = 0; start <= text.size();) {
            const auto slash = std::min(text.find('/', start), text.size());
            if (slash > start) parts.push_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
    };
    push(path);
    for (int links = 0; !rest.empty();) {
        const std::string part = rest.back();
        rest.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            // Dropping the last name is right only because current holds no links; after a link,
            // the text parent could differ from the real one.
            current = parentOf(current);
            continue;
        }
        const std::string next = (current == "/" ? "" : current) + "/" + part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) return "";
        if (!S_ISLNK(st.st_mode)) {
            current = next;
            continue;
        }
        char target[PATH_MAX];
        // readlink writes no terminator, so one byte is kept free for it.
        const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
        if (n < 0 || ++links > 40) return ""; // resolve() above walked the same links
        target[n] = '\0';
        // The container is that of the directory holding the link, and it is compared with the end
        // of the whole chain, so a link that leaves by way of a second link is caught too.
        if (const std::string container = containerOf(current);
            !container.empty() && !isSameOrInside(resolve(next), container))
            return next + " -> " + Text::decodeUtf8(target);
        // A relative target continues from current, which is still the link's own directory.
        if (target[0] == '/') current.assign(1, '/'); // not = "/": gcc 12 reports a false -Wrestrict there
        push(target);
    }
    return "";
}

Kind kind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        throw SandboxError::invalidPath("cannot stat " + path + ": " + Errors::systemReason(err));
    }
    switch (st.st_mode & S_IFMT) {
    case S_IFREG: return Kind::regularFile;
    case S_IFDIR: return Kind::directory;
    default: return Kind::other;
    }
}

bool exists(const std::string& path) {
    struct stat st {};
    // Any lstat failure counts as absent, including a parent directory that may not be searched.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ancestors(const std::string& path) {
    std::vector<std::string> chain;
    // Climbs from the nearest parent, so the chain is reversed on return: "/a/b/c" gives "/a",
    // "/a/b".
    for (std::string p = parentOf(path); p != "/" && !p.empty(); p = parentOf(p)) chain.push_back(p);
    return {chain.rbegin(), chain.rend()};
}

bool isSameOrInside(const std::string& path, const std::string& container) {
    return Kelvor::PathText::isSameOrInside(path, container);
}

std::string userHome() {
    const struct passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr)
        throw SandboxError::internalError("cannot look up home directory");
    // Copy out of the C library's storage before anything else runs.
    std::string home = entry->pw_dir;
    // Made canonical so that text comparisons with other resolved paths hold.
    return resolve(home);
}

std::string debugForm(const std::string& path) {
    std::string out = "\"";
    for (char ch : path) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters below.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out.push_back(ch);
            }
        }
    }
    return out + "\"";
}

// Escapes the quote and the backslash, since a bare quote would end the string early and leave the
// rest of the path to be read as profile rules.
std::string sbplQuote(const std::string& path) {
    // Controls are all ASCII, so a byte test over UTF-8 text is a scalar test.
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            throw SandboxError::invalidPath("path contains a control character: " + debugForm(path));
    }
    std::string out = "\"";
    for (char ch : path) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '"') out += "\\\"";
        else out.push_back(ch);
    }
    return out + "\"";
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    // A trailing slash leaves nothing after it: "/a/b/" gives "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace SandboxCore::Paths
