#!/bin/sh
# Prints what `kelvor-sandbox run` costs on top of the command it supervises:
#  1. start-up: `run -- /usr/bin/true` through a pass-through launcher, against
#     /usr/bin/true alone and against the two launcher starts a run makes
#     (preflight and command) without the tool;
#  2. capture throughput: a command writing 1 GiB under the default cap of
#     1 MiB, against `cat` of the same stream into /dev/null.
# Uses a plain optimised build (no sanitizers) in build-bench unless BUILD is set.
# Needs hyperfine (Debian package hyperfine).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build-bench}
runs=${RUNS:-200}
if [ ! -x "$build/src/kelvor-sandbox/kelvor-sandbox-testable" ] || [ ! -x "$build/src/kelvor-sandbox/kelvor-sandbox" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOR_SANITIZE=OFF >/dev/null
    cmake --build "$build" -j2 --target kelvor-sandbox-testable kelvor-sandbox >/dev/null
fi
tool=$build/src/kelvor-sandbox/kelvor-sandbox-testable
launcher=$here/tests/fakes/pass-through.sh
session=$(mktemp -d /tmp/kelvor-bench-XXXXXX)
trap 'rm -rf "$session"' EXIT
export KELVOR_TEST_LAUNCHER="$launcher"

echo "== start-up (median of $runs runs each)"
hyperfine -N --warmup 20 --runs "$runs" --style basic \
    "/usr/bin/true" \
    "$launcher -p x -- /usr/bin/true" \
    "$tool run --session $session -- /usr/bin/true"

if [ -x /usr/bin/sandbox-exec ] && [ -x "$build/src/kelvor-sandbox/kelvor-sandbox" ]; then
    echo
    echo "== the product with the installed /usr/bin/sandbox-exec"
    hyperfine -N --warmup 5 --runs "$runs" --style basic \
        "$build/src/kelvor-sandbox/kelvor-sandbox run --session $session -- /usr/bin/true" || true
fi

echo
echo "== durationMs of the command's spawn in 100 runs of /usr/bin/true (value: count)"
# A spawn whose pipes reach end of file before the child is waitable sleeps one
# more 50 ms poll on the trap's pipe alone before it sees the end.
i=0
while [ $i -lt 100 ]; do
    "$tool" run --session "$session" -- /usr/bin/true | sed -n 's/.*"durationMs":\([0-9]*\).*/\1/p'
    i=$((i + 1))
done | sort -n | uniq -c | awk '{printf "%s ms: %s  ", $2, $1} END {print ""}'

echo
echo "== capture throughput: 1 GiB written by the command, default cap"
gib=1073741824
hyperfine --warmup 1 --runs 5 --style basic \
    "head -c $gib /dev/zero | cat > /dev/null" \
    "$tool run --session $session -- /usr/bin/head -c $gib /dev/zero > /dev/null"
