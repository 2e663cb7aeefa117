// `kelvor-sandbox run` end to end: documents, exit statuses, real signals,
// staging and every error row, against fake launchers.
#include "Harness.h"

#include <fstream>
#include <pwd.h>

using namespace e2e;

namespace {

// Follows the kept part of a cut stream and does not count against the limit: a limit of 5 leaves
// five bytes and then this whole text.
const std::string marker = "\n[kelvor-sandbox: output truncated]\n";
// UTF-8 form of U+FFFD, which the documents show in place of bytes that are not valid UTF-8.
const std::string replacement = "\xEF\xBF\xBD";

// The one staged copy in a session, or "" while there is none.
std::string stagedCopy(const std::string& session) {
    // With the error code, opening a directory that does not exist yet gives an empty range
    // instead of an exception, so tests can poll this before staging begins.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(session + "/.staged", ec))
        if (entry.path().filename().string().starts_with("real-")) return entry.path();
    return "";
}

// A source large enough that copying it takes a while: dense (holes would be copied at once),
// on another file system than the session (/dev/shm against /tmp), where the kernel cannot
// clone it: the copy goes through read and write.
constexpr uintmax_t bigSize = 512ull << 20;
std::string bigSource(const TestSupport::TempDir& dir) {
    const std::string path = dir / "big.bin";
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'b');
    // Writes 512 blocks of 1 MiB, so the file is exactly bigSize long; a test below compares a
    // partial copy against that size. The stream closes on return, before the caller passes the
    // path on.
    for (uintmax_t written = 0; written < bigSize; written += block.size()) out.write(block.data(), block.size());
    return path;
}

// Checks a whole error result: status, document and diagnostic. It expects nothing after the
// diagnostic line, so it does not suit usage errors, which add the usage text. If standard output
// was not JSON, value() throws and the test fails there.
void expectErrorDocument(const Finished& f, int status, const std::string& kind, const std::string& error) {
    EXPECT_EQ(f.status, status);
    EXPECT_EQ(f.doc.value("errorKind", ""), kind);
    EXPECT_EQ(f.doc.value("error", ""), error);
    // Among the error kinds, only "staging" reports that a copy may be left behind. The default of
    // true makes a missing field fail for that kind.
    EXPECT_EQ(f.doc.value("stagedDeleted", true), kind != "staging");
    // Exactly three fields: an error document must not also carry run results such as exitCode or
    // stdout.
    EXPECT_EQ(f.doc.size(), 3u);
    EXPECT_EQ(f.err, "kelvor-sandbox: " + error + "\n");
}

} // namespace

TEST_F(Sandbox, CommandOutcomesAreReportedAndTheToolExitsZero) {
    // The profile subcommand supplies the digest that each run below must report, so neither the
    // command nor its time and output limits may alter the profile.
    const std::string digest = runTool({"profile", "--session", session}, std::nullopt).doc.value("profileSha256", "");
    // A SHA-256 digest is 256 bits, four to a hex digit, which makes 64 characters. Stopping here
    // keeps an empty digest from matching an empty field later.
    ASSERT_EQ(digest.size(), 64u);
    struct Case {
        std::vector<std::string> options;
        std::string script;
        int exitCode;
        // Empty when the command exited by itself; the document must then have no such key at all,
        // rather than a null or zero.
        std::optional<int> termSignal;
        bool timedOut, truncated;
        // Expected text after limiting and repair. With a limit of 5, "123456" becomes "12345" and
        // the marker; with a limit of 6, three bytes on each stream are not truncated. The
        // overlong pair C0 AF becomes two replacement characters, one for each byte.
        std::string stdout, stderr;
    } cases[] = {
        {{}, "echo out; echo err >&2; exit 3", 3, std::nullopt, false, false, "out\n", "err\n"},
        {{}, "kill -TERM $$", 143, 15, false, false, "", ""},
        {{"--timeout", "0.3"}, "echo started; sleep 30", 137, 9, true, false, "started\n", ""},
        {{"--max-output", "5"}, "printf 123456", 0, std::nullopt, false, true, "12345" + marker, ""},
        {{"--max-output", "6"}, "printf 123; printf 456 >&2", 0, std::nullopt, false, false, "123", "456"},
        {{}, "printf 'f\\377o'; printf '\\300\\257x' >&2", 0, std::nullopt, false, false, "f" + replacement + "o",
         replacement + replacement + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const Finished f = runTool(run(sh(c.script), c.options), fake("pass-through"));
        // The tool exits zero even when the command exits with 3, is killed or times out; the
        // command's own fate appears only in the document.
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.err, "");
        // A killed command is given as 128 plus the signal: 143 for SIGTERM (15), and 137 for the
        // SIGKILL (9) that ends a timed-out one.
        EXPECT_EQ(f.doc.value("exitCode", -1), c.exitCode);
        EXPECT_EQ(f.doc.contains("termSignal"), c.termSignal.has_value());
        EXPECT_EQ(f.doc.value("termSignal", -1), c.termSignal.value_or(-1));
        // The default is the opposite of the expected value, so a missing field fails instead of
        // passing by chance.
        EXPECT_EQ(f.doc.value("timedOut", !c.timedOut), c.timedOut);
        EXPECT_EQ(f.doc.value("truncated", !c.truncated), c.truncated);
        EXPECT_EQ(f.doc.value("stdout", "?"), c.stdout);
        EXPECT_EQ(f.doc.value("stderr", "?"), c.stderr);
        EXPECT_EQ(f.doc.value("stagedDeleted", false), true);
        EXPECT_EQ(f.doc.value("profileSha256", ""), digest);
        EXPECT_FALSE(f.doc.contains("interruptedBy"));
        // Only its presence is checked, as the measured time differs from run to run.
        EXPECT_TRUE(f.doc.contains("durationMs"));
    }
}

