// Process entry: hand the arguments to the driver as they came, exit with its status.
#include "CLI.h"

#include <cstdlib>
#include <string>
#include <vector>

#ifndef KELVOR_LAUNCHER_FROM_ENV
#define KELVOR_LAUNCHER_FROM_ENV 0
#endif

int main(int argc, char** argv) {
    // Byte for byte: the command's arguments reach it unchanged, and a path is refused rather
    // than repaired into the name of another place. Text is repaired only where it is shown.
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string launcher = SandboxCore::SandboxRunner::sandboxExec;
#if KELVOR_LAUNCHER_FROM_ENV
    // Test build only: the product never reads the environment for itself.
    if (const char* fake = std::getenv("KELVOR_TEST_LAUNCHER")) launcher = fake;
#endif
    std::exit(SandboxCore::CLI::main(args, launcher));
}
