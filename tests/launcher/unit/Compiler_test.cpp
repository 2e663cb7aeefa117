// The compiler as a table of profile texts to plans and to refusals.
#include "Compiler.h"

#include "Errors.h"
#include "Policy.h"
#include "ProfileBuilder.h"

#include <gtest/gtest.h>

#include <sstream>

namespace SandboxExec {
namespace {

const std::string header = "(version 1)\n(deny default)\n(allow process-fork)\n(allow signal (target same-sandbox))\n";

// The lines of the plan that depend on the profile (the fixed ones are left out).
std::vector<std::string> planLines(const std::string& text) {
    std::istringstream lines(PlanText::describe(Compiler::compile(ProfileReader::read(text))));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("network ") && !line.starts_with("ipc:") && !line.starts_with("private-shm no") &&
            !line.starts_with("sysctl-read no"))
            out.push_back(line);
    return out;
}

using Lines = std::vector<std::string>;

TEST(Compiler, BuilderProfileBecomesTheLinuxPlan) {
    const SandboxCore::SandboxPolicy policy{"/tmp/s", {"/home/u/in.csv"}, {"/opt/rt"}, "/home/u"};
    const std::string sessionRights = "write_file read_file read_dir remove_dir remove_file make_dir make_reg "
                                      "make_sock make_fifo make_sym refer truncate ioctl_dev";
    EXPECT_EQ(planLines(SandboxCore::ProfileBuilder::build(policy)),
              (Lines{
                  "grant subtree /bin: execute read_file read_dir",
                  "grant subtree /Library/Frameworks: execute read_file read_dir",
                  "grant subtree /opt/homebrew: execute read_file read_dir",
                  "grant subtree /usr/bin: execute read_file",
                  "grant subtree /usr/local: execute read_file",
                  "grant subtree /opt/rt: execute read_file read_dir",
                  "grant file /private/etc/localtime: read_file",
                  "grant file /private/var/select/sh: read_file",
                  "grant subtree /System: read_file read_dir",
                  "grant subtree /usr: read_file read_dir",
                  "grant subtree /private/var/db/timezone: read_file read_dir",
                  "grant file /dev/random: read_file",
                  "grant file /dev/urandom: read_file",
                  "grant file /dev/null: write_file read_file truncate",
                  "grant file /dev/zero: write_file read_file truncate",
                  "grant subtree /tmp/s: " + sessionRights,
                  "grant file /home/u/in.csv: read_file",
                  "grant file /sys/devices/system/cpu/online: read_file",
                  "grant file /sys/devices/system/cpu/possible: read_file",
                  "grant subtree /dev/shm: write_file read_file read_dir remove_file make_reg truncate",
                  "loader-root /bin",
                  "loader-root /Library/Frameworks",
                  "loader-root /opt/homebrew",
                  "loader-root /System",
                  "loader-root /usr",
                  "loader-root /opt/rt",
                  "writable /tmp/s",
                  "read-only /tmp/s/.staged",
                  "private-shm yes",
                  "sysctl-read yes",
                  "note literal / is not granted: a rule on a directory covers its whole tree",
              }));
}

TEST(Compiler, LastMatchingRuleWinsForEachPathAndOperation) {
    struct Case {
        const char* name;
        std::string rules;
        Lines plan;
    };
    const std::vector<Case> cases{
        {"a later allow beats an earlier deny",
         "(deny file-read* (subpath \"/a\"))\n(allow file-read* (subpath \"/a\"))\n",
         {"grant subtree /a: read_file read_dir"}},
        {"a later deny takes the grant back", "(allow file-read* (subpath \"/a\"))\n(deny file-read* (subpath \"/a\"))\n",
         {}},
        {"a later deny of a parent takes the grant back",
         "(allow file-read* (subpath \"/a/b\"))\n(deny file-read* (subpath \"/a\"))\n", {}},
        {"a later read denial inside a grant is hidden",
         "(allow file-read* (subpath \"/a\"))\n(deny file-read* (subpath \"/a/secret\"))\n",
         {"grant subtree /a: read_file read_dir", "hidden /a/secret"}},
        {"an earlier denial inside a later grant is overruled",
         "(deny file-read* (subpath \"/a/secret\"))\n(allow file-read* (subpath \"/a\"))\n",
         {"grant subtree /a: read_file read_dir"}},
        {"a denial allowed again later needs no mount",
         "(allow file-read* (subpath \"/a\"))\n(deny file-read* (subpath \"/a/s\"))\n(allow file-read* (subpath \"/a/s\"))\n",
         {"grant subtree /a: read_file read_dir", "grant subtree /a/s: read_file read_dir"}},
        {"operations are decided separately",
         "(allow file-read* file-write* (subpath \"/s\"))\n(deny file-write* (subpath \"/s/ro\"))\n",
         {"grant subtree /s: write_file read_file read_dir remove_dir remove_file make_dir make_reg make_sock "
          "make_fifo make_sym refer truncate ioctl_dev",
          "writable /s", "read-only /s/ro"}},
        {"a place denied both ways inside a writable one is hidden, not bound read-only",
         "(allow file-read* file-write* (subpath \"/s\"))\n(deny file-read* file-write* (subpath \"/s/key\"))\n",
         {"grant subtree /s: write_file read_file read_dir remove_dir remove_file make_dir make_reg make_sock "
          "make_fifo make_sym refer truncate ioctl_dev",
          "writable /s", "hidden /s/key"}},
        {"a literal denial inside a readable subtree hides it",
         "(allow file-read* (subpath \"/a\"))\n(deny file-read* (literal \"/a/f\"))\n",
         {"grant subtree /a: read_file read_dir", "hidden /a/f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planLines(header + c.rules), c.plan);
    }
}

TEST(Compiler, GrantsOnlyWhatEachFilterCanSay) {
    struct Case {
        const char* name;
        std::string rules;
        Lines plan;
    };
    const std::vector<Case> cases{
        {"nothing runs from a writable place",
         "(allow file-read* file-write* (subpath \"/s\"))\n(allow process-exec file-map-executable (subpath \"/s/bin\"))\n",
         {"grant subtree /s: write_file read_file read_dir remove_dir remove_file make_dir make_reg make_sock "
          "make_fifo make_sym refer truncate ioctl_dev",
          "writable /s", "note no executing or mapping code inside writable /s/bin"}},
        {"the root as a literal is never granted", "(allow file-read* (literal \"/\"))\n",
         {"note literal / is not granted: a rule on a directory covers its whole tree"}},
        {"a literal is a file grant", "(allow file-read* (literal \"/etc/hosts\"))\n",
         {"grant file /etc/hosts: read_file"}},
        {"write-data on a literal writes and truncates", "(allow file-write-data (literal \"/dev/tty\"))\n",
         {"grant file /dev/tty: write_file truncate"}},
        {"creating beside a single file is not granted", "(allow file-write* (literal \"/x/f\"))\n",
         {"grant file /x/f: write_file truncate", "note creating or removing a single file is not granted: /x/f"}},
        {"metadata needs nothing", "(allow file-read-metadata (literal \"/etc\") (subpath \"/var\"))\n", {}},
        {"mapping code grants only the loader", "(allow file-map-executable (subpath \"/usr\"))\n",
         {"loader-root /usr"}},
        {"process-exec grants execute and read", "(allow process-exec (subpath \"/usr/bin\"))\n",
         {"grant subtree /usr/bin: execute read_file"}},
        {"semaphores and kernel information", "(allow ipc-posix-sem)\n(allow sysctl-read)\n(deny network*)\n",
         {"grant file /sys/devices/system/cpu/online: read_file", "grant file /sys/devices/system/cpu/possible: read_file",
          "grant subtree /dev/shm: write_file read_file read_dir remove_file make_reg truncate", "private-shm yes",
          "sysctl-read yes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planLines(header + c.rules), c.plan);
    }
}

TEST(Compiler, RefusesWhatNoLayerCanEnforce) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"(version 1)\n(deny default)\n(allow signal (target same-sandbox))\n", "denies process-fork"},
        {"(version 1)\n(deny default)\n(allow process-fork)\n", "denies signals inside the sandbox"},
        {header + "(allow process-exec (subpath \"/usr/bin\"))\n(deny process-exec (literal \"/usr/bin/su\"))\n",
         "denial of executing inside an allowed subtree: /usr/bin/su"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Compiler::compile(ProfileReader::read(c.text));
            ADD_FAILURE() << "compiled";
        } catch (const LaunchError& e) {
            EXPECT_EQ(e.status(), Status::unenforceable);
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace SandboxExec
