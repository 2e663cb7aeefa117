# Sourced by the benchmarks: checks that the commands they need are there, and finds the build to
# measure (BUILD, default build/release; configured in Release and built where its programs are
# missing), its tool and its launcher (or SANDBOX_EXEC).
# usage: . "$(dirname "$0")/common.sh" NAME COMMAND...   sets here, build, tool, launcher
bench_name=$1
shift
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build/release}
case $build in /*) ;; *) build=$PWD/$build ;; esac # the tool starts the launcher from the session
for needed in "$@"; do
    command -v "$needed" >/dev/null || { echo "$bench_name: $needed is missing" >&2; exit 1; }
done
if [ ! -x "$build/src/kelvor-sandbox/kelvor-sandbox-testable" ] ||
    { [ -z "${SANDBOX_EXEC:-}" ] && [ ! -x "$build/src/sandbox-exec/sandbox-exec" ]; }; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOR_SANITIZE=OFF >/dev/null
    cmake --build "$build" -j2 --target kelvor-sandbox-testable sandbox-exec >/dev/null
fi
tool=$build/src/kelvor-sandbox/kelvor-sandbox-testable
launcher=${SANDBOX_EXEC:-$build/src/sandbox-exec/sandbox-exec}
export KELVOR_TEST_LAUNCHER="$launcher"
