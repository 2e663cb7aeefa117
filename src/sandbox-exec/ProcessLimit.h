// A bound on the tasks (processes and threads) one run may have at once, so
// that a fork bomb inside takes a share of the host's pids and no more: a pids
// cgroup of the run's own where the host lets the launcher make one, otherwise
// RLIMIT_NPROC counted in the run's user namespace (which the kernel does not
// apply to root's own user).
#pragma once

#include "Report.h"
#include "UniqueFd.h"

#include <string>
#include <sys/types.h>
#include <utility>

namespace SandboxExec::ProcessLimit {

// Tasks of one run at most, the launcher and init included; a caller whose own RLIMIT_NPROC is lower gets
// that instead. Why this number: DESIGN.md, "Processes".
inline constexpr long maxTasks = 4096;

// The run's pids cgroup, a child of the launcher's own (`kelvor-sandbox-PID`).
// A keeper process outside it removes it once the run has ended: removing
// needs the caller's credentials, which the launcher gives up with its user
// namespace, and it happens also when the launcher alone is killed. The next
// launch removes what a killed keeper left.
class Cgroup {
public:
    Cgroup() = default;
    Cgroup(Cgroup&& other) noexcept { *this = std::move(other); }
    Cgroup& operator=(Cgroup&& other) noexcept {
        finish();
        leave_ = std::move(other.leave_);
        keeperLine_ = std::move(other.keeperLine_);
        keeper_ = std::exchange(other.keeper_, -1);
        unavailable_ = std::move(other.unavailable_);
        return *this;
    }
    ~Cgroup() { finish(); }

    bool holdsTheRun() const { return keeper_ > 0; }
    // Why no cgroup holds the run (empty when one does).
    const std::string& unavailable() const { return unavailable_; }
    // Once the run has ended: the launcher moves back to the cgroup it came from
    // and waits until the keeper has removed the run's cgroup.
    void finish();

private:
    friend Cgroup enter(Report& report);
    Kelvor::UniqueFd leave_;      // the original cgroup's cgroup.procs, opened with the caller's credentials
    Kelvor::UniqueFd keeperLine_; // its end closes when the launcher and init are gone
    pid_t keeper_ = -1;
    std::string unavailable_;
};

// Outside, before the user namespace: makes the run's pids cgroup and moves the
// launcher into it (init and the command are born there). Where none can be
// made, returns a Cgroup that holds nothing and says why.
Cgroup enter(Report& report);

// What RLIMIT_NPROC counts: the run's own tasks (in its user namespace, where the count starts
// with the run) or, without one, every task of the caller's user, the run's and the others.
enum class Count { runsOwn, callersWhole };

// Where no cgroup holds the run, lowers RLIMIT_NPROC (soft and hard) for a non-root caller
// (after the user namespace is entered, where there is one); for root, says in report.missing
// that nothing bounds the run. callerUid is the caller's real uid from before any user namespace.
void limitUser(const Cgroup& cgroup, uid_t callerUid, Count count, Report& report);

} // namespace SandboxExec::ProcessLimit
