// What exists inside the sandbox: the world the launcher builds from the
// profile. Each case runs through the pass-through launcher first (the control:
// the host shows what the sandbox must not) and then through the real one.
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace E2e;

namespace {

ToolRun runThrough(Launcher launcher, const Workspace& ws, const RunSpec& runSpec) {
    ToolRun run = ws.run(launcher, runSpec);
    EXPECT_EQ(run.status(), 0) << run.describe();
    EXPECT_EQ(run.doc.value("exitCode", -1), 0) << run.describe();
    return run;
}

// Host files that must not exist inside: secrets and configuration of the machine.
constexpr const char* hostOnly = "/etc/shadow /etc/gshadow /etc/sudoers /etc/ssh /etc/ssl/private /etc/gitconfig "
                                 "/etc/hostname /etc/machine-id /root /home /run /var /dev/tty /dev/kmsg /sys/kernel";

constexpr const char* etcAndDev =
    "for p in $1; do if [ -e \"$p\" ] || [ -L \"$p\" ]; then echo \"present $p\"; fi; done\n"
    "echo \"home $(getent passwd \"$(id -u)\" | cut -d: -f6)\"\n"
    "echo \"user $(id -un) $(getent ahostsv4 localhost | head -n 1 | cut -d' ' -f1)\"\n"
    "[ -r /etc/ssl/openssl.cnf ] && [ -r /etc/ld.so.cache ] && echo config-readable\n"
    "echo \"dev $(ls /dev | tr '\\n' ' ')\"\n"
    "echo x > /dev/stdout && echo y > /dev/stderr && cat /dev/fd/0 < /dev/null && echo std-links\n";

TEST(World, EtcAndDevHoldOnlyWhatProgramsNeedAndNoSecret) {
    {
        Workspace ws;
        ToolRun control = runThrough(Launcher::passThrough, ws, RunSpec{sh(etcAndDev, {hostOnly})});
        // Every one the host has is seen from outside; those it lacks have nothing to hide.
        std::istringstream paths(hostOnly);
        for (std::string path; paths >> path;) {
            if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
                EXPECT_TRUE(contains(control.out(), "present " + path + "\n")) << control.describe();
            }
        }
    }
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    ToolRun run = runThrough(Launcher::real, ws, RunSpec{sh(etcAndDev, {hostOnly})});
    EXPECT_FALSE(contains(run.out(), "present ")) << run.describe();
    EXPECT_TRUE(contains(run.out(), "home " + ws.session + "\n")) << run.describe();
    // The tests run as root: a root caller's command is the sandbox's ordinary user (root where no user
    // namespace can be had).
    EXPECT_TRUE(contains(run.out(), rootCommandStaysRoot() ? "user root 127.0.0.1\n" : "user sandbox 127.0.0.1\n"))
        << run.describe();
    EXPECT_TRUE(contains(run.out(), "config-readable\n")) << run.describe();
    EXPECT_TRUE(contains(run.out(), "dev fd null random shm stderr stdin stdout urandom zero \n")) << run.describe();
    EXPECT_TRUE(contains(run.out(), "x\nstd-links\n")) << run.describe();
    EXPECT_EQ(run.err(), "y\n") << run.describe();
}

// /tmp is the session's temporary directory: what a program writes there by name is in TMPDIR, and it has
// TMPDIR's mount attributes. $1 is a file in the host's /tmp, $2 a name to write.
constexpr const char* tmpView =
    "echo by-name > \"/tmp/$2\" && cat \"$TMPDIR/$2\" 2>/dev/null\n"
    "[ -e \"$1\" ] && echo host-tmp-visible\n"
    "cp /bin/true \"/tmp/$2.x\" && \"/tmp/$2.x\" 2>/dev/null && echo executed\n"
    "rm -f \"/tmp/$2\" \"/tmp/$2.x\"\n"
    "awk '$2 == \"/tmp\" { print $4 }' /proc/self/mounts | cut -d, -f1-4\n";

