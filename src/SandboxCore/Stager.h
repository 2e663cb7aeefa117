// The private read-only copy of one real data file inside the session's
// .staged directory, and its removal.
#pragma once

#include "Policy.h"

#include <optional>
#include <string>

namespace SandboxCore::Stager {

// Copies `original` to stagedDir/real-<32 hex>[.ext], mode 0600; returns that path.
std::string stage(const std::string& original, const SandboxPolicy& policy);
// Removes a leftover stagedDir (never following a link); throws staging.
void removeStale(const SandboxPolicy& policy);
// Removes stagedDir; true when the staged data is really gone. Never throws.
bool cleanup(const SandboxPolicy& policy, const std::optional<std::string>& stagedFile);
// 1 to 10 ASCII letters or digits after the last "." of the last component, lower-cased; else "".
std::string sanitizedExtension(const std::string& path);

} // namespace SandboxCore::Stager
