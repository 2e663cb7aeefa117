// One run per session: a run holds its session directory for its whole length,
// so that a second run can neither clear nor disturb the first run's files.
#pragma once

#include "Policy.h"
#include "UniqueFd.h"

namespace SandboxCore::SessionLock {

// Takes an exclusive flock on the session directory and returns the descriptor
// that holds it (close-on-exec, so no child inherits the hold); the hold ends
// when the descriptor is closed, also when the tool is killed. A session held
// by another run throws invalidPath "--session is in use by another run: "
// + sessionDir at once, without waiting; a failed open or flock throws internalError.
Kelvor::UniqueFd acquire(const SandboxPolicy& policy);

} // namespace SandboxCore::SessionLock
