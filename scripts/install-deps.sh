#!/usr/bin/env bash
# Installs the Debian packages that building, testing and fuzzing need (as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  ca-certificates cmake g++ make pkg-config git       # build
  nlohmann-json3-dev libssl-dev libseccomp-dev         # libraries
  libgtest-dev                                         # tests
  python3 procps passwd util-linux locales             # end-to-end tests: runtimes, users, locales
  nodejs default-jdk-headless perl gzip tar            # compatibility tests: more runtimes (java runs source files from JDK 11 on)
  golang-go rustc cargo r-base-core                    # compatibility tests: building and running what was built, R
  python3-venv python3-numpy python3-pytest            # compatibility tests: a venv's console script, numpy, pytest
  libopenblas0-pthread                                 # compatibility tests: numpy's BLAS with threads
  clang libclang-rt-14-dev                             # fuzzing
  dpkg-dev file python3-jsonschema mandoc              # package, document schema, manual pages
  apparmor                                             # the launcher's AppArmor profile, checked by its parser
  podman runc debootstrap                              # the package in containers (scripts/container-test.sh)
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
