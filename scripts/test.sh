#!/usr/bin/env bash
# The whole test suite from a clean clone: installs what it needs, builds the
# core and the tests with AddressSanitizer and UndefinedBehaviorSanitizer,
# installs the launcher, runs every test. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A locale with a decimal comma, so that the timeout parser is tested against it.
locale -a 2>/dev/null | grep -qi '^de_DE.utf8$' || localedef -i de_DE -f UTF-8 de_DE.UTF-8
build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKELVOR_SANITIZE=ON
cmake --build "$build" -j"$(nproc)"
if [ -x scripts/install-launcher.sh ]; then
  scripts/install-launcher.sh "$build/src/sandbox-exec/sandbox-exec"
fi
ctest --test-dir "$build" --output-on-failure --timeout 300
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh 20
fi
