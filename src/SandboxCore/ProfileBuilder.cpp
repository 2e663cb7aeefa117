#include "ProfileBuilder.h"

#include "Errors.h"
#include "Paths.h"
#include "SessionMark.h"

// SHA256_Init and its siblings are marked deprecated in OpenSSL 3 in favour of EVP, but EVP fetches
// its implementation through the provider machinery, whose first use in a process builds OpenSSL's
// name tables: about a millisecond, paid by every run for one digest of a few kilobytes. The
// low-level functions compute the same digest directly.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <set>

namespace SandboxCore::ProfileBuilder {
namespace {

std::string subpath(const std::string& p) { return "(subpath " + Paths::sbplQuote(p) + ")"; }
std::string literal(const std::string& p) { return "(literal " + Paths::sbplQuote(p) + ")"; }

// Accumulates entries of one rule block and writes it: the opening text, each
// entry on its own line indented by four spaces, ")" right after the last one.
class Block {
public:
    explicit Block(std::string opening) : opening_(std::move(opening)) {}
    Block& subpaths(const std::vector<std::string>& paths) {
        for (const auto& p : paths) entries_.push_back(subpath(p));
        return *this;
    }
    Block& literals(const std::vector<std::string>& paths) {
        for (const auto& p : paths) entries_.push_back(literal(p));
        return *this;
    }
    void writeTo(std::string& out, bool blankLineAfter = false) const {
        out += opening_;
        for (const auto& e : entries_) out += "\n    " + e;
        out += ")\n";
        if (blankLineAfter) out += "\n";
    }

private:
    std::string opening_;
    std::vector<std::string> entries_;
};

} // namespace

std::vector<std::string> metadataList(const SandboxPolicy& policy) {
    std::set<std::string> parents;
    auto addParentsOf = [&](const std::vector<std::string>& paths) {
        for (const auto& p : paths)
            for (auto& a : Paths::ancestors(p)) parents.insert(std::move(a));
    };
    addParentsOf(systemReadRoots);
    addParentsOf(systemReadExtraSubpaths);
    addParentsOf(systemReadLiterals);
    addParentsOf(policy.runtimeDirs);
    addParentsOf({policy.sessionDir});
    addParentsOf(policy.readFiles);
    parents.insert(systemMetadataLiterals.begin(), systemMetadataLiterals.end());
    return {parents.begin(), parents.end()};
}

std::string build(const SandboxPolicy& policy) {
    std::string out;
    auto line = [&](std::string_view text) {
        out += text;
        out += '\n';
    };

    line(";; kelvor-sandbox profile (format 1). Generated; do not edit.");
    line("(version 1)");
    line("(deny default)");
    line("");
    line(";; --- processes: fork, exec from system/runtime roots, signal own tree ---");
    line("(allow process-fork)");
    Block("(allow process-exec").subpaths(execRoots).subpaths(policy.runtimeDirs).writeTo(out);
    line("(allow signal (target same-sandbox))");
    line(";; hw.ncpu, kern.osversion etc.; read-only kernel info, needed by libc/python start-up");
    line("(allow sysctl-read)");
    line("");
    line(";; --- read-only system and runtime files ---");
    Block("(allow file-read*")
        .literals(systemReadLiterals)
        .subpaths(systemReadRoots)
        .subpaths(systemReadExtraSubpaths)
        .subpaths(policy.runtimeDirs)
        .writeTo(out);
    line(";; mapping code as executable: system and runtime roots only (never the session)");
    Block("(allow file-map-executable").subpaths(systemReadRoots).subpaths(policy.runtimeDirs).writeTo(out);
    line(";; stat-only access to parent directories of allowed paths and to /etc, /tmp, /var symlinks (no listing)");
    Block("(allow file-read-metadata").literals(metadataList(policy)).writeTo(out);
    Block("(allow file-read*").literals(deviceReadOnly).writeTo(out);
    Block("(allow file-read* file-write-data").literals(deviceReadWrite).writeTo(out, true);
    line(";; --- protected locations: denied explicitly (also covered by deny default) ---");
    Block("(deny file-read* file-write*").subpaths(policy.protectedDirs()).writeTo(out, true);
    line(";; --- the session: the only writable place ---");
    Block("(allow file-read* file-write*").subpaths({policy.sessionDir}).writeTo(out);
    line(";; staged real data and the session's mark: readable, but no create/link/rename/delete/modify");
    Block("(deny file-write*")
        .subpaths({policy.stagedDir(), policy.sessionDir + "/" + SessionMark::fileName})
        .writeTo(out, true);
    if (!policy.readFiles.empty()) {
        line(";; --- named read-only inputs (exact resolved paths) ---");
        Block("(allow file-read*").literals(policy.readFiles).writeTo(out, true);
    }
    line(";; --- no network of any kind: TCP/UDP, DNS, unix-domain sockets ---");
    line("(deny network*)");
    line(";; --- POSIX semaphores, for multiprocessing / ProcessPoolExecutor / joblib (owner decision 2026-10-22).");
    line(";;     Local to this machine: they carry no data out and grant no file or network access. ---");
    line("(allow ipc-posix-sem)");
    line(";; --- no IPC services: mach lookups (incl. DNS resolver, keychain) stay denied by default ---");
    return out;
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX context;
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, text.data(), text.size()) != 1 ||
        SHA256_Final(digest, &context) != 1)
        throw SandboxError::internalError("sha256 failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (const unsigned char byte : digest) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
    return out;
}

} // namespace SandboxCore::ProfileBuilder
