#include "ParentDeath.h"

#include "Errors.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace SandboxExec::ParentDeath {
namespace {

// Taken before main, as early as the program can look: a parent that ends after
// this moment leaves a different parent (a reaper) for the check below to see.
const pid_t parentAtStart = ::getppid();

} // namespace

void follow() {
    // Placed after the namespaces are entered: a change of credentials clears the request.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        failSystem(Status::unenforceable, "prctl", "PR_SET_PDEATHSIG");
    if (::getppid() != parentAtStart)
        throw LaunchError(Status::unenforceable, "the process that started the launcher (pid " +
                                                     std::to_string(parentAtStart) + ") has ended");
}

} // namespace SandboxExec::ParentDeath
