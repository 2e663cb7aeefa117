#!/usr/bin/env bash
# Runs the launcher in Docker's default container, where namespaces are refused
# (Docker's default seccomp profile), with its own dockerd: no registry, no
# systemd. The image is a Debian bookworm root made by debootstrap from the
# archive apt already uses, with the runtimes of the compatibility table; it is
# kept (KELVOR_DOCKER_REBUILD=1 makes it again). The built programs are bound
# in at their own paths, the launcher at /usr/bin/sandbox-exec.
#
# With "without-namespaces = allow" in the container's launcher.conf, as root
# with Docker's defaults and as uid 1000 with --cap-drop ALL and
# no-new-privileges: `kelvor-sandbox check`, the confinement suite, the
# lifetime cases and the compatibility table (launcher_e2e_tests; the cases
# for what such a launch leaves open are skipped, each with its reason). With
# the setting absent: the refusal names the setting.
#
# usage (as root): scripts/docker-test.sh [BUILD_DIR]   (default build/clang-release; no sanitizers)
# Needs debootstrap; installs docker.io from Debian.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
[ "$(id -u)" = 0 ] || { echo "docker-test: run as root" >&2; exit 2; }
build=$(realpath "${1:-build/clang-release}")
for program in src/kelvor-sandbox/kelvor-sandbox src/sandbox-exec/sandbox-exec tests/launcher/e2e/launcher_e2e_tests; do
  [ -x "$build/$program" ] || { echo "docker-test: $build/$program is not built" >&2; exit 2; }
done
dpkg-query -W -f='${Status}' docker.io 2>/dev/null | grep -q 'install ok installed' ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends docker.io >/dev/null

work=$PWD/build/docker-test
mkdir -p "$work"
socket=$work/docker.sock
# Debian's client, whatever else PATH holds; the daemon of this script only.
docker=(/usr/bin/docker -H "unix://$socket")
/usr/sbin/dockerd --iptables=false --ip6tables=false --bridge=none --data-root "$work/data" \
  --exec-root "$work/exec" --pidfile "$work/dockerd.pid" -H "unix://$socket" >"$work/dockerd.log" 2>&1 &
dockerd=$!
trap 'kill "$dockerd" 2>/dev/null; wait "$dockerd" 2>/dev/null || true' EXIT
for _ in $(seq 100); do "${docker[@]}" info >/dev/null 2>&1 && break; sleep 0.2; done
"${docker[@]}" info >/dev/null 2>&1 || { echo "docker-test: dockerd did not start (see $work/dockerd.log): skipped" >&2; exit 0; }

image=kelvor-sandbox-docker-test:bookworm
if [ -n "${KELVOR_DOCKER_REBUILD:-}" ] || ! "${docker[@]}" image inspect "$image" >/dev/null 2>&1; then
  mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' 'Codename: bookworm' | head -n 1)
  mirror=${mirror:-http://deb.debian.org/debian/}
  rm -rf "$work/root"
  # The runtimes of the compatibility table, as scripts/install-deps.sh names them.
  runtimes=python3,procps,git,nodejs,default-jdk-headless,perl,gzip,tar,gcc,g++,make,cmake,golang-go,rustc,cargo
  runtimes=$runtimes,r-base-core,python3-venv,python3-numpy,python3-pytest,libopenblas0-pthread,libssl3
  debootstrap --variant=minbase --include="$runtimes" bookworm "$work/root" "$mirror" >"$work/debootstrap.log"
  chroot "$work/root" useradd -m -u 1000 user
  tar -C "$work/root" -c . | "${docker[@]}" import - "$image" >/dev/null
  rm -rf "$work/root"
fi

printf 'without-namespaces = allow\n' >"$work/launcher.conf"
chmod 644 "$work/launcher.conf"
binds=(-v "$PWD:$PWD:ro" -v "$build/src/sandbox-exec/sandbox-exec:/usr/bin/sandbox-exec:ro")
allow=(-v "$work/launcher.conf:/etc/kelvor-sandbox/launcher.conf:ro")
tool=$build/src/kelvor-sandbox/kelvor-sandbox
# Not SyscallFilter/*: Docker's own profile refuses those calls to the controls as well.
suite="Confinement/*:Programs/*:Check.*:Lifetime*:World.*"
failed=0

# The cases whose controls need root (unconfined, uid 1000 cannot do what they attempt either).
needs_root="*ChangeTheModeOfStandardInput:*ChangeTheTimesOfStandardInput:*ReadEtcShadow:*ReadEtcGshadow"
needs_root="$needs_root:*SeeAWorldReadableCanaryInEtc:*UnixSocketInRun"

# name | gtest filter added | docker run options
settings=(
  "root, Docker's defaults||"
  "user 1000, no capabilities, no new privileges|-$needs_root|--user 1000 --cap-drop ALL --security-opt no-new-privileges"
)
for entry in "${settings[@]}"; do
  name=${entry%%|*}
  rest=${entry#*|}
  filter=$suite${rest%%|*}
  # shellcheck disable=SC2206  # the options are words
  options=(${rest#*|})
  echo "=== $name, without-namespaces = allow"
  if ! "${docker[@]}" run --rm --network none "${options[@]}" "${binds[@]}" "${allow[@]}" "$image" \
       sh -c "$tool check; echo \"check=\$?\"; cd /tmp && KELVOR_E2E_WITHOUT_NAMESPACES=1 \
              $build/tests/launcher/e2e/launcher_e2e_tests --gtest_filter='$filter'" >"$work/run.log" 2>&1; then
    failed=1
  fi
  # check's document: it must pass and name what is missing.
  head -n 2 "$work/run.log" | sed 's/^/  /'
  if [ "$(sed -n 2p "$work/run.log")" != check=0 ] || ! head -n 1 "$work/run.log" | grep -q 'missing: '; then
    echo "  check did not pass, or named nothing missing" >&2; failed=1
  fi
  grep -E '^\[  (PASSED|FAILED|SKIPPED) ' "$work/run.log" | grep -v ' ms)$' || true
  grep -E '^\[  FAILED  \]|open without namespaces' "$work/run.log" | sed 's/^/  /' | sort -u || true

  echo "=== $name, the setting absent"
  doc=$("${docker[@]}" run --rm --network none "${options[@]}" "${binds[@]}" "$image" "$tool" check || true)
  case "$doc" in
    *'without-namespaces = allow'*launcher.conf*) echo "  check refused, naming the setting" ;;
    *) echo "  the refusal does not name the setting: $doc" >&2; failed=1 ;;
  esac
done
echo "docker-test: $(( $(date +%s) - started )) s"
exit $failed
