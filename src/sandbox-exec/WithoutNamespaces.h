// A launch without namespaces, where the kernel or the container refuses them and
// the installation allows it (launcher.conf): the host's own file system held by
// Landlock, the filter, no capabilities and no new privileges, a supervisor for
// what Landlock does not govern, and a keeper that kills the whole tree. It holds
// less than the whole profile; what stays open is named in the report.
#pragma once

#include "Landlock.h"
#include "Plan.h"
#include "Report.h"
#include "Supervisor.h"
#include "UniqueFd.h"

#include <string>

namespace SandboxExec::WithoutNamespaces {

// Below ABI 6 signals to processes outside the run and abstract unix sockets of
// the host are not scoped, and no PID or network namespace holds them: LaunchError
// 71, naming refusal (why namespaces were refused) and why the mode is not enough.
void requireLandlock(const Landlock::Use& landlock, const std::string& refusal);

// Who the command is without a user namespace: the caller itself (see DESIGN.md,
// "Who the command is"), names from /etc/passwd and /etc/group.
User commandUser();

// TMPDIR inside the first writable place ("<place>/tmp") unless it already lies in one:
// the host's /tmp is there but not writable.
void keepTemporaryFilesInside(const Plan& plan);

// The layer in force and every part of the profile this launch cannot hold.
void describe(Report& report);

// In the keeper: no new privileges, then a Landlock domain that restricts no file access and scopes
// signals and abstract sockets, so that its kill(-1) reaches the run's processes and nothing else.
void enterKeepersDomain(const Landlock::Use& landlock);

// In the keeper, inside its domain: starts the connector of abstract unix socket names (its child, so that
// the keeper kills it with the run) on channel, the supervisor's other end of which the launcher keeps.
void startConnector(Kelvor::UniqueFd channel);

// In the command's process, after its credentials changed (which clears the request): SIGKILL when the keeper dies.
void dieWithTheKeeper();

// A socketpair for the supervisor: the command's process hands it its listener over one, the connector
// takes its requests over another.
struct Channel {
    Kelvor::UniqueFd outside, inside;
};
Channel supervisorChannel();

// In the command's process: installs the supervisor's filter and sends its listener outside (SCM_RIGHTS).
void handOverSupervision(Kelvor::UniqueFd channel, Report& report);

// In the launcher (outside every Landlock domain, an ancestor of every process of the run): receives the
// listener and answers notifications until the run's processes are gone; returns at once without one.
void supervise(const Kelvor::UniqueFd& channel, const Supervisor::Rules& rules);

} // namespace SandboxExec::WithoutNamespaces
