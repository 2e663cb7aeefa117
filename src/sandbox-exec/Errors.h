// The launcher's one failure type and its exit statuses: every step throws a
// LaunchError with the status the launcher must exit with and a reason line.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace SandboxExec {

namespace Status {
inline constexpr int usage = 64;          // bad command line
inline constexpr int badProfile = 65;     // a profile form this launcher does not understand
inline constexpr int unenforceable = 71;  // a profile this kernel or machine cannot enforce
inline constexpr int badConfig = 78;      // the installation's launcher.conf is malformed or not safely owned
inline constexpr int cannotExecute = 126; // the command exists but cannot be executed
inline constexpr int notFound = 127;      // the command cannot be found
} // namespace Status

class LaunchError : public std::runtime_error {
public:
    LaunchError(int status, const std::string& reason) : std::runtime_error(reason), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// "action object: strerror(err)", the form of every failed system call's message.
std::string systemReason(std::string_view action, std::string_view object, int err);

// Throws a LaunchError for the failed call described by action and object, with errno's text.
[[noreturn]] void failSystem(int status, std::string_view action, std::string_view object);

} // namespace SandboxExec
