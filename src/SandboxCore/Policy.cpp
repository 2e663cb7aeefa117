#include "Policy.h"

#include "Errors.h"
#include "Paths.h"
#include "ProfileBuilder.h"
#include "SessionMark.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace SandboxCore {
namespace {

// True when candidate is the home directory or one of its ancestors.
bool containsHome(const std::string& candidate, const std::string& home) {
    return Paths::isSameOrInside(home, candidate);
}

void checkNotProtected(const std::string& path, const std::string& label,
                       const std::vector<std::string>& protectedPaths) {
    for (const auto& p : protectedPaths) {
        if (Paths::isSameOrInside(path, p) || Paths::isSameOrInside(p, path))
            throw SandboxError::invalidPath(label + " overlaps protected location " + p + ": " + path);
    }
}

// Every path argument byte for byte, before any of them is looked up.
void requireUtf8Arguments(const std::string& session, const std::vector<std::string>& reads,
                          const std::vector<std::string>& runtimes) {
    Paths::requireUtf8(session, "--session");
    for (const auto& entry : reads) Paths::requireUtf8(entry, "--read");
    for (const auto& entry : runtimes) Paths::requireUtf8(entry, "--runtime");
}

} // namespace

void SandboxPolicy::checkStaysInSession(const std::string& given, const std::string& resolved,
                                        const std::string& session, const std::string& label) {
    // What lies in a session, this run's or any other a run has marked, may have been left
    // there by a command: a link of theirs must not make this run grant or copy in what lies
    // outside that session. The innermost session holding a directory is the one it must stay in.
    const auto containerOf = [&session](const std::string& dir) {
        std::string around = SessionMark::sessionAround(dir);
        if (Paths::isSameOrInside(dir, session) && around.size() < session.size()) around = session;
        return around;
    };
    if (const std::string link = Paths::linkLeaving(given, containerOf); !link.empty())
        throw SandboxError::invalidPath(label + " leaves the session through the link " + link + ": " + resolved);
}

std::vector<std::string> SandboxPolicy::protectedDirs(const std::string& home) {
    return {home + "/.ssh",
            home + "/.gnupg",
            home + "/.aws",
            home + "/.config",
            home + "/Library/Keychains",
            home + "/Library/CloudStorage",
            home + "/Library/Mobile Documents",
            "/Volumes"};
}

SandboxPolicy SandboxPolicy::make(const std::string& session, const std::vector<std::string>& reads,
                                  const std::vector<std::string>& runtimes,
                                  const std::optional<std::string>& home) {
    // The home directory comes first: a failed lookup wins over every other problem.
    const std::string homeDir = home ? Paths::resolve(*home) : Paths::userHome();
    requireUtf8Arguments(session, reads, runtimes);

    const std::string s = Paths::resolve(session);
    if (Paths::kind(s) != Paths::Kind::directory)
        throw SandboxError::invalidPath("--session is not a directory: " + s);
    if (containsHome(s, homeDir))
        throw SandboxError::invalidPath("--session must not be the home directory or one of its ancestors: " + s);
    for (const auto& root : ProfileBuilder::systemReadRoots) {
        if (Paths::isSameOrInside(s, root))
            throw SandboxError::invalidPath("--session must not be inside system path " + root + ": " + s);
    }
    struct stat st {};
    if (::stat(s.c_str(), &st) != 0 || st.st_uid != ::getuid())
        throw SandboxError::invalidPath("--session must be owned by the current user: " + s);
    const auto protectedPaths = protectedDirs(homeDir);
    checkNotProtected(s, "--session", protectedPaths);

    std::set<std::string> readSet;
    for (const auto& entry : reads) {
        std::string r = Paths::resolve(entry);
        checkStaysInSession(entry, r, s, "--read");
        if (Paths::kind(r) != Paths::Kind::regularFile)
            throw SandboxError::invalidPath("--read must be a regular file: " + r);
        checkNotProtected(r, "--read", protectedPaths);
        readSet.insert(std::move(r));
    }

    std::set<std::string> runtimeSet;
    for (const auto& entry : runtimes) {
        std::string t = Paths::resolve(entry);
        checkStaysInSession(entry, t, s, "--runtime");
        if (Paths::kind(t) != Paths::Kind::directory)
            throw SandboxError::invalidPath("--runtime must be a directory: " + t);
        if (containsHome(t, homeDir))
            throw SandboxError::invalidPath("--runtime must not be the home directory or an ancestor of it: " + t);
        if (Paths::isSameOrInside(s, t))
            throw SandboxError::invalidPath("--runtime must not contain the session: " + t);
        checkNotProtected(t, "--runtime", protectedPaths);
        runtimeSet.insert(std::move(t));
    }

    // std::set<std::string> orders by bytes, which is code-point order for UTF-8.
    return SandboxPolicy{s, {readSet.begin(), readSet.end()}, {runtimeSet.begin(), runtimeSet.end()}, homeDir};
}

} // namespace SandboxCore
