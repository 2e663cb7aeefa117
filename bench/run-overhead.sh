#!/bin/sh
# What a sandboxed `kelvor-sandbox run` costs against bubblewrap, cat and cp
# doing the comparable job. Each row is one hyperfine run and prints its ratio
# (of medians); only ratios within one row mean anything on a shared machine.
#  1. start-up: `run -- /bin/true` (preflight and command) against one bwrap start;
#  2. concurrency: 40 runs, 8 at a time (xargs -P 8), against 40 bwrap starts, 8 at a time;
#  3. capture: 1 GiB written by the command under the default cap, against `head | cat`;
#  4. staging: `run --stage-real` of a 512 MiB file, against `cp` of it into the session (and
#     against cp followed by rm, since the run deletes its copy again).
# Then the spread of durationMs of `run -- /bin/true` (the supervision loop's latency).
#
# usage: bench/run-overhead.sh [RUNS]     (as root; default 100 runs for rows 1)
#   BUILD=dir          a Release build of the tool (default build/release; configured and built if missing)
#   SANDBOX_EXEC=path  the launcher (default /usr/bin/sandbox-exec when installed); the tool is
#                      the test build kelvor-sandbox-testable, told the launcher by KELVOR_TEST_LAUNCHER
# Needs hyperfine, bwrap and python3 (Debian packages hyperfine, bubblewrap, python3).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build/release}
runs=${1:-100}
if [ -n "${SANDBOX_EXEC:-}" ]; then
    launcher=$SANDBOX_EXEC
    which="built (SANDBOX_EXEC)"
elif [ -x /usr/bin/sandbox-exec ]; then
    launcher=/usr/bin/sandbox-exec
    which=installed
else
    echo "run-overhead: no /usr/bin/sandbox-exec; set SANDBOX_EXEC to a built launcher" >&2
    exit 1
fi
for tool in hyperfine bwrap python3 "$launcher"; do
    command -v "$tool" >/dev/null || { echo "run-overhead: $tool is missing" >&2; exit 1; }
