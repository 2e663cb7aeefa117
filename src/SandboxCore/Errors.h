// The one failure type of the tool: a kind and a message. The kind fixes the
// kind string of the error document, the prefix of the text and the exit status.
#pragma once

#include <exception>
#include <string>

namespace SandboxCore {

class SandboxError : public std::exception {
public:
    enum class Kind { usage, invalidPath, sandboxUnavailable, staging, internalError };

    static SandboxError usage(std::string message);
    static SandboxError invalidPath(std::string message);
    static SandboxError sandboxUnavailable(std::string message);
    static SandboxError staging(std::string message);
    static SandboxError internalError(std::string message);

    Kind which() const { return kind_; }
    const std::string& message() const { return message_; }
    // The kind string of the error document ("internal" for internalError).
    std::string kind() const;
    // Prefix of the kind followed by the message, nothing added or removed.
    const std::string& description() const { return description_; }
    int exitCode() const;
    const char* what() const noexcept override { return description_.c_str(); }

private:
    SandboxError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
    std::string description_;
};

namespace Errors {

// strerror text of an error number, copied out of the C library's storage.
std::string systemReason(int errorNumber);

// "<action> <object>: <strerror>", the shape of every failed-system-call message.
std::string callFailed(const std::string& action, const std::string& object, int errorNumber);

} // namespace Errors
} // namespace SandboxCore
