// Process entry: decode the arguments, hand them to the driver, exit with its status.
#include "CLI.h"
#include "Text.h"

#include <cstdlib>
#include <string>
#include <vector>

#ifndef KELVOR_LAUNCHER_FROM_ENV
#define KELVOR_LAUNCHER_FROM_ENV 0
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(SandboxCore::Text::decodeUtf8(argv[i]));
    std::string launcher = SandboxCore::SandboxRunner::sandboxExec;
#if KELVOR_LAUNCHER_FROM_ENV
    // Test build only: the product never reads the environment for itself.
    if (const char* fake = std::getenv("KELVOR_TEST_LAUNCHER")) launcher = fake;
#endif
    std::exit(SandboxCore::CLI::main(args, launcher));
}
