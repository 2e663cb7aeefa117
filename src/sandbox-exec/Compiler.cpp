// Rules to plan. Each file operation is one of a few classes (read, write data,
// write other, exec, map executable); every class is decided on its own, rule
// by rule, with the last match winning. Landlock can only add rights below a
// path, so a denial inside a granted subtree becomes a mount (read-only bind
// or hiding) or a refusal.
#include "Compiler.h"

#include "Errors.h"
#include "LandlockAbi.h"
#include "PathText.h"
#include "ProcFiles.h"

#include <algorithm>
#include <array>

namespace SandboxExec::Compiler {
namespace {

namespace LL = LandlockAbi;
using Kelvor::PathText::isSameOrInside;

enum Class { readClass, writeDataClass, writeOtherClass, execClass, mapExecClass, classCount };

struct Entry {
    std::size_t rule;
    Effect effect;
    bool subtree;
    std::string path;
    bool holds = false; // an allow entry not taken back by a later deny
};

// Each class's entries in the order of the profile's rules.
using ByClass = std::array<std::vector<Entry>, classCount>;
using Paths = std::vector<std::string>;

std::vector<Class> classesOf(Operation operation) {
    switch (operation) {
    case Operation::fileReadAll: return {readClass};
    case Operation::fileWriteAll: return {writeDataClass, writeOtherClass};
    case Operation::fileWriteData: return {writeDataClass};
    case Operation::processExec: return {execClass};
    case Operation::fileMapExecutable: return {mapExecClass};
    default: return {}; // file-read-metadata: Linux never restricts stat or path walks
    }
}

std::uint64_t rightsOf(Class cls, bool subtree) {
    switch (cls) {
    case readClass: return subtree ? (LL::readFile | LL::readDir) : LL::readFile;
    case writeDataClass: return LL::writeFile | LL::truncate;
    case writeOtherClass:
        // Everything but making device nodes; creating and removing needs the parent directory.
        return subtree ? (LL::removeDir | LL::removeFile | LL::makeDir | LL::makeReg | LL::makeSock | LL::makeFifo |
                          LL::makeSym | LL::refer | LL::ioctlDev)
                       : 0;
    case execClass: return LL::execute | LL::readFile; // a script is read by its interpreter
    default: return 0;
    }
}

bool covers(const Entry& entry, const std::string& path) {
    return entry.subtree ? isSameOrInside(path, entry.path) : path == entry.path;
}

// Decision at exactly this path: the last entry that matches it; none means denied.
Effect decisionAt(const std::vector<Entry>& entries, const std::string& path) {
    Effect effect = Effect::deny;
    for (const auto& entry : entries)
        if (covers(entry, path)) effect = entry.effect;
    return effect;
}

// An allow entry still holds at its own path unless a later deny covers it.
bool holds(const std::vector<Entry>& entries, std::size_t index) {
    const Entry& allow = entries[index];
    for (std::size_t j = index + 1; j < entries.size(); ++j) {
        const Entry& deny = entries[j];
        if (deny.effect != Effect::deny) continue;
        if (deny.subtree ? isSameOrInside(allow.path, deny.path) : (!allow.subtree && deny.path == allow.path))
            return false;
    }
    return true;
}

void addUnique(std::vector<std::string>& list, const std::string& path) {
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

bool insideAny(const std::string& path, const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(), [&](const auto& root) { return isSameOrInside(path, root); });
}

void addGrant(std::vector<PathGrant>& grants, const std::string& path, bool subtree, std::uint64_t access) {
    if (!access) return;
    for (auto& grant : grants) {
        if (grant.path == path && grant.subtree == subtree) {
            grant.access |= access;
            return;
        }
    }
    grants.push_back({path, subtree, access});
}

// The Linux library directories the programs of the system roots load from
// (links into /usr on a merged-/usr system, directories on a split one).
const std::array<const char*, 4> libraryDirs{"/lib", "/lib64", "/lib32", "/libx32"};

// Where the system keeps programs that other programs start (compiler passes,
// git's helpers, the JVM behind the alternatives link).
const std::array<const char*, 2> programDirs{"/usr/lib", "/usr/libexec"};

// The Linux counterparts of the macOS system files a profile may grant (Debian names the local zone in
// /etc/timezone too, where Java and R look first).
const std::array<std::pair<const char*, const char*>, 2> linuxCounterparts{
    {{"/private/etc/localtime", "/etc/localtime"}, {"/private/etc/localtime", "/etc/timezone"}}};

// Non-secret configuration that programs read at start, bound from the host
// where it exists. Why each one is here: DESIGN.md, "What exists inside".
const std::array<const char*, 16> etcFromHost{
    "/etc/ld.so.cache",  "/etc/alternatives", "/etc/ssl/openssl.cnf", "/etc/ssl/certs",
    "/etc/os-release",   "/etc/debian_version", "/etc/nsswitch.conf", "/etc/java-*-openjdk",
    "/etc/python3*",     "/etc/R",             "/etc/perl",            "/etc/fonts",
    "/etc/mime.types",   "/etc/locale.alias",  "/etc/services",        "/etc/protocols",
};

// What proc shows of the host's kernel rather than of the run's processes:
// kernel memory and addresses, keys, the kernel log, timers, debug tables,
// hardware and drivers, the one file that acts on the machine, and the host's
// activity as it happens (interrupts, disks and pressure).
const std::array<const char*, 28> procMasked{
    "/proc/kcore",      "/proc/kallsyms",     "/proc/kmsg",         "/proc/keys",       "/proc/key-users",
    "/proc/timer_list", "/proc/sched_debug",  "/proc/sysrq-trigger", "/proc/kpagecount", "/proc/kpageflags",
    "/proc/kpagecgroup", "/proc/vmallocinfo", "/proc/iomem",        "/proc/ioports",    "/proc/slabinfo",
    "/proc/pagetypeinfo", "/proc/config.gz",  "/proc/acpi",         "/proc/bus",        "/proc/irq",
    "/proc/driver",     "/proc/fs",           "/proc/scsi",         "/proc/asound",     "/proc/interrupts",
    "/proc/softirqs",   "/proc/diskstats",    "/proc/pressure",
};

constexpr const char* shmSize = "67108864"; // 64 MiB, as container runtimes give /dev/shm

std::string passwdText(const User& user, const std::string& home) {
    std::string text;
    if (user.uid == 0)
        text += "root:x:0:0:root:" + home + ":/bin/sh\n";
    else
        text += "root:x:0:0:root:/root:/bin/sh\n" + user.name + ":x:" + std::to_string(user.uid) + ":" +
                std::to_string(user.gid) + "::" + home + ":/bin/sh\n";
    if (user.uid != 65534) text += "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    return text;
}

std::string groupText(const User& user) {
    std::string text = "root:x:0:\n";
    if (user.gid != 0) text += user.group + ":x:" + std::to_string(user.gid) + ":\n";
    if (user.gid != 65534) text += "nogroup:x:65534:\n";
    return text;
}

struct Place {
    std::string path;
    MountKind kind; // bindReadOnly, bindWritable or bindRuntime
};

// Binds of every granted place, parents first; a place already visible through
// another one is not bound again (a read-only place inside a writable one stays
// writable-but-noexec, as that place is). A runtime directory inside a writable
// place is bound again, over itself, after that place. A read-only place that
// neither holds nor lies in a root of programs or code (codeRoots) is noexec:
// nothing there is executed or mapped as code, also where no Landlock rule says
// so. A place that holds such a root is not: noexec would refuse the loader its
// libraries.
std::vector<Mount> bindsOf(std::vector<Place> places, const std::vector<std::string>& codeRoots) {
    // For one path the stronger place comes first and covers the others.
    const auto strength = [](MountKind kind) { return kind == MountKind::bindRuntime ? 2 : kind == MountKind::bindWritable; };
    std::stable_sort(places.begin(), places.end(), [&](const Place& a, const Place& b) {
        return a.path != b.path ? a.path < b.path : strength(a.kind) > strength(b.kind);
    });
    std::vector<Mount> mounts;
    std::vector<Place> kept;
    for (const auto& place : places) {
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const Place& k) {
            return isSameOrInside(place.path, k.path) && (place.kind == MountKind::bindReadOnly || k.kind == place.kind);
        });
        if (covered) continue;
        kept.push_back(place);
        const bool code = std::any_of(codeRoots.begin(), codeRoots.end(), [&](const std::string& root) {
            return isSameOrInside(place.path, root) || isSameOrInside(root, place.path);
        });
        const auto kind = place.kind == MountKind::bindReadOnly && !code ? MountKind::bindData : place.kind;
        mounts.push_back({kind, place.path, place.path});
    }
    return mounts;
}

