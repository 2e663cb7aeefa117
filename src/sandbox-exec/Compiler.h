// Turns the rules of a profile into a Plan: Landlock grants, the mounts that
// carry what Landlock cannot say, and the switches for the other layers.
#pragma once

#include "Plan.h"
#include "ProfileReader.h"

#include <string>

namespace SandboxExec::Compiler {

// For a given path and operation the last matching rule wins; a path no rule
// matches is denied. Throws LaunchError 71 for what no layer of this launcher
// can enforce. Pure: reads nothing from the file system; user is who the
// sandbox's /etc/passwd and /etc/group name besides root and nobody.
Plan compile(const Profile& profile, const User& user = User{});

} // namespace SandboxExec::Compiler
