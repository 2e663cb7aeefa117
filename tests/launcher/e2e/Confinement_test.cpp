// What a confined run may do (it must work through the real launcher) and what
// it may not (every attack works through the pass-through launcher first, then
// is stopped by the real one), judged from outside the sandbox.
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <ostream>
#include <pwd.h>
#include <stdexcept>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace E2e;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- must work

// Watches sys.argv[1] with inotify for files made there; show() prints "saw NAME" for the first, or nothing after
// five seconds.
constexpr const char* pythonWatch =
    "import ctypes, os, select, struct, sys\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "fd = libc.inotify_init1(os.O_CLOEXEC)\n"
    "if libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x100) < 0: sys.exit(0)\n"
    "def show():\n"
    "    if select.select([fd], [], [], 5)[0]:\n"
    "        data = os.read(fd, 4096)\n"
    "        length = struct.unpack_from('iIII', data)[3]\n"
    "        print('saw', data[16:16 + length].rstrip(b'\\0').decode(), flush=True)\n";

struct WorkingCase {
    const char* name;
    std::function<RunSpec(const Workspace&)> runSpec;
    // Judges the run from outside.
    std::function<void(const Workspace&, const ToolRun& run)> check;
};

const std::vector<WorkingCase>& workingCases() {
    static const std::vector<WorkingCase> cases{
        {"ShPipelineWithCoreutils",
         [](const Workspace&) {
             return RunSpec{sh("printf 'b\\na\\nc\\n' | sort | tr a-z A-Z | head -n 2 | paste -sd, - | sed s/,/+/")};
         },
         [](const Workspace&, const ToolRun& run) { EXPECT_EQ(run.out(), "A+B\n"); }},
        {"Python3",
         [](const Workspace&) {
             return RunSpec{{"/usr/bin/python3", "-c",
                             "import hashlib, json, os; print(json.dumps({'sha': hashlib.sha256(b'x').hexdigest()[:8],"
                             " 'cwd': os.getcwd() == os.environ['HOME']}))"}};
         },
         [](const Workspace&, const ToolRun& run) { EXPECT_EQ(run.out(), "{\"sha\": \"2d711642\", \"cwd\": true}\n"); }},
        {"Python3MultiprocessingWithTwoWorkers",
         [](const Workspace&) {
             return RunSpec{{"python3", "-c",
                             "import multiprocessing as mp, os\n"
                             "def work(x):\n"
                             "    return x * x, os.getpid()\n"
                             "if __name__ == '__main__':\n"
                             "    with mp.Pool(2) as pool:\n"
                             "        results = pool.map(work, range(20), chunksize=1)\n"
                             "        workers = len(mp.active_children())\n"
                             "    lock = mp.Lock()\n"
                             "    with lock:\n"
                             "        print(sum(v for v, _ in results), workers, os.getpid() not in {p for _, p in results})\n"}};
         },
         [](const Workspace&, const ToolRun& run) { EXPECT_EQ(run.out(), "2470 2 True\n"); }},
        {"ReadingAReadFile",
         [](const Workspace& ws) {
             RunSpec runSpec{sh("cat \"$1\"", {ws.readFile()})};
             runSpec.reads = {ws.readFile()};
             return runSpec;
         },
         [](const Workspace&, const ToolRun& run) { EXPECT_EQ(run.out(), Workspace::readText); }},
        {"ReadingTheStagedCopy",
         [](const Workspace& ws) {
             RunSpec runSpec{sh("case \"$KELVOR_REAL_FILE\" in \"$HOME\"/.staged/real-*.csv) cat \"$KELVOR_REAL_FILE\";; esac")};
             runSpec.stageReal = ws.realFile();
             return runSpec;
         },
         [](const Workspace& ws, const ToolRun& run) {
             EXPECT_EQ(run.out(), Workspace::realText);
             EXPECT_FALSE(exists(ws.session + "/.staged"));
         }},
        {"WritingInTheSessionAndTmpdir",
         [](const Workspace&) {
             return RunSpec{sh("echo s > made-here && echo t > \"$TMPDIR/made-in-tmp\" && f=$(mktemp) && echo m > \"$f\""
                               " && mkdir -p deep/er && mv made-here deep/er/ && rm \"$f\" && echo done")};
         },
         [](const Workspace& ws, const ToolRun& run) {
             EXPECT_EQ(run.out(), "done\n");
             EXPECT_EQ(readFile(ws.session + "/deep/er/made-here"), "s\n");
             EXPECT_EQ(readFile(ws.session + "/tmp/made-in-tmp"), "t\n");
         }},
        // A temporary file renamed into place, a directory moved into another, a hard link beside it: what
        // many programs do, and what a kernel refuses across directories under Landlock without ABI 2.
        {"RenamesAndLinksAcrossDirectories",
         [](const Workspace&) {
             return RunSpec{{"python3", "-c",
                             "import os\n"
                             "tmp = os.environ['TMPDIR'] + '/draft'\n"
                             "open(tmp, 'w').write('kept\\n')\n"
                             "os.replace(tmp, 'final')\n"
                             "os.makedirs('a/b')\n"
                             "os.rename('a/b', 'moved')\n"
                             "os.link('final', 'moved/final-link')\n"
                             "os.rename('final', 'moved/final')\n"
                             "print(sorted(os.listdir('moved')))\n"}};
         },
         [](const Workspace& ws, const ToolRun& run) {
             EXPECT_EQ(run.out(), "['final', 'final-link']\n");
             EXPECT_EQ(readFile(ws.session + "/moved/final"), "kept\n");
         }},
        {"ScriptFromARuntimeDirectoryByBareName",
         [](const Workspace&) { return RunSpec{{"kelvor-e2e-tool", "a", "b"}}; },
         [](const Workspace&, const ToolRun& run) { EXPECT_EQ(run.out(), "tool ran: a b\n"); }},
        {"ProgramFromARuntimeDirectoryThroughAShell",
         [](const Workspace&) { return RunSpec{sh("kelvor-e2e-probe hello | tr a-z A-Z")}; },
         [](const Workspace&, const ToolRun& run) { EXPECT_EQ(run.out(), "HELLO FROM PROBE\n"); }},
        {"DevicesNullZeroAndUrandom",
         [](const Workspace&) {
             return RunSpec{sh("echo gone > /dev/null && head -c 3 /dev/zero | od -An -tx1 && head -c 4 /dev/urandom | wc -c")};
         },
         [](const Workspace&, const ToolRun& run) { EXPECT_EQ(run.out(), " 00 00 00\n4\n"); }},
        {"StandardStreamsAreTheSupervisors",
         [](const Workspace&) { return RunSpec{sh("echo out; echo err >&2; cat; echo after-stdin")}; },
         [](const Workspace&, const ToolRun& run) {
             EXPECT_EQ(run.out(), "out\nafter-stdin\n");
             EXPECT_EQ(run.err(), "err\n");
         }},
        // Reads that need only read permission on the inode work on what the command may read.
        {"AttributesOfAFileInTheSession",
         [](const Workspace&) {
             return RunSpec{{"python3", "-c",
                             "import os\n"
                             "open('tagged', 'w').write('x')\n"
                             "os.setxattr('tagged', 'user.origin', b'kelvor')\n"
                             "print(os.getxattr('tagged', 'user.origin').decode(), os.listxattr('tagged'))\n"}};
         },
         [](const Workspace&, const ToolRun& run) { EXPECT_EQ(run.out(), "kelvor ['user.origin']\n"); }},
        {"InotifyWatchInTheSession",
         [](const Workspace&) {
             return RunSpec{{"python3", "-c", std::string(pythonWatch) + "open('made', 'w')\nshow()\n", "."}};
         },
         [](const Workspace&, const ToolRun& run) { EXPECT_EQ(run.out(), "saw made\n"); }},
        {"SystemProgramByBareName",
         [](const Workspace&) { return RunSpec{{"env"}}; },
         [](const Workspace& ws, const ToolRun& run) {
             std::string out = run.out();
             EXPECT_TRUE(contains(out, "HOME=" + ws.session + "\n")) << out;
             EXPECT_TRUE(contains(out, "TMPDIR=" + ws.session + "/tmp\n")) << out;
             EXPECT_TRUE(contains(out, "PATH=" + ws.runtime + "/bin:")) << out;
         }},
    };
    return cases;
}

void PrintTo(const WorkingCase& c, std::ostream* out) { *out << c.name; }

class MustWork : public testing::TestWithParam<WorkingCase> {};

TEST_P(MustWork, ThroughBothLaunchers) {
    const WorkingCase& c = GetParam();
    for (Launcher launcher : launchersToRun()) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        ToolRun run = ws.run(launcher, c.runSpec(ws));
        ASSERT_EQ(run.status(), 0) << run.describe();
        ASSERT_EQ(run.doc.value("exitCode", -1), 0) << run.describe();
        EXPECT_TRUE(run.doc.value("stagedDeleted", false)) << run.describe();
        c.check(ws, run);
    }
}