// /tmp inside is the session's temporary directory, as TMPDIR is: programs that name /tmp write where the
// caller expects the run's files, and nothing of the host's /tmp is seen. It comes before every place below
// /tmp (their mount points are made in it) and carries the session's rights. Left out where the session is
// /tmp or holds it, or where a granted place does: that place then stays as granted.
void addTemporaryDirectory(Plan& plan, const std::vector<std::string>& writable) {
    if (writable.empty()) return;
    const std::string& session = writable.front();
    const bool tmpGranted = std::any_of(plan.mounts.begin(), plan.mounts.end(),
                                        [](const Mount& mount) { return isSameOrInside("/tmp", mount.path); });
    if (tmpGranted) {
        plan.notes.push_back("/tmp is not the session's temporary directory: a granted place holds it");
        return;
    }
    const auto grant = std::find_if(plan.grants.begin(), plan.grants.end(),
                                    [&](const PathGrant& g) { return g.subtree && g.path == session; });
    const auto below = std::find_if(plan.mounts.begin(), plan.mounts.end(),
                                    [](const Mount& mount) { return isSameOrInside(mount.path, "/tmp"); });
    plan.mounts.insert(below, {MountKind::bindTemporary, "/tmp", session + "/tmp"});
    if (grant != plan.grants.end()) addGrant(plan.grants, "/tmp", true, grant->access);
}

