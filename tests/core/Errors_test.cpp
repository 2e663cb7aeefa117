/*
 * Pins what callers see of an error: its kind as a string, the prefix put before the message, the
 * exit status, and the text callFailed builds from a call, a path and an errno value.
 */
#include "Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

using SandboxCore::SandboxError;

TEST(SandboxError, EachKindHasItsStringPrefixAndStatus) {
    struct Case {
        SandboxError error;
        const char* kind;
        const char* description;
        int exitCode;
    };
    // The empty staging message shows that the prefix is kept whole, with its trailing space.
    const Case cases[] = {
        {SandboxError::usage("missing subcommand"), "usage", "usage error: missing subcommand", 64},
        {SandboxError::invalidPath("x"), "invalidPath", "invalid path: x", 66},
        {SandboxError::sandboxUnavailable("x"), "sandboxUnavailable", "sandbox unavailable: x", 69},
        {SandboxError::staging(""), "staging", "staging error: ", 73},
        {SandboxError::internalError("x"), "internal", "internal error: x", 70},
    };
    std::set<int> codes;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.exitCode(), c.exitCode);
        codes.insert(c.exitCode);
    }
    // Five distinct values in the set mean that no two of these kinds share a status, so a calling
    // script can tell them apart by status alone.
    EXPECT_EQ(codes.size(), 5u);
}

TEST(SandboxError, MessageStandsUnchangedAndCopiesAreIndependent) {
    const std::string message = "line\n\"quoted\" é ";
    SandboxError original = SandboxError::staging(message);
    SandboxError copy = original;
    EXPECT_EQ(copy.description(), "staging error: " + message);
    EXPECT_EQ(copy.message(), message);
}

TEST(Errors, CallFailedCarriesStrerrorText) {
    EXPECT_EQ(SandboxCore::Errors::callFailed("mkdir", "/x/tmp", ENOENT), "mkdir /x/tmp: No such file or directory");
}
