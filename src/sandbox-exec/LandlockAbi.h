// Landlock's user-space ABI as the kernel documents it, for every version this
// launcher knows. Debian 12's kernel headers stop at ABI 2, so the constants of
// later versions live here; the ruleset attribute is sized by the ABI detected.
#pragma once

#include <cstddef>
#include <cstdint>

namespace SandboxExec::LandlockAbi {

// Access rights to files and directories (handled_access_fs, allowed_access).
inline constexpr std::uint64_t execute = 1ULL << 0;
inline constexpr std::uint64_t writeFile = 1ULL << 1;
inline constexpr std::uint64_t readFile = 1ULL << 2;
inline constexpr std::uint64_t readDir = 1ULL << 3;
inline constexpr std::uint64_t removeDir = 1ULL << 4;
inline constexpr std::uint64_t removeFile = 1ULL << 5;
inline constexpr std::uint64_t makeChar = 1ULL << 6;
inline constexpr std::uint64_t makeDir = 1ULL << 7;
inline constexpr std::uint64_t makeReg = 1ULL << 8;
inline constexpr std::uint64_t makeSock = 1ULL << 9;
inline constexpr std::uint64_t makeFifo = 1ULL << 10;
inline constexpr std::uint64_t makeBlock = 1ULL << 11;
inline constexpr std::uint64_t makeSym = 1ULL << 12;
inline constexpr std::uint64_t refer = 1ULL << 13;    // ABI 2
inline constexpr std::uint64_t truncate = 1ULL << 14; // ABI 3
inline constexpr std::uint64_t ioctlDev = 1ULL << 15; // ABI 5

// The rights that may be granted on a file that is not a directory.
inline constexpr std::uint64_t fileRights = execute | writeFile | readFile | truncate | ioctlDev;

// Network rights (handled_access_net), ABI 4.
inline constexpr std::uint64_t netBindTcp = 1ULL << 0;
inline constexpr std::uint64_t netConnectTcp = 1ULL << 1;

// Scopes (scoped), ABI 6.
inline constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t scopeSignal = 1ULL << 1;

// landlock_create_ruleset flag that asks for the ABI version.
inline constexpr std::uint32_t createRulesetVersion = 1U << 0;
// landlock_add_rule rule type of a path rule.
inline constexpr int rulePathBeneath = 1;

// The ruleset attribute of the newest ABI; older kernels get a prefix of it.
struct RulesetAttr {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet; // ABI 4
    std::uint64_t scoped;           // ABI 6
};

// The path rule attribute (packed in the kernel's uapi).
struct [[gnu::packed]] PathBeneathAttr {
    std::uint64_t allowedAccess;
    std::int32_t parentFd;
};

// File-system rights the kernel handles at a given ABI.
constexpr std::uint64_t fsRights(int abi) {
    std::uint64_t rights = (1ULL << 13) - 1; // ABI 1: execute .. makeSym
    if (abi >= 2) rights |= refer;
    if (abi >= 3) rights |= truncate;
    if (abi >= 5) rights |= ioctlDev;
    return rights;
}

constexpr std::uint64_t netRights(int abi) { return abi >= 4 ? (netBindTcp | netConnectTcp) : 0; }

constexpr std::uint64_t scopes(int abi) { return abi >= 6 ? (scopeAbstractUnixSocket | scopeSignal) : 0; }

// Size of the attribute the kernel of a given ABI understands.
constexpr std::size_t rulesetAttrSize(int abi) {
    if (abi >= 6) return sizeof(RulesetAttr);
    if (abi >= 4) return offsetof(RulesetAttr, scoped);
    return offsetof(RulesetAttr, handledAccessNet);
}

} // namespace SandboxExec::LandlockAbi
