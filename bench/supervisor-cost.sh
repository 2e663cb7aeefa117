#!/usr/bin/env bash
# What the supervisor of a launch without namespaces costs the programs that
# change metadata most: `tar x` (a mode and times per file), `cp -a` (mode,
# owner, times and attributes per file) and `make` (compiles and links a small
# C program per target). Each runs under Landlock alone and under Landlock with
# the supervisor (kelvor-supervise); hyperfine times both, and the ratio of the
# medians is the figure. Prints figures; not a test.
# usage: bench/supervisor-cost.sh [RUNS]   (default 5 runs each)
#   SUPERVISE=path  the kelvor-supervise program (default build/release/tests/launcher/e2e/kelvor-supervise)
#   TREE=dir        what tar and cp work on (default /usr/include/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
supervise=$(realpath "${SUPERVISE:-build/release/tests/launcher/e2e/kelvor-supervise}")
tree=${TREE:-/usr/include/linux}
for tool in hyperfine python3 tar cp make cc "$supervise"; do
  command -v "$tool" >/dev/null || { echo "supervisor-cost: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kelvor-supervisor-cost.XXXXXX)
trap 'rm -rf "$work"' EXIT
tar -C "$(dirname "$tree")" -cf "$work/tree.tar" "$(basename "$tree")"
mkdir "$work/src" && tar -C "$work/src" -xf "$work/tree.tar"
mkdir "$work/mk"
for i in $(seq 12); do
  printf 'int f%d(void) { return %d; }\n' "$i" "$i" >"$work/mk/f$i.c"
  printf 'int f%d(void);\nint main(void) { return f%d() - %d; }\n' "$i" "$i" "$i" >"$work/mk/m$i.c"
done
{
  echo "all: $(for i in $(seq 12); do printf 'p%d ' "$i"; done)"
  echo 'p%: m%.c f%.c'
  printf '\tcc -O0 -o $@ $^\n'
} >"$work/mk/Makefile"

echo "supervise: $supervise"
echo "tree:      $tree ($(find "$tree" | wc -l) entries)"
echo "load:      $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

workloads=(
  "tar x" "rm -rf $work/out/x && mkdir -p $work/out/x && tar -xf $work/tree.tar -C $work/out/x"
  "cp -a" "rm -rf $work/out/c && mkdir -p $work/out && cp -a $work/src $work/out/c"
  "make" "rm -rf $work/out/m && cp -r $work/mk $work/out/m && make -s -j2 -C $work/out/m"
)
mkdir -p "$work/out/tmp" # TMPDIR in the writable place, as a launch sets it
set --
for ((i = 0; i < ${#workloads[@]}; i += 2)); do
  for mode in landlock supervised; do
    set -- "$@" -n "${workloads[i]} $mode" "$supervise $mode $work/out env TMPDIR=$work/out/tmp sh -c '${workloads[i + 1]}'"
  done
done
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/times.json" "$@" >"$work/hyperfine.log" 2>&1 || {
  cat "$work/hyperfine.log" >&2
  exit 1
}
python3 - "$work/times.json" <<'PY'
import json, sys
m = {r["command"]: r["median"] * 1000 for r in json.load(open(sys.argv[1]))["results"]}
print(f"{'workload':<8} {'Landlock ms':>12} {'supervised ms':>14} {'ratio':>6}")
for name in ("tar x", "cp -a", "make"):
    alone, supervised = m[f"{name} landlock"], m[f"{name} supervised"]
    print(f"{name:<8} {alone:>12.1f} {supervised:>14.1f} {supervised / alone:>6.2f}")
PY
