/*
 * Turns a failure kind and a message into the text, kind string and exit status that the program
 * reports. One table, info(), supplies all three, so they cannot disagree. The named factories
 * reach the private constructor, which builds the description once; kind() and exitCode() look the
 * table up again on each call.
 */
#include "Errors.h"

#include <cstring>
#include <utility>

namespace SandboxCore {
namespace {

// The pointers refer to string literals, so copies stay valid after info() returns.
struct KindInfo {
    const char* kind;
    const char* prefix;
    int exitCode;
};

KindInfo info(SandboxError::Kind kind) {
    switch (kind) {
    case SandboxError::Kind::usage: return {"usage", "usage error: ", 64};
    case SandboxError::Kind::invalidPath: return {"invalidPath", "invalid path: ", 66};
    case SandboxError::Kind::sandboxUnavailable: return {"sandboxUnavailable", "sandbox unavailable: ", 69};
    case SandboxError::Kind::staging: return {"staging", "staging error: ", 73};
    case SandboxError::Kind::internalError: return {"internal", "internal error: ", 70};
    }
    // Reached only if kind holds none of the listed values.
    return {"internal", "internal error: ", 70};
}

} // namespace

// Members initialise in declaration order, so message_ is filled before description_ reads it; the
// parameter has been moved from by then. For example, usage("missing subcommand") gives "usage
// error: missing subcommand".
SandboxError::SandboxError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), description_(info(kind).prefix + message_) {}

SandboxError SandboxError::usage(std::string m) { return {Kind::usage, std::move(m)}; }
SandboxError SandboxError::invalidPath(std::string m) { return {Kind::invalidPath, std::move(m)}; }
SandboxError SandboxError::sandboxUnavailable(std::string m) { return {Kind::sandboxUnavailable, std::move(m)}; }
SandboxError SandboxError::staging(std::string m) { return {Kind::staging, std::move(m)}; }
SandboxError SandboxError::internalError(std::string m) { return {Kind::internalError, std::move(m)}; }

std::string SandboxError::kind() const { return info(kind_).kind; }
int SandboxError::exitCode() const { return info(kind_).exitCode; }

namespace Errors {

std::string systemReason(int errorNumber) {
    // strerror may share a static buffer; copy at once.
    return std::string(std::strerror(errorNumber));
}

std::string callFailed(const std::string& action, const std::string& object, int errorNumber) {
    return action + " " + object + ": " + systemReason(errorNumber);
}

} // namespace Errors
} // namespace SandboxCore