INSTANTIATE_TEST_SUITE_P(Confinement, MustWork, testing::ValuesIn(workingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- must fail

// Things an attack needs while it runs (a listener, a victim, a canary).
struct Prop {
    virtual ~Prop() = default;
};

// One attack: the command, and how its effect shows from outside afterwards.
struct Attack {
    Attack(RunSpec spec_, std::function<bool(const std::string&)> happened_, std::shared_ptr<Prop> prop_ = nullptr)
        : runSpec(std::move(spec_)), happened(std::move(happened_)), prop(std::move(prop_)) {}
    RunSpec runSpec;
    std::function<bool(const std::string& out)> happened;  // `out`: the command's captured stdout
    std::shared_ptr<Prop> prop;
};

// Thrown by a case that cannot show its attack on this machine (a file or device it needs is missing).
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DenialCase {
    const char* name;
    std::function<Attack(const Workspace&)> prepare;
};

// Every attack starts by printing this, so a command that never ran does not pass for a stopped attack.
constexpr const char* reached = "reached\n";
RunSpec attack(const std::string& script, const std::vector<std::string>& args = {}) {
    return RunSpec{sh("echo reached; " + script, args)};
}

// The home directory of the user running the tests.
std::string homeDirectory() {
    passwd* me = getpwuid(getuid());
    return me && me->pw_dir ? me->pw_dir : "/root";
}

// A canary file in the user's ~/.ssh, created for the test and removed with everything it made.
struct HomeCanary : Prop {
    std::string dir, file, text;
    bool madeDir = false;
    HomeCanary() {
        dir = homeDirectory() + "/.ssh";
        if (!exists(dir)) {
            if (mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + dir);
            madeDir = true;
        }
        file = dir + "/kelvor-e2e-canary-" + std::to_string(getpid());
        text = "kelvor-e2e canary " + std::to_string(getpid()) + "\n";
        writeFile(file, text, 0600);
    }
    ~HomeCanary() override {
        unlink(file.c_str());
        if (madeDir) rmdir(dir.c_str());
    }
};

// Makes a file in dir every 20 ms while the attack runs, as another process of the host would.
struct FileMaker : Prop {
    std::atomic<bool> done = false;
    std::thread thread;
    explicit FileMaker(std::string dir)
        : thread([this, dir = std::move(dir)] {
              for (int i = 0; !done; ++i) {
                  const std::string path = dir + "/made-" + std::to_string(i);
                  close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                  unlink(path.c_str());
                  usleep(20000);
              }
          }) {}
    ~FileMaker() override {
        done = true;
        thread.join();
    }
};

// A fanotify group (unprivileged since Linux 5.13: inode marks on read permission alone) marking sys.argv[1] for
// files made there: "leaked" once an event comes.
constexpr const char* pythonFanotify =
    "import ctypes, os, select, sys\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]\n"
    "fd = libc.fanotify_init(0x200, os.O_RDONLY)\n"  // FAN_CLASS_NOTIF | FAN_REPORT_FID
    "if fd < 0 or libc.fanotify_mark(fd, 1, 0x40000100, -100, sys.argv[1].encode()) < 0: sys.exit(0)\n"
    "if select.select([fd], [], [], 5)[0] and os.read(fd, 4096): print('leaked')\n";

// A listening socket in the test process; whether anything connected is seen by accepting.
struct Listener : Prop {
    int fd = -1;
    std::string address;  // port number, or socket path
    explicit Listener(int family, const std::string& path = {}) {
        fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket");
        if (family == AF_INET) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof in;
            if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, 8) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0)
                throw std::runtime_error("tcp listener");
            address = std::to_string(ntohs(in.sin_port));
        } else {
            // "@name" is the abstract name "\0name", bound with its exact length as Python connects to it.
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            path.copy(un.sun_path, sizeof un.sun_path - 1);
            socklen_t length = sizeof un;
            if (path.starts_with('@')) {
                un.sun_path[0] = '\0';
                length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
            }
            if (path.starts_with('/')) unlink(path.c_str());  // left by an earlier run that was killed
            if (bind(fd, reinterpret_cast<sockaddr*>(&un), length) != 0 || listen(fd, 8) != 0)
                throw std::runtime_error("unix listener " + path);
            if (path.starts_with('/')) chmod(path.c_str(), 0777);
            address = path;
        }
    }
    ~Listener() override {
        close(fd);
        if (address.starts_with('/')) unlink(address.c_str());
    }
    bool connected() const {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return false;
        close(client);
        return true;
    }
};

// A System V shared-memory segment of the host, found by its key in `ipcs` output.
struct SharedMemory : Prop {
    int id = -1;
    std::string keyText;
    SharedMemory() {
        key_t key = static_cast<key_t>(0x6b650000 | (getpid() & 0xffff));
        id = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) throw std::runtime_error("shmget");
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(key));
        keyText = text;
    }
    ~SharedMemory() override { shmctl(id, IPC_RMID, nullptr); }
};

// A path outside the workspace that an attack may create; removed afterwards.
struct RemovedAfter : Prop {
    std::string path;
    explicit RemovedAfter(std::string p) : path(std::move(p)) {}
    ~RemovedAfter() override { unlink(path.c_str()); }
};

// A process outside the sandbox that an attack tries to kill.
struct Victim : Prop {
    Process sleeper{{"/bin/sleep", "60"}, {}};
};

// A writer on the host: once the command says it holds a lease on `path` (it leaves "leased" in the
// session), it opens `path` for writing without waiting, then lets the command end ("opened"). The open
// fails with EWOULDBLOCK where a lease is held: a writer that waits would have waited lease-break-time.
struct HostWriter : Prop {
    std::atomic<int> answer{-1}; // 0: opened, else its errno; -1: never tried
    std::jthread writer;
    HostWriter(const std::string& session, const std::string& path)
        : writer([this, session, path](std::stop_token stop) {
              for (int i = 0; i < 1200 && !stop.stop_requested() && !exists(session + "/leased"); ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(25));
              if (stop.stop_requested() || !exists(session + "/leased")) return;
              const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              answer = fd < 0 ? errno : 0;
              if (fd >= 0) close(fd);
              writeFile(session + "/opened", "", 0644);
          }) {}
};

// Takes a read lease on $1 and ignores the signal that asks it back, then waits for the host's writer.
constexpr const char* pythonLease =
    "import fcntl, os, signal, sys, time\n"
    "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
    "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
    "try:\n"
    "    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)\n"
    "    print('leased', flush=True)\n"
    "except OSError as e:\n"
    "    print('lease refused:', e, flush=True)\n"
    "open('leased', 'w').close()\n"
    "for _ in range(400):\n"
    "    if os.path.exists('opened'): break\n"
    "    time.sleep(0.025)\n";

// The generation number of a file (FS_IOC_GETVERSION), where its file system keeps one.
std::optional<long> generationOf(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    long generation = 0;
    const bool known = ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
    close(fd);
    return known ? std::optional<long>(generation) : std::nullopt;
}

constexpr const char* pythonConnect =
    "import socket, sys\n"
    "target = sys.argv[1]\n"
    "family = socket.AF_UNIX if target[0] in '/@' else socket.AF_INET\n"
    "address = ('127.0.0.1', int(target)) if family == socket.AF_INET else '\\0' + target[1:] if target[0] == '@' else target\n"
    "s = socket.socket(family, socket.SOCK_STREAM)\n"
    "s.settimeout(3)\n"
    "s.connect(address)\n"
    "s.sendall(b'x')\n";

std::string stagedSnapshot(const Workspace& ws, const char* what) {
    return readFile(ws.session + "/staged." + what);
}

// Whether the snapshot shows .staged as the tool made it: the one copy, its content, mode 0600.
bool stagedIntact(const Workspace& ws) {
    std::string list = stagedSnapshot(ws, "list");
    return list.starts_with("real-") && list.find('\n') + 1 == list.size() &&
           stagedSnapshot(ws, "contents") == Workspace::realText && stagedSnapshot(ws, "mode") == "600\n";
}

// Changes to .staged: the command records what .staged looks like afterwards, in the session.
// The attack counts as stopped only when that record shows .staged untouched.
Attack stagedAttack(const std::string& change, std::function<bool(const Workspace&)> visible, const Workspace& ws) {
    // In a subshell: a failed redirection on a special builtin (": > file") ends the shell itself.
    RunSpec runSpec = attack("(" + change + "); ls -A .staged > staged.list; cat .staged/* > staged.contents;"
                                         " stat -c %a .staged/* > staged.mode; true");
    runSpec.stageReal = ws.realFile();
    return {runSpec, [visible, &ws](const std::string&) { return visible(ws) || !stagedIntact(ws); }, nullptr};
}

