// A library that announces being loaded by creating "preload-ran" in the
// working directory. Tests copy it into the session and try to load it from
// there (LD_PRELOAD, ctypes): code written in the session must never run.
#include <fcntl.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void announce() {
    int fd = open("preload-ran", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

} // namespace