done
if [ ! -x "$build/src/kelvor-sandbox/kelvor-sandbox-testable" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOR_SANITIZE=OFF >/dev/null
    cmake --build "$build" -j2 --target kelvor-sandbox-testable >/dev/null
fi
tool=$build/src/kelvor-sandbox/kelvor-sandbox-testable
export KELVOR_TEST_LAUNCHER="$launcher"

work=$(mktemp -d /tmp/kelvor-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/session"
session=$work/session
bwrap="bwrap --ro-bind / / --unshare-net --unshare-ipc --unshare-pid --die-with-parent /bin/true"

echo "tool:     $tool"
echo "launcher: $launcher ($which)"
echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# ratio LABEL JSON A B: the medians (and mean CPU time) of commands A and B of one hyperfine export, and A / B.
ratio() {
    python3 - "$@" <<'PY'
import json, sys
label, path, a, b = sys.argv[1:5]
results = {r["command"]: r for r in json.load(open(path))["results"]}
m = {name: r["median"] * 1000 for name, r in results.items()}
cpu = {name: (r["user"] + r["system"]) * 1000 for name, r in results.items()}
print(f"  {a}: median {m[a]:.1f} ms, CPU {cpu[a]:.1f} ms; {b}: median {m[b]:.1f} ms, CPU {cpu[b]:.1f} ms")
print(f"ratio {label}: {m[a] / m[b]:.2f}")
PY
}

# hyperfine's report goes to a log; the tool's documents and cp's output are not wanted.
bench() {
    hyperfine --style none "$@" >"$work/hyperfine.log" 2>&1 || {
        cat "$work/hyperfine.log" "$work/errors.log" >&2 2>/dev/null
        exit 1
    }
}

echo
echo "== 1. run -- /bin/true against bwrap ($runs runs each)"
bench -N --warmup 10 --runs "$runs" --export-json "$work/startup.json" \
    -n run "$tool run --session $session -- /bin/true" \
    -n bwrap "$bwrap"
ratio "run / bwrap" "$work/startup.json" run bwrap
# hyperfine runs all of one command, then all of the other: on a shared machine whose speed drifts
# between the two, the ratio drifts with it. The same pair again, one run of each in turn, with the
# CPU of every process of each (the tool's document is dropped).
printf '%s\0' "$tool" run --session "$session" -- /bin/true >"$work/run.args"
printf '%s\0' $bwrap >"$work/bwrap.args"
python3 "$here/bench/interleaved.py" "$runs" run "$work/run.args" bwrap "$work/bwrap.args" >"$work/interleaved.txt"
python3 - "$work/interleaved.txt" <<'PY'
import sys
c, e = {}, {}
for line in open(sys.argv[1]):
    name, cpu_ms, elapsed_ms = line.split()
    c[name], e[name] = float(cpu_ms), float(elapsed_ms)
print(f"  interleaved: run median {e['run']:.1f} ms, CPU {c['run']:.1f} ms; bwrap median {e['bwrap']:.1f} ms,"
      f" CPU {c['bwrap']:.1f} ms")
print(f"ratio run / bwrap, interleaved: {e['run'] / e['bwrap']:.2f} (CPU {c['run'] / c['bwrap']:.2f})")
PY

echo
echo "== 2. 40 runs 8 at a time against 40 bwrap 8 at a time (wall time of the batch, 10 batches each)"
i=0
while [ $i -lt 40 ]; do mkdir "$work/s$i"; i=$((i + 1)); done
bench --warmup 1 --runs 10 --export-json "$work/concurrent.json" \
    -n run "seq 0 39 | xargs -P 8 -I{} $tool run --session $work/s{} -- /bin/true 2>>$work/errors.log" \
    -n bwrap "seq 0 39 | xargs -P 8 -I{} $bwrap 2>>$work/errors.log"
ratio "40 runs / 40 bwrap, 8 at a time" "$work/concurrent.json" run bwrap

echo
echo "== 3. 1 GiB through the default cap against head | cat (5 runs each)"
gib=1073741824
bench --warmup 1 --runs 5 --export-json "$work/capture.json" \
    -n run "$tool run --session $session -- /usr/bin/head -c $gib /dev/zero" \
    -n cat "/usr/bin/head -c $gib /dev/zero | cat >/dev/null"
ratio "capture / cat" "$work/capture.json" run cat

echo
echo "== 4. --stage-real of 512 MiB against cp into the session (10 runs each)"
head -c 536870912 /dev/urandom >"$work/real.bin"
bench -N --warmup 1 --runs 10 --export-json "$work/stage.json" --prepare "rm -f $session/copy.bin" \
    -n run "$tool run --session $session --stage-real $work/real.bin -- /bin/true" \
    -n cp "cp $work/real.bin $session/copy.bin" \
    -n "cp then rm" "sh -c 'cp $work/real.bin $session/copy.bin && rm $session/copy.bin'" \
    -n "run without staging" "$tool run --session $session -- /bin/true"
ratio "stage / cp" "$work/stage.json" run cp
# The run's own start-up (two launches) is in the figure above; what staging adds is the difference.
python3 - "$work/stage.json" <<'PY'
import json, sys
m = {r["command"]: r["median"] * 1000 for r in json.load(open(sys.argv[1]))["results"]}
extra = m["run"] - m["run without staging"]
print(f"  run without staging: median {m['run without staging']:.1f} ms")
print(f"ratio what staging adds / cp: {extra / m['cp']:.2f} ({extra - m['cp']:+.1f} ms)")
# The run also deletes its copy afterwards, which cp does not: freeing the copy's pages takes its time too.
print(f"ratio what staging adds / cp then rm: {extra / m['cp then rm']:.2f} ({extra - m['cp then rm']:+.1f} ms)")
PY
rm -f "$work/real.bin" "$session/copy.bin"

echo
echo "== durationMs of the command's spawn in 100 runs of /bin/true (value: count)"
i=0
while [ $i -lt 100 ]; do
    "$tool" run --session "$session" -- /bin/true | sed -n 's/.*"durationMs":\([0-9]*\).*/\1/p'
    i=$((i + 1))
done | sort -n | uniq -c | awk '{printf "%s ms: %s  ", $2, $1} END {print ""}'