TEST_F(Sandbox, CommandRunsInTheSessionWithOnlyTheChildEnvironment) {
    const Finished f = runTool(run({"/usr/bin/env"}), fake("pass-through"));
    ASSERT_EQ(f.status, 0) << f.err;
    std::map<std::string, std::string> env;
    std::istringstream lines(f.doc.value("stdout", ""));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (line.substr(0, equals) != "PWD") env[line.substr(0, equals)] = line.substr(equals + 1); // PWD: the fake's shell
    }
    // Comparing the whole map catches leaks as well as omissions: the launcher variable that Tool
    // sets for the tool itself must not reach the command.
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"HOME", session},
                                                       {"KELVOR_SESSION", session},
                                                       {"LANG", "C"},
                                                       {"PATH", "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                                                       {"TMPDIR", session + "/tmp"}}));
    EXPECT_EQ(runTool(run({"/bin/pwd"}), fake("pass-through")).doc.value("stdout", ""), session + "\n");
    struct stat st {};
    // lstat does not follow links, so a symbolic link standing in for the session's tmp would fail
    // the directory check.
    ASSERT_EQ(::lstat((session + "/tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(Sandbox, RealFileIsStagedReadableAndRemovedAfterTheRun) {
    // The upper-case extension is deliberate input: the staged name is expected to end in .csv.
    writeFile(data + "/Report.CSV", "a,b\n1,2\n");
    const Finished f = runTool(run(sh("echo \"$KELVOR_REAL_FILE\"; stat -c %a \"$KELVOR_REAL_FILE\"; "
                                      "stat -c %a \"${KELVOR_REAL_FILE%/*}\"; cat \"$KELVOR_REAL_FILE\""),
                                   {"--stage-real", data + "/Report.CSV"}),
                               fake("pass-through"));
    ASSERT_EQ(f.status, 0) << f.err;
    std::istringstream lines(f.doc.value("stdout", ""));
    std::string path, mode, dirMode;
    std::getline(lines, path);
    std::getline(lines, mode);
    std::getline(lines, dirMode);
    const std::string prefix = session + "/.staged/real-";
    // After the prefix come 32 hex digits and the four characters of ".csv", hence 32 + 4.
    EXPECT_TRUE(path.starts_with(prefix) && path.ends_with(".csv") && path.size() == prefix.size() + 32 + 4) << path;
    EXPECT_EQ(path.substr(prefix.size(), 32).find_first_not_of("0123456789abcdef"), std::string::npos) << path;
    EXPECT_EQ(mode, "600");
    EXPECT_EQ(dirMode, "700");
    // Reads whatever the three getline calls left, keeping line feeds, so the content is compared
    // byte for byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lines), {}), "a,b\n1,2\n");
    EXPECT_TRUE(f.doc.value("stagedDeleted", false));
    EXPECT_FALSE(exists(session + "/.staged"));
    EXPECT_EQ(readFile(data + "/Report.CSV"), "a,b\n1,2\n");
}

TEST_F(Sandbox, DocumentThatCannotBeWrittenChangesNothing) {
    // Output of many pieces, a staged copy, and a reader that is gone or a disk that is full.
    writeFile(data + "/real.txt", "secret");
    std::vector<std::string> tool = run(sh("sleep 0.3; head -c 3000000 /dev/zero"),
                                        {"--max-output", "3000000", "--stage-real", data + "/real.txt"});
    tool.insert(tool.begin(), testable);
    // Writes to /dev/full fail as on a full disk; in the second script the reading end of the pipe
    // exits at once. Both scripts send the tool's exit status to standard error, the one stream
    // still readable.
    for (const std::string script : {"\"$@\" >/dev/full; echo $? >&2", "{ \"$@\"; echo $? >&2; } | exit 0"}) {
        SCOPED_TRACE(script);
        // The extra "sh" fills $0, so that "$@" is exactly the tool and its arguments.
        std::vector<std::string> args{"-c", script, "sh"};
        args.insert(args.end(), tool.begin(), tool.end());
        const Finished f = runTool(args, fake("pass-through"), "/bin/sh");
        // The whole of standard error is the echoed status, so the tool exited zero and printed no
        // diagnostic. Death by SIGPIPE (13) would show as 141.
        EXPECT_EQ(f.err, "0\n");
        EXPECT_EQ(f.out, "");
        EXPECT_FALSE(exists(session + "/.staged"));
    }
}

// Whether the copy is gone is asked of the copy: a second link, and a decoy put under the staged
// name once the copy was linked away, both leave it alive, and the caller is told where.
TEST_F(Sandbox, StagedCopyThatSurvivesGivesStatus73AndWhereItIs) {
    writeFile(data + "/real.txt", "secret");
    for (const std::string keep : {"ln \"$KELVOR_REAL_FILE\" kept",
                                   "ln \"$KELVOR_REAL_FILE\" kept; rm \"$KELVOR_REAL_FILE\"; "
                                   "echo decoy > \"$KELVOR_REAL_FILE\""}) {
        SCOPED_TRACE(keep);
        // The session is shared by both rounds, and ln would fail if the link of the first round
        // were still there.
        fs::remove(session + "/kept");
        const Finished f = runTool(run(sh(keep), {"--stage-real", data + "/real.txt"}), fake("pass-through"));
        // The surviving copy decides the tool's status, although the command itself succeeded and
        // the document says so with exitCode 0.
        EXPECT_EQ(f.status, 73);
        EXPECT_FALSE(f.doc.value("stagedDeleted", true));
        EXPECT_EQ(f.doc.value("exitCode", -1), 0);
        EXPECT_EQ(f.err, "kelvor-sandbox: the staged copy of the real data survives as " + session + "/kept\n"
                         "kelvor-sandbox: staged copy of real data could NOT be deleted\n");
        // The staging directory goes even when a copy lives on elsewhere, and in the second round
        // the decoy goes with it.
        EXPECT_FALSE(exists(session + "/.staged"));
        EXPECT_EQ(readFile(session + "/kept"), "secret");
    }
}

// What a command can leave in a session it owns, as a caller without root's permission override
// sees it: a session closed to its owner, a mark or .staged made into closed directories. The
// command's document comes, the copy is removed (and said so only when it is), the session's mode
// and its mark are put back, and the next run works.
TEST_F(Sandbox, WhatTheCommandLeavesNeitherLosesTheRunNorHidesTheCopy) {
    // An ordinary caller: a system account whose home exists (the policy looks there).
    const passwd* daemon = ::getpwnam("daemon");
    // Root is needed to give the session to another user and to start the tool as that user. The
    // test cannot use root as the caller, because permission bits would not stop it.
    if (::geteuid() != 0 || daemon == nullptr) GTEST_SKIP() << "needs root and the user daemon";
    const TestSupport::Identity caller{daemon->pw_uid, daemon->pw_gid};
    // Mode 755, so that the caller can pass through the test's root to reach the session and the
    // source file.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    writeFile(data + "/real.txt", "secret");
    // Mode 500 on a directory forbids removing its entries, and mode 0 forbids even listing them,
    // so cleanup has to restore access before it can delete. The last row nests closed
    // directories, which have to be opened from the outside in.
    const std::string leaves[] = {
        "chmod 600 .",
        "chmod 0 .",
        "rm .kelvor-session && mkdir -p .kelvor-session/d && chmod 500 .kelvor-session/d .kelvor-session",
        "chmod 500 .staged",
        "chmod 700 .staged && mkdir -p .staged/d/e && touch .staged/d/e/f && chmod 0 .staged/d/e .staged/d",
    };
    for (const auto& leave : leaves) {
        SCOPED_TRACE(leave);
        ASSERT_EQ(::chown(session.c_str(), caller.uid, caller.gid), 0);
        // Resets the mode as well as the owner, so each round starts alike even if an expectation
        // in the previous one failed.
        fs::permissions(session, fs::perms::owner_all, fs::perm_options::replace);
        // The first run does the damage and the second shows that the session is still usable;
        // both must meet the same expectations.
        for (const auto& script : {"echo out; " + leave, std::string("echo next")}) {
            const Finished f = Tool(run(sh(script), {"--stage-real", data + "/real.txt"}), fake("pass-through"),
                                    testable, false, caller)
                                   .finish();
            EXPECT_EQ(f.status, 0) << f.out << f.err;
            EXPECT_EQ(f.doc.value("exitCode", -1), 0);
            EXPECT_EQ(f.doc.value("stdout", ""), script == "echo next" ? "next\n" : "out\n");
            EXPECT_TRUE(f.doc.value("stagedDeleted", false));
            EXPECT_EQ(f.err, "");
            struct stat st {};
            ASSERT_EQ(::stat(session.c_str(), &st), 0);
            // The mask covers the set-id and sticky bits too, so the mode must be exactly 0700.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_FALSE(exists(session + "/.staged"));
            // One of the rows replaces the mark with a directory, so it has to be a regular file
            // again; lstat keeps a link from counting as one.
            ASSERT_EQ(::lstat((session + "/.kelvor-session").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
        }
    }
}

// A session on a read-only file system: every step that writes there fails with its own error,
// in the order of the steps, and a run that writes nothing there runs (no command can plant a
// link in it, so it needs no mark).
TEST_F(Sandbox, ReadOnlySessionGetsEachStepsOwnError) {
    writeFile(data + "/real.txt", "secret");
    // Runs the tool in a private mount namespace where the session is bound read-only over itself.
    // The mount is not seen outside, so the test can still change the session between runs. In the
    // inner script $1 is the session; after the shift, exec replaces the shell with the tool,
    // whose status then comes through directly.
    const auto readOnly = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "mount -o bind,ro \"$1\" \"$1\" || exit 125; shift; exec \"$@\"", "sh",
                                     session, testable};
        all.insert(all.end(), args.begin(), args.end());
        return runTool(all, fake("pass-through"), "/usr/bin/unshare");
    };
    const auto stage = std::vector<std::string>{"--stage-real", data + "/real.txt"};
    fs::create_directories(session + "/.staged");
    writeFile(session + "/.staged/real-old", "stale");
    Finished f = readOnly(run(sh("echo ran")));
    // 125 is the inner script's sign that the mount failed, and 1 means unshare itself failed;
    // neither is a status expected of the tool here.
    if (f.status == 125 || f.status == 1) GTEST_SKIP() << "no private read-only mount here: " << f.err;
    expectErrorDocument(f, 73, "staging",
                        "staging error: cannot remove stale " + session + "/.staged: Read-only file system");

    // Removing the leftover lets the next run get past stale-copy cleanup, and removing tmp makes
    // creating it the step that now fails. Each stage below clears the previous obstacle in this
    // way.
    fs::remove_all(session + "/.staged");
    fs::remove_all(session + "/tmp");
    expectErrorDocument(readOnly(run(sh("echo ran"))), 70, "internal",
                        "internal error: mkdir " + session + "/tmp: Read-only file system");

    fs::create_directory(session + "/tmp");
    // Without the mark and with tmp in place, the staging run fails at making .staged, and the run
    // after it shows that a missing mark is no obstacle when nothing is staged.
    fs::remove(session + "/.kelvor-session");
    expectErrorDocument(readOnly(run(sh("echo ran"), stage)), 73, "staging",
                        "staging error: mkdir " + session + "/.staged: Read-only file system");

    f = readOnly(run(sh("echo ran")));
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.doc.value("stdout", ""), "ran\n");
    EXPECT_FALSE(exists(session + "/.kelvor-session"));
}

TEST_F(Sandbox, SignalWhileTheCommandRunsKillsItAndSetsTheStatus) {
    // Each expected status is 128 plus the signal number: SIGINT 2, SIGHUP 1 and SIGTERM 15.
    const std::pair<int, int> cases[] = {{SIGINT, 130}, {SIGHUP, 129}, {SIGTERM, 143}};
    for (const auto& [number, status] : cases) {
        SCOPED_TRACE(number);
        // A file left by the previous round would end the wait at once, and the signal could
        // arrive before the new command runs.
        fs::remove(session + "/started");
        Tool tool(run(sh("echo before; : > started; sleep 30; : > finished")), fake("pass-through"));
        ASSERT_TRUE(eventually([&] { return exists(session + "/started"); }, 15s));
        tool.signal(number);
        const Finished f = tool.finish();
        EXPECT_EQ(f.status, status);
        EXPECT_EQ(f.err, "");
        EXPECT_EQ(f.doc.value("interruptedBy", ""), number == SIGINT ? "SIGINT" : number == SIGHUP ? "SIGHUP" : "SIGTERM");
        // The command is reported as ended by SIGKILL, 128 + 9, whichever signal the tool
        // received; that one appears in interruptedBy and in the tool's own status.
        EXPECT_EQ(f.doc.value("exitCode", -1), 137);
        EXPECT_EQ(f.doc.value("termSignal", -1), 9);
        EXPECT_FALSE(f.doc.value("timedOut", true));
        EXPECT_EQ(f.doc.value("stdout", ""), "before\n");
        EXPECT_TRUE(f.doc.value("stagedDeleted", false));
        // Made only after the 30-second sleep, so its absence shows that the shell died along with
        // its sleep.
        EXPECT_FALSE(exists(session + "/finished"));
    }
}

TEST_F(Sandbox, InterruptedRunWhoseCopySurvivesGivesStatus73) {
    writeFile(data + "/real.txt", "secret");
    // The link is made before the started file, so once that file is seen the second name for the
    // copy is certain to exist.
    Tool tool(run(sh("ln \"$KELVOR_REAL_FILE\" kept; : > started; sleep 30"), {"--stage-real", data + "/real.txt"}),
              fake("pass-through"));
    ASSERT_TRUE(eventually([&] { return exists(session + "/started"); }, 15s));
    tool.signal(SIGINT);
    const Finished f = tool.finish();
    // A surviving copy outranks the interruption: without it, SIGINT would give 130.
    EXPECT_EQ(f.status, 73);
    EXPECT_EQ(f.doc.value("interruptedBy", ""), "SIGINT");
    EXPECT_FALSE(f.doc.value("stagedDeleted", true));
    EXPECT_EQ(f.err, "kelvor-sandbox: the staged copy of the real data survives as " + session + "/kept\n"
                     "kelvor-sandbox: staged copy of real data could NOT be deleted\n");
}

TEST_F(Sandbox, SignalDuringThePreflightIsAResultNotAnError) {
    writeFile(data + "/real.txt", "secret");
    Tool tool(run(sh(": > ran"), {"--stage-real", data + "/real.txt"}), fake("slow"));
    // The file appears while the launcher is being tried out, before the command is started, so
    // the signal falls within the preflight.
    ASSERT_TRUE(eventually([&] { return exists(session + "/preflight-started"); }, 15s));
    tool.signal(SIGINT);
    const Finished f = tool.finish();
    EXPECT_EQ(f.status, 130);
    EXPECT_EQ(f.err, "");
    // Compares the complete object, so an extra termSignal or error field fails too. With no
    // command to kill, exitCode is 128 + 2 and the duration is zero. The digest is taken from the
    // document itself, and only its length is checked, just below.
    EXPECT_EQ(f.doc, json::parse(R"({"durationMs":0,"exitCode":130,"interruptedBy":"SIGINT","stagedDeleted":true,
        "stderr":"","stdout":"","timedOut":false,"truncated":false,"profileSha256":)" +
                                 json(f.doc.value("profileSha256", "")).dump() + "}"));
    EXPECT_EQ(f.doc.value("profileSha256", "").size(), 64u);
    EXPECT_FALSE(exists(session + "/ran"));
    EXPECT_FALSE(exists(session + "/.staged"));
}

TEST_F(Sandbox, SignalDuringStagingIsTakenBeforeTheCommandStarts) {
    const TestSupport::TempDir elsewhere("/dev/shm");
    Tool tool(run(sh(": > ran"), {"--stage-real", bigSource(elsewhere)}), fake("pass-through"));
    // The copy's name appears when copying starts, and 512 MiB of reading and writing leaves time
    // for the signal to arrive before it ends.
    ASSERT_TRUE(eventually([&] { return !stagedCopy(session).empty(); }, 15s));
    tool.signal(SIGTERM);
    const Finished f = tool.finish();
    EXPECT_EQ(f.status, 143);
    EXPECT_EQ(f.doc.value("interruptedBy", ""), "SIGTERM");
    // Here exitCode repeats the tool's status, unlike the 137 of a command that was running, and
    // termSignal is absent because no command was killed.
    EXPECT_EQ(f.doc.value("exitCode", -1), 143);
    EXPECT_EQ(f.doc.value("durationMs", -1), 0);
    EXPECT_FALSE(f.doc.contains("termSignal"));
    EXPECT_TRUE(f.doc.value("stagedDeleted", false));
    EXPECT_FALSE(exists(session + "/ran"));
    EXPECT_FALSE(exists(session + "/.staged"));
}

// The signal ends the copy itself, not only the run after it: a second link to the copy,
// made as soon as it appears, keeps what had been copied when the signal came.
TEST_F(Sandbox, SignalDuringStagingStopsTheCopy) {
    const TestSupport::TempDir elsewhere("/dev/shm");
    Tool tool(run(sh(": > ran"), {"--stage-real", bigSource(elsewhere)}), fake("pass-through"));
    std::string copy;
    // The assignment inside the condition keeps the name that ended the wait, so the link below
    // uses it without searching again.
    ASSERT_TRUE(eventually([&] { return !(copy = stagedCopy(session)).empty(); }, 15s));
    // The link lies outside the session but under the same root, since hard links cannot cross
    // file systems. It keeps the data readable after the tool removes its own name for the copy.
    ASSERT_EQ(::link(copy.c_str(), (root + "/kept").c_str()), 0);
    tool.signal(SIGTERM);
    const Finished f = tool.finish();
    EXPECT_EQ(f.doc.value("interruptedBy", ""), "SIGTERM");
    EXPECT_FALSE(f.doc.value("stagedDeleted", true)); // the test's own link
    // A finished copy would be exactly bigSize long, so a smaller file proves that copying stopped
    // partway.
    EXPECT_LT(fs::file_size(root + "/kept"), bigSize) << "the copy went on after the signal";
    EXPECT_FALSE(exists(session + "/ran"));
    EXPECT_FALSE(exists(session + "/.staged"));
}

// Arguments after -- are the caller's bytes, not text: they reach the command unchanged.
TEST_F(Sandbox, CommandArgumentsReachTheCommandByteForByte) {
    const std::string bytes = "f\xFF\xC0\xAFo \xE2\x82";
    // After -c and the script, the next argument becomes $0 and the one after it $1, so the bytes
    // are tested both as a file name and as content. The result goes to a file because the
    // document would replace invalid bytes.
    const Finished f = runTool(run({"/bin/sh", "-c", "printf %s \"$1\" > \"$0\"", "out" + bytes, bytes}),
                               fake("pass-through"));
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(readFile(session + "/out" + bytes), bytes);
}

// A path that is not UTF-8 is refused before anything is touched; repaired, it would name its
// twin, which exists here. The control: the twins themselves are accepted.
TEST_F(Sandbox, PathArgumentsThatAreNotUtf8AreRefusedUntouched) {
    const std::string bad = "\xFF", twin = replacement;
    // Both spellings exist for every option, so a refusal cannot be due to a missing file, and a
    // tool that repaired the path would find the twin and carry on.
    for (const std::string& mark : {bad, twin}) {
        fs::create_directory(root + "/s" + mark);
        fs::create_directory(root + "/rt" + mark);
        writeFile(data + "/in" + mark, "in");
        writeFile(data + "/real" + mark, "real");
    }
    // Puts the marked path in one option only and leaves the others out or valid, so the refusal
    // can be pinned to that option.
    const auto args = [&](const std::string& mark, const std::string& which) {
        std::vector<std::string> a{"run", "--session", which == "--session" ? root + "/s" + mark : session};
        if (which == "--read") a.insert(a.end(), {"--read", data + "/in" + mark});
        if (which == "--runtime") a.insert(a.end(), {"--runtime", root + "/rt" + mark});
        if (which == "--stage-real") a.insert(a.end(), {"--stage-real", data + "/real" + mark});
        a.insert(a.end(), {"--", "/bin/sh", "-c", ": > ran"});
        return a;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"--session", root + "/s"}, {"--read", data + "/in"}, {"--runtime", root + "/rt"}, {"--stage-real", data + "/real"}};
    for (const auto& [which, path] : cases) {
        SCOPED_TRACE(which);
        const Finished f = runTool(args(bad, which), fake("pass-through"));
        // The message shows the repaired path, which reads just like the twin's name, although the
        // twin was never given.
        expectErrorDocument(f, 66, "invalidPath", "invalid path: " + which + " is not valid UTF-8: " + path + replacement);
        EXPECT_FALSE(exists(root + "/s" + twin + "/tmp"));
        EXPECT_FALSE(exists(session + "/tmp"));
        EXPECT_FALSE(exists(session + "/ran"));
    }
    // This loop has to follow the refusals: its runs create the tmp directories and the ran file
    // whose absence is checked above.
    for (const auto& [which, path] : cases) {
        SCOPED_TRACE(which + " control");
        const Finished f = runTool(args(twin, which), fake("pass-through"));
        EXPECT_EQ(f.status, 0) << f.err;
        EXPECT_TRUE(exists((which == "--session" ? root + "/s" + twin : session) + "/ran"));
    }
}

