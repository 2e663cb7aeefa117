// What stands for /proc/stat, /proc/vmstat and the boot id inside: the host's
// shape with its counters at zero, and a boot id of the run's own.
#include "ProcFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

namespace SandboxExec {
namespace {

struct ZeroedCase {
    const char* name;
    const char* host;
    const char* inside;
};

const ZeroedCase zeroedCases[] = {
    {"CpuLinesKeepTheirFields", "cpu  109068 217920 103183\ncpu0 5 6 7\n", "cpu 0 0 0\ncpu0 0 0 0\n"},
    {"BootTimeIsKept", "ctxt 8812\nbtime 1797592566\nprocesses 9\n", "ctxt 0\nbtime 1797592566\nprocesses 0\n"},
    {"VmstatPairs", "nr_free_pages 1258192\npgfault 77\n", "nr_free_pages 0\npgfault 0\n"},
    {"TabsAndRunsOfBlanks", "intr\t12   3\t\t4\n", "intr 0 0 0\n"},
    {"EmptyLineStaysALine", "a 1\n\nb 2\n", "a 0\n\nb 0\n"},
    {"LastLineWithoutNewline", "softirq 5 6", "softirq 0 0\n"},
    {"NameAlone", "page\n", "page\n"},
    {"Empty", "", ""},
};

class Zeroed : public testing::TestWithParam<ZeroedCase> {};

TEST_P(Zeroed, KeepsTheShapeWithEveryCounterAtZero) {
    const std::string path = std::string(KELVOR_UNIT_SCRATCH) + "/zeroed-" + std::to_string(::getpid());
    std::ofstream(path) << GetParam().host;
    const std::string inside = ProcFiles::make(ProcFiles::zeroed, path);
    ::unlink(path.c_str());
    EXPECT_EQ(inside, GetParam().inside);
}

INSTANTIATE_TEST_SUITE_P(ProcFiles, Zeroed, testing::ValuesIn(zeroedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcFiles, AHostFileThatCannotBeReadFailsTheLaunch) {
    EXPECT_ANY_THROW(ProcFiles::make(ProcFiles::zeroed, "/nonexistent/proc/stat"));
}

// The form the kernel writes (a version 4 UUID, lower-case hex, a newline), different at every launch.
TEST(ProcFiles, BootIdIsARandomVersion4Uuid) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n");
    const std::string first = ProcFiles::make(ProcFiles::bootId, "/proc/sys/kernel/random/boot_id");
    const std::string second = ProcFiles::make(ProcFiles::bootId, "/proc/sys/kernel/random/boot_id");
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_TRUE(std::regex_match(second, uuid)) << second;
    EXPECT_NE(first, second);
}

} // namespace
} // namespace SandboxExec