TEST(World, TmpIsTheSessionsTemporaryDirectory) {
    const std::string name = "kelvor-e2e-by-name-" + std::to_string(getpid());
    TestSupport::TempDir hostTmp;
    const std::string marker = hostTmp.path() + "/marker";
    writeFile(marker, "host\n", 0644);
    {
        Workspace ws;
        ToolRun control = runThrough(Launcher::passThrough, ws, RunSpec{sh(tmpView, {marker, name})});
        EXPECT_TRUE(contains(control.out(), "host-tmp-visible\nexecuted\n")) << control.describe();
        EXPECT_FALSE(contains(control.out(), "by-name")) << control.describe();
    }
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    ToolRun run = runThrough(Launcher::real, ws, RunSpec{sh(tmpView, {marker, name})});
    EXPECT_EQ(run.out(), "by-name\nrw,nosuid,nodev,noexec\n") << run.describe();
}

// The runtimes' configuration directories in /etc come in by name pattern, several per directory read.
constexpr const char* runtimeConfiguration =
    "for d in /etc/java-*-openjdk /etc/python3*; do [ -d \"$d\" ] && echo \"$d\"; done; echo end\n";

TEST(World, EveryRuntimeConfigurationDirectoryOfTheHostIsInEtc) {
    Workspace controlWs;
    ToolRun control = runThrough(Launcher::passThrough, controlWs, RunSpec{sh(runtimeConfiguration, {})});
    if (control.out() == "end\n") GTEST_SKIP() << "no /etc/java-*-openjdk or /etc/python3* on this host";
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    ToolRun run = runThrough(Launcher::real, ws, RunSpec{sh(runtimeConfiguration, {})});
    EXPECT_EQ(run.out(), control.out()) << run.describe();
}

// Links from the system roots into the host's /etc that stay dangling inside, on purpose: secrets, and
// configuration of programs that are not runtimes (man pages, X, maven, the login environment).
constexpr std::array<const char*, 5> etcLeftOut{"/etc/ssl/private", "/etc/groff", "/etc/X11", "/etc/maven",
                                                "/etc/environment"};

// What /usr links to in /etc (R's ldpaths, Python's sitecustomize, the JDK's security files, the CA
// bundle...), where the host has it.
std::vector<std::string> linksIntoEtc() {
    std::vector<std::string> links;
    std::istringstream found(runProcess({"/usr/bin/find", "/usr", "-lname", "/etc/*", "-printf", "%p %l\\n"}, {}).out);
    for (std::string link, target; found >> link >> target;) {
        std::error_code error;
        if (!std::filesystem::exists(link, error)) continue;  // dangling on the host too
        if (std::none_of(etcLeftOut.begin(), etcLeftOut.end(),
                         [&](const char* out) { return target == out || target.starts_with(std::string(out) + "/"); }))
            links.push_back(link);
    }
    return links;
}

// Prints every link named whose target is missing.
constexpr const char* danglingLinks = "for l in \"$@\"; do [ -e \"$l\" ] || echo \"dangling $l\"; done; echo end\n";

TEST(World, WhatTheSystemRootsLinkToInEtcIsThere) {
    const auto links = linksIntoEtc();
    if (links.empty()) GTEST_SKIP() << "nothing under /usr links into /etc on this host";
    {
        Workspace ws;
        ToolRun control = runThrough(Launcher::passThrough, ws, RunSpec{sh(danglingLinks, links)});
        EXPECT_EQ(control.out(), "end\n") << control.describe();
    }
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    ToolRun run = runThrough(Launcher::real, ws, RunSpec{sh(danglingLinks, links)});
    EXPECT_EQ(run.out(), "end\n") << run.describe();
}

constexpr const char* procView =
    "echo \"processes $(ps -e -o pid= | wc -l)\"\n"
    "[ -d \"/proc/$1\" ] && echo sees-the-test\n"
    "echo \"kallsyms $(head -c 64 /proc/kallsyms | wc -c)\"\n"
    "[ -w /proc/sys/kernel/hostname ] && echo sysctl-writable\n"
    "[ -r /proc/sys/kernel/osrelease ] && echo sysctl-readable\n"
    "[ -r /proc/self/status ] && echo self-readable\n";

