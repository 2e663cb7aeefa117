#!/usr/bin/env bash
# What the supervisor of a launch without namespaces costs the programs that
# change metadata most: `tar x` (a mode and times per file), `cp -a` (mode,
# owner, times and attributes per file) and `make` (compiles and links a small
# C program per target); and those that read what it answers: `ls -lR` (the
# attributes of every entry, for ACLs and security labels), `tar c` and inotify
# watches on WATCHES directories, one instance (a file watcher's start). Each
# runs under Landlock alone and under Landlock with
# the supervisor (kelvor-supervise); hyperfine times both, then
# bench/interleaved.py runs them in turn (a drift of the machine's load touches
# both alike) and takes the CPU of every process, the supervisor's included. The
# ratios, supervised to Landlock alone, are the figures. Prints figures; not a test.
# usage: bench/supervisor-cost.sh [RUNS]   (default 5 runs each)
#   SUPERVISE=path  the kelvor-supervise program (default build/release/tests/launcher/e2e/kelvor-supervise)
#   TREE=dir        what tar, cp and ls work on (default /usr/include/linux)
#   WATCHES=n       how many directories are watched (default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
supervise=$(realpath "${SUPERVISE:-build/release/tests/launcher/e2e/kelvor-supervise}")
tree=${TREE:-/usr/include/linux}
watches=${WATCHES:-1000}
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
mkdir "$work/watched"
(cd "$work/watched" && seq "$watches" | xargs mkdir)
cat >"$work/watch.py" <<'PY'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
for name in os.listdir(sys.argv[1]):
    if libc.inotify_add_watch(fd, os.path.join(sys.argv[1], name).encode(), 0x100) < 0:
        sys.exit(os.strerror(ctypes.get_errno()))
PY

echo "supervise: $supervise"
echo "tree:      $tree ($(find "$tree" | wc -l) entries)"
echo "watches:   $watches directories"
echo "load:      $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

workloads=(
  "tar x" "rm -rf $work/out/x && mkdir -p $work/out/x && tar -xf $work/tree.tar -C $work/out/x"
  "cp -a" "rm -rf $work/out/c && mkdir -p $work/out && cp -a $work/src $work/out/c"
  "make" "rm -rf $work/out/m && cp -r $work/mk $work/out/m && make -s -j2 -C $work/out/m"
  "ls -l" "ls -lR $work/src >/dev/null"
  "tar c" "tar -cf $work/out/c.tar -C $work src"
  "watches" "python3 $work/watch.py $work/watched"
)
mkdir -p "$work/out/tmp" # TMPDIR in the writable place, as a launch sets it
set --
turns=()
for ((i = 0; i < ${#workloads[@]}; i += 2)); do
  for mode in landlock supervised; do
    set -- "$@" -n "${workloads[i]} $mode" "$supervise $mode $work/out env TMPDIR=$work/out/tmp sh -c '${workloads[i + 1]}'"
    args=$work/${workloads[i]// /-}-$mode.args
    printf '%s\0' "$supervise" "$mode" "$work/out" env "TMPDIR=$work/out/tmp" sh -c "${workloads[i + 1]}" >"$args"
    turns+=("${workloads[i]} $mode" "$args")
  done
done
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/times.json" "$@" >"$work/hyperfine.log" 2>&1 || {
  cat "$work/hyperfine.log" >&2
  exit 1
}
python3 bench/interleaved.py "$runs" "${turns[@]}" >"$work/interleaved.txt"
python3 - "$work/times.json" "$work/interleaved.txt" "tar x" "cp -a" "make" "ls -l" "tar c" "watches" <<'PY'
import json, sys
m = {r["command"]: r["median"] * 1000 for r in json.load(open(sys.argv[1]))["results"]}
cpu, wall = {}, {}
for line in open(sys.argv[2]):
    *name, c, w = line.split()
    cpu[" ".join(name)], wall[" ".join(name)] = float(c), float(w)
print("supervised / Landlock alone   hyperfine (elapsed)   interleaved: elapsed   CPU (every process)")
for name in sys.argv[3:]:
    a, s = f"{name} landlock", f"{name} supervised"
    print(f"{name:<8} {m[s] / m[a]:>28.2f} {wall[s] / wall[a]:>22.2f} {cpu[s] / cpu[a]:>8.2f}"
          f"   ({m[a]:.0f} / {m[s]:.0f} ms; CPU {cpu[a]:.0f} / {cpu[s]:.0f} ms)")
PY
