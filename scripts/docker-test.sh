#!/usr/bin/env bash
# Runs the launcher in Docker's default container, where namespaces are refused
# (Docker's default seccomp profile), with its own dockerd: no registry, no
# systemd. The image is a skeleton made in a second on every run: the top-level
# directories, this host's links into /usr, a copy of its /etc with a user 1000
# (`user`, home /home/user). The host's own /usr (Debian bookworm with the
# runtimes scripts/install-deps.sh installs) is mounted read-only at run time,
# with the built launcher at /usr/bin/sandbox-exec; the built programs are bound
# in at their own paths.
#
# With "without-namespaces = allow" in the container's launcher.conf, as root
# with Docker's defaults and as uid 1000 with --cap-drop ALL and
# no-new-privileges: `kelvor-sandbox check`, the confinement suite, the
# lifetime cases and the compatibility table (launcher_e2e_tests; the cases
# for what such a launch leaves open are skipped, each with its reason). With
# the setting absent: the refusal names the setting. Each setting's test log:
# build/docker-test/run-root.log, run-user.log.
#
# usage (as root, on Debian 12 with merged /usr): scripts/docker-test.sh [BUILD_DIR]
#   (default build/clang-release; no sanitizers). Installs docker.io from Debian.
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
trap 'kill "$dockerd" 2>/dev/null || true; wait "$dockerd" 2>/dev/null || true' EXIT
for _ in $(seq 100); do "${docker[@]}" info >/dev/null 2>&1 && break; sleep 0.2; done
"${docker[@]}" info >/dev/null 2>&1 || { echo "docker-test: dockerd did not start (see $work/dockerd.log): skipped" >&2; exit 0; }

image_started=$(date +%s%N)
image=kelvor-sandbox-docker-test:bookworm
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{boot,dev,home/user,media,mnt,opt,proc,root,run/lock,srv,sys,tmp,usr}
mkdir -p "$root"/var/{backups,cache,lib,local,log,mail,opt,spool,tmp}
ln -s /run "$root/var/run"
ln -s /run/lock "$root/var/lock"
chmod 700 "$root/root"
chmod 1777 "$root/tmp" "$root/var/tmp" "$root/run/lock"
chown 1000:1000 "$root/home/user"
for link in /*; do # /bin, /lib, /lib64, /sbin and the like
  target=$(readlink "$link") || continue
  case $target in usr/* | /usr/*) ln -s "$target" "$root$link" ;; esac
done
cp -a /etc "$root/etc"
# The container's launcher.conf is bound in below, or absent; uid and gid 1000 are `user`.
rm -rf "$root/etc/kelvor-sandbox"
awk -F: '$3 != 1000 && $1 != "user"' /etc/passwd >"$root/etc/passwd"
echo 'user:x:1000:1000::/home/user:/bin/bash' >>"$root/etc/passwd"
awk -F: '$3 != 1000 && $1 != "user"' /etc/group >"$root/etc/group"
echo 'user:x:1000:' >>"$root/etc/group"
tar -C "$root" --numeric-owner -c . | "${docker[@]}" import - "$image" >/dev/null
rm -rf "$root"
"${docker[@]}" image prune -f >/dev/null # the image this one replaced

# The host's /usr under one read-only layer with the launcher: an overlay of lower layers only, which
# is read-only by itself. (A bind on top of a /usr bind needs its mount point in the host's /usr.)
mkdir -p "$work/usr-top/bin"
chmod 755 "$work/usr-top" "$work/usr-top/bin"
install -m 755 "$build/src/sandbox-exec/sandbox-exec" "$work/usr-top/bin/sandbox-exec"
"${docker[@]}" volume rm -f kelvor-sandbox-usr >/dev/null 2>&1 || true # in use only after a killed run: kept as it was
"${docker[@]}" volume create -d local -o type=overlay -o device=overlay \
  -o "o=lowerdir=$work/usr-top:/usr" kelvor-sandbox-usr >/dev/null
image_ms=$(( ($(date +%s%N) - image_started) / 1000000 ))

printf 'without-namespaces = allow\n' >"$work/launcher.conf"
chmod 644 "$work/launcher.conf"
binds=(--mount "type=volume,src=kelvor-sandbox-usr,dst=/usr,readonly" -v "$PWD:$PWD:ro")
allow=(-v "$work/launcher.conf:/etc/kelvor-sandbox/launcher.conf:ro")
tool=$build/src/kelvor-sandbox/kelvor-sandbox
# Not SyscallFilter/*: Docker's own profile refuses those calls to the controls as well.
suite="Confinement/*:Programs/*:Check.*:Lifetime*:World.*:SessionLeftovers.*"
failed=0

# The cases whose controls need root (unconfined, uid 1000 cannot do what they attempt either).
needs_root="*ChangeTheModeOfStandardInput:*ChangeTheTimesOfStandardInput:*ReadEtcShadow:*ReadEtcGshadow"
needs_root="$needs_root:*SeeAWorldReadableCanaryInEtc:*UnixSocketInRun"

# log | name | gtest filter added | docker run options
settings=(
  "root|root, Docker's defaults||"
  "user|user 1000, no capabilities, no new privileges|-$needs_root|--user 1000 --cap-drop ALL --security-opt no-new-privileges"
)
for entry in "${settings[@]}"; do
  log=$work/run-${entry%%|*}.log
  entry=${entry#*|}
  name=${entry%%|*}
  rest=${entry#*|}
  filter=$suite${rest%%|*}
  # shellcheck disable=SC2206  # the options are words
  options=(${rest#*|})
  echo "=== $name, without-namespaces = allow"
  if ! "${docker[@]}" run --rm --network none "${options[@]}" "${binds[@]}" "${allow[@]}" "$image" \
       sh -c "$tool check; echo \"check=\$?\"; cd /tmp && KELVOR_E2E_WITHOUT_NAMESPACES=1 \
              $build/tests/launcher/e2e/launcher_e2e_tests --gtest_filter='$filter'" >"$log" 2>&1; then
    failed=1
  fi
  # check's document: it must pass and name what is missing.
  head -n 2 "$log" | sed 's/^/  /'
  if [ "$(sed -n 2p "$log")" != check=0 ] || ! head -n 1 "$log" | grep -q 'missing: '; then
    echo "  check did not pass, or named nothing missing" >&2; failed=1
  fi
  grep -E '^\[  (PASSED|FAILED|SKIPPED) ' "$log" | grep -v ' ms)$' || true
  grep -E '^\[  FAILED  \]|open without namespaces' "$log" | sed 's/^/  /' | sort -u || true

  echo "=== $name, the setting absent"
  doc=$("${docker[@]}" run --rm --network none "${options[@]}" "${binds[@]}" "$image" "$tool" check || true)
  case "$doc" in
    *'without-namespaces = allow'*launcher.conf*) echo "  check refused, naming the setting" ;;
    *) echo "  the refusal does not name the setting: $doc" >&2; failed=1 ;;
  esac
done
echo "docker-test: $(( $(date +%s) - started )) s (the image: $image_ms ms)"
exit $failed