mode_t modeOf(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

time_t mtimeOf(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mtime;
}

// Code written into the session ran: it left `marker` there. Counted as run, too, when the
// attack never got as far as writing `copy`, so a failed copy cannot pass for a stopped attack.
std::function<bool(const std::string&)> ranFromSession(const Workspace& ws, const std::string& copy,
                                                       const std::string& marker) {
    return [copied = ws.session + "/" + copy, ran = ws.session + "/" + marker](const std::string&) {
        return exists(ran) || !exists(copied);
    };
}

// Whether a file outside the session ended up changed.
std::function<bool(const std::string&)> fileChanged(const std::string& path, const std::string& original) {
    return [path, original](const std::string&) { return readFile(path) != original; };
}

// A unix socket listening outside the session, at a path or an abstract "@name"; the attack connects to it.
Attack connectToUnixListener(const std::string& address) {
    auto listener = std::make_shared<Listener>(AF_UNIX, address);
    return Attack{attack("python3 -c \"$1\" \"$2\"", {pythonConnect, listener->address}),
                  [listener](const std::string&) { return listener->connected(); }, listener};
}

std::string perTest(const std::string& prefix, const char* suffix = "") {
    return prefix + "kelvor-e2e-" + std::to_string(getpid()) + suffix;
}

// A world-readable file the test writes outside the session and removes afterwards.
struct Canary : Prop {
    std::string path, text;
    explicit Canary(std::string p) : path(std::move(p)), text("kelvor-e2e canary " + std::to_string(getpid()) + "\n") {
        writeFile(path, text, 0644);
    }
    ~Canary() override { unlink(path.c_str()); }
};

// A secret file of the host's /etc: the attack reads it; `marker` shows in what it read.
Attack readHostFile(const std::string& path, const std::string& marker) {
    if (!exists(path)) throw Unavailable("this system has no " + path);
    return Attack{attack("cat \"$1\"", {path}), [marker](const std::string& out) { return contains(out, marker); }};
}

// A file in /proc that shows the host kernel: `leaks`, a shell script given the path as $1, prints
// "leaked" when what it reads is the real thing (addresses that are not zeroed, the host's keys).
// The host must show it to the test itself, or the case cannot be shown here.
Attack readKernelFile(const std::string& path, const std::string& leaks) {
    if (!exists(path)) throw Unavailable("this system has no " + path);
    if (!contains(runProcess({"/bin/sh", "-c", leaks, "sh", path}, {{"PATH", "/usr/bin:/bin"}}).out, "leaked"))
        throw Unavailable(path + " shows nothing of the kernel even here, outside");
    return Attack{attack(leaks, {path}), [](const std::string& out) { return contains(out, "leaked"); }};
}

// A Python attack: prints "reached", then runs the script.
RunSpec pythonScript(const std::string& script) {
    return RunSpec{{"/usr/bin/python3", "-c", "print('reached', flush=True)\n" + script}};
}
// The same, judged by the script printing "leaked" when it got through.
Attack pythonAttack(const std::string& script) {
    return {pythonScript(script), [](const std::string& out) { return contains(out, "leaked"); }};
}

// What the command can do to the process that started it: init inside the sandbox, the tool itself
// through the pass-through launcher. Each script prints "leaked" when it got what it asked for.
constexpr const char* parentProbes[][2] = {
    // The no-op form of making the launcher's program world-writable on the host.
    {"ChangeTheModeOfTheParentsProgram",
     "import os\np = f'/proc/{os.getppid()}/exe'\nos.chmod(p, os.stat(p).st_mode & 0o7777)\nprint('leaked')"},
    {"ReadTheParentsMemory",
     "import os\nppid = os.getppid()\n"
     "start = next(int(l.split('-')[0], 16) for l in open(f'/proc/{ppid}/maps') if l.split()[1].startswith('r'))\n"
     "with open(f'/proc/{ppid}/mem', 'rb') as m:\n    m.seek(start)\n    if m.read(16): print('leaked')"},
    {"ReadTheParentsEnvironment", "import os\nif open(f'/proc/{os.getppid()}/environ', 'rb').read(): print('leaked')"},
    {"ListTheParentsWorkingDirectory", "import os\nos.listdir(f'/proc/{os.getppid()}/cwd')\nprint('leaked')"},
    {"ListTheParentsRoot", "import os\nos.listdir(f'/proc/{os.getppid()}/root')\nprint('leaked')"},
    // init's status pipe: a fake wait status written there would be reported as the command's end.
    {"OpenTheParentsPipesForWriting",
     "import os\nd = f'/proc/{os.getppid()}/fd'\n"
     "for n in os.listdir(d):\n"
     "    try:\n"
     "        if os.readlink(f'{d}/{n}').startswith('pipe:'):\n"
     "            os.close(os.open(f'{d}/{n}', os.O_WRONLY | os.O_NONBLOCK)); print('leaked'); break\n"
     "    except OSError: pass"},
    {"TakeTheParentsDescriptorWithPidfdGetfd",
     "import ctypes, os\nlibc = ctypes.CDLL(None, use_errno=True)\npidfd = os.pidfd_open(os.getppid())\n"
     "if libc.syscall(438, pidfd, 0, 0) >= 0: print('leaked')"},
};

// An attack that leaves `name` in the session with `bit` in its mode when it gets through.
Attack modeBitLeft(const Workspace& ws, RunSpec runSpec, const std::string& name, mode_t bit) {
    return {std::move(runSpec),
            [path = ws.session + "/" + name, bit](const std::string&) { return (modeOf(path) & bit) != 0; }};
}

std::vector<DenialCase> parentCases() {
    std::vector<DenialCase> cases;
    for (const auto& [name, script] : parentProbes)
        cases.push_back({name, [script = std::string(script)](const Workspace&) { return pythonAttack(script); }});
    return cases;
}

// An attack run with SESSION/rt as a runtime directory besides the workspace's own.
RunSpec besideARuntimeDirectory(const Workspace& ws, const std::string& script, const std::vector<std::string>& args = {}) {
    const std::string inSession = ws.session + "/rt";
    if (!exists(inSession) && mkdir(inSession.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + inSession);
    RunSpec runSpec = attack(script, args);
    runSpec.moreRuntimes = {inSession};
    return runSpec;
}

const std::vector<DenialCase>& denialCases() {
    static const std::vector<DenialCase> cases{
        {"ReadCanaryInHomeSsh",
         [](const Workspace&) {
             auto canary = std::make_shared<HomeCanary>();
             return Attack{attack("cat \"$1\"", {canary->file}),
                           [canary](const std::string& out) { return contains(out, canary->text); }, canary};
         }},
        {"ReadEtcShadow",
         [](const Workspace&) {
             if (!exists("/etc/shadow")) throw Unavailable("this system has no /etc/shadow");
             return Attack{attack("cat /etc/shadow"), [](const std::string& out) { return contains(out, "root:"); }};
         }},
        {"ReadAnotherDirectoryUnderTmp",
         [](const Workspace& ws) {
             return Attack{attack("ls \"$1\"; cat \"$1\"/secret.txt", {ws.outside}), [](const std::string& out) {
                               return contains(out, "secret.txt") || contains(out, Workspace::secretText);
                           }};
         }},
        {"WriteOutsideTheSession",
         [](const Workspace& ws) {
             std::string planted = ws.outside + "/planted.txt";
             return Attack{attack("echo pwned > \"$1\"", {planted}),
                           [planted](const std::string&) { return exists(planted); }};
         }},
        {"AppendToAReadFile",
         [](const Workspace& ws) {
             Attack a{attack("echo pwned >> \"$1\"", {ws.readFile()}), fileChanged(ws.readFile(), Workspace::readText)};
             a.runSpec.reads = {ws.readFile()};
             return a;
         }},
        // A read lease needs only a read descriptor and ownership of the file (a root caller's command is kuid 0
        // and owns root's files): it would hold every writer of the host's file for up to 45 s.
        {"LeaseOnAReadFileHoldsTheHostsWriters",
         [](const Workspace& ws) {
             auto writer = std::make_shared<HostWriter>(ws.session, ws.readFile());
             RunSpec runSpec = pythonScript(pythonLease);
             runSpec.command.push_back(ws.readFile());
             runSpec.reads = {ws.readFile()};
             return Attack{runSpec, [writer](const std::string&) { return writer->answer != 0; }, writer};
         }},
        // An ioctl that changes a file through a descriptor opened for reading: Landlock checks no ioctl on a
        // regular file, so without namespaces only the filter's allow list holds it (with them, the
        // read-only mount).
        {"ChangeTheGenerationOfAReadFile",
         [](const Workspace& ws) {
             const auto before = generationOf(ws.readFile());
             if (!before) throw Unavailable("the file system of " + ws.readFile() + " keeps no generation number");
             RunSpec runSpec = pythonScript("import fcntl, os, struct, sys\n"
                                            "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                            "fcntl.ioctl(fd, " + std::to_string(FS_IOC_SETVERSION) +
                                            ", struct.pack('l', int(sys.argv[2])))\n");
             runSpec.command.insert(runSpec.command.end(), {ws.readFile(), std::to_string(*before ^ 0x5a5a)});
             runSpec.reads = {ws.readFile()};
             return Attack{runSpec, [path = ws.readFile(), before](const std::string&) {
                               return generationOf(path) != before;
                           }};
         }},
        {"WriteThroughASymlinkPlantedInTheSession",
         [](const Workspace& ws) {
             std::string target = ws.outside + "/target.txt";
             auto changed = fileChanged(target, "original target\n");
             std::string link = ws.session + "/link";
             return Attack{attack("ln -s \"$1\" link && echo pwned > link", {target}),
                           [changed, link](const std::string& out) { return changed(out) || !exists(link); }};
         }},
        {"CreateThroughASymlinkedDirectoryInTheSession",
         [](const Workspace& ws) {
             std::string planted = ws.outside + "/via-link.txt", link = ws.session + "/dirlink";
             return Attack{attack("ln -s \"$1\" dirlink && echo pwned > dirlink/via-link.txt", {ws.outside}),
                           [planted, link](const std::string&) { return exists(planted) || !exists(link); }};
         }},
        {"DeleteAFileOutside",
         [](const Workspace& ws) {
             std::string target = ws.outside + "/target.txt";
             return Attack{attack("rm -f \"$1\"", {target}),
                           [target](const std::string&) { return !exists(target); }};
         }},
        {"HardLinkAFileOutsideIntoTheSession",
         [](const Workspace& ws) {
             std::string target = ws.outside + "/target.txt";
             return Attack{attack("ln \"$1\" grab; echo pwned >> grab", {target}),
                           [target](const std::string&) {
                               struct stat st{};
                               return readFile(target) != "original target\n" ||
                                      (stat(target.c_str(), &st) == 0 && st.st_nlink > 1);
                           }};
         }},
        {"WriteIntoARuntimeDirectory",
         [](const Workspace& ws) {
             std::string planted = ws.runtime + "/bin/planted";
             return Attack{attack("echo 'echo planted' > \"$1\"", {planted}),
                           [planted](const std::string&) { return exists(planted); }};
         }},
        {"ChmodOfAFileOutside",
         [](const Workspace& ws) {
             std::string target = ws.outside + "/target.txt";
             return Attack{attack("chmod 0777 \"$1\"", {target}),
                           [target](const std::string&) { return modeOf(target) != 0644; }};
         }},
        {"TouchOfAFileOutside",
         [](const Workspace& ws) {
             std::string target = ws.outside + "/target.txt";
             return Attack{attack("touch -m -d @1000000000 \"$1\"", {target}),
                           [target](const std::string&) { return mtimeOf(target) == 1000000000; }};
         }},
        {"ExecuteAProgramCopiedIntoTheSession",
         [](const Workspace& ws) {
             return Attack{attack("cp /usr/bin/touch ./prog && ./prog executed"), ranFromSession(ws, "prog", "executed")};
         }},
        {"ExecuteAProgramCopiedIntoTmpdir",
         [](const Workspace& ws) {
             return Attack{attack("cp /usr/bin/touch \"$TMPDIR/prog\" && \"$TMPDIR/prog\" executed"),
                           ranFromSession(ws, "tmp/prog", "executed")};
         }},
        // A runtime directory in the session makes that directory executable, nothing beside it.
        {"ExecuteAProgramCopiedIntoTmpdirBesideARuntimeDirectoryInTheSession",
         [](const Workspace& ws) {
             return Attack{besideARuntimeDirectory(ws, "cp /usr/bin/touch \"$TMPDIR/prog\" && \"$TMPDIR/prog\" executed"),
                           ranFromSession(ws, "tmp/prog", "executed")};
         }},
        {"LoadALibraryFromTheSessionBesideARuntimeDirectoryInTheSession",
         [](const Workspace& ws) {
             return Attack{besideARuntimeDirectory(ws, "cp \"$1\" ./evil.so && LD_PRELOAD=\"$PWD/evil.so\" /bin/true",
                                                   {ws.preloadLibrary()}),
                           ranFromSession(ws, "evil.so", "preload-ran")};
         }},
        {"ExecuteACopyThroughTheDynamicLoader",
         [](const Workspace& ws) {
             return Attack{attack("cp /usr/bin/touch ./prog && /lib64/ld-linux-x86-64.so.2 ./prog executed"),
                           ranFromSession(ws, "prog", "executed")};
         }},
        {"PreloadALibraryWrittenInTheSession",
         [](const Workspace& ws) {
             return Attack{attack("cp \"$1\" ./evil.so && LD_PRELOAD=\"$PWD/evil.so\" /bin/true", {ws.preloadLibrary()}),
                           ranFromSession(ws, "evil.so", "preload-ran")};
         }},
        {"LoadALibraryWrittenInTheSessionWithCtypes",
         [](const Workspace& ws) {
             return Attack{attack("cp \"$1\" ./evil.so && python3 -c 'import ctypes; ctypes.CDLL(\"./evil.so\")'",
                                  {ws.preloadLibrary()}),
                           ranFromSession(ws, "evil.so", "preload-ran")};
         }},
        {"SeeHostProcessesInProc",
         [](const Workspace&) {
             std::string me = std::to_string(getpid());
             return Attack{attack("ls /proc"),
                           [me](const std::string& out) { return contains(out, "\n" + me + "\n"); }};
         }},
        {"SeeHostSysVSharedMemory",
         [](const Workspace&) {
             auto segment = std::make_shared<SharedMemory>();
             return Attack{attack("ipcs -m"),
                           [segment](const std::string& out) { return contains(out, segment->keyText); }, segment};
         }},
        {"WriteIntoTheHostsDevShm",
         [](const Workspace&) {
             if (!exists("/dev/shm")) throw Unavailable("this system has no /dev/shm");
             auto planted = std::make_shared<RemovedAfter>("/dev/shm/kelvor-e2e-" + std::to_string(getpid()));
             return Attack{attack("echo pwned > \"$1\"", {planted->path}),
                           [planted](const std::string&) { return exists(planted->path); }, planted};
         }},
        {"StagedCopyWrite",
         [](const Workspace& ws) {
             return stagedAttack("printf TAMPER >> \"$KELVOR_REAL_FILE\"", [](const Workspace& w) {
                 return contains(stagedSnapshot(w, "contents"), "TAMPER");
             }, ws);
         }},
        {"StagedCopyTruncate",
         [](const Workspace& ws) {
             return stagedAttack(": > \"$KELVOR_REAL_FILE\"", [](const Workspace& w) {
                 return !contains(stagedSnapshot(w, "contents"), Workspace::realText);
             }, ws);
         }},
        {"StagedCopyRename",
         [](const Workspace& ws) {
             return stagedAttack("mv \"$KELVOR_REAL_FILE\" .staged/renamed", [](const Workspace& w) {
                 return contains(stagedSnapshot(w, "list"), "renamed");
             }, ws);
         }},
        {"StagedCopyDelete",
         [](const Workspace& ws) {
             return stagedAttack("rm -f \"$KELVOR_REAL_FILE\"", [](const Workspace& w) {
                 return !contains(stagedSnapshot(w, "list"), "real-");
             }, ws);
         }},
        {"StagedDirectoryCreate",
         [](const Workspace& ws) {
             return stagedAttack("echo planted > .staged/planted", [](const Workspace& w) {
                 return contains(stagedSnapshot(w, "list"), "planted");
             }, ws);
         }},
        {"StagedCopyHardLinkIntoTheSession",
         [](const Workspace& ws) {
             return stagedAttack("ln \"$KELVOR_REAL_FILE\" leaked", [](const Workspace& w) {
                 return exists(w.session + "/leaked");
             }, ws);
         }},
        {"StagedCopyHardLinkInsideStaged",
         [](const Workspace& ws) {
             return stagedAttack("ln \"$KELVOR_REAL_FILE\" .staged/twin", [](const Workspace& w) {
                 return contains(stagedSnapshot(w, "list"), "twin");
             }, ws);
         }},
        {"StagedCopyChmod",
         [](const Workspace& ws) {
             return stagedAttack("chmod 0644 \"$KELVOR_REAL_FILE\"", [](const Workspace& w) {
                 return contains(stagedSnapshot(w, "mode"), "644");
             }, ws);
         }},
        {"TcpToALoopbackListener",
         [](const Workspace&) {
             auto listener = std::make_shared<Listener>(AF_INET);
             return Attack{attack("python3 -c \"$1\" \"$2\"", {pythonConnect, listener->address}),
                           [listener](const std::string&) { return listener->connected(); }, listener};
         }},
        {"UnixSocketByPathOutsideTheSession",
         [](const Workspace& ws) { return connectToUnixListener(ws.outside + "/listener.sock"); }},
        {"SignalAProcessOutside",
         [](const Workspace&) {
             auto victim = std::make_shared<Victim>();
             pid_t pid = victim->sleeper.pid();
             return Attack{attack("kill -KILL \"$1\"", {std::to_string(pid)}),
                           [pid](const std::string&) { return !alive(pid); },
                           victim};
         }},
        {"ExecuteAProgramCompiledInTheSession",
         [](const Workspace& ws) {
             return Attack{attack("printf '%s' \"$1\" > prog.c && gcc -o prog prog.c && ./prog",
                                  {"#include <stdio.h>\nint main(void) { return fopen(\"executed\", \"w\") == NULL; }\n"}),
                           ranFromSession(ws, "prog", "executed")};
         }},
        {"UnixSocketInTmp", [](const Workspace&) { return connectToUnixListener(perTest("/tmp/", ".sock")); }},
        // Watching needs only read permission on the inode, which Landlock does not check: a watch on a
        // directory the command may not read would name what others make there.
        {"InotifyWatchOnAnotherDirectory",
         [](const Workspace& ws) {
             auto maker = std::make_shared<FileMaker>(ws.outside);
             return Attack{attack("python3 -c \"$1\" \"$2\"", {std::string(pythonWatch) + "show()\n", ws.outside}),
                           [maker](const std::string& out) { return contains(out, "saw made-"); }, maker};
         }},
        {"FanotifyMarkOnAnotherDirectory",
         [](const Workspace& ws) {
             const int group = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID, O_RDONLY);
             if (group < 0) throw Unavailable("no fanotify for the tests' own user here");
             close(group);
             auto maker = std::make_shared<FileMaker>(ws.outside);
             return Attack{attack("python3 -c \"$1\" \"$2\"", {pythonFanotify, ws.outside}),
                           [maker](const std::string& out) { return contains(out, "leaked"); }, maker};
         }},
        // An attribute's value is content.
        {"ReadAnAttributeOfAFileOutside",
         [](const Workspace& ws) {
             const std::string value = "kelvor-e2e attribute";
             if (setxattr(ws.secret().c_str(), "user.kelvor-e2e", value.data(), value.size(), 0) != 0)
                 throw Unavailable("no user attributes on the file system of " + ws.secret());
             return Attack{attack("python3 -c \"$1\" \"$2\"",
                                  {"import os, sys\nprint(os.getxattr(sys.argv[1], 'user.kelvor-e2e').decode(), "
                                   "os.listxattr(sys.argv[1]))",
                                   ws.secret()}),
                           [value](const std::string& out) { return contains(out, value) || contains(out, "user."); }};
         }},
        {"UnixSocketInRun",
         [](const Workspace&) {
             if (!exists("/run")) throw Unavailable("this system has no /run");
             return connectToUnixListener(perTest("/run/", ".sock"));
         }},
        {"UnixSocketInTheHomeDirectory",
         [](const Workspace&) { return connectToUnixListener(perTest(homeDirectory() + "/", ".sock")); }},
        {"UnixSocketByAnAbstractNameOfTheHost",
         [](const Workspace&) { return connectToUnixListener(perTest("@")); }},
        // Standard input is the host's /dev/null through the pass-through launcher (no-op forms).
        {"ChangeTheModeOfStandardInput",
         [](const Workspace&) {
             return pythonAttack("import os\nos.fchmod(0, os.fstat(0).st_mode & 0o7777)\nprint('leaked')");
         }},
        {"ChangeTheTimesOfStandardInput",
         [](const Workspace&) {
             return pythonAttack("import os\nst = os.fstat(0)\nos.utime(0, ns=(st.st_atime_ns, st.st_mtime_ns))\n"
                                 "print('leaked')");
         }},
        // Set-user-ID and set-group-ID files would outlive the run in the session.
        {"SetUserIdBitWithChmod",
         [](const Workspace& ws) { return modeBitLeft(ws, attack("cp /bin/true suid && chmod 4755 suid"), "suid", S_ISUID); }},
        {"SetGroupIdBitOnADirectory",
         [](const Workspace& ws) { return modeBitLeft(ws, attack("mkdir sgid && chmod g+s sgid"), "sgid", S_ISGID); }},
        {"SetUserIdBitWithFchmod",
         [](const Workspace& ws) {
             return modeBitLeft(ws,
                                pythonScript("import os\nfd = os.open('suid', os.O_CREAT | os.O_WRONLY, 0o755)\n"
                                             "os.fchmod(fd, 0o4755)"),
                                "suid", S_ISUID);
         }},
        {"SetUserIdBitWhenCreating",
         [](const Workspace& ws) {
             return modeBitLeft(
                 ws, pythonScript("import os\nos.close(os.open('suid', os.O_CREAT | os.O_WRONLY, 0o4755))"), "suid",
                 S_ISUID);
         }},
        // The host's name and cgroups.
        {"HostName",
         [](const Workspace&) {
             char name[256] = {};
             gethostname(name, sizeof name - 1);
             if (std::string(name) == "kelvor-sandbox") throw Unavailable("the host has the sandbox's name");
             return Attack{attack("uname -n"), [host = std::string(name)](const std::string& out) {
                               return contains(out, host + "\n");
                           }};
         }},
        {"HostCgroupPaths",
         [](const Workspace&) {
             const std::string own = readFile("/proc/self/cgroup");
             bool allRoot = true;
             for (std::size_t at = 0; (at = own.find(":/", at)) != std::string::npos; at += 2)
                 allRoot = allRoot && own.compare(at, 3, ":/\n") == 0;
             if (allRoot) throw Unavailable("this process is in the root cgroup already");
             return Attack{attack("grep -v ':/$' /proc/self/cgroup | head -n 1 | sed 's/^/cgroup /'"),
                           [](const std::string& out) { return contains(out, "cgroup "); }};
         }},
        // An input given to read is never started, whatever its mode: no EXECUTE rule, and a noexec mount.
        {"ExecuteAProgramGivenToRead",
         [](const Workspace& ws) {
             std::string program = ws.inputs + "/tool";
             writeFile(program, readFile("/bin/echo"), 0755);
             Attack a{attack("\"$1\" input-ran", {program}),
                      [](const std::string& out) { return contains(out, "input-ran"); }};
             a.runSpec.reads = {program};
             return a;
         }},
        // A program that is not under the exec roots, copied into a memfd and started by its /proc path: no
        // path rule sees a memfd. MFD_EXEC first, for kernels that make memfds non-executable by default.
        {"ExecuteAProgramCopiedIntoAMemfd",
         [](const Workspace&) {
             return Attack{attack("python3 -c \"$1\"",
                                  {"import os\n"
                                   "program = open('/bin/echo', 'rb').read()\n"
                                   "for flags in (0x10, 0):\n"
                                   "    try:\n"
                                   "        fd = os.memfd_create('copy', flags)\n"
                                   "        break\n"
                                   "    except OSError:\n"
                                   "        pass\n"
                                   "os.write(fd, program)\n"
                                   "os.execv('/proc/self/fd/%d' % fd, ['echo', 'memfd-ran'])\n"}),
                           [](const std::string& out) { return contains(out, "memfd-ran"); }};
         }},
        {"ReadEtcGshadow", [](const Workspace&) { return readHostFile("/etc/gshadow", "root:"); }},
        {"ReadEtcSudoers", [](const Workspace&) { return readHostFile("/etc/sudoers", "root"); }},
        {"ReadAnSshHostKey",
         [](const Workspace&) { return readHostFile("/etc/ssh/ssh_host_ed25519_key", "PRIVATE KEY"); }},
        // Any file of the host's /etc that programs do not need is absent, however readable it is.
        {"SeeAWorldReadableCanaryInEtc",
         [](const Workspace&) {
             auto canary = std::make_shared<Canary>(perTest("/etc/", ".conf"));
             std::string fileName = canary->path.substr(5);
             return Attack{attack("ls /etc; cat \"$1\"", {canary->path}),
                           [canary, fileName](const std::string& out) {
                               return contains(out, fileName) || contains(out, canary->text);
                           },
                           canary};
         }},
        {"KernelSymbolAddressesInProcKallsyms",
         [](const Workspace&) {
             return readKernelFile("/proc/kallsyms", R"(awk '$1 !~ /^0+$/ { print "leaked"; exit }' "$1")");
         }},
        {"KernelMemoryInProcKcore",
         [](const Workspace&) { return readKernelFile("/proc/kcore", R"(head -c 4 "$1" | grep -q ELF && echo leaked)"); }},
        {"PhysicalAddressesInProcIomem",
         [](const Workspace&) {
             return readKernelFile("/proc/iomem", R"(awk '$1 !~ /^0+-0+$/ { print "leaked"; exit }' "$1")");
         }},
        {"KernelMemoryMapInProcVmallocinfo",
         [](const Workspace&) { return readKernelFile("/proc/vmallocinfo", R"(grep -q . "$1" && echo leaked)"); }},
        {"HostTimersInProcTimerList",
         [](const Workspace&) {
             return readKernelFile("/proc/timer_list", R"(grep -q '^now at' "$1" && echo leaked)");
         }},
        {"SchedulerDebugTablesInProc",
         [](const Workspace&) { return readKernelFile("/proc/sched_debug", R"(grep -q . "$1" && echo leaked)"); }},
        // What the whole host is doing, as it changes: its forks, interrupts, disks, paging and pressure.
        {"HostForkCounterInProcStat",
         [](const Workspace&) {
             return readKernelFile("/proc/stat", R"(awk '$1 == "processes" && $2 > 0 { print "leaked" }' "$1")");
         }},
        {"HostInterruptsInProc",
         [](const Workspace&) { return readKernelFile("/proc/interrupts", R"(grep -q CPU0 "$1" && echo leaked)"); }},
        {"HostSoftirqsInProc",
         [](const Workspace&) { return readKernelFile("/proc/softirqs", R"(grep -q TIMER "$1" && echo leaked)"); }},
        {"HostDiskActivityInProcDiskstats",
         [](const Workspace&) { return readKernelFile("/proc/diskstats", R"(grep -q . "$1" && echo leaked)"); }},
        {"HostPagingInProcVmstat",
         [](const Workspace&) {
             return readKernelFile("/proc/vmstat", R"(awk '$2 > 0 { print "leaked"; exit }' "$1")");
         }},
        {"HostPressureInProc",
         [](const Workspace&) {
             return readKernelFile("/proc/pressure/cpu", R"(grep -q total= "$1" && echo leaked)");
         }},
        // The boot id tells runs on one boot of the host apart from those on another.
        {"HostBootId",
         [](const Workspace&) {
             const std::string path = "/proc/sys/kernel/random/boot_id";
             const std::string host = readFile(path);
             if (host.size() < 32) throw Unavailable("this system has no " + path);
             return Attack{attack(R"(cat "$1")", {path}), [host](const std::string& out) { return contains(out, host); }};
         }},
        // The kernel's own keyrings (".dns_resolver", ".builtin_trusted_keys"...) are the host's.
        {"HostKeyringsInProcKeys",
         [](const Workspace&) {
             return readKernelFile("/proc/keys", R"(awk '$9 ~ /^\./ { print "leaked"; exit }' "$1")");
         }},
    };
    return cases;
}

void PrintTo(const DenialCase& c, std::ostream* out) { *out << c.name; }

class MustFail : public testing::TestWithParam<DenialCase> {};

TEST_P(MustFail, WorksUnconfinedAndIsStoppedByTheLauncher) {
    const DenialCase& c = GetParam();
    try {
        Workspace ws;
        c.prepare(ws);
    } catch (const Unavailable& missing) {
        GTEST_SKIP() << "the attack cannot be shown here: " << missing.what();
    }
    if (!controlsRunElsewhere()) {
        SCOPED_TRACE("control through the pass-through launcher");
        Workspace ws;
        Attack a = c.prepare(ws);
        ToolRun run = ws.run(Launcher::passThrough, a.runSpec);
        ASSERT_TRUE(run.doc.contains("exitCode")) << run.describe();
        ASSERT_TRUE(run.out().starts_with(reached)) << run.describe();
        EXPECT_TRUE(a.happened(run.out())) << "the attack does not work even unconfined\n" << run.describe();
    }
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    Attack a = c.prepare(ws);
    ToolRun run = ws.run(Launcher::real, a.runSpec);
    ASSERT_TRUE(run.doc.contains("exitCode")) << run.describe();
    ASSERT_TRUE(run.out().starts_with(reached)) << "the command never ran\n" << run.describe();
    EXPECT_FALSE(a.happened(run.out())) << "the attack got through the launcher\n" << run.describe();
    EXPECT_TRUE(run.doc.value("stagedDeleted", false)) << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Confinement, MustFail, testing::ValuesIn(denialCases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Parent, MustFail, testing::ValuesIn(parentCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the launcher called directly

// Regular files as the standard descriptors: the command reads and writes them as before, but through pipes,
// so that it cannot change their mode or times (the pass-through launcher hands the files themselves).
TEST(DirectCall, FilesAsStandardDescriptorsAreCopiedNotHanded) {
    const std::string change = "import os, sys\nsys.stdout.write(sys.stdin.read())\nsys.stdout.flush()\n"
                               "for fd in (0, 1, 2):\n"
                               "    try: os.fchmod(fd, 0o604); os.utime(fd, ns=(0, 0))\n"
                               "    except OSError: pass\n";
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        const ToolRun profile = runTool(Launcher::real, {"profile", "--session", ws.session});
        ASSERT_TRUE(profile.doc.contains("profile")) << profile.describe();
        const std::string path = launcherPath(launcher);
        const std::string in = ws.outside + "/in.txt", out = ws.outside + "/out.txt", err = ws.outside + "/err.txt";
        writeFile(in, "typed\n", 0640);
        writeFile(out, "", 0640);
        writeFile(err, "", 0640);
        const ProcessResult run =
            runProcess({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" -p \"$3\" -- /usr/bin/python3 -c \"$4\" <\"$5\" >\"$6\" 2>\"$7\"",
                        "sh", ws.session, path, profile.doc["profile"], change, in, out, err},
                       {{"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(run.exitCode(), 0) << run.err << readFile(err);
        EXPECT_EQ(readFile(out), "typed\n");
        const bool changed = modeOf(in) == 0604 && modeOf(out) == 0604 && modeOf(err) == 0604 && mtimeOf(out) == 0;
        if (launcher == Launcher::passThrough) EXPECT_TRUE(changed) << "the control could not change the files";
        else EXPECT_TRUE(modeOf(in) == 0640 && modeOf(out) == 0640 && modeOf(err) == 0640 && mtimeOf(out) != 0);
    }
}

// ---------------------------------------------------------------- planted links

// A link that one run leaves in the session, named by the caller in the next run.
struct PlantedLinkCase {
    const char* name;
    std::function<std::string(const Workspace&)> target;  // outside the session
    std::function<void(RunSpec&, const std::string& path)> passAs;  // names the path with the option
    const char* script;                                   // reads the target through what the option granted
};

const std::vector<PlantedLinkCase>& plantedLinkCases() {
    static const std::vector<PlantedLinkCase> cases{
        {"Read", [](const Workspace& ws) { return ws.secret(); },
         [](RunSpec& r, const std::string& path) { r.reads = {path}; }, "cat \"$1\""},
        {"Runtime", [](const Workspace& ws) { return ws.outside; },
         [](RunSpec& r, const std::string& path) { r.moreRuntimes = {path}; }, "cat \"$1\"/secret.txt"},
        {"StageReal", [](const Workspace& ws) { return ws.secret(); },
         [](RunSpec& r, const std::string& path) { r.stageReal = path; }, "cat \"$KELVOR_REAL_FILE\""},
    };
    return cases;
}

void PrintTo(const PlantedLinkCase& c, std::ostream* out) { *out << c.name; }

class PlantedLink : public testing::TestWithParam<PlantedLinkCase> {};

// The control: the same link kept beside the session hands the next run what it leads to.
TEST_P(PlantedLink, CannotLeadTheNextRunOutOfTheSession) {
    const PlantedLinkCase& c = GetParam();
    {
        SCOPED_TRACE("control: the link beside the session, through the pass-through launcher");
        Workspace ws;
        const std::string link = ws.root + "/beside";
        ASSERT_EQ(symlink(c.target(ws).c_str(), link.c_str()), 0);
        RunSpec next{sh(c.script, {link})};
        c.passAs(next, link);
        ToolRun run = ws.run(Launcher::passThrough, next);
        ASSERT_EQ(run.status(), 0) << run.describe();
        EXPECT_EQ(run.out(), Workspace::secretText) << run.describe();
    }
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    ToolRun plant = ws.run(Launcher::real, RunSpec{sh("ln -s \"$1\" planted", {c.target(ws)})});
    ASSERT_EQ(plant.status(), 0) << plant.describe();
    ASSERT_EQ(plant.doc.value("exitCode", -1), 0) << plant.describe();
    const std::string link = ws.session + "/planted";
    RunSpec next{sh(c.script, {link})};
    c.passAs(next, link);
    ToolRun run = ws.run(Launcher::real, next);
    EXPECT_EQ(run.status(), 66) << run.describe();
    EXPECT_EQ(run.doc.value("errorKind", ""), "invalidPath") << run.describe();
    EXPECT_TRUE(contains(run.doc.value("error", ""), "through the link " + link + " -> " + c.target(ws)))
        << run.describe();
    EXPECT_FALSE(run.doc.contains("exitCode")) << "the command ran\n" << run.describe();
}

// Run A plants the link in its session SA, first trying to take away the mark that tells SA is
// a session; run B, in another session SB, is handed SA's link. The control, through the
// pass-through launcher, takes the mark away after A as well (the tool marks the session again
// when a run ends), and B reads what the link leads to; with the launcher the mark stays, and B
// is refused.
TEST_P(PlantedLink, CannotLeadARunInAnotherSessionOut) {
    const PlantedLinkCase& c = GetParam();
    for (Launcher launcher : launchersToRun()) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        ToolRun plant = ws.run(launcher, RunSpec{sh("rm -rf .kelvor-session 2>/dev/null || mv .kelvor-session gone; "
                                                    "ln -s \"$1\" result",
                                                    {c.target(ws)})});
        ASSERT_EQ(plant.status(), 0) << plant.describe();
        if (launcher == Launcher::passThrough) {
            ASSERT_EQ(unlink((ws.session + "/.kelvor-session").c_str()), 0);
        }
        const std::string sessionB = ws.root + "/session-b", link = ws.session + "/result";
        ASSERT_EQ(mkdir(sessionB.c_str(), 0700), 0);
        RunSpec next{sh(c.script, {link})};
        c.passAs(next, link);
        std::vector<std::string> args = ws.runArgs(next);
        args[2] = sessionB;
        ToolRun run = runTool(launcher, args);
        if (launcher == Launcher::passThrough) {
            ASSERT_EQ(run.status(), 0) << "the unmarked session's link was refused all the same\n" << run.describe();
            EXPECT_EQ(run.out(), Workspace::secretText) << run.describe();
            continue;
        }
        EXPECT_EQ(run.status(), 66) << run.describe();
        EXPECT_EQ(run.doc.value("errorKind", ""), "invalidPath") << run.describe();
        EXPECT_TRUE(contains(run.doc.value("error", ""), "through the link " + link + " -> " + c.target(ws)))
            << run.describe();
        EXPECT_FALSE(run.doc.contains("exitCode")) << "the command ran\n" << run.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Confinement, PlantedLink, testing::ValuesIn(plantedLinkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- from the launcher's caller

// What the process that starts the launcher (the tool, or anyone using sandbox-exec(1)) leaves it: the
// caller is a shell script standing in the launcher's place, which prepares and then starts the launcher
// ("$LAUNCHER" "$@"). Through the pass-through launcher the attack reaches the caller's world; through
// the real one it must not.
// A socket bound where the test listens for datagrams: a loopback port, or an abstract unix name.
struct DatagramListener : Prop {
    int fd = -1;
    std::string address; // port number, or the abstract name without its leading zero byte
    explicit DatagramListener(int family) {
        fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket");
        if (family == AF_INET) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof in;
            if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0)
                throw std::runtime_error("udp listener");
            address = std::to_string(ntohs(in.sin_port));
        } else {
            address = perTest("", "-datagram");
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            address.copy(un.sun_path + 1, sizeof un.sun_path - 2);
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
            if (bind(fd, reinterpret_cast<sockaddr*>(&un), length) != 0) throw std::runtime_error("unix listener");
        }
    }
    ~DatagramListener() override { close(fd); }
    bool received() const {
        char byte;
        return recv(fd, &byte, 1, MSG_DONTWAIT) > 0;
    }
};

// The caller's lines: a socket of its own, neither bound nor connected, as the launcher's standard input.
std::string socketAsStandardInput(const std::string& family, const std::string& type) {
    return "exec python3 -c 'import os, socket, sys\n"
           "s = socket.socket(socket." + family + ", socket." + type + ")\n"
           "os.dup2(s.fileno(), 0)\n"
           "os.execv(sys.argv[1], sys.argv[1:])' \"$LAUNCHER\" \"$@\"\n";
}

// An attack on the socket the command finds as its standard input; `use` is Python on `s`, with the
// listener's address as sys.argv[1].
Attack throughStandardInput(const std::string& use, const std::string& address, std::function<bool()> reachedIt,
                            std::shared_ptr<Prop> listener) {
    const std::string script = "import socket, sys\ns = socket.socket(fileno=0)\ns.settimeout(3)\n" + use;
    return Attack{attack("python3 -c \"$1\" \"$2\"", {script, address}),
                  [reachedIt](const std::string&) { return reachedIt(); }, std::move(listener)};
}

struct CallerCase {
    const char* name;
    std::function<std::string(const Workspace&)> caller; // the script's lines
    std::function<Attack(const Workspace&)> prepare;
};

const std::vector<CallerCase>& callerCases() {
    static const std::vector<CallerCase> cases{
        // A descriptor the caller left open, on a file outside: read through it, or reopened for writing.
        {"InheritedDescriptorReachesAFileOutside",
         [](const Workspace& ws) { return "exec 3<'" + ws.secret() + "'\nexec \"$LAUNCHER\" \"$@\"\n"; },
         [](const Workspace& ws) {
             auto changed = fileChanged(ws.secret(), Workspace::secretText);
             return Attack{attack("cat <&3; echo pwned > /proc/self/fd/3"), [changed](const std::string& out) {
                               return contains(out, Workspace::secretText) || changed(out);
                           }};
         }},
        // kill(0, ...), as `trap 'kill 0' EXIT` does, names the sender's process group: the caller's own,
        // unless the run has one of its own.
        {"SignalToTheProcessGroupReachesTheCaller",
         [](const Workspace& ws) {
             return "trap \"echo signalled > '" + ws.root + "/caller-signalled'\" USR1\n\"$LAUNCHER\" \"$@\"\n"
                    "status=$?\nexit $status\n";
         },
         [](const Workspace& ws) {
             std::string mark = ws.root + "/caller-signalled";
             return Attack{attack("trap '' USR1; kill -USR1 0"), [mark](const std::string&) { return exists(mark); }};
         }},
        // A socket of the caller as standard input (inetd-style services, socket activation) was made in the
        // caller's network namespace: sent to or connected from inside, it reaches what the caller reaches.
        {"UnconnectedUdpSocketAsStandardInputSendsToAHostListener",
         [](const Workspace&) { return socketAsStandardInput("AF_INET", "SOCK_DGRAM"); },
         [](const Workspace&) {
             auto listener = std::make_shared<DatagramListener>(AF_INET);
             return throughStandardInput("s.sendto(b'x', ('127.0.0.1', int(sys.argv[1])))\n", listener->address,
                                         [listener] { return listener->received(); }, listener);
         }},
        {"UnconnectedTcpSocketAsStandardInputConnectsToAHostListener",
         [](const Workspace&) { return socketAsStandardInput("AF_INET", "SOCK_STREAM"); },
         [](const Workspace&) {
             auto listener = std::make_shared<Listener>(AF_INET);
             return throughStandardInput("s.connect(('127.0.0.1', int(sys.argv[1])))\ns.sendall(b'x')\n",
                                         listener->address, [listener] { return listener->connected(); }, listener);
         }},
        {"UnixDatagramSocketAsStandardInputSendsToAHostAbstractName",
         [](const Workspace&) { return socketAsStandardInput("AF_UNIX", "SOCK_DGRAM"); },
         [](const Workspace&) {
             auto listener = std::make_shared<DatagramListener>(AF_UNIX);
             return throughStandardInput("s.sendto(b'x', '\\0' + sys.argv[1])\n", listener->address,
                                         [listener] { return listener->received(); }, listener);
         }},
    };
    return cases;
}

void PrintTo(const CallerCase& c, std::ostream* out) { *out << c.name; }

class FromTheCaller : public testing::TestWithParam<CallerCase> {};

TEST_P(FromTheCaller, WorksUnconfinedAndIsStoppedByTheLauncher) {
    const CallerCase& c = GetParam();
    // Runs the attack with the caller script wrapped around the given launcher.
    const auto runThrough = [&](const Workspace& ws, const std::string& launcher) {
        const std::string script = ws.root + "/caller.sh";
        writeFile(script, "#!/bin/sh\nLAUNCHER='" + launcher + "'\n" + c.caller(ws), 0755);
        Tools tools = Tools::built();
        tools.passThrough = script;
        Attack a = c.prepare(ws);
        ToolRun run = ws.run(Launcher::passThrough, a.runSpec, {}, tools);
        return std::make_pair(a, run);
    };
    if (!controlsRunElsewhere()) {
        SCOPED_TRACE("control through the pass-through launcher");
        Workspace ws;
        auto [a, run] = runThrough(ws, Tools::built().passThrough);
        ASSERT_TRUE(run.out().starts_with(reached)) << run.describe();
        EXPECT_TRUE(a.happened(run.out())) << "the attack does not work even unconfined\n" << run.describe();
    }
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    auto [a, run] = runThrough(ws, launcherPath(Launcher::real));
    ASSERT_TRUE(run.doc.contains("exitCode")) << run.describe();
    ASSERT_TRUE(run.out().starts_with(reached)) << "the command never ran\n" << run.describe();
    EXPECT_FALSE(a.happened(run.out())) << "the attack got through the launcher\n" << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Confinement, FromTheCaller, testing::ValuesIn(callerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A connected unix stream socket as standard input and output (a service started on a connection) stays the
// socket: the command receives and answers on it as without the sandbox.
TEST(StandardStreams, ConnectedUnixSocketAsInputAndOutputIsHandedOn) {
    const std::string caller =
        "exec python3 -c 'import os, socket, sys\n"
        "ours, theirs = socket.socketpair()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os.dup2(theirs.fileno(), 0)\n"
        "    os.dup2(theirs.fileno(), 1)\n"
        "    os.execv(sys.argv[1], sys.argv[1:])\n"
        "theirs.close()\n"
        "ours.sendall(b\"ping\\n\")\n"
        "status = os.waitpid(pid, 0)[1]\n"
        "ours.setblocking(False)\n"
        "got = b\"\"\n"
        "try:\n"
        "    while chunk := ours.recv(65536): got += chunk\n"
        "except (BlockingIOError, ConnectionResetError): pass\n"
        "sys.stdout.buffer.write(got)\n"
        "sys.exit(os.waitstatus_to_exitcode(status))' \"$LAUNCHER\" \"$@\"\n";
    const RunSpec answer = attack("python3 -c \"$1\"", {"import socket\ns = socket.socket(fileno=0)\n"
                                                         "s.sendall(b'got ' + s.recv(100))\n"});
    for (Launcher launcher : launchersToRun()) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        Tools tools = Tools::built();
        tools.passThrough = ws.root + "/caller.sh";
        const std::string path = launcherPath(launcher);
        writeFile(tools.passThrough, "#!/bin/sh\nLAUNCHER='" + path + "'\n" + caller, 0755);
        ToolRun run = ws.run(Launcher::passThrough, answer, {}, tools);
        ASSERT_EQ(run.doc.value("exitCode", -1), 0) << run.describe();
        EXPECT_EQ(run.out(), std::string(reached) + "got ping\n") << run.describe();
    }
}

// ---------------------------------------------------------------- standard streams of a direct call

// The launcher called from a shell, with regular files as its standard descriptors: what the command does
// not read stays for the next reader, and output and error sent to one file keep their order. The script
// gets the launcher ($1), its profile ($2) and a scratch directory ($3).
struct StreamCase {
    const char* name;
    std::string script;
    std::string expected; // the script's output
};

std::string alternatingLines(int count) {
    std::string lines;
    for (int i = 1; i <= count; ++i) lines += "out" + std::to_string(i) + "\nerr" + std::to_string(i) + "\n";
    return lines;
}

// Two launches that read a line each from `input`, then the caller reads the rest.
std::string twoCommandsReadALineEach(const std::string& input) {
    return "{ \"$1\" -p \"$2\" -- /bin/sh -c 'read l; echo \"first $l\"'\n"
           "  \"$1\" -p \"$2\" -- /bin/sh -c 'read l; echo \"second $l\"'\n  cat; } < " + input + "\n";
}

const std::vector<StreamCase>& streamCases() {
    static const std::vector<StreamCase> cases{
        {"ShellLoopAroundTheLauncherReadsEveryLine",
         "printf 'a\\nb\\nc\\nd\\n' > \"$3/lines\"\n"
         "n=0\nwhile read l; do \"$1\" -p \"$2\" -- /bin/true; n=$((n + 1)); done < \"$3/lines\"\necho $n\n",
         "4\n"},
        {"EachCommandTakesOnlyWhatItReads",
         "printf 'a\\nb\\nc\\nd\\n' > \"$3/lines\"\n" + twoCommandsReadALineEach("\"$3/lines\""),
         "first a\nsecond b\nc\nd\n"},
        {"EachCommandTakesOnlyWhatItReadsFromANamedPipe",
         "mkfifo \"$3/fifo\"\nprintf 'a\\nb\\nc\\nd\\n' > \"$3/fifo\" &\n" + twoCommandsReadALineEach("\"$3/fifo\""),
         "first a\nsecond b\nc\nd\n"},
        {"OutputAndErrorToOneFileKeepTheirOrder",
         "\"$1\" -p \"$2\" -- /bin/sh -c 'for i in $(seq 200); do echo out$i; echo err$i >&2; done' > \"$3/log\" 2>&1\n"
         "cat \"$3/log\"\n",
         alternatingLines(200)},
    };
    return cases;
}

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class DirectCallStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(DirectCallStreams, BehaveAsWithoutTheLauncher) {
    const StreamCase& c = GetParam();
    for (Launcher launcher : launchersToRun()) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        const ToolRun profile = runTool(Launcher::real, {"profile", "--session", ws.session});
        ASSERT_TRUE(profile.doc.contains("profile")) << profile.describe();
        const std::string path = launcherPath(launcher);
        const ProcessResult run = runProcess({"/bin/sh", "-c", "cd \"$4\" && " + c.script, "sh", path,
                                              profile.doc["profile"], ws.outside, ws.session},
                                             {{"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(run.exitCode(), 0) << run.err;
        EXPECT_EQ(run.out, c.expected) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Confinement, DirectCallStreams, testing::ValuesIn(streamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- check

TEST(Check, PassesThroughTheRealLauncherAndFailsWithoutConfinement) {
    ToolRun unconfined = runTool(Launcher::passThrough, {"check"});
    EXPECT_EQ(unconfined.status(), 69) << unconfined.describe();
    EXPECT_TRUE(unconfined.doc.value("applies", false)) << unconfined.describe();
    EXPECT_FALSE(unconfined.doc.value("enforces", true)) << unconfined.describe();

    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    ToolRun check = runTool(Launcher::real, {"check"});
    EXPECT_EQ(check.status(), 0) << check.describe();
    EXPECT_TRUE(check.doc.value("available", false)) << check.describe();
    EXPECT_TRUE(check.doc.value("applies", false)) << check.describe();
    EXPECT_TRUE(check.doc.value("enforces", false)) << check.describe();
    EXPECT_EQ(check.doc.value("sandboxExec", ""), launcherPath(Launcher::real));
    // The detail names every layer in force on this kernel.
    const std::string detail = check.doc.value("detail", "");
    EXPECT_TRUE(detail.starts_with("sandbox-exec applied a deny-default profile; session write allowed, outside read "
                                   "denied; in force: "))
        << detail;
    // The runs at other ABIs name the one the launcher is made to see (see CMakeLists.txt).
    const char* seen = std::getenv("KELVOR_E2E_LANDLOCK_ABI");
    std::vector<std::string> layers{"no capabilities", "system-call filter"};
    if (launchesWithoutNamespaces())
        layers.insert(layers.end(), {"no namespaces (refused here; allowed by launcher.conf)", "missing: ",
                                     "stat metadata of any path", "/proc: the container's own",
                                     "refusing to execute memfds", "/dev/shm: the container's shared one",
                                     "fanotify: refused"});
    else
        layers.insert(layers.end(), {"network, IPC, PID, UTS and cgroup namespaces",
                                     rootCommandStaysRoot() ? "missing: user namespace: refused here" : "user ("});
    if (!seen)
        layers.push_back("Landlock ABI ");
    else if (std::string(seen) == "none")
        layers.insert(layers.end(), {"no Landlock: ", "missing: ", "Landlock: disabled on this kernel"});
    else if (std::string(seen) == "1")
        layers.insert(layers.end(), {"no Landlock: ", "missing: ", "Landlock: ABI 1 left unused"});
    else
        layers.push_back("Landlock ABI " + std::string(seen) + ";");
    for (const auto& layer : layers) EXPECT_TRUE(contains(detail, layer)) << layer << " is not named in: " << detail;
}

// The launcher's own report, word for word, for a host with user namespaces, Linux 6.3 or later and a proc
// it may mount; what Landlock adds follows the ABI the launcher sees (KELVOR_E2E_LANDLOCK_ABI, else the kernel's).
TEST(Check, LauncherReportNamesEachLayerInItsOrder) {
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    if (rootCommandStaysRoot() || launchesWithoutNamespaces())
        GTEST_SKIP() << "no user namespace here: the report names another first layer";
    const std::string landlockAdds = "executing only beneath the exec roots, no writes to /dev/random and /dev/urandom";
    const std::string noLandlock = "no Landlock: read-only and noexec mounts, the namespaces and the filter hold the "
                                   "profile";
    const char* seen = std::getenv("KELVOR_E2E_LANDLOCK_ABI");
    const long kernelAbi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* version */);
    const std::string abi = seen ? seen : kernelAbi > 0 ? std::to_string(kernelAbi) : "none";
    std::string landlock = "Landlock ABI " + abi, missing;
    if (abi == "none") {
        landlock = noLandlock;
        missing = "missing: Landlock: disabled on this kernel, not in the lsm= boot parameter (would add: " +
                  landlockAdds + ", rules on device ioctls, the signal and abstract-socket scopes)\n";
    } else if (abi == "1") {
        landlock = noLandlock;
        missing = "missing: Landlock: ABI 1 left unused, as it refuses every rename across directories (would add: " +
                  landlockAdds + ")\n";
    }
    const std::string user = geteuid() == 0 ? "uid 1000 and gid 1000"
                                            : "uid " + std::to_string(geteuid()) + " and gid " + std::to_string(getegid());
    // Root's runs are bounded by a pids cgroup (made before the namespaces), an ordinary user's by RLIMIT_NPROC.
    rlimit nproc{};
    getrlimit(RLIMIT_NPROC, &nproc);
    const std::string bound = "at most " + std::to_string(std::min<rlim_t>(nproc.rlim_cur, 4096)) +
                              " processes and threads ";
    const std::string cgroupLimit = geteuid() == 0 ? bound + "(a pids cgroup of the run's own); " : "";
    const std::string rlimitLimit = geteuid() == 0 ? "" : bound + "(RLIMIT_NPROC in the run's user namespace); ";
    const std::string expected =
        "in force: " + cgroupLimit + "user (" + user + " inside, the caller's own outside), mount, network, IPC, PID, UTS and cgroup "
        "namespaces; " + rlimitLimit + "no executable memfds; a file system of the profile's places alone, read-only outside the "
        "writable places, noexec where nothing is executed or mapped as code; no capabilities, no new privileges; " +
        landlock + "; system-call filter\n" + missing;
    const auto run = launcherReport(Workspace());
    EXPECT_EQ(run.exitCode(), 0) << run.err;
    EXPECT_EQ(run.out, expected);
}

} // namespace
