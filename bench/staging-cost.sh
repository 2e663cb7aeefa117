#!/bin/sh
# What staging a real file costs: the time a run with --stage-real needs beyond a plain
# run, for a 1 GiB sparse file (4 KiB of data) and a 1 GiB dense one, against
# `cp --sparse=always` of the same file into the session; and the room each staged copy
# takes on disk (the command reports it with du while the copy exists). Timings are
# hyperfine medians; only the ratios mean anything on a shared machine.
#   (run - plain run) / cp    the tool's copy against the system's
#   staged KiB / source KiB   target: 1 (holes stay holes)
# The sources lie beside the session, on the same file system (where the kernel may clone
# or copy in place); SOURCE_DIR=dir puts them elsewhere (/dev/shm: read and write).
#
# usage: bench/staging-cost.sh [RUNS]     (default 5 runs of each command)
#   BUILD=dir          the build to measure (default build/release; configured and built
#                      in Release if missing), so a build of the old tree gives "before"
#   SANDBOX_EXEC=path  the launcher (default the one built in BUILD); the tool is the test
#                      build kelvor-sandbox-testable, told the launcher by KELVOR_TEST_LAUNCHER.
#                      tests/launcher/e2e/passthrough-launcher.sh confines nothing, for when
#                      the real launcher cannot run here.
# Needs hyperfine, python3 and 1 GiB free (plus 1 GiB for each copy) where the session lies.
set -eu

runs=${1:-5}
. "$(dirname "$0")/common.sh" staging-cost hyperfine python3

work=$(mktemp -d /tmp/kelvor-staging-cost-XXXXXX)
sources=$work
if [ -n "${SOURCE_DIR:-}" ]; then sources=$(mktemp -d "$SOURCE_DIR/kelvor-staging-cost-XXXXXX"); fi
trap 'rm -rf "$work" "$sources"' EXIT
session=$work/session
mkdir "$session"

echo "tool:     $tool"
echo "launcher: $launcher"
echo "sources:  $sources ($(stat -f -c %T "$sources")), session on $(stat -f -c %T "$session")"
echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

truncate -s 1G "$sources/sparse.bin"
printf 'kelvor' | dd of="$sources/sparse.bin" bs=1 seek=536870912 conv=notrunc status=none
head -c 1073741824 /dev/urandom >"$sources/dense.bin"
"$tool" run --session "$session" -- /bin/true >"$work/check.json" || {
    echo "staging-cost: a plain run fails with this launcher:" >&2
    cat "$work/check.json" >&2
    exit 1
}

# Room taken on disk, in KiB: the sources, and each staged copy as the command sees it.
for kind in sparse dense; do
    du -k "$sources/$kind.bin" | cut -f1 >"$work/du-source-$kind"
    "$tool" run --session "$session" --stage-real "$sources/$kind.bin" -- /bin/sh -c 'du -k "$KELVOR_REAL_FILE"' |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["stdout"].split()[0])' >"$work/du-staged-$kind"
done

set -- -n plain "$tool run --session $session -- /bin/true"
for kind in sparse dense; do
    set -- "$@" -n "run $kind" "$tool run --session $session --stage-real $sources/$kind.bin -- /bin/true"
    set -- "$@" -n "cp $kind" "cp --sparse=always $sources/$kind.bin $session/cp-$kind"
done
hyperfine --style none --warmup 1 --runs "$runs" --prepare "rm -f $session/cp-sparse $session/cp-dense" \
    --export-json "$work/times.json" "$@" >"$work/hyperfine.log" 2>&1 || {
    cat "$work/hyperfine.log" >&2
    exit 1
}

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
m = {r["command"]: r["median"] * 1000 for r in json.load(open(f"{work}/times.json"))["results"]}
plain = m["plain"]
print(f"\nplain run {plain:.1f} ms (median)")
print(f"{'1 GiB file':<12}{'run ms':>9}{'cp ms':>9}{'(run-plain)/cp':>16}{'source KiB':>12}{'staged KiB':>12}")
for kind in ("sparse", "dense"):
    run, cp = m[f"run {kind}"], m[f"cp {kind}"]
    source = int(open(f"{work}/du-source-{kind}").read())
    staged = int(open(f"{work}/du-staged-{kind}").read())
    print(f"{kind:<12}{run:>9.1f}{cp:>9.1f}{(run - plain) / cp:>16.2f}{source:>12}{staged:>12}")
PY
