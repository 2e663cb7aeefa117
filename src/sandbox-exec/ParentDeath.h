// The launcher ends with the process that started it (the supervisor), so a
// supervisor killed by SIGKILL or the OOM killer leaves nothing of the run behind.
#pragma once

namespace SandboxExec::ParentDeath {

// Asks the kernel to SIGKILL the launcher when its parent ends, then checks
// that the parent is still the one that started it (it may have ended before
// the request). Init already dies with the launcher, and takes the PID
// namespace with it. Throws LaunchError 71 when either fails.
void follow();

} // namespace SandboxExec::ParentDeath
