// The mark every run leaves on its session: a file that tells later runs, whatever their own
// session, that a sandboxed command could write in that directory, so that a link found
// below it may be the command's and not the caller's.
#pragma once

#include <string>

namespace SandboxCore::SessionMark {

// The name of the mark in the session directory; the profile keeps it from being written,
// removed or replaced while a command runs.
inline constexpr const char* fileName = ".kelvor-session";

// Makes sessionDir/.kelvor-session a regular file of mode 0600, removing whatever else a command
// of an earlier run put under that name (never following a link). A session on a read-only file
// system is left unmarked: no command can write there. Throws internalError when it cannot
// otherwise: a run on a session that cannot be marked would leave links nobody could tell from
// the caller's.
void place(const std::string& sessionDir);
// The innermost directory from dir (canonical) upward, dir included, that carries the mark;
// empty when none does.
std::string sessionAround(const std::string& dir);

} // namespace SandboxCore::SessionMark
