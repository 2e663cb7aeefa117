#!/bin/sh
# The launch of two builds side by side, a base commit's and the work tree's, each
# as a ratio to a bubblewrap start measured in the same hyperfine run: on a shared
# machine only ratios within one run mean anything. Run it before a change that
# touches the launch is merged, and give its figures with the change.
#  1. the launcher alone, `sandbox-exec -p PROFILE -- /bin/true` (both builds given
#     the work tree's profile), against
#     `bwrap --ro-bind / / --proc /proc --dev /dev --unshare-net --unshare-ipc --unshare-pid /bin/true`,
#     as root and as an ordinary user (no cgroup is theirs: RLIMIT_NPROC bounds the run);
#  2. `kelvor-sandbox run -- /bin/true` (two launches, each build's tool with its own
#     launcher) against one bwrap start;
#  3. 40 runs 8 at a time (xargs -P 8) against 40 bwrap starts 8 at a time.
#
# usage: bench/compare-builds.sh BASE [RUNS]     (as root; BASE a commit; default 200 runs in rows 1 and 2)
#   BASE_BUILD=dir   a Release build of BASE holding sandbox-exec and kelvor-sandbox-testable (default:
#                    built once per commit in a worktree under /tmp/kelvor-compare-builds)
#   BUILD=dir        the work tree's Release build (default build/release; configured and built if missing)
#   BENCH_USER=name  the ordinary user of row 1 (default uid 1000's); the tool needs its home to exist
# Needs hyperfine, bwrap, setpriv and python3 (Debian packages hyperfine, bubblewrap, util-linux, python3).
set -eu