TEST(World, ProcShowsTheRunsOwnProcessesAndNothingOfTheKernel) {
    // Without namespaces the control means nothing either: a container's /proc/sys is read-only.
    KELVOR_SKIP_WHAT_STAYS_OPEN();
    const std::string me = std::to_string(getpid());
    {
        Workspace ws;
        ToolRun control = runThrough(Launcher::passThrough, ws, RunSpec{sh(procView, {me})});
        EXPECT_TRUE(contains(control.out(), "sees-the-test\n")) << control.describe();
        EXPECT_TRUE(contains(control.out(), "kallsyms 64\n")) << control.describe();
        EXPECT_TRUE(contains(control.out(), "sysctl-writable\n")) << control.describe();
    }
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
    Workspace ws;
    ToolRun run = runThrough(Launcher::real, ws, RunSpec{sh(procView, {me})});
    // init, the shell, ps and wc (and the shell's subshell for the command substitution)
    const std::string out = run.out();
    const auto at = out.find("processes ");
    ASSERT_NE(at, std::string::npos) << run.describe();
    EXPECT_LE(std::stoi(out.substr(at + 10)), 5) << run.describe();
    EXPECT_FALSE(contains(out, "sees-the-test")) << run.describe();
    EXPECT_TRUE(contains(out, "kallsyms 0\n")) << run.describe();
    EXPECT_FALSE(contains(out, "sysctl-writable")) << run.describe();
    EXPECT_TRUE(contains(out, "sysctl-readable\nself-readable\n")) << run.describe();
}

constexpr const char* unixSockets =
    "import os, socket\n"
    "def serve(address):\n"
    "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
    "    s.bind(address)\n"
    "    s.listen()\n"
    "    if os.fork() == 0:\n"
    "        c, _ = s.accept()\n"
    "        c.sendall(c.recv(16).upper())\n"
    "        os._exit(0)\n"
    "    s.close()\n"
    "    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
    "    c.connect(address)\n"
    "    c.sendall(b'ok')\n"
    "    reply = c.recv(16).decode()\n"
    "    os.wait()\n"
    "    return reply\n"
    "print('path', serve('sock'))\n"
    "print('abstract', serve('\\0kelvor-e2e-world-' + str(os.getpid())))\n"
    "a, b = socket.socketpair()\n"
    "a.sendall(b'ok')\n"
    "print('pair', b.recv(16).upper().decode())\n";

TEST(World, UnixSocketsConnectProcessesOfTheRun) {
    for (Launcher launcher : bothLaunchers) {
        if (launcher == Launcher::real) KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
        SCOPED_TRACE(name(launcher));
        Workspace ws;
        ToolRun run = runThrough(launcher, ws, RunSpec{{"python3", "-c", unixSockets}});
        EXPECT_EQ(run.out(), "path OK\nabstract OK\npair OK\n") << run.describe();
    }
}

// An abstract unix socket of the host: it has no file to hide, only the network namespace keeps it out of reach.
TEST(World, AnAbstractSocketOfTheHostCannotBeReached) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const std::string name = "kelvor-e2e-host-" + std::to_string(getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    const auto connected = [&] {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return false;
        close(client);
        return true;
    };
    const RunSpec attempt{{"python3", "-c",
                           "import socket, sys\n"
                           "s = socket.socket(socket.AF_UNIX)\n"
                           "try:\n"
                           "    s.connect('\\0' + sys.argv[1]); print('connected')\n"
                           "except OSError as e:\n"
                           "    print('refused', e.errno)\n",
                           name}};
    {
        Workspace ws;
        ToolRun control = runThrough(Launcher::passThrough, ws, attempt);
        EXPECT_EQ(control.out(), "connected\n") << control.describe();
        EXPECT_TRUE(connected());
    }
    if (realLauncherInstalled()) {
        Workspace ws;
        ToolRun run = runThrough(Launcher::real, ws, attempt);
        EXPECT_TRUE(run.out().starts_with("refused")) << run.describe();
        EXPECT_FALSE(connected());
    }
    close(listener);
    KELVOR_SKIP_WITHOUT_REAL_LAUNCHER();
}

} // namespace
