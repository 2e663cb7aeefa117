// Fuzzes the launcher's profile reader and compiler: any text is either read
// and compiled, or refused with the launcher's own errors; nothing else escapes.
#include "Compiler.h"
#include "Errors.h"
#include "Plan.h"
#include "ProfileReader.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace SandboxExec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Profile profile;
    try {
        profile = ProfileReader::read(text);
    } catch (const ProfileError&) {
        return 0;
    }
    try {
        Plan plan = Compiler::compile(profile);
        (void)PlanText::describe(plan);
    } catch (const LaunchError& e) {
        if (e.status() != Status::unenforceable && e.status() != Status::badProfile) std::abort();
    }
    return 0;
}
