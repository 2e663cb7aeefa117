#!/bin/sh
# What a run's output costs: the time a run needs beyond a plain run, for 1, 16 and
# 100 MiB of text and of NUL bytes kept whole (--max-output equal to the output),
# against the same bytes piped into `cat >/dev/null`; and the tool's peak memory
# against the output. The table's timings come from one hyperfine sitting (medians);
# only the ratios mean anything on a shared machine.
#   (run - plain run) / cat      targets: <= 2 for text, <= 4 for NUL bytes, at 16 and 100 MiB
#   peak memory / output         target: <= 1.2 x output + 16 MB
#   default cap, 1 MiB of text   target: adds <= 0.1 of a plain run
#   That figure is split in three: cat itself (cat of an empty file against /bin/true),
#   making the output and moving it through the pipe (the same 1 MiB with one byte kept,
#   --max-output 1), and keeping and encoding it, the tool's own part. The first two no
#   change to the tool can remove. These runs are a few milliseconds apart, so they are
#   timed interleaved (bench/interleaved.py, 20 x RUNS rounds), one run of each in turn.
# The tool's document goes to /dev/null, so the figures hold its encoding but no reader.
#
# usage: bench/output-cost.sh [RUNS]     (default 5 runs of each command)
#   BUILD=dir          the build to measure (default build/release; configured and built
#                      in Release if missing), so a build of the old tree gives "before"
#   SANDBOX_EXEC=path  the launcher (default the one built in BUILD); the tool is the test
#                      build kelvor-sandbox-testable, told the launcher by KELVOR_TEST_LAUNCHER.
#                      tests/launcher/e2e/passthrough-launcher.sh confines nothing and costs
#                      less, for when the real launcher cannot run here.
# Needs hyperfine, GNU time (/usr/bin/time) and python3.
set -eu

runs=${1:-5}
. "$(dirname "$0")/common.sh" output-cost hyperfine /usr/bin/time python3

work=$(mktemp -d /tmp/kelvor-output-cost-XXXXXX)
trap 'rm -rf "$work"' EXIT
session=$work/session
mkdir "$session"

echo "tool:     $tool"
echo "launcher: $launcher"
echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# The outputs, kept in the session, where the sandboxed cat may read them.
sizes="1 16 100"
for mib in $sizes; do
    bytes=$((mib * 1048576))
    yes 'kelvor-sandbox output-cost: a line of plain text, the usual build log' | head -c "$bytes" >"$session/text-$mib"
    head -c "$bytes" /dev/zero >"$session/nul-$mib"
done
"$tool" run --session "$session" -- /bin/true >"$work/check.json" || {
    echo "output-cost: a plain run fails with this launcher:" >&2
    cat "$work/check.json" >&2
    exit 1
}

printf '%s\0' "$tool" run --session "$session" -- /bin/true >"$work/plain.args"
: >"$session/empty"
printf '%s\0' "$tool" run --session "$session" -- /bin/cat "$session/empty" >"$work/empty.args"
printf '%s\0' "$tool" run --session "$session" --max-output 1 -- /bin/cat "$session/text-1" >"$work/one.args"
printf '%s\0' "$tool" run --session "$session" -- /bin/cat "$session/text-1" >"$work/default.args"
python3 "$here/bench/interleaved.py" $((runs * 20)) plain "$work/plain.args" empty "$work/empty.args" \
    one "$work/one.args" default "$work/default.args" >"$work/interleaved.txt"

set -- -n plain "$tool run --session $session -- /bin/true"
for mib in $sizes; do
    for kind in text nul; do
        set -- "$@" -n "run $kind $mib" \
            "$tool run --session $session --max-output $((mib * 1048576)) -- /bin/cat $session/$kind-$mib"
        set -- "$@" -n "cat $kind $mib" "/bin/cat $session/$kind-$mib | /bin/cat >/dev/null"
    done
done
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/times.json" "$@" >"$work/hyperfine.log" 2>&1 || {
    cat "$work/hyperfine.log" >&2
    exit 1
}

# Peak resident memory of the tool alone (the launcher and cat replace the spawned
# child, which GNU time does not count), in KiB.
for mib in $sizes; do
    for kind in text nul; do
        /usr/bin/time -o "$work/mem-$kind-$mib" -f %M \
            "$tool" run --session "$session" --max-output $((mib * 1048576)) -- /bin/cat "$session/$kind-$mib" >/dev/null
    done
done

python3 - "$work" "$sizes" <<'PY'
import json, sys
work, sizes = sys.argv[1], sys.argv[2].split()
m = {r["command"]: r["median"] * 1000 for r in json.load(open(f"{work}/times.json"))["results"]}
plain = m["plain"]
turns = {line.split()[0]: float(line.split()[2]) for line in open(f"{work}/interleaved.txt")}
base = turns["plain"]
extra = turns["default"] - base
print(f"\ninterleaved: plain run {base:.1f} ms (median)")
print(f"default cap, 1 MiB of text: adds {extra:.1f} ms = {extra / base:.2f} of a plain run (target <= 0.10)")
for part, since, until in (("cat itself", "plain", "empty"), ("making and moving the output", "empty", "one"),
                           ("keeping and encoding it", "one", "default")):
    cost = turns[until] - turns[since]
    print(f"  {part + ':':<30}{cost:5.1f} ms = {cost / base:5.2f}")
print(f"\nhyperfine: plain run {plain:.1f} ms (median)")
print(f"{'output':<16}{'run ms':>9}{'cat ms':>9}{'(run-plain)/cat':>17}{'target':>8}{'peak MB':>9}{'mem/out':>9}  memory target")
for mib in sizes:
    for kind, name, target in (("text", "text", 2), ("nul", "NUL bytes", 4)):
        run, cat = m[f"run {kind} {mib}"], m[f"cat {kind} {mib}"]
        out = int(mib) * 1048576
        peak = int(open(f"{work}/mem-{kind}-{mib}").read().split()[-1]) * 1024
        ok = "ok" if peak <= 1.2 * out + 16e6 else "OVER"
        print(f"{mib + ' MiB ' + name:<16}{run:>9.1f}{cat:>9.1f}{(run - plain) / cat:>17.2f}"
              f"{'<= ' + str(target) if mib != '1' else '':>8}{peak / 1e6:>9.1f}{peak / out:>9.2f}  {ok}")
PY
