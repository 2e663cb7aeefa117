// execve with a PATH search; exit statuses 126 and 127 as shells use them.
#include "Exec.h"

#include "Errors.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace SandboxExec::Exec {

std::vector<std::string> candidates(const std::string& word, const char* path) {
    if (word.find('/') != std::string::npos) return {word};
    // The C library's default search path when PATH is unset.
    const std::string search = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = search.find(':', start);
        const auto dir = std::string_view(search).substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the working directory.
        out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + word);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

void command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const auto& word = argv.front();
    if (word.empty()) throw LaunchError(Status::notFound, "empty command name");
    int denied = 0; // the first reason a found file could not be executed
    for (const auto& candidate : candidates(word, std::getenv("PATH"))) {
        ::execve(candidate.c_str(), args.data(), environ);
        const int err = errno;
        if (word.find('/') != std::string::npos)
            throw LaunchError(err == ENOENT || err == ENOTDIR ? Status::notFound : Status::cannotExecute,
                              systemReason("execute", word, err));
        if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT) continue;
        if (err == EACCES) {
            if (!denied) denied = err;
            continue;
        }
        throw LaunchError(Status::cannotExecute, systemReason("execute", candidate, err));
    }
    if (denied) throw LaunchError(Status::cannotExecute, systemReason("execute", word, denied));
    throw LaunchError(Status::notFound, word + ": command not found");
}

} // namespace SandboxExec::Exec
