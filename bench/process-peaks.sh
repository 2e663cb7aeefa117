#!/bin/sh
# The most tasks (processes and threads at once) that ordinary builds and runtimes reach, each measured as
# the peak of a pids cgroup made for it below this shell's own (v1 pids, or v2 with pids handed down), and
# removed after. What the launcher's default bound per run is chosen against (DESIGN.md, "Processes").
# Run by hand, as root; it needs java, go, cargo, make and gcc. Usage: bench/process-peaks.sh
set -eu
own=$(sed -n 's/^[0-9]*:pids:\(.*\)/\1/p' /proc/self/cgroup)
base=/sys/fs/cgroup/pids${own%/}
[ -n "$own" ] && [ -d "$base" ] || { echo "no cgroup v1 pids hierarchy here" >&2; exit 1; }
work=$(mktemp -d)
group="$base/kelvor-peaks-$$"
trap 'rmdir "$group" 2>/dev/null; rm -rf "$work"' EXIT

peak() { # NAME COMMAND...: runs the command in a fresh cgroup, prints its peak
    name=$1; shift
    mkdir "$group"
    sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$group" "$@" > "$work/$name.log" 2>&1 ||
        echo "$name failed: see $work/$name.log" >&2
    echo "$name: $(cat "$group/pids.peak") tasks at most ($(nproc) CPUs)"
    rmdir "$group"
}

cd "$work"
for i in $(seq 64); do printf 't%d:\n\tgcc -O2 -c -o t%d.o t.c\n' "$i" "$i"; done > Makefile
printf 'all: %s\n' "$(seq -f 't%g' 64 | tr '\n' ' ')" >> Makefile
printf '#include <stdio.h>\nint main(void) { puts("x"); return 0; }\n' > t.c
peak make-j-64-objects make -j all
printf 'public class H { public static void main(String[] a) throws Exception {\n  var p = java.util.concurrent.Executors.newWorkStealingPool();\n  p.submit(() -> 1).get(); System.out.println("h"); } }\n' > H.java
peak java-single-file java H.java
mkdir -p add && printf 'module kelvor/add\n\ngo 1.19\n' > add/go.mod
printf 'package add\n\nfunc Add(a, b int) int { return a + b }\n' > add/add.go
printf 'package add\n\nimport "testing"\n\nfunc TestAdd(t *testing.T) { if Add(1, 2) != 3 { t.Fatal() } }\n' > add/add_test.go
peak go-test sh -c 'cd add && GOCACHE=$PWD/.cache GOFLAGS=-count=1 go test ./...'
cargo new -q --vcs none peaks
peak cargo-build-16-codegen-units sh -c 'cd peaks && CARGO_TARGET_DIR=$PWD/t RUSTFLAGS="-C codegen-units=16" cargo build -q --release --offline'
