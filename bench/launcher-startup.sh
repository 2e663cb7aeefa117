#!/usr/bin/env bash
# Start-up cost of the Linux launcher against bubblewrap building the same
# sandbox world, in one hyperfine run (the ratio is the figure that counts); the
# CPU of a whole launch (every process of it); then the cost of a network
# namespace alone and of the UTS and cgroup namespaces, and how launches behave when many run at once. Prints
# figures; not a test.
# usage: bench/launcher-startup.sh [RUNS]   (as root; default 300 runs each)
#   SANDBOX_EXEC=path  the launcher to measure (default /usr/bin/sandbox-exec, the installed one)
#   KELVOR=path        the tool that prints the profile (default: kelvor-sandbox on PATH, else build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench
runs=${1:-300}
launcher=${SANDBOX_EXEC:-/usr/bin/sandbox-exec}
kelvor=${KELVOR:-$(command -v kelvor-sandbox || echo build/release/src/kelvor-sandbox/kelvor-sandbox)}
for tool in hyperfine bwrap python3 unshare "$launcher" "$kelvor"; do
  command -v "$tool" >/dev/null || { echo "launcher-startup: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kelvor-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/session"
profile=$("$kelvor" profile --session "$work/session" |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["profile"], end="")' |
          sed "/^;;/s/'//g")  # hyperfine takes the profile in single quotes; a comment may hold one
case $profile in *"'"*) echo "launcher-startup: the profile holds a single quote; pick another session path" >&2; exit 1;; esac
cd "$work/session"
echo "launcher: $launcher ($([ -n "${SANDBOX_EXEC:-}" ] && echo "built (SANDBOX_EXEC)" || echo installed))"
echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# bubblewrap building the same world: a tmpfs root with read-only binds of the
# same places (links copied as links), the session read-write, /dev and /proc
# of its own, new network, IPC and PID namespaces, dying with its parent.
same_world=(bwrap --die-with-parent --unshare-net --unshare-ipc --unshare-pid)
for place in /usr /bin /lib /lib64 /lib32 /libx32 /etc/ld.so.cache /etc/alternatives /etc/ssl/openssl.cnf \
             /etc/ssl/certs /etc/os-release /etc/nsswitch.conf /etc/localtime /etc/hosts /etc/passwd /etc/group \
             /sys/devices/system/cpu/online /sys/devices/system/cpu/possible /etc/java-*-openjdk /etc/python3*; do
  if [ -L "$place" ]; then same_world+=(--symlink "$(readlink "$place")" "$place")
  elif [ -e "$place" ]; then same_world+=(--ro-bind "$place" "$place"); fi
done
same_world+=(--bind "$work/session" "$work/session" --dev /dev --proc /proc --chdir "$work/session" /bin/true)

echo "== start-up: the launcher against bubblewrap (hyperfine, $runs runs each)"
hyperfine -N --warmup 30 --runs "$runs" --export-json "$work/startup.json" \
  -n sandbox-exec "$launcher -p '$profile' -- /bin/true" \
  -n bwrap-same-world "${same_world[*]}" \
  -n bwrap-pid "bwrap --ro-bind / / --unshare-net --unshare-ipc --unshare-pid --die-with-parent /bin/true" \
  -n true "/bin/true" >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }

# CPU per launch of the whole process tree. hyperfine's user and system times
# miss bubblewrap's pid 1 and its command: bubblewrap's first process exits on
# a message from its pid 1 without waiting for it. A subreaper collects every
# process of a launch and adds up all their times. The runs are interleaved, so
# a change of the machine's load touches all three alike; the elapsed time
# (until the started process ends, as hyperfine takes it) is kept too.
echo "== CPU per launch, every process of it (interleaved runs)"
printf '%s\0' "$launcher" -p "$profile" -- /bin/true >"$work/sandbox-exec.args"
printf '%s\0' "${same_world[@]}" >"$work/same-world.args"
printf '%s\0' bwrap --ro-bind / / --unshare-net --unshare-ipc --unshare-pid --die-with-parent /bin/true >"$work/bwrap-pid.args"
python3 "$bench/interleaved.py" "$runs" sandbox-exec "$work/sandbox-exec.args" \
  bwrap-same-world "$work/same-world.args" bwrap-pid "$work/bwrap-pid.args" >"$work/cpu.txt"

echo "== the network namespace alone; the UTS and cgroup namespaces"
hyperfine -N --warmup 30 --runs "$runs" --export-json "$work/netns.json" \
  -n "unshare mount+ipc+pid" "unshare --mount --ipc --pid --fork /bin/true" \
  -n "unshare mount+ipc+pid+net" "unshare --mount --ipc --pid --net --fork /bin/true" \
  -n "unshare mount+ipc+pid+net+uts+cgroup" "unshare --mount --ipc --pid --net --uts --cgroup --fork /bin/true" >/dev/null 2>"$work/hyperfine.log" ||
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

python3 - "$work/startup.json" "$work/netns.json" "$work/cpu.txt" "$concurrent_without" "$concurrent_with" "$concurrent_launcher" <<'PY'
import json, sys
def medians(path):
    return {r["command"]: r["median"] * 1000 for r in json.load(open(path))["results"]}
s, n = medians(sys.argv[1]), medians(sys.argv[2])
c, e = {}, {}
for line in open(sys.argv[3]):
    name, cpu_ms, elapsed_ms = line.split()
    c[name], e[name] = float(cpu_ms), float(elapsed_ms)
for name, ms in list(s.items()) + list(n.items()):
    print(f"  {name:28s} median {ms:6.2f} ms")
print(f"ratio sandbox-exec / bwrap building the same world:          {s['sandbox-exec'] / s['bwrap-same-world']:.2f}"
      f"  (CPU per launch {c['sandbox-exec']:.2f} ms / {c['bwrap-same-world']:.2f} ms = {c['sandbox-exec'] / c['bwrap-same-world']:.2f})")
print(f"ratio sandbox-exec / bwrap --ro-bind / / (host tree, no /proc): {s['sandbox-exec'] / s['bwrap-pid']:.2f}"
      f"  (CPU per launch {c['sandbox-exec']:.2f} ms / {c['bwrap-pid']:.2f} ms = {c['sandbox-exec'] / c['bwrap-pid']:.2f})")
print(f"interleaved: elapsed sandbox-exec / bwrap same world {e['sandbox-exec'] / e['bwrap-same-world']:.2f},"
      f" / bwrap --ro-bind / / {e['sandbox-exec'] / e['bwrap-pid']:.2f}"
      f"  ({e['sandbox-exec']:.2f} ms, {e['bwrap-same-world']:.2f} ms, {e['bwrap-pid']:.2f} ms)")
print(f"network namespace, one launch at a time: +{n['unshare mount+ipc+pid+net'] - n['unshare mount+ipc+pid']:.2f} ms")
print(f"UTS and cgroup namespaces, one launch at a time: "
      f"+{n['unshare mount+ipc+pid+net+uts+cgroup'] - n['unshare mount+ipc+pid+net']:.2f} ms")
print(f"wall time per launch with all workers at once: without net {sys.argv[4]} ms, with net {sys.argv[5]} ms,"
      f" sandbox-exec {sys.argv[6]} ms")
PY