TEST_F(Sandbox, ErrorRowsGiveTheirDocumentsAndStatuses) {
    const std::string missing = root + "/no-launcher";
    writeFile(root + "/not-executable", "#!/bin/sh\nexec \"$@\"\n");
    writeFile(session + "/inside.txt", "x");
    // The first row has two faults at once and expects the session's error, which fixes the order
    // of the checks. In the rejected-profile row, the launcher's exit code and its own message are
    // both carried into the error text.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string launcher;
        int status;
        std::string kind, error;
    } cases[] = {
        {"invalid session wins over a missing launcher",
         {"run", "--session", root + "/nope", "--", "/bin/true"}, missing, 66, "invalidPath",
         "invalid path: cannot resolve " + root + "/nope: No such file or directory"},
        {"missing launcher", run({"/bin/true"}), missing, 69, "sandboxUnavailable",
         "sandbox unavailable: " + missing + " not found or not executable; refusing to run unconfined"},
        {"launcher not executable", run({"/bin/true"}), root + "/not-executable", 69, "sandboxUnavailable",
         "sandbox unavailable: " + root + "/not-executable not found or not executable; refusing to run unconfined"},
        {"launcher rejects the profile", run({"/bin/true"}), fake("rejecting"), 69, "sandboxUnavailable",
         "sandbox unavailable: sandbox-exec could not apply the profile (exit 65): "
         "sandbox-exec: profile rejected: unbound variable \"kelvor\""},
        {"stage-real inside the session", run({"/bin/true"}, {"--stage-real", session + "/inside.txt"}),
         fake("pass-through"), 66, "invalidPath",
         "invalid path: --stage-real file must not be inside the session: " + session + "/inside.txt"},
        {"stage-real not a regular file", run({"/bin/true"}, {"--stage-real", data}), fake("pass-through"), 66,
         "invalidPath", "invalid path: --stage-real must be a regular file: " + data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(session + "/tmp");
        const Finished f = runTool(c.args, c.launcher);
        expectErrorDocument(f, c.status, c.kind, c.error);
        EXPECT_FALSE(exists(session + "/.staged"));
    }
    // The session's tmp is made before the launcher is looked for.
    EXPECT_TRUE(exists(session + "/tmp"));
}

