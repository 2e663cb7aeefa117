// Stateless path functions: canonical resolution, file kinds, parents,
// containment by text, the user's home and quoting for the profile language.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace SandboxCore::Paths {

enum class Kind { regularFile, directory, other };

// realpath of an existing path; throws invalidPath ("empty path", "cannot resolve ..."), also
// when the canonical path is not valid UTF-8: repaired, it would name another place.
std::string resolve(const std::string& path);
// Refuses (invalidPath, naming `label`'s option and the repaired text) a path argument that is not
// valid UTF-8: the profile names places by text, and the repaired text is another place.
void requireUtf8(const std::string& path, const std::string& label);
// The first symbolic link met while resolving path that lies in a container and leads out of
// it, followed by " -> " and what it holds; empty when there is none. containerOf names the
// container (canonical) that a directory lies in, or gives "" when it lies in none. Parents
// left by "..", as written, are not links.
std::string linkLeaving(const std::string& path, const std::function<std::string(const std::string&)>& containerOf);
// The same with one container.
std::string linkLeaving(const std::string& path, const std::string& container);
// Kind of the final target (stat follows links); throws invalidPath ("cannot stat ...").
Kind kind(const std::string& path);
// True when lstat succeeds (a dangling link exists).
bool exists(const std::string& path);
// Parent directories, outermost first; neither the root nor the path itself.
std::vector<std::string> ancestors(const std::string& path);
// Text test on canonical paths: same, below, or the container is the root.
bool isSameOrInside(const std::string& path, const std::string& container);
// Canonical home directory of the real user from the user database (never HOME).
std::string userHome();
// The path as a double-quoted profile string; throws invalidPath on control characters.
std::string sbplQuote(const std::string& path);
// The path quoted with backslash escapes, free of raw control characters.
std::string debugForm(const std::string& path);
// The text after the last "/" (the whole text when there is none).
std::string lastComponent(const std::string& path);

} // namespace SandboxCore::Paths
