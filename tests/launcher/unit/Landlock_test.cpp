// The loader that every dynamically linked system program names is among the
// files that get EXECUTE; without it no program starts under the ruleset.
#include "Landlock.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace SandboxExec {
namespace {

// The PT_INTERP path of a 64-bit ELF file, or "" when it has none.
std::string programInterpreter(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < sizeof(Elf64_Ehdr)) return {};
    Elf64_Ehdr header;
    std::copy_n(bytes.data(), sizeof header, reinterpret_cast<char*>(&header));
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr program;
        const auto offset = header.e_phoff + i * sizeof program;
        if (offset + sizeof program > bytes.size()) return {};
        std::copy_n(bytes.data() + offset, sizeof program, reinterpret_cast<char*>(&program));
        if (program.p_type == PT_INTERP) return std::string(bytes.c_str() + program.p_offset);
    }
    return {};
}

TEST(Landlock, TheSystemsLoaderGetsExecute) {
    const auto candidates = Landlock::loaderCandidates();
    for (const char* program : {"/bin/sh", "/usr/bin/python3"}) {
        SCOPED_TRACE(program);
        const auto interpreter = programInterpreter(program);
        if (interpreter.empty()) GTEST_SKIP() << program << " is missing or statically linked";
        char real[PATH_MAX];
        ASSERT_NE(::realpath(interpreter.c_str(), real), nullptr) << interpreter;
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), std::string(real)), candidates.end()) << real;
    }
    for (const auto& candidate : candidates) EXPECT_EQ(candidate.front(), '/') << "resolved, absolute paths only";
}

} // namespace
} // namespace SandboxExec