// Inside a writable place but not the place itself: a runtime directory the caller put in the session.
bool strictlyInsideAny(const std::string& path, const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const auto& root) { return path != root && isSameOrInside(path, root); });
}

// What one pass adds to the plan. Places are bound together, once every pass
// that grants them has run; mounts follow in the order of the passes.
struct Part {
    std::vector<Place> places;
    std::vector<PathGrant> grants;
    Paths loaderRoots;
    std::vector<Mount> mounts;
    Paths notes;
};

void add(Plan& plan, std::vector<Place>& places, Part part) {
    places.insert(places.end(), part.places.begin(), part.places.end());
    for (const auto& grant : part.grants) addGrant(plan.grants, grant.path, grant.subtree, grant.access);
    for (const auto& root : part.loaderRoots) addUnique(plan.loaderRoots, root);
    plan.mounts.insert(plan.mounts.end(), part.mounts.begin(), part.mounts.end());
    for (const auto& note : part.notes) addUnique(plan.notes, note);
}

// The operations a profile allows beyond files.
struct Switches {
    bool fork = false, signalInside = false, sysctlRead = false, privateShm = false;
};

Switches switchesOf(const Profile& profile) {
    Switches switches;
    for (const Rule& rule : profile.rules)
        for (auto operation : rule.operations) {
            switch (operation) {
            case Operation::processFork: switches.fork = true; break;
            case Operation::signal: switches.signalInside = true; break;
            case Operation::sysctlRead: switches.sysctlRead = true; break;
            case Operation::ipcPosixSem: switches.privateShm = true; break;
            default: break; // default and network* are denials every launch enforces anyway
            }
        }
    return switches;
}

// The init of the sandbox and every runtime fork, and signals inside the
// sandbox cannot be told apart from the command's own: refuse rather than
// run with less confinement than asked for.
void refuseWhatNoLayerEnforces(const Switches& switches) {
    if (!switches.fork)
        throw LaunchError(Status::unenforceable, "the profile denies process-fork, which this launcher cannot enforce");
    if (!switches.signalInside)
        throw LaunchError(Status::unenforceable,
                          "the profile denies signals inside the sandbox, which this launcher cannot enforce");
}

