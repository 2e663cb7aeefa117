#!/usr/bin/env bash
# Start-up cost of the Linux launcher against bubblewrap doing the comparable
# job, in one hyperfine run; then the cost of a network namespace alone, and
# how it behaves when many launches run at once. Prints figures; not a test.
# usage: bench/launcher-startup.sh [RUNS]   (as root; default 300 runs each)
#   SANDBOX_EXEC=path  the launcher to measure (default /usr/bin/sandbox-exec, the installed one)
#   KELVOR=path        the tool that prints the profile (default: kelvor-sandbox on PATH, else build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-300}
launcher=${SANDBOX_EXEC:-/usr/bin/sandbox-exec}
kelvor=${KELVOR:-$(command -v kelvor-sandbox || echo build/release/src/kelvor-sandbox/kelvor-sandbox)}
for tool in hyperfine bwrap python3 unshare "$launcher" "$kelvor"; do
  command -v "$tool" >/dev/null || { echo "launcher-startup: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kelvor-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/session"
profile=$("$kelvor" profile --session "$work/session" | python3 -c 'import json,sys; print(json.load(sys.stdin)["profile"], end="")')
case $profile in *"'"*) echo "launcher-startup: the profile holds a single quote; pick another session path" >&2; exit 1;; esac
cd "$work/session"
echo "launcher: $launcher ($([ -n "${SANDBOX_EXEC:-}" ] && echo "built (SANDBOX_EXEC)" || echo installed))"
echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

echo "== start-up: the launcher against bubblewrap (hyperfine, $runs runs each)"
hyperfine -N --warmup 30 --runs "$runs" --export-json "$work/startup.json" \
  -n sandbox-exec "$launcher -p '$profile' -- /bin/true" \
  -n bwrap-pid "bwrap --ro-bind / / --unshare-net --unshare-ipc --unshare-pid --die-with-parent /bin/true" \
  -n bwrap "bwrap --ro-bind / / --unshare-net --unshare-ipc /bin/true" \
  -n true "/bin/true" >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }

echo "== the network namespace alone"
hyperfine -N --warmup 30 --runs "$runs" --export-json "$work/netns.json" \
  -n "unshare mount+ipc+pid" "unshare --mount --ipc --pid --fork /bin/true" \
  -n "unshare mount+ipc+pid+net" "unshare --mount --ipc --pid --net --fork /bin/true" >/dev/null 2>"$work/hyperfine.log" ||
  { cat "$work/hyperfine.log" >&2; exit 1; }

# Concurrent launches: four workers per core, each starting 50 in a row.
parallel_ms() {
  local start end workers=$(( $(nproc) * 4 ))
  start=$(date +%s%N)
  for _ in $(seq "$workers"); do
    ( for _ in $(seq 50); do "$@" >/dev/null; done ) &
  done
  wait
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n=$((workers * 50)) 'BEGIN { printf "%.2f", ns / 1e6 / n }'
}
concurrent_without=$(parallel_ms unshare --mount --ipc --pid --fork /bin/true)
concurrent_with=$(parallel_ms unshare --mount --ipc --pid --net --fork /bin/true)
concurrent_launcher=$(parallel_ms "$launcher" -p "$profile" -- /bin/true)

python3 - "$work/startup.json" "$work/netns.json" "$concurrent_without" "$concurrent_with" "$concurrent_launcher" <<'PY'
import json, sys
def medians(path):
    return {r["command"]: r["median"] * 1000 for r in json.load(open(path))["results"]}
s, n = medians(sys.argv[1]), medians(sys.argv[2])
for name, ms in list(s.items()) + list(n.items()):
    print(f"  {name:28s} median {ms:6.2f} ms")
print(f"ratio sandbox-exec / bwrap --unshare-pid --die-with-parent: {s['sandbox-exec'] / s['bwrap-pid']:.2f}")
print(f"ratio sandbox-exec / bwrap (no PID namespace):             {s['sandbox-exec'] / s['bwrap']:.2f}")
print(f"network namespace, one launch at a time: +{n['unshare mount+ipc+pid+net'] - n['unshare mount+ipc+pid']:.2f} ms")
print(f"wall time per launch with all workers at once: without net {sys.argv[3]} ms, with net {sys.argv[4]} ms,"
      f" sandbox-exec {sys.argv[5]} ms")
PY
