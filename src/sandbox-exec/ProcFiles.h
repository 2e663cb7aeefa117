// Files of proc that show what the whole host is doing, replaced by what
// programs need of them and no more: /proc/stat and /proc/vmstat keep their
// shape (the CPUs, the boot time that ps needs) with every counter at zero,
// and the boot id is one of the run's own.
#pragma once

#include <string>
#include <string_view>

namespace SandboxExec::ProcFiles {

// Names of the replacements, as a plan carries them.
inline constexpr const char* zeroed = "zeroed-counters";
inline constexpr const char* bootId = "boot-id";

// The content that stands for the file at path (which is read at this moment), by the replacement's name.
std::string make(std::string_view name, const std::string& path);

} // namespace SandboxExec::ProcFiles
