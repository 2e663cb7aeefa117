// Where a seccomp filter program finds a system call's arguments.
#pragma once

#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>

namespace SandboxExec::FilterArguments {

// The offset in seccomp_data of the low 32 bits of argument `index`: all the kernel reads of an int or
// an id, whatever the upper half holds.
constexpr std::uint32_t lowWord(unsigned index) {
    const auto offset = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? offset : offset + 4;
}

} // namespace SandboxExec::FilterArguments
