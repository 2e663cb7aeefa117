// Reads the profile language, exactly the forms kelvor-sandbox's profile builder
// writes, into a list of rules. Anything else is refused with a ProfileError
// naming the form; nothing here exits or touches the file system.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace SandboxExec {

enum class Effect { allow, deny };

enum class Operation {
    defaultRule,       // default
    processFork,       // process-fork
    processExec,       // process-exec
    signal,            // signal
    sysctlRead,        // sysctl-read
    fileReadAll,       // file-read*
    fileReadMetadata,  // file-read-metadata
    fileWriteAll,      // file-write*
    fileWriteData,     // file-write-data
    fileMapExecutable, // file-map-executable
    networkAll,        // network*
    ipcPosixSem,       // ipc-posix-sem
};

enum class FilterKind { subpath, literal, targetSameSandbox };

struct Filter {
    FilterKind kind;
    std::string path; // empty for targetSameSandbox
    bool operator==(const Filter&) const = default;
};

struct Rule {
    Effect effect;
    std::vector<Operation> operations;
    std::vector<Filter> filters;
    bool operator==(const Rule&) const = default;
};

struct Profile {
    std::vector<Rule> rules; // in the order written; "(version 1)" is not a rule
};

// Thrown for any text the reader does not accept; the launcher exits 65 with it.
class ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace ProfileReader {

// Parses a whole profile text. Throws ProfileError naming the first form it
// refuses. Accepts only "(version 1)" (once, first), comments, and allow/deny
// rules over the operations and filters the profile builder writes.
Profile read(std::string_view text);

// True for the operations whose rules take path filters.
bool isFileOperation(Operation operation);

} // namespace ProfileReader
} // namespace SandboxExec