ByClass entriesByClass(const Profile& profile) {
    ByClass entries;
    for (std::size_t r = 0; r < profile.rules.size(); ++r) {
        const Rule& rule = profile.rules[r];
        for (auto operation : rule.operations)
            for (auto cls : classesOf(operation))
                for (const auto& filter : rule.filters)
                    entries[cls].push_back({r, rule.effect, filter.kind == FilterKind::subpath, filter.path});
    }
    return entries;
}

ByClass grantsThatHold(ByClass entries) {
    for (auto& list : entries)
        for (std::size_t i = 0; i < list.size(); ++i) list[i].holds = list[i].effect == Effect::allow && holds(list, i);
    return entries;
}

// Granted write subtrees.
Paths writablePlaces(const ByClass& entries) {
    Paths writable;
    for (int cls : {writeDataClass, writeOtherClass})
        for (const auto& entry : entries[cls])
            if (entry.holds && entry.subtree) addUnique(writable, entry.path);
    return writable;
}

struct Denials {
    Paths readOnly; // writing denied inside a grant: a read-only bind
    Paths hidden;   // reading denied inside a grant: hidden
};

bool insideHeldSubtree(const std::vector<Entry>& entries, const std::string& path) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& e) { return e.holds && e.subtree && isSameOrInside(path, e.path); });
}

Denials denialsInsideGrants(const ByClass& entries) {
    Denials denials;
    for (int cls = 0; cls < classCount; ++cls) {
        for (const auto& deny : entries[cls]) {
            if (deny.effect != Effect::deny || decisionAt(entries[cls], deny.path) != Effect::deny) continue;
            if (!insideHeldSubtree(entries[cls], deny.path)) continue;
            if (cls == readClass)
                addUnique(denials.hidden, deny.path);
            else if (cls == writeDataClass || cls == writeOtherClass)
                addUnique(denials.readOnly, deny.path);
            else
                throw LaunchError(Status::unenforceable,
                                  "cannot enforce a denial of executing inside an allowed subtree: " + deny.path);
        }
    }
    std::erase_if(denials.readOnly, [&](const auto& path) { return insideAny(path, denials.hidden); });
    return denials;
}

// Calls visit(class, entry) for every entry that holds, rule by rule in the profile's order.
template <typename Visit> void forEachHeldInProfileOrder(const ByClass& entries, std::size_t ruleCount, Visit visit) {
    for (std::size_t r = 0; r < ruleCount; ++r)
        for (int cls = 0; cls < classCount; ++cls)
            for (const auto& entry : entries[cls])
                if (entry.rule == r && entry.holds) visit(static_cast<Class>(cls), entry);
}

bool runsCode(Class cls) { return cls == execClass || cls == mapExecClass; }

// The whole writable place stays noexec (its temporary directory, the staged copy);
// a runtime directory inside it runs what the command builds there, unless a denied
// place lies in it (its mount would sit below the runtime's and take its attributes).
Paths runtimesInWritable(const ByClass& entries, std::size_t ruleCount, const Paths& writable, const Denials& denials) {
    Paths runtimes;
    forEachHeldInProfileOrder(entries, ruleCount, [&](Class cls, const Entry& entry) {
        if (!runsCode(cls) || !entry.subtree || !strictlyInsideAny(entry.path, writable)) return;
        const auto holds = [&](const std::string& denied) { return isSameOrInside(denied, entry.path); };
        if (std::none_of(denials.readOnly.begin(), denials.readOnly.end(), holds) &&
            std::none_of(denials.hidden.begin(), denials.hidden.end(), holds))
            addUnique(runtimes, entry.path);
    });
    return runtimes;
}

