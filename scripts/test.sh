#!/usr/bin/env bash
# The whole test suite from a clean clone: installs what it needs; builds with
# gcc in Debug with AddressSanitizer and UndefinedBehaviorSanitizer, installs
# the launcher and runs every test; builds with clang in Release and runs the
# tests that do not need the installed launcher, and the confinement and
# compatibility suites with the built launcher made to see older Landlock ABIs
# (1, 2, 4, 6) and none (label "abi"); builds the Debian package with
# gcc in Release (tests included, so they compile optimised too); fuzzes for a
# bounded time; runs the launcher in Docker's default container (scripts/docker-test.sh). Warnings are
# errors in every build. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A locale with a decimal comma, so that the timeout parser is tested against it.
locale -a 2>/dev/null | grep -qi '^de_DE.utf8$' || localedef -i de_DE -f UTF-8 de_DE.UTF-8

echo "=== gcc, Debug, sanitizers: every test"
build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKELVOR_SANITIZE=ON -DKELVOR_WERROR=ON
cmake --build "$build" -j"$(nproc)"
if [ -x scripts/install-launcher.sh ]; then
  scripts/install-launcher.sh "$build/src/sandbox-exec/sandbox-exec"
fi
# The runs at older Landlock ABIs once, in the faster Release build below.
ctest --test-dir "$build" --output-on-failure --timeout 300 --label-exclude abi

echo "=== clang, Release: everything builds; the tests without the installed launcher, the older Landlock ABIs"
clang_build=build/clang-release
CC=clang CXX=clang++ cmake -S . -B "$clang_build" -DCMAKE_BUILD_TYPE=Release -DKELVOR_WERROR=ON
cmake --build "$clang_build" -j"$(nproc)"
ctest --test-dir "$clang_build" --output-on-failure --timeout 300 --label-exclude e2e

echo "=== gcc, Release: the Debian package"
scripts/package.sh -DKELVOR_WERROR=ON -DKELVOR_TESTS=ON

echo "=== the package in containers: the README's table \"In containers and Kubernetes\""
# A user-namespaced container is one of the rows; where the kernel gives no user namespace (a chroot)
# the table cannot be measured, and the script is run on a host instead (README).
if unshare --user true 2>/dev/null; then
  scripts/container-test.sh "$(ls -t kelvor-sandbox_*.deb | head -n 1)"
else
  echo "container test skipped: no user namespaces here (a chroot?); run scripts/container-test.sh on a host"
fi

echo "=== Docker's default container, where namespaces are refused: the launch without namespaces"
# Its own dockerd; where none can start (no cgroups, a chroot), the script says it skipped.
scripts/docker-test.sh "$clang_build"

if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh 20
fi
