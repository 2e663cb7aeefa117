// Rules to plan. Each file operation is one of a few classes (read, write data,
// write other, exec, map executable); every class is decided on its own, rule
// by rule, with the last match winning. Landlock can only add rights below a
// path, so a denial inside a granted subtree becomes a mount (read-only bind
// or hiding) or a refusal.
#include "Compiler.h"

#include "Errors.h"
#include "LandlockAbi.h"
#include "PathText.h"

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
};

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

void addGrant(Plan& plan, const std::string& path, bool subtree, std::uint64_t access) {
    if (!access) return;
    for (auto& grant : plan.grants) {
        if (grant.path == path && grant.subtree == subtree) {
            grant.access |= access;
            return;
        }
    }
    plan.grants.push_back({path, subtree, access});
}

} // namespace

Plan compile(const Profile& profile) {
    Plan plan;
    std::array<std::vector<Entry>, classCount> entries;
    bool fork = false, signalInside = false;
    for (std::size_t r = 0; r < profile.rules.size(); ++r) {
        const Rule& rule = profile.rules[r];
        for (auto operation : rule.operations) {
            switch (operation) {
            case Operation::processFork: fork = true; break;
            case Operation::signal: signalInside = true; break;
            case Operation::sysctlRead: plan.sysctlRead = true; break;
            case Operation::ipcPosixSem: plan.privateShm = true; break;
            default: break; // default and network* are denials every launch enforces anyway
            }
            for (auto cls : classesOf(operation))
                for (const auto& filter : rule.filters)
                    entries[cls].push_back({r, rule.effect, filter.kind == FilterKind::subpath, filter.path});
        }
    }
    // The init of the sandbox and every runtime fork, and signals inside the
    // sandbox cannot be told apart from the command's own: refuse rather than
    // run with less confinement than asked for.
    if (!fork)
        throw LaunchError(Status::unenforceable, "the profile denies process-fork, which this launcher cannot enforce");
    if (!signalInside)
        throw LaunchError(Status::unenforceable,
                          "the profile denies signals inside the sandbox, which this launcher cannot enforce");

    // Which allow entries hold, per class.
    std::array<std::vector<bool>, classCount> held;
    for (int cls = 0; cls < classCount; ++cls) {
        held[cls].resize(entries[cls].size());
        for (std::size_t i = 0; i < entries[cls].size(); ++i)
            held[cls][i] = entries[cls][i].effect == Effect::allow && holds(entries[cls], i);
    }

    // Writable places: granted write subtrees.
    for (int cls : {writeDataClass, writeOtherClass})
        for (std::size_t i = 0; i < entries[cls].size(); ++i)
            if (held[cls][i] && entries[cls][i].subtree) addUnique(plan.writable, entries[cls][i].path);

    // Denials inside granted subtrees.
    for (int cls = 0; cls < classCount; ++cls) {
        for (const auto& deny : entries[cls]) {
            if (deny.effect != Effect::deny || decisionAt(entries[cls], deny.path) != Effect::deny) continue;
            bool insideGrant = false;
            for (std::size_t i = 0; i < entries[cls].size(); ++i)
                if (held[cls][i] && entries[cls][i].subtree && isSameOrInside(deny.path, entries[cls][i].path))
                    insideGrant = true;
            if (!insideGrant) continue;
            if (cls == readClass)
                addUnique(plan.hidden, deny.path);
            else if (cls == writeDataClass || cls == writeOtherClass)
                addUnique(plan.readOnly, deny.path);
            else
                throw LaunchError(Status::unenforceable,
                                  "cannot enforce a denial of executing inside an allowed subtree: " + deny.path);
        }
    }
    std::erase_if(plan.readOnly, [&](const auto& path) { return insideAny(path, plan.hidden); });

    // Grants, in the order of the profile.
    for (std::size_t r = 0; r < profile.rules.size(); ++r) {
        for (int cls = 0; cls < classCount; ++cls) {
            for (std::size_t i = 0; i < entries[cls].size(); ++i) {
                const Entry& entry = entries[cls][i];
                if (entry.rule != r || !held[cls][i]) continue;
                if (!entry.subtree && entry.path == "/") {
                    addUnique(plan.notes, "literal / is not granted: a rule on a directory covers its whole tree");
                    continue;
                }
                if ((cls == execClass || cls == mapExecClass) && insideAny(entry.path, plan.writable)) {
                    addUnique(plan.notes, "no executing or mapping code inside writable " + entry.path);
                    continue;
                }
                if (cls == mapExecClass) {
                    if (entry.subtree) addUnique(plan.loaderRoots, entry.path);
                    continue;
                }
                const auto access = rightsOf(static_cast<Class>(cls), entry.subtree);
                if (!access) addUnique(plan.notes, "creating or removing a single file is not granted: " + entry.path);
                addGrant(plan, entry.path, entry.subtree, access);
            }
        }
    }

    if (plan.sysctlRead) {
        // What libc and runtimes read for kernel information: the number of CPUs.
        addGrant(plan, "/sys/devices/system/cpu/online", false, LL::readFile);
        addGrant(plan, "/sys/devices/system/cpu/possible", false, LL::readFile);
    }
    if (plan.privateShm)
        addGrant(plan, "/dev/shm", true,
                 LL::readFile | LL::readDir | LL::writeFile | LL::truncate | LL::makeReg | LL::removeFile);
    return plan;
}

} // namespace SandboxExec::Compiler
