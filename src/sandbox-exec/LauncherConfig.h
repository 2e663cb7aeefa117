// The installation's own settings for the launcher: /etc/kelvor-sandbox/launcher.conf,
// a conffile of the package. Only root (the image's author) chooses them: the file
// is read only when root owns it and its directory and no one else can write either.
#pragma once

#include <string>
#include <string_view>

namespace SandboxExec::LauncherConfig {

inline constexpr const char* installedPath = "/etc/kelvor-sandbox/launcher.conf";

struct Settings {
    // without-namespaces = allow: where the kernel or the container refuses namespaces, the
    // launcher runs the command held by Landlock, the filter and a supervisor instead of refusing.
    bool withoutNamespaces = false;
    bool operator==(const Settings&) const = default;
};

// "key = value" lines; '#' starts a comment, blank lines are skipped. Throws LaunchError 78
// naming path and line for an unknown key or value or a line without '='.
Settings parse(std::string_view text, const std::string& path);

// The settings in path; the defaults where there is no such file. Throws LaunchError 78 when
// the file or its directory is not root's alone (owned by root, writable by no one else), is not
// a regular file, or does not parse.
Settings read(const std::string& path);

} // namespace SandboxExec::LauncherConfig