[ $# -ge 1 ] || { echo "usage: bench/compare-builds.sh BASE [RUNS]" >&2; exit 64; }
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${2:-200}
user=${BENCH_USER:-$(id -nu 1000 2>/dev/null || echo nobody)}
[ "$(id -u)" = 0 ] || { echo "compare-builds: run as root (row 1 is measured as root and as $user)" >&2; exit 1; }
for needed in hyperfine bwrap setpriv python3 git cmake; do
    command -v "$needed" >/dev/null || { echo "compare-builds: $needed is missing" >&2; exit 1; }
done
base=$(git -C "$here" rev-parse --verify "$1^{commit}")

# build SOURCE DIR: a Release build of the launcher and the test build of the tool (which takes its
# launcher from KELVOR_TEST_LAUNCHER), configured and built where they are missing.
build() {
    if [ ! -x "$2/src/sandbox-exec/sandbox-exec" ] || [ ! -x "$2/src/kelvor-sandbox/kelvor-sandbox-testable" ]; then
        cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DKELVOR_SANITIZE=OFF >/dev/null
        cmake --build "$2" -j"$(nproc)" --target sandbox-exec kelvor-sandbox-testable >/dev/null
    fi
}

if [ -n "${BASE_BUILD:-}" ]; then
    base_build=$BASE_BUILD
else
    cache=/tmp/kelvor-compare-builds/$base
    [ -d "$cache/source" ] || git -C "$here" worktree add --detach "$cache/source" "$base" >/dev/null 2>&1
    base_build=$cache/build
    build "$cache/source" "$base_build"
fi
work_build=${BUILD:-$here/build/release}
case $work_build in /*) ;; *) work_build=$here/$work_build ;; esac
build "$here" "$work_build"
base_launcher=$base_build/src/sandbox-exec/sandbox-exec
work_launcher=$work_build/src/sandbox-exec/sandbox-exec
base_tool=$base_build/src/kelvor-sandbox/kelvor-sandbox-testable
work_tool=$work_build/src/kelvor-sandbox/kelvor-sandbox-testable
for program in "$base_launcher" "$work_launcher" "$base_tool" "$work_tool"; do
    [ -x "$program" ] || { echo "compare-builds: $program was not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kelvor-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/session" "$work/user-session" "$work/json"
# The ordinary user's session and results are its own (the tool makes a profile only for a session of the
# caller's); the launchers and bwrap must be reachable for it.
chown "$user" "$work/user-session" "$work/json"
# profile SESSION [WRAPPER...]: the work tree's profile for a session, made as the wrapper's user.
profile() {
    session=$1
    shift
    "$@" "$work_tool" profile --session "$session" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["profile"], end="")'
}
as_user="setpriv --reuid=$user --regid=$(id -g "$user") --clear-groups"
root_profile=$(profile "$work/session")
user_profile=$(profile "$work/user-session" $as_user)
bwrap="bwrap --ro-bind / / --proc /proc --dev /dev --unshare-net --unshare-ipc --unshare-pid /bin/true"

echo "base:  $(git -C "$here" log -1 --format='%h %s' "$base" | cut -c1-100) ($base_build)"
echo "work:  $(git -C "$here" describe --always --dirty) ($work_build)"
echo "load:  $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# ratios JSON: each command's median and CPU, and its ratio to bwrap's median and base's.
ratios() {
    python3 - "$1" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
median = {name: r["median"] * 1000 for name, r in results.items()}
for name, r in results.items():
    cpu = (r["user"] + r["system"]) * 1000
    line = f"  {name:6} median {median[name]:6.2f} ms, CPU {cpu:6.2f} ms"
    if name != "bwrap":
        line += f"; / bwrap {median[name] / median['bwrap']:.2f}"
    if name == "work":
        line += f"; / base {median['work'] / median['base']:.2f}"
    print(line)
PY
}

# bench AS JSON HYPERFINE-ARGUMENTS...: one hyperfine run, as root or as the ordinary user (AS: root or user).
bench() {
    as=$1 json=$2
    shift 2
    set -- hyperfine --style none --export-json "$json" "$@"
    [ "$as" = root ] || set -- $as_user "$@"
    "$@" >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; exit 1; }
    ratios "$json"
}

# launch LAUNCHER PROFILE: the launcher's command line for /bin/true, the profile quoted for hyperfine's
# shell-like split (its comments hold single quotes).
launch() { printf "%s -p '%s' -- /bin/true" "$1" "$(printf '%s' "$2" | sed "s/'/'\\\\''/g")"; }

echo
echo "== 1. the launcher alone against bwrap, as root ($runs runs each)"
bench root "$work/json/root.json" -N --warmup 20 --runs "$runs" \
    -n base "$(launch "$base_launcher" "$root_profile")" -n work "$(launch "$work_launcher" "$root_profile")" \
    -n bwrap "$bwrap"
echo "== 1. the same as $user"
bench user "$work/json/user.json" -N --warmup 20 --runs "$runs" \
    -n base "$(launch "$base_launcher" "$user_profile")" -n work "$(launch "$work_launcher" "$user_profile")" \
    -n bwrap "$bwrap"

echo
echo "== 2. run -- /bin/true against bwrap ($runs runs each; through sh, whose start hyperfine takes off)"
mkdir "$work/run"
bench root "$work/json/run.json" --warmup 10 --runs "$runs" \
    -n base "KELVOR_TEST_LAUNCHER=$base_launcher $base_tool run --session $work/run -- /bin/true" \
    -n work "KELVOR_TEST_LAUNCHER=$work_launcher $work_tool run --session $work/run -- /bin/true" \
    -n bwrap "$bwrap"

echo
echo "== 3. 40 runs 8 at a time against 40 bwrap starts 8 at a time (wall time of the batch, 10 batches each)"
i=0
while [ $i -lt 40 ]; do mkdir "$work/s$i"; i=$((i + 1)); done
bench root "$work/json/concurrent.json" --warmup 1 --runs 10 \
    -n base "seq 0 39 | KELVOR_TEST_LAUNCHER=$base_launcher xargs -P 8 -I{} $base_tool run --session $work/s{} -- /bin/true >/dev/null" \
    -n work "seq 0 39 | KELVOR_TEST_LAUNCHER=$work_launcher xargs -P 8 -I{} $work_tool run --session $work/s{} -- /bin/true >/dev/null" \
    -n bwrap "seq 0 39 | xargs -P 8 -I{} $bwrap"
