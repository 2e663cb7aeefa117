// The compiler as a table of profile texts to plans and to refusals.
#include "Compiler.h"

#include "Errors.h"
#include "Policy.h"
#include "ProfileBuilder.h"
#include "Users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace SandboxExec {
namespace {

// The smallest profile the tests compile. Both allow rules are needed:
// RefusesWhatNoLayerCanEnforce leaves out one at a time and expects a refusal. Cases put their own
// rules after it, so those rules come later than (deny default) and win over it.
const std::string header = "(version 1)\n(deny default)\n(allow process-fork)\n(allow signal (target same-sandbox))\n";

// Splits the plan's description into lines without their newlines. The text of a mounted file is
// described with its newlines written as \n, so a mount of /etc/passwd is still one line here, and
// the expected strings spell it with \\n.
std::vector<std::string> linesOf(const Plan& plan) {
    std::istringstream lines(PlanText::describe(plan));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

// The session's /tmp, which every profile with a writable place gets (its own cases are below).
bool temporaryDirectoryLine(const std::string& line) {
    // The blank after the first /tmp and the colon after the second keep places below it out of
    // the match: "grant subtree /tmp/s: ..." is not a line of the temporary directory.
    return line.starts_with("mount bind-tmp /tmp ") || line.starts_with("grant subtree /tmp: ");
}

// The lines of the plan that depend on the profile: those of a profile with the header alone are left out,
// and the session's /tmp unless asked for.
std::vector<std::string> planLines(const std::string& text, bool withTemporaryDirectory = false) {
    // Lines are dropped by exact text, so a header line that the rules change shows up again: with
    // a writable /s the /etc/passwd line names /s as the home, differs from the header's and has
    // to be listed by the case. A header line that the rules remove leaves no trace in the result,
    // which is why the test of /proc/sys below looks at the full plan instead.
    const auto fixed = linesOf(Compiler::compile(ProfileReader::read(header)));
    std::vector<std::string> out;
    for (const auto& line : linesOf(Compiler::compile(ProfileReader::read(text))))
        if (std::find(fixed.begin(), fixed.end(), line) == fixed.end() &&
            (withTemporaryDirectory || !temporaryDirectoryLine(line)))
            out.push_back(line);
    // The plan's own order is kept, so callers that compare whole vectors test the order of the
    // mounts as well as their presence.
    return out;
}

using Lines = std::vector<std::string>;

// Takes the real output of ProfileBuilder through the reader and the compiler, so a change in
// either the rules written or their translation shows here. The policy has a session at /tmp/s,
// one input file and one runtime directory; the home /home/u gets no grant of its own.
TEST(Compiler, BuilderProfileBecomesTheLinuxPlan) {
    const SandboxCore::SandboxPolicy policy{"/tmp/s", {"/home/u/in.csv"}, {"/opt/rt"}, "/home/u"};
    const std::string sessionRights = "write_file read_file read_dir remove_dir remove_file make_dir make_reg "
                                      "make_sock make_fifo make_sym refer truncate ioctl_dev";
    // The whole plan beyond the header is compared, in order: grants, loader roots, mounts, notes.
    // Binds are sorted by path, which puts /tmp before /tmp/s; the read-only places inside the
    // session follow all the binds, since a mount made before its parent's would be covered by it.
    // /usr itself is granted only for reading, yet its bind lacks noexec because /usr/bin inside
    // it holds programs. The size of /dev/shm is 64 * 1024 * 1024 = 67108864 bytes.
    EXPECT_EQ(planLines(SandboxCore::ProfileBuilder::build(policy), true),
              (Lines{
                  "grant subtree /bin: execute read_file read_dir",
                  "grant subtree /Library/Frameworks: execute read_file read_dir",
                  "grant subtree /opt/homebrew: execute read_file read_dir",
                  "grant subtree /usr/bin: execute read_file",
                  "grant subtree /usr/local: execute read_file",
                  "grant subtree /opt/rt: execute read_file read_dir",
                  "grant subtree /: read_dir",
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
                  // the Linux counterparts of the macOS local time
                  "grant file /etc/localtime: read_file",
                  "grant file /etc/timezone: read_file",
                  // what the programs of /usr load and start
                  "grant subtree /lib: read_file read_dir",
                  "grant subtree /lib64: read_file read_dir",
                  "grant subtree /lib32: read_file read_dir",
                  "grant subtree /libx32: read_file read_dir",
                  "grant subtree /usr/lib: execute read_file",
                  "grant subtree /usr/libexec: execute read_file",
                  "grant file /sys/devices/system/cpu/online: read_file",
                  "grant file /sys/devices/system/cpu/possible: read_file",
                  // the session's temporary directory at /tmp, with the session's rights
                  "grant subtree /tmp: " + sessionRights,
                  "grant subtree /dev/shm: write_file read_file read_dir remove_file make_reg truncate",
                  "loader-root /bin",
                  "loader-root /Library/Frameworks",
                  "loader-root /opt/homebrew",
                  "loader-root /System",
                  "loader-root /usr",
                  "loader-root /opt/rt",
                  "loader-root /lib",
                  "loader-root /lib64",
                  "loader-root /lib32",
                  "loader-root /libx32",
                  // every granted place, parents first; /usr/bin and /usr/local are inside /usr; noexec where
                  // no program or code lies
                  "mount bind-ro /Library/Frameworks",
                  "mount bind-ro /System",
                  "mount bind-ro /bin",
                  "mount bind-ro-noexec /dev/null",
                  "mount bind-ro-noexec /dev/random",
                  "mount bind-ro-noexec /dev/urandom",
                  "mount bind-ro-noexec /dev/zero",
                  "mount bind-ro-noexec /etc/localtime",
                  "mount bind-ro-noexec /etc/timezone",
                  "mount bind-ro-noexec /home/u/in.csv",
                  "mount bind-ro /lib",
                  "mount bind-ro /lib32",
                  "mount bind-ro /lib64",
                  "mount bind-ro /libx32",
                  "mount bind-ro /opt/homebrew",
                  "mount bind-ro /opt/rt",
                  "mount bind-ro-noexec /private/etc/localtime",
                  "mount bind-ro-noexec /private/var/db/timezone",
                  "mount bind-ro-noexec /private/var/select/sh",
                  "mount bind-ro-noexec /sys/devices/system/cpu/online",
                  "mount bind-ro-noexec /sys/devices/system/cpu/possible",
                  "mount bind-tmp /tmp from /tmp/s/tmp", // before the places below /tmp
                  "mount bind-rw /tmp/s",
                  "mount bind-ro /usr",
                  "mount bind-ro /tmp/s/.staged", "mount bind-ro /tmp/s/.kelvor-session",
                  "mount file /etc/passwd: root:x:0:0:root:/tmp/s:/bin/sh\\nnobody:x:65534:65534:nobody:/nonexistent:"
                  "/usr/sbin/nologin\\n",
                  "mount tmpfs /dev/shm size 67108864",
                  "note literal / grants listing directories only: a rule on a directory covers its whole tree",
              }));
}

// What the tool writes for a runtime directory in the session: that directory alone is writable and
// executable; the rest of the session (its tmp too) stays noexec and the staged copy read-only.
TEST(Compiler, RuntimeDirectoryInTheSessionRunsWhatIsBuiltThere) {
    // The runtime directory lies inside the session and there are no input files, so the lines
    // that name /tmp/s come from the session, its /tmp and the runtime directory alone.
    const SandboxCore::SandboxPolicy policy{"/tmp/s", {}, {"/tmp/s/rt"}, "/home/u"};
    Lines places;
    // The temporary directory is asked for because its bind has its source in the session,
    // /tmp/s/tmp. The written /etc/passwd names the session too, as a home, and is left out since
    // it says nothing about access to the place.
    for (const auto& line : planLines(SandboxCore::ProfileBuilder::build(policy), true))
        if (line.find("/tmp/s") != std::string::npos && !line.starts_with("mount file")) places.push_back(line);
    // The grant on /tmp/s/rt has no writing rights and needs none: Landlock adds up the rights of
    // a path's parents, so those of /tmp/s reach into it. What makes it executable is the second
    // bind, bind-rw-exec, which must come after the noexec one of /tmp/s to lie on top of it.
    EXPECT_EQ(places, (Lines{
                          "grant subtree /tmp/s/rt: execute read_file read_dir",
                          "grant subtree /tmp/s: write_file read_file read_dir remove_dir remove_file make_dir "
                          "make_reg make_sock make_fifo make_sym refer truncate ioctl_dev",
                          "loader-root /tmp/s/rt",
                          "mount bind-tmp /tmp from /tmp/s/tmp",
                          "mount bind-rw /tmp/s",
                          "mount bind-rw-exec /tmp/s/rt",
                          "mount bind-ro /tmp/s/.staged", "mount bind-ro /tmp/s/.kelvor-session",
                      }));
}

// /tmp is the session's temporary directory: bound before every place below /tmp, with the session's rights;
// left as it was where the session or another granted place is /tmp or holds it.
TEST(Compiler, TmpIsTheSessionsTemporaryDirectory) {
    struct Case {
        const char* name;
        std::string rules;
        Lines lines; // the plan's lines that name /tmp, but the written files
    };
    // A session outside /tmp, so that its own grant and bind don't contain "/tmp" and pass unseen
    // through the filter below. It still shows as the source of the bind, /home/u/s/tmp.
    const std::string session = "(allow file-read* file-write* (subpath \"/home/u/s\"))\n";
    const std::string rights = "write_file read_file read_dir remove_dir remove_file make_dir make_reg make_sock "
                               "make_fifo make_sym refer truncate ioctl_dev";
    // A writable place is what brings a temporary directory: with only /usr readable no line names
    // /tmp. With the session at /home/u/s, /tmp is bound from /home/u/s/tmp, and the input
    // /tmp/w/in.csv is bound after it, or the new /tmp would hide the file. If a rule grants /tmp
    // itself, that grant and its bind stand and a note tells that the session's directory was not
    // put there. The rights then follow the rule, read_file and read_dir in the last case.
    const std::vector<Case> cases{
        {"a session outside /tmp", session, {"grant subtree /tmp: " + rights, "mount bind-tmp /tmp from /home/u/s/tmp"}},
        {"before the places below /tmp", session + "(allow file-read* (literal \"/tmp/w/in.csv\"))\n",
         {"grant file /tmp/w/in.csv: read_file", "grant subtree /tmp: " + rights,
          "mount bind-tmp /tmp from /home/u/s/tmp", "mount bind-ro-noexec /tmp/w/in.csv"}},
        {"no writable place, nothing at /tmp", "(allow file-read* (subpath \"/usr\"))\n", {}},
        {"a session that is /tmp", "(allow file-read* file-write* (subpath \"/tmp\"))\n",
         {"grant subtree /tmp: " + rights, "mount bind-rw /tmp",
          "note /tmp is not the session's temporary directory: a granted place holds it"}},
        {"a granted place that holds /tmp", session + "(allow file-read* (subpath \"/tmp\"))\n",
         {"grant subtree /tmp: read_file read_dir", "mount bind-ro-noexec /tmp",
          "note /tmp is not the session's temporary directory: a granted place holds it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines;
        // Passing true keeps the lines under test, which planLines leaves out by default. The
        // /etc/passwd line has to go because the session that is /tmp appears in it as the home.
        for (const auto& line : planLines(header + c.rules, true))
            if (line.find("/tmp") != std::string::npos && !line.starts_with("mount file")) lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
    }
}

// For each path and operation the last rule that matches decides, whatever came before. The cases
// swap the order of the same allow and deny, and nest one path in the other, to show which lines
// of the plan survive.
TEST(Compiler, LastMatchingRuleWinsForEachPathAndOperation) {
    struct Case {
        const char* name;
        std::string rules;
        // The lines beyond those of the header, in plan order. An empty list says that the rules
        // add nothing, as when a later denial takes back the only grant.
        Lines plan;
    };
    // A grant covers a whole tree and can't leave out a part, so a later denial inside it becomes
    // a mount. Allowing /a and then denying reads of /a/secret keeps the grant on /a and adds
    // "mount hide /a/secret"; in the reverse order the allow comes last and nothing is hidden.
    // Under a writable /s, denying only writes to /s/ro leaves it readable, hence bind-ro, while
    // denying both ways on /s/key gives a hide and no bind. A part denied and then allowed again
    // gets its own grant but no mount, being inside the bind of /a.
    const std::vector<Case> cases{
        {"a later allow beats an earlier deny",
         "(deny file-read* (subpath \"/a\"))\n(allow file-read* (subpath \"/a\"))\n",
         {"grant subtree /a: read_file read_dir", "mount bind-ro-noexec /a"}},
        {"a later deny takes the grant back", "(allow file-read* (subpath \"/a\"))\n(deny file-read* (subpath \"/a\"))\n",
         {}},
        {"a later deny of a parent takes the grant back",
         "(allow file-read* (subpath \"/a/b\"))\n(deny file-read* (subpath \"/a\"))\n", {}},
        {"a later read denial inside a grant is hidden",
         "(allow file-read* (subpath \"/a\"))\n(deny file-read* (subpath \"/a/secret\"))\n",
         {"grant subtree /a: read_file read_dir", "mount bind-ro-noexec /a", "mount hide /a/secret"}},
        {"an earlier denial inside a later grant is overruled",
         "(deny file-read* (subpath \"/a/secret\"))\n(allow file-read* (subpath \"/a\"))\n",
         {"grant subtree /a: read_file read_dir", "mount bind-ro-noexec /a"}},
        {"a denial allowed again later needs no mount",
         "(allow file-read* (subpath \"/a\"))\n(deny file-read* (subpath \"/a/s\"))\n(allow file-read* (subpath \"/a/s\"))\n",
         {"grant subtree /a: read_file read_dir", "grant subtree /a/s: read_file read_dir", "mount bind-ro-noexec /a"}},
        {"operations are decided separately",
         "(allow file-read* file-write* (subpath \"/s\"))\n(deny file-write* (subpath \"/s/ro\"))\n",
         {"grant subtree /s: write_file read_file read_dir remove_dir remove_file make_dir make_reg make_sock "
          "make_fifo make_sym refer truncate ioctl_dev",
          "mount bind-rw /s", "mount bind-ro /s/ro", "mount file /etc/passwd: root:x:0:0:root:/s:/bin/sh\\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\\n"}},
        {"a place denied both ways inside a writable one is hidden, not bound read-only",
         "(allow file-read* file-write* (subpath \"/s\"))\n(deny file-read* file-write* (subpath \"/s/key\"))\n",
         {"grant subtree /s: write_file read_file read_dir remove_dir remove_file make_dir make_reg make_sock "
          "make_fifo make_sym refer truncate ioctl_dev",
          "mount bind-rw /s", "mount hide /s/key", "mount file /etc/passwd: root:x:0:0:root:/s:/bin/sh\\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\\n"}},
        {"a literal denial inside a readable subtree hides it",
         "(allow file-read* (subpath \"/a\"))\n(deny file-read* (literal \"/a/f\"))\n",
         {"grant subtree /a: read_file read_dir", "mount bind-ro-noexec /a", "mount hide /a/f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The default leaves the session's /tmp out, so cases with a writable /s don't list it,
        // though their plans contain it.
        EXPECT_EQ(planLines(header + c.rules), c.plan);
    }
}

// Checks how rules are narrowed where a Landlock grant or a mount can't express them exactly. A
// rule that is given up leaves a note in most of these cases, so the expected notes are as much a
// part of the result as the grants.
TEST(Compiler, GrantsOnlyWhatEachFilterCanSay) {
    struct Case {
        const char* name;
        std::string rules;
        Lines plan;
    };
    // Code runs in a writable place only from a subtree below it: allowing it for /s itself, for
    // the file /s/prog or for the write-denied /s/.staged gives a note, while /s/bin gets a grant
    // and a bind-rw-exec. A literal / would open the whole tree, so only read_dir remains of
    // reading it and nothing of executing it. /dev/tty is writable through its read-only bind
    // because such a mount doesn't stop writes to a device. Binds are noexec unless a root of
    // programs or code is involved: /a holds /a/bin and /m holds /m/lib, /d holds neither.
    const std::vector<Case> cases{
        {"nothing runs from a writable place itself",
         "(allow file-read* file-write* (subpath \"/s\"))\n(allow process-exec file-map-executable (subpath \"/s\"))\n",
         {"grant subtree /s: write_file read_file read_dir remove_dir remove_file make_dir make_reg make_sock "
          "make_fifo make_sym refer truncate ioctl_dev",
          "mount bind-rw /s", "mount file /etc/passwd: root:x:0:0:root:/s:/bin/sh\\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\\n", "note no executing or mapping code inside writable /s"}},
        {"a runtime directory inside a writable place runs and maps code, below it only",
         "(allow file-read* file-write* (subpath \"/s\"))\n(allow process-exec file-map-executable (subpath \"/s/bin\"))\n",
         {"grant subtree /s: write_file read_file read_dir remove_dir remove_file make_dir make_reg make_sock "
          "make_fifo make_sym refer truncate ioctl_dev",
          "grant subtree /s/bin: execute read_file", "loader-root /s/bin",
          "mount bind-rw /s", "mount bind-rw-exec /s/bin", "mount file /etc/passwd: root:x:0:0:root:/s:/bin/sh\\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\\n"}},
        {"a runtime directory holding a place denied writing stays noexec",
         "(allow file-read* file-write* (subpath \"/s\"))\n(deny file-write* (subpath \"/s/.staged\"))\n"
         "(allow process-exec (subpath \"/s/.staged\"))\n",
         {"grant subtree /s: write_file read_file read_dir remove_dir remove_file make_dir make_reg make_sock "
          "make_fifo make_sym refer truncate ioctl_dev",
          "mount bind-rw /s", "mount bind-ro /s/.staged", "mount file /etc/passwd: root:x:0:0:root:/s:/bin/sh\\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\\n", "note no executing or mapping code inside writable /s/.staged"}},
        {"a single file inside a writable place never runs",
         "(allow file-read* file-write* (subpath \"/s\"))\n(allow process-exec (literal \"/s/prog\"))\n",
         {"grant subtree /s: write_file read_file read_dir remove_dir remove_file make_dir make_reg make_sock "
          "make_fifo make_sym refer truncate ioctl_dev",
          "mount bind-rw /s", "mount file /etc/passwd: root:x:0:0:root:/s:/bin/sh\\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\\n", "note no executing or mapping code inside writable /s/prog"}},
        {"the root as a literal grants listing only", "(allow file-read* (literal \"/\"))\n",
         {"grant subtree /: read_dir",
          "note literal / grants listing directories only: a rule on a directory covers its whole tree"}},
        {"executing the root as a literal is never granted", "(allow process-exec (literal \"/\"))\n",
         {"note literal / is not granted: a rule on a directory covers its whole tree"}},
        {"a literal is a file grant", "(allow file-read* (literal \"/etc/hosts\"))\n",
         {"grant file /etc/hosts: read_file", "mount bind-ro-noexec /etc/hosts"}},
        {"write-data on a literal writes and truncates", "(allow file-write-data (literal \"/dev/tty\"))\n",
         {"grant file /dev/tty: write_file truncate", "mount bind-ro-noexec /dev/tty"}},
        {"creating beside a single file is not granted", "(allow file-write* (literal \"/x/f\"))\n",
         {"grant file /x/f: write_file truncate", "mount bind-ro-noexec /x/f", "note creating or removing a single file is not granted: /x/f"}},
        {"metadata needs nothing", "(allow file-read-metadata (literal \"/etc\") (subpath \"/var\"))\n", {}},
        {"mapping code grants only the loader", "(allow file-map-executable (subpath \"/usr\"))\n",
         {"loader-root /usr"}},
        {"process-exec grants execute and read", "(allow process-exec (subpath \"/usr/bin\"))\n",
         {"grant subtree /usr/bin: execute read_file", "mount bind-ro /usr/bin"}},
        {"a readable place is noexec unless it holds or lies in a root of programs or code",
         "(allow file-read* (subpath \"/a\") (subpath \"/d\") (subpath \"/m\"))\n"
         "(allow process-exec (subpath \"/a/bin\"))\n(allow file-map-executable (subpath \"/m/lib\"))\n",
         {"grant subtree /a: read_file read_dir", "grant subtree /d: read_file read_dir",
          "grant subtree /m: read_file read_dir", "grant subtree /a/bin: execute read_file", "loader-root /m/lib",
          "mount bind-ro /a", "mount bind-ro-noexec /d", "mount bind-ro /m"}},
        {"semaphores and kernel information", "(allow ipc-posix-sem)\n(allow sysctl-read)\n(deny network*)\n",
         {"grant file /sys/devices/system/cpu/online: read_file", "grant file /sys/devices/system/cpu/possible: read_file",
          "grant subtree /dev/shm: write_file read_file read_dir remove_file make_reg truncate",
          "mount bind-ro-noexec /sys/devices/system/cpu/online", "mount bind-ro-noexec /sys/devices/system/cpu/possible",
          "mount tmpfs /dev/shm size 67108864"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rules that need no enforcement must add nothing at all: the metadata case expects an
        // empty list, so even a stray note would fail it.
        EXPECT_EQ(planLines(header + c.rules), c.plan);
    }
}

// Looks at the part of the plan that planLines filters out elsewhere: what the header alone
// brings, for a caller who is not root.
TEST(Compiler, EveryLaunchGetsASmallEtcDevAndAMaskedProc) {
    // The user is uid 1000, gid 100, name and group name. No place is writable, so ann's home in
    // /etc/passwd is / and not a session. The same lines serve two opposite checks, for what must
    // be there and for what must not; the second adds a newline to each line so that "bind-ro
    // /etc\n" matches a bind of /etc itself but not one of a place below it.
    const auto lines = linesOf(Compiler::compile(ProfileReader::read(header), User{1000, 100, "ann", "users"}));
    // Compares whole lines, so "mount hide /proc/sys" can't be satisfied by "mount hide
    // /proc/sysrq-trigger".
    const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    // Presence alone is tested here, not order or completeness: a new mount in every plan doesn't
    // break this list. The grant on /proc covers its whole tree, so the entries that a command
    // must not read are taken out by the hide and replace mounts.
    for (const char* line : {
             "grant subtree /etc: read_file read_dir",
             "grant subtree /proc: read_file read_dir",
             "mount bind-ro-noexec /etc/ld.so.cache",
             "mount bind-ro-noexec /etc/ssl/openssl.cnf",
             "mount bind-ro-noexec /etc/ssl/certs",
             "mount file /etc/passwd: root:x:0:0:root:/root:/bin/sh\\nann:x:1000:100::/:/bin/sh\\n"
             "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\\n",
             "mount file /etc/group: root:x:0:\\nusers:x:100:\\nnogroup:x:65534:\\n",
             "mount link /dev/fd -> /proc/self/fd",
             "mount link /dev/stdout -> /proc/self/fd/1",
             "mount proc /proc",
             "mount hide /proc/kcore",
             "mount hide /proc/kallsyms",
             "mount hide /proc/sysrq-trigger",
             "mount hide /proc/sys",
             "mount hide /proc/interrupts",
             "mount hide /proc/pressure",
             "mount replace /proc/stat with zeroed-counters",
             "mount replace /proc/sys/kernel/random/boot_id with boot-id",
         })
        EXPECT_TRUE(has(line)) << line;
    // Nothing secret from the host's /etc, and /etc as a whole is never bound.
    for (const auto& line : lines)
        for (const char* secret : {"shadow", "sudoers", "ssh", "gitconfig", "/etc/ssl/private", "bind-ro /etc\n", "bind-ro-noexec /etc\n"})
            EXPECT_EQ((line + "\n").find(secret), std::string::npos) << line;
    // /proc/sys is readable only with sysctl-read, and /dev/shm is there only with ipc-posix-sem.
    const auto withBoth = linesOf(Compiler::compile(ProfileReader::read(header + "(allow sysctl-read)\n(allow ipc-posix-sem)\n")));
    // The hide of /proc/sys belongs to the header's own plan and disappears with sysctl-read. The
    // count is of exact lines, so the replacement of boot_id below /proc/sys doesn't disturb it.
    EXPECT_EQ(std::count(withBoth.begin(), withBoth.end(), "mount hide /proc/sys"), 0);
    // Asks the first plan, compiled from the header alone, where no rule allows ipc-posix-sem.
    EXPECT_FALSE(has("mount tmpfs /dev/shm size 67108864"));
}

// A root caller's command is the sandbox's own user (the one user namespace maps it to root).
TEST(Compiler, TheSessionIsTheHomeOfTheCommandsUser) {
    // One name serves as both user and group; the expected texts below fix it as sandbox, with uid
    // and gid 1000.
    const User sandboxUser{Users::sandboxUid, Users::sandboxGid, Users::sandboxName, Users::sandboxName};
    // The plan itself is kept instead of its description, so that the files' contents are compared
    // with their real newlines.
    const auto plan = Compiler::compile(
        ProfileReader::read(header + "(allow file-read* file-write* (subpath \"/w/s\"))\n"), sandboxUser);
    // For a written file the mount's source is its content. A missing mount gives "(none)", which
    // makes the comparison fail with a readable value instead of dereferencing end().
    const auto file = [&](const char* path) {
        const auto found = std::find_if(plan.mounts.begin(), plan.mounts.end(), [&](const Mount& m) { return m.path == path; });
        return found == plan.mounts.end() ? std::string("(none)") : found->source;
    };
    // The session /w/s is the home of the command's user alone and root keeps /root. In the tests
    // that compile without a user there is no third account, and root's own entry carries the
    // session, as in "root:x:0:0:root:/s:/bin/sh".
    EXPECT_EQ(file("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\nsandbox:x:1000:1000::/w/s:/bin/sh\n"
                                   "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
    EXPECT_EQ(file("/etc/group"), "root:x:0:\nsandbox:x:1000:\nnogroup:x:65534:\n");
}

// The order matters because a bind of a parent made after that of a child would cover the child,
// and with it the child's own flags.
TEST(Compiler, EachPlaceIsBoundOnceParentsFirst) {
    struct Case {
        const char* name;
        std::string rules;
        // Bind lines only, in the order they are made; grants, written files and notes are
        // filtered out below.
        Lines mounts;
    };
    // A place gets its own bind only if it differs from the one around it. /usr/bin needs none
    // inside /usr, and neither does the readable /s/in inside /s. Three rules name /s/rt or a
    // place in it besides the one for /s, yet the result is two binds: /s writable, then /s/rt
    // writable and executable, with /s/rt/lib covered by the latter. In the other direction, the
    // writable /a/w is bound over the read-only /a.
    const std::vector<Case> cases{
        {"a child granted before its parent comes after it, once",
         "(allow process-exec (subpath \"/usr/bin\"))\n(allow file-read* (subpath \"/usr\"))\n", {"mount bind-ro /usr"}},
        {"a place granted for reading and writing is bound writable once",
         "(allow file-read* (subpath \"/s\"))\n(allow file-read* file-write* (subpath \"/s\"))\n", {"mount bind-rw /s"}},
        {"a readable place inside a writable one is not bound again (it stays noexec)",
         "(allow file-read* file-write* (subpath \"/s\"))\n(allow file-read* (subpath \"/s/in\"))\n",
         {"mount bind-rw /s"}},
        {"a runtime directory inside a writable one is bound over itself after it, and only once",
         "(allow file-read* process-exec (subpath \"/s/rt\"))\n(allow file-read* file-write* (subpath \"/s\"))\n"
         "(allow file-map-executable (subpath \"/s/rt\"))\n(allow file-read* (subpath \"/s/rt/lib\"))\n",
         {"mount bind-rw /s", "mount bind-rw-exec /s/rt"}},
        {"a writable place inside a readable one is bound after it",
         "(allow file-read* (subpath \"/a\"))\n(allow file-read* file-write* (subpath \"/a/w\"))\n",
         {"mount bind-ro-noexec /a", "mount bind-rw /a/w"}},
        {"a read file and a device", "(allow file-read* (literal \"/d/in.csv\"))\n(allow file-write-data (literal \"/dev/null\"))\n",
         {"mount bind-ro-noexec /d/in.csv", "mount bind-ro-noexec /dev/null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines mounts;
        // The prefix would also let bind-tmp through, but planLines has already removed the
        // session's /tmp, so the writable cases needn't list it.
        for (const auto& line : planLines(header + c.rules))
            if (line.starts_with("mount bind")) mounts.push_back(line);
        EXPECT_EQ(mounts, c.mounts);
    }
}

// A rule that can't be enforced must stop the launch instead of being dropped with a note, since
// the command would otherwise run with more, or other, rights than its profile states.
TEST(Compiler, RefusesWhatNoLayerCanEnforce) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The first two profiles each lack one of the header's allow rules and keep the other, so each
    // message can be tied to one missing rule. In the third, the grant to execute covers the whole
    // of /usr/bin and can't leave out su; unlike a later denial of reading, which becomes a hide
    // mount, this one is refused.
    const std::vector<Case> cases{
        {"(version 1)\n(deny default)\n(allow signal (target same-sandbox))\n", "denies process-fork"},
        {"(version 1)\n(deny default)\n(allow process-fork)\n", "denies signals inside the sandbox"},
        {header + "(allow process-exec (subpath \"/usr/bin\"))\n(deny process-exec (literal \"/usr/bin/su\"))\n",
         "denial of executing inside an allowed subtree: /usr/bin/su"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // The plan is discarded because the throw is the result; reaching the next line means
            // the profile was accepted. An exception of a type other than LaunchError isn't caught
            // here and fails the test through GoogleTest.
            Compiler::compile(ProfileReader::read(c.text));
            ADD_FAILURE() << "compiled";
        } catch (const LaunchError& e) {
            // The launcher turns a refusal of this kind into its exit status: the profile without
            // process-fork ends with 71 in CommandLine_test.cpp.
            EXPECT_EQ(e.status(), Status::unenforceable);
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace SandboxExec
