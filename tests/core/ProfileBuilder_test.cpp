#include "Errors.h"
#include "Paths.h"
#include "Policy.h"
#include "ProfileBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace SandboxCore;

namespace {

// The reference profile for session /Users/u/work/s1, one read file, one runtime.
const std::string workedExample = R"PROFILE(
;; kelvor-sandbox profile (format 1). Generated; do not edit.
(version 1)
(deny default)

;; --- processes: fork, exec from system/runtime roots, signal own tree ---
(allow process-fork)
(allow process-exec
    (subpath "/bin")
    (subpath "/Library/Frameworks")
    (subpath "/opt/homebrew")
    (subpath "/usr/bin")
    (subpath "/usr/local")
    (subpath "/Users/u/runtimes/py"))
(allow signal (target same-sandbox))
;; hw.ncpu, kern.osversion etc.; read-only kernel info, needed by libc/python start-up
(allow sysctl-read)

;; --- read-only system and runtime files ---
(allow file-read*
    (literal "/")
    (literal "/private/etc/localtime")
    (literal "/private/var/select/sh")
    (subpath "/bin")
    (subpath "/Library/Frameworks")
    (subpath "/opt/homebrew")
    (subpath "/System")
    (subpath "/usr")
    (subpath "/private/var/db/timezone")
    (subpath "/Users/u/runtimes/py"))
;; mapping code as executable: system and runtime roots only (never the session)
(allow file-map-executable
    (subpath "/bin")
    (subpath "/Library/Frameworks")
    (subpath "/opt/homebrew")
    (subpath "/System")
    (subpath "/usr")
    (subpath "/Users/u/runtimes/py"))
;; stat-only access to parent directories of allowed paths and to /etc, /tmp, /var symlinks (no listing)
(allow file-read-metadata
    (literal "/Library")
    (literal "/Users")
    (literal "/Users/u")
    (literal "/Users/u/data")
    (literal "/Users/u/runtimes")
    (literal "/Users/u/work")
    (literal "/etc")
    (literal "/opt")
    (literal "/private")
    (literal "/private/etc")
    (literal "/private/var")
    (literal "/private/var/db")
    (literal "/private/var/select")
    (literal "/tmp")
    (literal "/var"))
(allow file-read*
    (literal "/dev/random")
    (literal "/dev/urandom"))
(allow file-read* file-write-data
    (literal "/dev/null")
    (literal "/dev/zero"))

;; --- protected locations: denied explicitly (also covered by deny default) ---
(deny file-read* file-write*
    (subpath "/Users/u/.ssh")
    (subpath "/Users/u/.gnupg")
    (subpath "/Users/u/.aws")
    (subpath "/Users/u/.config")
    (subpath "/Users/u/Library/Keychains")
    (subpath "/Users/u/Library/CloudStorage")
    (subpath "/Users/u/Library/Mobile Documents")
    (subpath "/Volumes"))

;; --- the session: the only writable place ---
(allow file-read* file-write*
    (subpath "/Users/u/work/s1"))
;; staged real data and the session's mark: readable, but no create/link/rename/delete/modify
(deny file-write*
    (subpath "/Users/u/work/s1/.staged")
    (subpath "/Users/u/work/s1/.kelvor-session"))

;; --- named read-only inputs (exact resolved paths) ---
(allow file-read*
    (literal "/Users/u/data/in.csv"))

;; --- no network of any kind: TCP/UDP, DNS, unix-domain sockets ---
(deny network*)
;; --- POSIX semaphores, for multiprocessing / ProcessPoolExecutor / joblib (owner decision 2026-10-22).
;;     Local to this machine: they carry no data out and grant no file or network access. ---
(allow ipc-posix-sem)
;; --- no IPC services: mach lookups (incl. DNS resolver, keychain) stay denied by default ---
)PROFILE";

SandboxPolicy workedPolicy() {
    return SandboxPolicy{"/Users/u/work/s1", {"/Users/u/data/in.csv"}, {"/Users/u/runtimes/py"}, "/Users/u"};
}

std::string withoutLeadingNewline(const std::string& s) { return s.substr(1); }

} // namespace

