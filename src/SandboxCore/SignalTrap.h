// Turns SIGINT, SIGTERM and SIGHUP into one byte each on a pipe the tool
// writes to itself, and ignores SIGPIPE. Installed once, kept for the process.
#pragma once

#include <array>
#include <csignal>
#include <optional>

namespace SandboxCore::SignalTrap {

inline constexpr std::array<int, 3> trapped{SIGINT, SIGTERM, SIGHUP};

// Read end of the trap's pipe, or -1 when the pipe could not be made.
int install();

// One signal that arrived and was not taken yet; never blocks.
std::optional<int> pending();

} // namespace SandboxCore::SignalTrap
