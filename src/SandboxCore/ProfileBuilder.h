// Renders a policy into deny-default profile text (format 1) and digests it.
#pragma once

#include "Policy.h"

#include <string>
#include <string_view>
#include <vector>

namespace SandboxCore::ProfileBuilder {

// Entries and order of these lists are part of the profile format.
inline const std::vector<std::string> systemReadRoots{"/bin", "/Library/Frameworks", "/opt/homebrew", "/System", "/usr"};
inline const std::vector<std::string> systemReadExtraSubpaths{"/private/var/db/timezone"};
inline const std::vector<std::string> systemReadLiterals{"/", "/private/etc/localtime", "/private/var/select/sh"};
inline const std::vector<std::string> systemMetadataLiterals{"/etc", "/tmp", "/var"};
inline const std::vector<std::string> execRoots{"/bin", "/Library/Frameworks", "/opt/homebrew", "/usr/bin", "/usr/local"};
inline const std::vector<std::string> deviceReadOnly{"/dev/random", "/dev/urandom"};
inline const std::vector<std::string> deviceReadWrite{"/dev/null", "/dev/zero"};

// Parent directories that get stat-only access, sorted by bytes.
std::vector<std::string> metadataList(const SandboxPolicy& policy);

// The complete profile text; throws invalidPath when a path holds a control character.
std::string build(const SandboxPolicy& policy);

// SHA-256 of the UTF-8 bytes, as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

} // namespace SandboxCore::ProfileBuilder
