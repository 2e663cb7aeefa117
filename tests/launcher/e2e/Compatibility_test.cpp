// Ordinary programs run inside as they do outside: each case runs through the
// pass-through launcher first (the control: the case itself is sound), then
// through the real one, and must print exactly the same expected output.
// Runtimes come from scripts/install-deps.sh; a missing one fails its case.
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <ostream>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace E2e;

namespace {

struct CompatibilityCase {
    const char* name;
    std::vector<std::string> command;  // run with the session as working directory
    std::string expected;              // the command's whole stdout
    std::vector<std::pair<std::string, std::string>> files = {};  // written into the session first
    // SESSION/rt is made and passed with --runtime: what the case builds there, it may run.
    bool runtimeInSession = false;
    std::string expectedInside = {};   // where the sandbox's answer differs by design (its user): that stdout
    bool needsOrdinaryUser = false;    // shows what a root caller's command gains as an ordinary user
};

constexpr const char* python = "/usr/bin/python3";  // the system's, not one from a home directory

std::vector<std::string> bash(const std::string& script) { return {"/bin/bash", "-c", script}; }

// Names of the user running the tests, as the system's user database gives them.
std::string userName() {
    passwd* me = getpwuid(getuid());
    return me ? me->pw_name : "?";
}
std::string groupName() {
    group* mine = getgrgid(getgid());
    return mine ? mine->gr_name : "?";
}

// CPUs this process may run on: what nproc reports.
std::string cpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::to_string(CPU_COUNT(&set)) : "?";
}

// A pool of two workers started by the method named in argv[1]; the work must run outside the parent.
constexpr const char* multiprocessingScript = R"(import multiprocessing as mp, os, sys

def square(x):
    return x * x, os.getpid()

if __name__ == '__main__':
    method = sys.argv[1]
    with mp.get_context(method).Pool(2) as pool:
        results = pool.map(square, range(10), chunksize=1)
    print(method, sum(v for v, _ in results), os.getpid() not in {p for _, p in results})
)";

std::vector<std::pair<std::string, std::string>> multiprocessingFiles() { return {{"mp.py", multiprocessingScript}}; }