TEST_F(Sandbox, StagingFromAPseudoFileSystemIsRefusedBeforeCopying) {
    // A process's memory or status: regular files whose content is made up as it is read (pagemap,
    // not tried here, gives 256 GiB).
    for (const std::string name : {"mem", "status"}) {
        SCOPED_TRACE(name);
        Tool tool(run({"/bin/true"}, {"--stage-real", "/proc/self/" + name}), fake("pass-through"));
        // In the tool, /proc/self means the tool's own process, so the resolved path in the
        // message holds the child's process id, not that of this test.
        const std::string path = "/proc/" + std::to_string(tool.pid()) + "/" + name;
        const Finished f = tool.finish();
        expectErrorDocument(f, 66, "invalidPath",
                            "invalid path: --stage-real must not lie on a pseudo file system (proc): " + path);
        EXPECT_FALSE(exists(session + "/.staged"));
    }
}

TEST_F(Sandbox, FailedStartWithASurvivingCopyIsWrappedWithBothPrefixes) {
    const TestSupport::TempDir elsewhere("/dev/shm");
    const std::string launcher = root + "/saboteur";
    // The expected error says the launcher's file is gone by the time the command is started, so
    // the test uses its own copy and leaves the shared script alone.
    fs::copy_file(fake("saboteur"), launcher);
    const Finished f = runTool(run({"/bin/true"}, {"--stage-real", bigSource(elsewhere)}), launcher);
    // The start failure alone would be an internal error with status 70. With a surviving copy it
    // becomes a staging error with status 73, and the original message is kept inside the new one.
    expectErrorDocument(f, 73, "staging",
                        "staging error: internal error: posix_spawn " + launcher +
                            ": No such file or directory; and the staged copy in " + session +
                            "/.staged could NOT be deleted");
    EXPECT_TRUE(exists(session + "/kept"));
    EXPECT_FALSE(exists(session + "/.staged"));
}

