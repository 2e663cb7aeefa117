// Containment of canonical paths as a pure text test, the one rule the tool's
// policy and the launcher's compiler both decide by.
#pragma once

#include <string_view>

namespace Kelvor::PathText {

// True when path is container, lies below it, or container is the root; the
// added "/" keeps /a/bc from counting as inside /a/b.
inline bool isSameOrInside(std::string_view path, std::string_view container) {
    if (container == "/" || path == container) return true;
    return path.size() > container.size() && path.substr(0, container.size()) == container &&
           path[container.size()] == '/';
}

} // namespace Kelvor::PathText