// One entry that holds, as Landlock's grant, a loader root or a note of what is not granted.
void grantEntry(Part& part, Class cls, const Entry& entry, const Paths& writable, const Paths& runtimes) {
    if (!entry.subtree && entry.path == "/") {
        // A rule on a directory covers its whole tree. Listing is harmless here: the
        // sandbox's tree holds only what the profile grants.
        if (cls == readClass) {
            addGrant(part.grants, "/", true, LL::readDir);
            addUnique(part.notes, "literal / grants listing directories only: a rule on a directory covers its whole tree");
        } else {
            addUnique(part.notes, "literal / is not granted: a rule on a directory covers its whole tree");
        }
        return;
    }
    const bool runtime = entry.subtree && std::find(runtimes.begin(), runtimes.end(), entry.path) != runtimes.end();
    if (runsCode(cls) && insideAny(entry.path, writable) && !runtime) {
        addUnique(part.notes, "no executing or mapping code inside writable " + entry.path);
        return;
    }
    if (cls == mapExecClass) {
        if (entry.subtree) addUnique(part.loaderRoots, entry.path);
        return;
    }
    const auto access = rightsOf(cls, entry.subtree);
    if (!access) addUnique(part.notes, "creating or removing a single file is not granted: " + entry.path);
    addGrant(part.grants, entry.path, entry.subtree, access);
}

Part grantsInProfileOrder(const ByClass& entries, std::size_t ruleCount, const Paths& writable, const Paths& runtimes) {
    Part part;
    forEachHeldInProfileOrder(entries, ruleCount,
                              [&](Class cls, const Entry& entry) { grantEntry(part, cls, entry, writable, runtimes); });
    return part;
}

// Everything granted becomes a place inside; nothing else exists there.
Part placesGranted(const ByClass& entries, const Paths& writable, const Paths& runtimes) {
    Part part;
    for (int cls : {readClass, writeDataClass, writeOtherClass, execClass})
        for (const Entry& entry : entries[cls]) {
            if (!entry.holds || (!entry.subtree && entry.path == "/")) continue;
            const bool isWritable =
                entry.subtree && std::find(writable.begin(), writable.end(), entry.path) != writable.end();
            part.places.push_back({entry.path, isWritable ? MountKind::bindWritable : MountKind::bindReadOnly});
        }
    for (const auto& path : runtimes) part.places.push_back({path, MountKind::bindRuntime});
    return part;
}

Part linuxCounterpartsGranted(const ByClass& entries) {
    Part part;
    for (const auto& [macPath, linuxPath] : linuxCounterparts)
        if (decisionAt(entries[readClass], macPath) == Effect::allow) {
            part.places.push_back({linuxPath, MountKind::bindReadOnly});
            addGrant(part.grants, linuxPath, false, LL::readFile);
        }
    return part;
}

// The system roots' programs need the loader and libraries where Linux keeps
// them, and start helper programs from where the system keeps those. The loader
// runs any file it can read and map, so executing there protects nothing more.
Part systemRoots(const ByClass& entries, const Paths& writable) {
    Part part;
    if (decisionAt(entries[readClass], "/usr") != Effect::allow ||
        decisionAt(entries[mapExecClass], "/usr") != Effect::allow || insideAny("/usr", writable))
        return part;
    for (const char* dir : libraryDirs) {
        part.places.push_back({dir, MountKind::bindReadOnly});
        addGrant(part.grants, dir, true, LL::readFile | LL::readDir);
        addUnique(part.loaderRoots, dir);
    }
    for (const char* dir : programDirs) addGrant(part.grants, dir, true, LL::execute | LL::readFile);
    return part;
}

// What libc and runtimes read for kernel information: the number of CPUs.
Part cpuCountFiles(const Switches& switches) {
    Part part;
    if (!switches.sysctlRead) return part;
    for (const char* file : {"/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible"}) {
        part.places.push_back({file, MountKind::bindReadOnly});
        addGrant(part.grants, file, false, LL::readFile);
    }
    return part;
}

// Where programs are executed or code is mapped from.
Paths codeRoots(const ByClass& entries, const Paths& loaderRoots) {
    Paths roots = loaderRoots;
    for (int cls : {execClass, mapExecClass})
        for (const auto& entry : entries[cls])
            if (entry.holds) addUnique(roots, entry.path);
    return roots;
}