TEST_F(Sandbox, UnremovableLeftoversAndTmpAreErrors) {
    fs::create_directory(session + "/.staged");
    writeFile(session + "/.staged/real-old", "x");
    // The immutable attribute stops even root from unlinking the file, which permission bits would
    // not do.
    if (!setImmutable(session + "/.staged/real-old", true)) GTEST_SKIP() << "no immutable attribute here";
    Finished f = runTool(run({"/bin/true"}), fake("pass-through"));
    // Cleared before the checks, as the remove_all below could not delete an immutable file.
    setImmutable(session + "/.staged/real-old", false);
    expectErrorDocument(f, 73, "staging",
                        "staging error: cannot remove stale " + session + "/.staged: Operation not permitted");

    fs::remove_all(session + "/.staged");
    // An immutable directory accepts no new entries. Since the first run stopped at the stale
    // copy, tmp does not exist yet, and making it is what fails here.
    ASSERT_TRUE(setImmutable(session, true));
    f = runTool(run({"/bin/true"}), fake("pass-through"));
    setImmutable(session, false);
    expectErrorDocument(f, 70, "internal", "internal error: mkdir " + session + "/tmp: Operation not permitted");
}

TEST_F(Sandbox, PreflightThatOutlivesItsTimeoutIsUnavailable) {
    const Finished f = runTool(run({"/bin/true"}), fake("slow"));
    // 137 is 128 + 9, a launcher killed when its time ran out. The text ends after the colon
    // because there is no launcher message to add.
    expectErrorDocument(f, 69, "sandboxUnavailable",
                        "sandbox unavailable: sandbox-exec could not apply the profile (exit 137, timed out): ");
}

TEST_F(Sandbox, ProductRefusesToRunWithoutTheSystemLauncher) {
    // A launcher is named in the environment here as well, yet the error must be about
    // /usr/bin/sandbox-exec: the product build does not take the replacement.
    const Finished f = Tool(run(sh(": > ran")), fake("pass-through"), product, true).finish();
    // This status comes from the child's setup, when the system launcher could not be hidden, so
    // it says nothing about the tool.
    if (f.status == cannotHideLauncher) GTEST_SKIP() << "cannot hide /usr/bin/sandbox-exec in a private mount namespace";
    expectErrorDocument(f, 69, "sandboxUnavailable",
                        "sandbox unavailable: /usr/bin/sandbox-exec not found or not executable; refusing to run "
                        "unconfined");
    EXPECT_FALSE(exists(session + "/ran"));
}
