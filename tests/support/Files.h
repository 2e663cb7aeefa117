// Files and descriptors, seen from a test.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

std::string readFile(const std::string& path); // empty when unreadable
// Throws when the file cannot be written; with a mode, the file gets exactly that mode.
void writeFile(const std::string& path, const std::string& bytes, std::optional<mode_t> mode = std::nullopt);
bool exists(const std::string& path); // without following a final link

// Sets or clears the immutable attribute; false where the file system has none.
bool setImmutable(const std::string& path, bool on);

// The numbers of this process's open descriptors, in /proc's order.
std::vector<std::string> openDescriptors();

} // namespace TestSupport