const std::vector<CompatibilityCase>& compatibilityCases() {
    static const std::vector<CompatibilityCase> cases{
        // ------------------------------------------------------------ python3
        {"Python3Asyncio",
         {python, "-c", R"(import asyncio
async def square(x):
    await asyncio.sleep(0.01)
    return x * x
async def main():
    values = await asyncio.gather(*(square(x) for x in range(5)))
    total = await asyncio.get_running_loop().run_in_executor(None, sum, values)
    print('asyncio', values, total)
asyncio.run(main())
)"},
         "asyncio [0, 1, 4, 9, 16] 30\n"},
        {"Python3AsyncioSubprocesses",
         {python, "-c", R"(import asyncio
async def main():
    child = await asyncio.create_subprocess_exec('/bin/sh', '-c', 'read x; echo "got $x"',
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    out, _ = await child.communicate(b'ping\n')
    shell = await asyncio.create_subprocess_shell('echo $((6*7))', stdout=asyncio.subprocess.PIPE)
    answer, _ = await shell.communicate()
    print(out.decode().strip(), answer.decode().strip(), child.returncode, shell.returncode)
asyncio.run(main())
)"},
         "got ping 42 0 0\n"},
        // ------------------------------------------------------------ arguments
        // Bytes that are not UTF-8 (a file name, binary data) reach the command as given.
        {"ArgumentsByteForByte",
         {"/bin/sh", "-c", "printf %s \"$1\" > \"$1\"; od -An -tx1 < \"$1\"", "sh", "f\xFF\xC0\xAFo"},
         " 66 ff c0 af 6f\n"},
        {"Python3MultiprocessingFork", {python, "mp.py", "fork"}, "fork 285 True\n", multiprocessingFiles()},
        {"Python3MultiprocessingSpawn", {python, "mp.py", "spawn"}, "spawn 285 True\n", multiprocessingFiles()},
        {"Python3MultiprocessingForkserver", {python, "mp.py", "forkserver"}, "forkserver 285 True\n",
         multiprocessingFiles()},
        // The manager is a server process; its proxies talk to it over a unix socket.
        {"Python3MultiprocessingManager",
         {python, "manager.py"},
         "manager [('a', 1), ('b', 2)]\n",
         {{"manager.py", R"(import multiprocessing as mp

def add(shared, key):
    shared[key] = len(shared) + 1

if __name__ == '__main__':
    with mp.Manager() as manager:
        shared = manager.dict()
        for key in 'ab':
            worker = mp.Process(target=add, args=(shared, key))
            worker.start()
            worker.join()
        print('manager', sorted(shared.items()))
)"}}},
        // WAL mode maps the -shm file next to the database in the session.
        {"Python3SqliteInWalMode",
         {python, "-c", R"(import os, sqlite3
db = sqlite3.connect('wal.db')
print(db.execute('pragma journal_mode=wal').fetchone()[0])
db.execute('create table t(x)')
db.executemany('insert into t values (?)', [(i,) for i in range(5)])
db.commit()
print(sqlite3.connect('wal.db').execute('select sum(x) from t').fetchone()[0])
print(os.path.exists('wal.db-wal'), os.path.exists('wal.db-shm'))
)"},
         "wal\n10\nTrue True\n"},
        // A venv made in the session and used as people use one: activated, its python found by
        // bare name, a module in its site-packages imported. Its python is a link to the system's
        // interpreter, so running it executes a system file. Files in the session itself never run
        // (the session is mounted noexec): console scripts that pip would put into venv/bin would
        // be refused, hence --without-pip (Debian leaves ensurepip to python3-venv anyway).
        {"Python3Venv",
         bash(std::string(python) + R"( -m venv --without-pip venv && . venv/bin/activate &&
site=$(python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])') &&
echo 'where = "in the venv"' > "$site/kelvor_module.py" &&
python -c 'import sys, kelvor_module; print(kelvor_module.where, sys.prefix == sys.argv[1], sys.prefix != sys.base_prefix)' "$VIRTUAL_ENV")"),
         "in the venv True True\n"},
        // No USER or LOGNAME in the command's environment: getuser() asks the user database.
        {"Python3Getpass",
         {python, "-c", R"(import getpass, grp, os, pwd
print(getpass.getuser(), pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)
)"},
         userName() + " " + userName() + " " + groupName() + "\n",
         {},
         false,
         // A root caller's command runs as the sandbox's ordinary user.
         getuid() == 0 ? "sandbox sandbox sandbox\n" : ""},
        // An archive of another user's files, extracted as an ordinary user does: modes and times as
        // archived. A process that believes it is root tries to give the files their owner first and,
        // when that fails, skips their modes and times too.
        {"Python3TarfileKeepsModesAndTimes",
         {python, "-c", R"(import io, os, tarfile
data = io.BytesIO()
with tarfile.open(fileobj=data, mode='w') as archive:
    for name, kind, mode in [('d', tarfile.DIRTYPE, 0o750), ('d/f', tarfile.REGTYPE, 0o640), ('x', tarfile.REGTYPE, 0o755)]:
        member = tarfile.TarInfo(name)
        member.type, member.mode, member.mtime, member.uid, member.gid = kind, mode, 1000000000, 4321, 4321
        member.uname = member.gname = 'kelvor-absent'
        archive.addfile(member, io.BytesIO(b'') if kind == tarfile.REGTYPE else None)
data.seek(0)
with tarfile.open(fileobj=data) as archive:
    archive.extractall('out')
for name in ['d', 'd/f', 'x']:
    st = os.stat(os.path.join('out', name))
    print(name, oct(st.st_mode & 0o7777), int(st.st_mtime))
)"},
         "d 0o750 1000000000\nd/f 0o640 1000000000\nx 0o755 1000000000\n", {}, false, {}, true},
        {"Python3SharedMemory",
         {python, "-c", R"(import multiprocessing as mp
from multiprocessing import shared_memory
def fill(name):
    other = shared_memory.SharedMemory(name)
    other.buf[:5] = b'hello'
    other.close()
if __name__ == '__main__':
    shm = shared_memory.SharedMemory(create=True, size=64)
    child = mp.get_context('fork').Process(target=fill, args=(shm.name,))
    child.start()
    child.join()
    print('shared', bytes(shm.buf[:5]).decode(), child.exitcode)
    shm.close()
    shm.unlink()
)"},
         "shared hello 0\n"},
        // The network databases of libc: service and protocol names.
        {"Python3ServicesAndProtocols",
         {python, "-c", "import socket\nprint(socket.getservbyname('smtp', 'tcp'), socket.getprotobyname('tcp'), "
                        "socket.getservbyport(443, 'tcp'))"},
         "25 6 https\n"},
        // Set-id calls and ownership changes to an id that is not the process's own fail with EPERM, as for an
        // ordinary user (the control, run as root, becomes one first); its own id and -1 work.
        {"Python3OtherIdsArePermissionErrors", {python, "ids.py"},
         "chown own ok\nchown unchanged ok\nchown other user EPERM\nchown other group EPERM\nfchown EPERM\n"
         "lchown EPERM\nfchownat EPERM\nsetuid own ok\nsetgid own ok\nsetuid EPERM\nsetgid EPERM\n"
         "setreuid EPERM\nsetregid EPERM\nsetresuid EPERM\nsetresgid EPERM\nsetgroups EPERM\n"
         "subprocess user EPERM\nsetfsuid unchanged\n",
         {{"ids.py", R"(import ctypes, errno, os, subprocess
os.mkdir('ids')
os.chmod('ids', 0o777)
os.chdir('ids')
if os.getuid() == 0:
    try:
        os.setgroups([]); os.setgid(4321); os.setuid(4321)
    except PermissionError:
        pass  # root without capabilities is an ordinary user already
me, mine = os.getuid(), os.getgid()
other = 65534 if me != 65534 else 65533
open('f', 'w').close()
os.symlink('f', 'l')
fd, d = os.open('f', os.O_RDONLY), os.open('.', os.O_RDONLY)
calls = [
    ('chown own', lambda: os.chown('f', me, mine)),
    ('chown unchanged', lambda: os.chown('f', -1, -1)),
    ('chown other user', lambda: os.chown('f', other, -1)),
    ('chown other group', lambda: os.chown('f', -1, other)),
    ('fchown', lambda: os.fchown(fd, other, -1)),
    ('lchown', lambda: os.lchown('l', other, -1)),
    ('fchownat', lambda: os.chown('f', other, other, dir_fd=d)),
    ('setuid own', lambda: os.setuid(me)),
    ('setgid own', lambda: os.setgid(mine)),
    ('setuid', lambda: os.setuid(other)),
    ('setgid', lambda: os.setgid(other)),
    ('setreuid', lambda: os.setreuid(-1, other)),
    ('setregid', lambda: os.setregid(other, -1)),
    ('setresuid', lambda: os.setresuid(-1, -1, other)),
    ('setresgid', lambda: os.setresgid(other, -1, -1)),
    ('setgroups', lambda: os.setgroups([other])),
    ('subprocess user', lambda: subprocess.run(['true'], user=other)),
]
for name, call in calls:
    try:
        call()
        print(name, 'ok')
    except OSError as e:
        print(name, errno.errorcode[e.errno])
libc = ctypes.CDLL(None)
print('setfsuid', 'unchanged' if libc.setfsuid(other) == me and libc.setfsuid(me) == me else 'changed')
)"}}},
        // --------------------------------------------------------------- node
        {"NodeFs",
         {"node", "-e", R"(const fs = require('fs'), os = require('os'), path = require('path');
fs.mkdirSync('d/e', {recursive: true});
fs.writeFileSync('d/e/n.txt', 'node-fs');
fs.renameSync('d/e/n.txt', 'd/n.txt');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'k-'));
fs.promises.readFile('d/n.txt', 'utf8').then(text => console.log(text, fs.readdirSync('d').sort().join(), fs.existsSync(tmp)));
)"},
         "node-fs e,n.txt true\n"},
        // File watchers in the session (inotify) see what happens there.
        {"NodeFsWatchInTheSession",
         {"node", "-e", R"(const fs = require('fs');
fs.mkdirSync('w');
const watcher = fs.watch('w', (event, name) => { console.log('saw', name); watcher.close(); });
setTimeout(() => fs.writeFileSync('w/new.txt', 'x'), 50);
)"},
         "saw new.txt\n"},
        {"NodeChildProcess",
         {"node", "-e", R"(const cp = require('child_process');
const direct = cp.execFileSync('/bin/echo', ['direct']).toString().trim();
const shell = cp.execSync('echo $((6*7))').toString().trim();
cp.exec('printf async', (error, out) => console.log(direct, shell, out, error === null));
)"},
         "direct 42 async true\n"},
        {"NodeWorkerThreads",
         {"node", "-e", R"(const { Worker } = require('worker_threads');
new Worker('const { parentPort, workerData } = require("worker_threads"); parentPort.postMessage(workerData * 2);',
           { eval: true, workerData: 21 }).on('message', m => console.log('worker', m));
)"},
         "worker 42\n"},
        // ---------------------------------------------------------------- git
        // No git configuration is visible inside, so the identity comes from the environment.
        {"GitInitAddCommit",
         sh(R"(export GIT_AUTHOR_NAME=K GIT_AUTHOR_EMAIL=k@example.invalid GIT_COMMITTER_NAME=K GIT_COMMITTER_EMAIL=k@example.invalid
git init -q -b main repo && cd repo && echo hi > f && git add f && git commit -q -m first &&
git log --format=%s && git rev-parse --abbrev-ref HEAD && git status --porcelain)"),
         "first\nmain\n"},
        // ------------------------------------------------------------- shells
        {"ShDevStdoutStderrStdin",
         sh("echo out > /dev/stdout && { echo err > /dev/stderr; } 2>&1 && echo in | cat /dev/stdin"),
         "out\nerr\nin\n"},
        {"BashProcessSubstitution",
         bash(R"(cat <(echo x) && diff <(echo a) <(echo a) && echo same && while read -r l; do echo "got $l"; done < <(echo p))"),
         "x\nsame\ngot p\n"},
        // ---------------------------------------------------------- coreutils
        // A buffer far smaller than the input: sort spills into temporary files in TMPDIR and merges them.
        // A program that names /tmp instead of TMPDIR writes, reads and removes its files there.
        {"WritesToTmpByName",
         sh("f=$(mktemp /tmp/k-XXXXXX) && echo by-name > \"$f\" && cat \"$f\" && rm \"$f\" && echo removed"),
         "by-name\nremoved\n"},
        {"SortWithTemporaryFiles",
         sh(R"(seq 50000 | sort -nr -S 1K -T "$TMPDIR" | sed -n '1p;$p')"),
         "50000\n1\n"},
        // The shell, then its children: the second ps itself (a process started in the background
        // might not have become its program yet when ps looks).
        {"PsOfTheRunsOwnProcesses",
         sh(R"(ps -o comm= -p "$$" && ps -o comm= --ppid "$$" && echo end)"),
         "sh\nps\nend\n"},
        {"Nproc", {"nproc"}, cpuCount() + "\n"},
        // /proc/stat is the run's own, counters at zero: ps still dates processes from the boot time in it,
        // top reads its CPU lines, node's os.cpus() lists the CPUs from it.
        {"PsStartTimeAndTop",
         sh(R"sh(started=$(date -d "$(ps -o lstart= -p "$$")" +%s) && [ $(( $(date +%s) - started )) -lt 120 ] &&
echo start-time; top -bn1 | grep -q '^%Cpu' && echo top)sh"),
         "start-time\ntop\n"},
        {"CpuCountsOfPythonAndNode",
         sh(R"sh(python3 -c 'import os, multiprocessing as m; print(os.cpu_count() == m.cpu_count() > 0)' &&
node -e 'console.log(require("os").cpus().length > 0)')sh"),
         "True\ntrue\n"},
        // ----------------------------------------------------- other runtimes
        {"JavaSingleFileProgram",
         {"java", "H.java"},
         "hello from java, written\n",
         {{"H.java", R"(import java.nio.file.*;
public class H {
    public static void main(String[] args) throws Exception {
        System.out.println("hello from java, " + Files.readString(Files.writeString(Path.of("j.txt"), "written")));
    }
}
)"}}},
        // Compiling and linking work; running the result is refused (the session is noexec),
        // which the confinement suite shows with its control.
        {"GccCompilesInTheSession",
         sh("gcc -O1 -o hello hello.c && [ -s hello ] && echo compiled"),
         "compiled\n",
         {{"hello.c", "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n"}}},
        {"TarWithGzip",
         sh("mkdir -p d/e && echo hi > d/e/f && tar czf a.tgz d && rm -r d && tar xzf a.tgz && cat d/e/f && tar tzf a.tgz"),
         "hi\nd/\nd/e/\nd/e/f\n"},
        // Copying and extracting ordinary files keeps their modes (no set-user-ID or set-group-ID bit among them).
        {"CopyAndExtractKeepingModes",
         sh("mkdir -p src/sub && printf x > src/f && chmod 750 src/sub && chmod 640 src/f && cp /bin/true src/t &&"
            " chmod 755 src/t && touch -d @1000000000 src/f && cp -p src/f p && cp -a src a && install -m 700 src/t i &&"
            " tar cpf s.tar src && mkdir x && tar xpf s.tar -C x && python3 -c 'import shutil; shutil.copy2(\"src/f\", \"c\")' &&"
            " stat -c '%a %Y' p a/f c x/src/f && stat -c %a a/sub x/src/sub i a/t"),
         "640 1000000000\n640 1000000000\n640 1000000000\n640 1000000000\n750\n750\n700\n755\n"},
        // ls -l reads every entry's attributes (ACLs, security labels), cp -a copies them: a refused read would
        // show as "Permission denied" on the output.
        {"LsLongAndCopyKeepingAttributes",
         sh("printf x > f && chmod 640 f && python3 -c 'import os; os.setxattr(\"f\", \"user.origin\", b\"kelvor\")' &&"
            " cp -a f g && ls -l /usr/bin/env g 2>&1 | cut -c1-10 &&"
            " ls -lR . /usr/include/linux/can 2>&1 | grep -c denied;"
            " python3 -c 'import os; print(os.getxattr(\"g\", \"user.origin\").decode())'"),
         "-rwxr-xr-x\n-rw-r-----\n0\nkelvor\n"},
        // ---------------------------------------------- building and running what was built
        // What runs is built into the runtime directory rt inside the session; the rest of the
        // session is data, and the compilers' temporary files in TMPDIR are never executed.
        {"GoBuildAndRun", sh("go build -o rt/hello hello.go && rt/hello"), "hello from go\n",
         {{"hello.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hello from go\") }\n"}}, true},
        // go test links the test binary under GOTMPDIR (TMPDIR by default) and runs it there.
        {"GoTest",
         sh("mkdir rt/tmp && cd add && GOTMPDIR=\"$HOME/rt/tmp\" go test -count=1 ./... | cut -f1,2"),
         "ok  \tkelvor/add\n",
         {{"add/go.mod", "module kelvor/add\n\ngo 1.19\n"},
          {"add/add.go", "package add\n\nfunc Add(a, b int) int { return a + b }\n"},
          {"add/add_test.go", "package add\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n"
                              "\tif Add(2, 3) != 5 {\n\t\tt.Fatal(\"2 + 3\")\n\t}\n}\n"}},
         true},
        {"Rustc", sh("rustc -o rt/hello hello.rs && rt/hello"), "hello from rust\n",
         {{"hello.rs", "fn main() { println!(\"hello from rust\"); }\n"}}, true},
        {"CargoBuildOffline",
         sh("cd hello && CARGO_TARGET_DIR=\"$HOME/rt/target\" cargo build --offline -q && ../rt/target/debug/hello"),
         "hello from cargo\n",
         {{"hello/Cargo.toml", "[package]\nname = \"hello\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
          {"hello/src/main.rs", "fn main() { println!(\"hello from cargo\"); }\n"}},
         true},
        // The configure step compiles a program into the build directory and runs it.
        {"CmakeCheckCSourceRuns",
         sh("cmake -S src -B rt/build | grep -o 'Performing Test SOURCE_RUNS - Success'"),
         "Performing Test SOURCE_RUNS - Success\n",
         {{"src/CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(runs C)\ninclude(CheckCSourceRuns)\n"
                                 "check_c_source_runs(\"int main(void) { return 0; }\" SOURCE_RUNS)\n"
                                 "if(NOT SOURCE_RUNS)\n  message(FATAL_ERROR \"check_c_source_runs failed\")\nendif()\n"}},
         true},
        {"MakeInParallelIntoTheRuntimeDirectory",
         sh("make -s -j2 && rt/mk/hello"),
         "hello from make\n",
         {{"Makefile", "OUT = rt/mk\n$(OUT)/hello: $(OUT)/main.o $(OUT)/greet.o\n\t$(CC) -o $@ $^\n"
                       "$(OUT)/%.o: %.c | $(OUT)\n\t$(CC) -c -o $@ $<\n$(OUT):\n\tmkdir -p $@\n"},
          {"greet.c", "const char *greet(void) { return \"hello from make\"; }\n"},
          {"main.c", "#include <stdio.h>\nconst char *greet(void);\nint main(void) { puts(greet()); return 0; }\n"}},
         true},
        {"SharedLibraryLoadedWithCtypes",
         sh(std::string("gcc -shared -fPIC -o rt/libadd.so add.c && ") + python +
            " -c 'import ctypes; print(ctypes.CDLL(\"./rt/libadd.so\").add(2, 3))'"),
         "5\n",
         {{"add.c", "int add(int a, int b) { return a + b; }\n"}}, true},
        // A console script as pip writes one: a script in the venv's bin whose interpreter is the venv's python.
        {"VenvConsoleScript",
         bash(std::string(python) + R"( -m venv --without-pip rt/venv && . rt/venv/bin/activate &&
site=$(python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])') &&
printf 'def main():\n    print("hello from a console script")\n' > "$site/kelvor_cli.py" &&
printf '#!%s/bin/python\nimport sys\nfrom kelvor_cli import main\nsys.exit(main())\n' "$VIRTUAL_ENV" > "$VIRTUAL_ENV/bin/kelvor-cli" &&
chmod +x "$VIRTUAL_ENV/bin/kelvor-cli" && kelvor-cli)"),
         "hello from a console script\n", {}, true},
        {"Zipapp",
         sh(std::string(python) + " -m zipapp app -o rt/app.pyz -p '/usr/bin/env python3' && rt/app.pyz"),
         "hello from a zipapp\n",
         {{"app/__main__.py", "print('hello from a zipapp')\n"}}, true},
        {"JavacJarAndJavaJar",
         sh("javac -d classes H.java && jar --create --file h.jar --main-class H -C classes . && java -jar h.jar"),
         "hello from a jar\n",
         {{"H.java", "public class H {\n    public static void main(String[] args) {\n"
                     "        System.out.println(\"hello from a jar\");\n    }\n}\n"}}},
        // --------------------------------------------------------- more runtimes
        {"Rscript", {"Rscript", "-e", "cat(sum(1:10), Sys.getenv('R_HOME'), '\\n')"}, "55 /usr/lib/R \n"},
        // OpenBLAS starts its threads when numpy loads it (libopenblas0-pthread, scripts/install-deps.sh).
        {"NumpyWithBlasThreads",
         {python, "-c", R"(import os, numpy as np
a = np.ones((300, 300))
threads = int(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('Threads:')))
print(int((a @ a).sum()), threads >= min(2, os.cpu_count()))
)"},
         "27000000 True\n"},
        {"Pytest",
         sh(std::string(python) + " -m pytest -q test_k.py | tail -n 1 | sed 's/ in .*//'"),
         "2 passed\n",
         {{"test_k.py", "def test_add():\n    assert 2 + 3 == 5\n\n\ndef test_tmp_path(tmp_path):\n"
                        "    (tmp_path / 'f').write_text('x')\n    assert (tmp_path / 'f').read_text() == 'x'\n"}}},
        {"NodeTest",
         sh("node --test add.test.js > node.log; echo \"exit $?\"; grep -E '^# (pass|fail)' node.log"),
         "exit 0\n# pass 2\n# fail 0\n",
         {{"add.test.js", "const test = require('node:test');\nconst assert = require('node:assert');\n"
                          "test('adds', () => assert.strictEqual(2 + 3, 5));\n"
                          "test('async', async () => assert.strictEqual(await Promise.resolve(7), 7));\n"}}},
        {"Perl",
         {"perl", "-e", R"(use POSIX qw(floor);
open(my $pipe, '-|', 'echo', 'piped') or die "pipe: $!"; my $line = <$pipe>; chomp $line;
open(my $out, '>', 'p.txt') or die "open: $!"; print $out 'abc'; close $out;
print 'perl ', floor(2.5), " $line ", -s 'p.txt', "\n";
)"},
         "perl 2 piped 3\n"},
    };
    return cases;
}

void PrintTo(const CompatibilityCase& c, std::ostream* out) { *out << c.name; }

class Compatibility : public testing::TestWithParam<CompatibilityCase> {};

TEST_P(Compatibility, SameOutputThroughBothLaunchers) {
    const CompatibilityCase& c = GetParam();
    for (Launcher launcher : launchersToRun()) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        for (const auto& [file, text] : c.files) {
            const std::filesystem::path path = ws.session + "/" + file;
            std::filesystem::create_directories(path.parent_path());
            writeFile(path, text, 0644);
        }
        RunSpec runSpec{c.command};
        if (c.runtimeInSession) {
            ASSERT_EQ(mkdir((ws.session + "/rt").c_str(), 0755), 0);
            runSpec.moreRuntimes = {ws.session + "/rt"};
        }
        runSpec.timeout = "50";  // a hung case ends as a timed-out run, not by the test's own bound
        ToolRun run = ws.run(launcher, runSpec);
        ASSERT_EQ(run.status(), 0) << run.describe();
        EXPECT_EQ(run.doc.value("exitCode", -1), 0) << run.describe();
        if (launcher == Launcher::real && c.needsOrdinaryUser && rootCommandStaysRoot())
            GTEST_SKIP() << "no user namespace here: a root caller's command stays root";
        const bool inside = launcher == Launcher::real && !c.expectedInside.empty() && !rootCommandStaysRoot();
        EXPECT_EQ(run.out(), inside ? c.expectedInside : c.expected) << run.describe();
        if (launcher == Launcher::passThrough && HasFailure())
            FAIL() << "the case fails even unconfined: the case is at fault, or a runtime is missing"
                      " (scripts/install-deps.sh installs them)";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Compatibility, testing::ValuesIn(compatibilityCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