TEST(ProfileBuilder, WorkedExampleIsByteExact) {
    const std::string expected = withoutLeadingNewline(workedExample);
    ASSERT_EQ(expected.size(), 3108u);
    const std::string text = ProfileBuilder::build(workedPolicy());
    EXPECT_EQ(text, expected);
    EXPECT_EQ(ProfileBuilder::sha256Hex(text), "33734b097d042385134a15d0b2bc62c8013ebcbefdacc7432262b8182eeb6abb");
    EXPECT_EQ(ProfileBuilder::build(workedPolicy()), text) << "equal policies give identical bytes";
}

TEST(ProfileBuilder, WithoutReadFilesTheInputBlockAndItsParentDisappear) {
    SandboxPolicy policy = workedPolicy();
    policy.readFiles.clear();
    std::string expected = withoutLeadingNewline(workedExample);
    auto erase = [&](const std::string& piece) {
        auto at = expected.find(piece);
        ASSERT_NE(at, std::string::npos) << piece;
        expected.erase(at, piece.size());
    };
    erase(";; --- named read-only inputs (exact resolved paths) ---\n(allow file-read*\n    (literal \"/Users/u/data/in.csv\"))\n\n");
    erase("    (literal \"/Users/u/data\")\n");
    EXPECT_EQ(ProfileBuilder::build(policy), expected);
}

TEST(ProfileBuilder, MetadataListHoldsSortedParentsAndTheFixedEntries) {
    SandboxPolicy policy{"/private/tmp/s", {}, {}, "/Users/u"};
    const std::vector<std::string> expected{"/Library", "/etc",           "/opt",        "/private",
                                            "/private/etc", "/private/tmp", "/private/var", "/private/var/db",
                                            "/private/var/select", "/tmp",  "/var"};
    EXPECT_EQ(ProfileBuilder::metadataList(policy), expected);

    // A runtime inside the session makes the session itself a parent entry.
    policy.runtimeDirs = {"/private/tmp/s/rt"};
    auto list = ProfileBuilder::metadataList(policy);
    EXPECT_NE(std::find(list.begin(), list.end(), "/private/tmp/s"), list.end());
}

TEST(ProfileBuilder, RuntimeEqualToAFixedRootIsWrittenTwice) {
    SandboxPolicy policy{"/tmp/s", {}, {"/opt/homebrew"}, "/home/u"};
    const std::string text = ProfileBuilder::build(policy);
    size_t count = 0;
    for (auto at = text.find("(subpath \"/opt/homebrew\")"); at != std::string::npos;
         at = text.find("(subpath \"/opt/homebrew\")", at + 1))
        ++count;
    EXPECT_EQ(count, 6u) << "twice in each of the exec, read and map-executable blocks";
    EXPECT_NE(text.find("(deny file-write*\n    (subpath \"/tmp/s/.staged\")\n    (subpath \"/tmp/s/.kelvor-session\"))\n\n"), std::string::npos);
}

TEST(ProfileBuilder, QuotingAndControlCharacters) {
    SandboxPolicy policy{"/tmp/s", {"/tmp/in\"x\\y"}, {}, "/home/u"};
    EXPECT_NE(ProfileBuilder::build(policy).find(R"((literal "/tmp/in\"x\\y"))"), std::string::npos);

    struct Case {
        SandboxPolicy policy;
        std::string named;
    };
    const Case cases[] = {
        {{"/tmp/s", {"/tmp/a\nb"}, {}, "/home/u"}, R"("/tmp/a\nb")"},                  // read file itself
        {{"/tmp/s", {"/tmp/d\n/f"}, {}, "/home/u"}, R"("/tmp/d\n")"},                  // its parent, named first
        {{"/tmp/s", {"/tmp/a\nb"}, {"/tmp/r\tt"}, "/home/u"}, R"("/tmp/r\tt")"},       // runtime comes earlier
        {{"/tmp/s\x7f", {}, {}, "/home/u"}, R"("/tmp/s\u{7f}")"},                      // the session
    };
    for (const auto& c : cases) {
        try {
            ProfileBuilder::build(c.policy);
            ADD_FAILURE() << "expected a refusal naming " << c.named;
        } catch (const SandboxError& e) {
            EXPECT_EQ(e.which(), SandboxError::Kind::invalidPath);
            EXPECT_EQ(e.message(), "path contains a control character: " + c.named);
        }
    }
}

TEST(ProfileBuilder, Sha256OfEmptyAndKnownTexts) {
    EXPECT_EQ(ProfileBuilder::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ProfileBuilder::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
