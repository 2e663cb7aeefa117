#include "MemfdExec.h"

#include "Errors.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace SandboxExec::MemfdExec {

std::optional<std::string> forbid() {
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

} // namespace SandboxExec::MemfdExec
