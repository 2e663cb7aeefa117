#include "MemfdExec.h"

#include "Errors.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace SandboxExec::MemfdExec {
namespace {

// Why the setting cannot be made here; nothing once it is made.
std::optional<std::string> refusal() {
    // The value belongs to the PID namespace of the process that writes it, whichever proc
    // mount the file is reached through: the host's /proc, still there at this point, serves.
    const char* path = "/proc/sys/vm/memfd_noexec";
    Kelvor::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return "not in this kernel (vm.memfd_noexec needs Linux 6.3)";
        // Only the host's root may write the kernel's vm settings, also for a namespace of its own.
        if (errno == EACCES) return "vm.memfd_noexec can only be set by root";
        return systemReason("open", path, errno);
    }
    if (::write(fd.get(), "2", 1) != 1) return systemReason("write", path, errno);
    return std::nullopt;
}

} // namespace

void forbid(Report& report) {
    if (const auto why = refusal())
        report.missing.push_back("refusing to execute memfds: " + *why);
    else
        report.layers.push_back("no executable memfds");
}

} // namespace SandboxExec::MemfdExec
