// Landlock: the kernel's unprivileged access control for files, TCP ports and
// cross-domain signals and abstract sockets.
#include "Landlock.h"

#include "Errors.h"
#include "LandlockAbi.h"
#include "PathText.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace SandboxExec::Landlock {
namespace {

namespace LL = LandlockAbi;

std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// The program interpreter this launcher itself was started with.
int addOwnInterpreter(dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<std::string*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *out = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            break;
        }
    }
    return 1; // the first object is the program itself
}

bool addRule(int rulesetFd, const std::string& path, bool subtree, std::uint64_t access, std::uint64_t handled) {
    Kelvor::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) {
        // A path that does not exist here (macOS roots on Linux) grants nothing.
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return false;
        failSystem(Status::unenforceable, "open", path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) failSystem(Status::unenforceable, "fstat", path);
    const bool directory = S_ISDIR(st.st_mode);
    if (directory && !subtree) return false; // a rule on a directory would cover its whole tree
    access &= handled;
    if (!directory) access &= LL::fileRights;
    if (!access) return false;
    LL::PathBeneathAttr rule{access, fd.get()};
    if (::syscall(SYS_landlock_add_rule, rulesetFd, LL::rulePathBeneath, &rule, 0) != 0)
        failSystem(Status::unenforceable, "landlock_add_rule", path);
    return true;
}

// Handles every right the kernel knows and allows only the plan's grants.
Kelvor::UniqueFd buildRuleset(const Plan& plan, int abi) {
    LL::RulesetAttr attr{LL::fsRights(abi), LL::netRights(abi), LL::scopes(abi)};
    Kelvor::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, LL::rulesetAttrSize(abi), 0)));
    if (!ruleset) failSystem(Status::unenforceable, "landlock_create_ruleset", "");
    for (const auto& grant : plan.grants) addRule(ruleset.get(), grant.path, grant.subtree, grant.access, attr.handledAccessFs);

    // Every dynamically linked program needs EXECUTE on its program interpreter.
    const auto loaders = loaderCandidates();
    for (const auto& root : plan.loaderRoots) {
        const auto realRoot = resolved(root);
        if (realRoot.empty()) continue;
        for (const auto& loader : loaders)
            if (Kelvor::PathText::isSameOrInside(loader, realRoot))
                addRule(ruleset.get(), loader, false, LL::execute | LL::readFile, attr.handledAccessFs);
    }
    return ruleset;
}

void restrictSelf(const Kelvor::UniqueFd& ruleset) {
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
        failSystem(Status::unenforceable, "landlock_restrict_self", "");
}

} // namespace

Use detect() {
    // What the mounts, namespaces, capabilities and filter leave to Landlock (DESIGN.md, "Kernel features").
    const std::string abi1Adds = "executing only beneath the exec roots, no writes to /dev/random and /dev/urandom";
    const std::string inPlace = "no Landlock: read-only and noexec mounts, the namespaces and the filter hold the "
                                "profile";
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LL::createRulesetVersion);
    if (abi >= 2) return {static_cast<int>(abi), true, "Landlock ABI " + std::to_string(abi), ""};
    if (abi == 1)
        return {1, false, inPlace,
                "Landlock: ABI 1 left unused, as it refuses every rename across directories (would add: " + abi1Adds +
                    ")"};
    const std::string wouldAdd = " (would add: " + abi1Adds + ", rules on device ioctls, the signal and "
                                                              "abstract-socket scopes)";
    if (errno == ENOSYS) return {0, false, inPlace, "Landlock: not in this kernel, older than 5.13 or built without it" + wouldAdd};
    if (errno == EOPNOTSUPP)
        return {0, false, inPlace, "Landlock: disabled on this kernel, not in the lsm= boot parameter" + wouldAdd};
    failSystem(Status::unenforceable, "landlock_create_ruleset", "(version)");
}

std::vector<std::string> loaderCandidates() {
    // Our own program interpreter, and the usual places of glibc's and musl's
    // loaders on the architectures Debian builds for; those that are missing here resolve to nothing.
    std::vector<std::string> names{
        "/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1", "/lib/ld-linux-armhf.so.3",
        "/lib/ld-linux-riscv64-lp64d.so.1", "/lib64/ld64.so.2", "/lib/ld64.so.1",
        "/lib/ld-musl-x86_64.so.1", "/lib/ld-musl-aarch64.so.1",
    };
    std::string own;
    ::dl_iterate_phdr(addOwnInterpreter, &own);
    if (!own.empty()) names.insert(names.begin(), own);
    std::vector<std::string> out;
    for (const auto& name : names) {
        // One look-up for a loader that is not here, instead of realpath's walk with a readlink per step.
        if (::access(name.c_str(), F_OK) != 0) continue;
        const auto real = resolved(name);
        if (!real.empty() && std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
    }
    return out;
}

Kelvor::UniqueFd prepare(const Use& use, const Plan& plan) {
    return use.used ? buildRuleset(plan, use.abi) : Kelvor::UniqueFd();
}

void enforce(const Use& use, const Kelvor::UniqueFd& ruleset, Report& report) {
    if (use.used) restrictSelf(ruleset);
    report.layers.push_back(use.layer);
    if (!use.missing.empty()) report.missing.push_back(use.missing);
}

void restrictScopes(int abi) {
    if (LL::scopes(abi) == 0) throw LaunchError(Status::unenforceable, "Landlock ABI " + std::to_string(abi) + " has no scopes");
    // Every layer denies moving files between directories unless it grants REFER, handled or not: granted
    // beneath / here, so that this layer restricts nothing of the file system.
    LL::RulesetAttr attr{LL::refer, 0, LL::scopes(abi)};
    Kelvor::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, LL::rulesetAttrSize(abi), 0)));
    if (!ruleset) failSystem(Status::unenforceable, "landlock_create_ruleset", "(scopes)");
    if (!addRule(ruleset.get(), "/", true, LL::refer, attr.handledAccessFs))
        throw LaunchError(Status::unenforceable, "landlock_add_rule /: no rule");
    restrictSelf(ruleset);
}

} // namespace SandboxExec::Landlock