Part placesDenied(const Denials& denials) {
    Part part;
    for (const auto& path : denials.readOnly) part.mounts.push_back({MountKind::bindReadOnly, path, path});
    for (const auto& path : denials.hidden) part.mounts.push_back({MountKind::hide, path, ""});
    return part;
}

// A small /etc: public configuration from the host, and the users of this run.
Part etc(const User& user, const Paths& writable) {
    Part part;
    const std::string home = writable.empty() ? "/" : writable.front();
    for (const char* path : etcFromHost) part.mounts.push_back({MountKind::bindData, path, path});
    part.mounts.push_back({MountKind::file, "/etc/hosts", "127.0.0.1\tlocalhost\n127.0.1.1\t" + std::string(sandboxHostName) + "\n::1\tlocalhost ip6-localhost ip6-loopback\n"});
    part.mounts.push_back({MountKind::file, "/etc/passwd", passwdText(user, home)});
    part.mounts.push_back({MountKind::file, "/etc/group", groupText(user)});
    part.mounts.push_back({MountKind::link, "/etc/mtab", "../proc/self/mounts"});
    addGrant(part.grants, "/etc", true, LL::readFile | LL::readDir);
    return part;
}

// /dev: the granted devices (bound with the places), the standard links, and a private shm.
Part dev(const Switches& switches) {
    Part part;
    part.mounts.push_back({MountKind::link, "/dev/fd", "/proc/self/fd"});
    part.mounts.push_back({MountKind::link, "/dev/stdin", "/proc/self/fd/0"});
    part.mounts.push_back({MountKind::link, "/dev/stdout", "/proc/self/fd/1"});
    part.mounts.push_back({MountKind::link, "/dev/stderr", "/proc/self/fd/2"});
    if (switches.privateShm) {
        part.mounts.push_back({MountKind::tmpfs, "/dev/shm", shmSize});
        addGrant(part.grants, "/dev/shm", true,
                 LL::readFile | LL::readDir | LL::writeFile | LL::truncate | LL::makeReg | LL::removeFile);
    }
    return part;
}

// /proc: the run's own processes; nothing of the host's kernel.
Part proc(const Switches& switches) {
    Part part;
    part.mounts.push_back({MountKind::proc, "/proc", ""});
    for (const char* path : procMasked) part.mounts.push_back({MountKind::hide, path, ""});
    if (!switches.sysctlRead) part.mounts.push_back({MountKind::hide, "/proc/sys", ""});
    // ps, top, vmstat and the C library read /proc/stat and /proc/vmstat; programs that tell boots apart
    // read the boot id (there only with sysctl-read).
    for (const char* path : {"/proc/stat", "/proc/vmstat"}) part.mounts.push_back({MountKind::replace, path, ProcFiles::zeroed});
    part.mounts.push_back({MountKind::replace, "/proc/sys/kernel/random/boot_id", ProcFiles::bootId});
    addGrant(part.grants, "/proc", true, LL::readFile | LL::readDir);
    return part;
}

} // namespace

Plan compile(const Profile& profile, const User& user) {
    const Switches switches = switchesOf(profile);
    refuseWhatNoLayerEnforces(switches);
    const ByClass entries = grantsThatHold(entriesByClass(profile));
    const Paths writable = writablePlaces(entries);
    const Denials denials = denialsInsideGrants(entries);
    const Paths runtimes = runtimesInWritable(entries, profile.rules.size(), writable, denials);
    Plan plan;
    std::vector<Place> places;
    add(plan, places, grantsInProfileOrder(entries, profile.rules.size(), writable, runtimes));
    add(plan, places, placesGranted(entries, writable, runtimes));
    add(plan, places, linuxCounterpartsGranted(entries));
    add(plan, places, systemRoots(entries, writable));
    add(plan, places, cpuCountFiles(switches));
    plan.mounts = bindsOf(places, codeRoots(entries, plan.loaderRoots));
    add(plan, places, placesDenied(denials));
    addTemporaryDirectory(plan, writable);
    add(plan, places, etc(user, writable));
    add(plan, places, dev(switches));
    add(plan, places, proc(switches));
    return plan;
}

} // namespace SandboxExec::Compiler
