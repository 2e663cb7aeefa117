#!/usr/bin/env bash
# Launch cost without namespaces against a namespaced launch on this host, in
# one hyperfine run (the ratio is the figure that counts). Namespaces are
# refused as Docker's default seccomp profile refuses them by the tests'
# kelvor-no-namespaces, which starts the tests' launcher that launcher.conf
# allows to run without them; the namespaced launch goes through env, an exec
# of the same cost, so both pay one program start before the launcher.
# Prints figures; not a test.
# usage: bench/without-namespaces.sh [BUILD_DIR] [RUNS]   (default build/release, 300 runs each)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
runs=${2:-300}
e2e=$build/tests/launcher/e2e
for program in "$build/src/kelvor-sandbox/kelvor-sandbox" "$build/src/sandbox-exec/sandbox-exec" \
               "$e2e/sandbox-exec-configured" "$e2e/kelvor-no-namespaces"; do
  [ -x "$program" ] || { echo "without-namespaces: $program is not built" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "without-namespaces: hyperfine is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvor-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/session"
profile=$("$build/src/kelvor-sandbox/kelvor-sandbox" profile --session "$work/session" |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["profile"], end="")' |
          sed "/^;;/s/'//g")  # hyperfine takes the profile in single quotes; a comment may hold one
case $profile in *"'"*) echo "without-namespaces: the profile holds a single quote" >&2; exit 1;; esac
cd "$work/session"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
"$e2e/kelvor-no-namespaces" "$e2e/sandbox-exec-configured" --report -p "$profile" | head -n 1 | cut -c1-80

hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/times.json" \
  -n namespaced "env $build/src/sandbox-exec/sandbox-exec -p '$profile' -- /bin/true" \
  -n without-namespaces "$e2e/kelvor-no-namespaces $e2e/sandbox-exec-configured -p '$profile' -- /bin/true" >/dev/null
python3 - "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ns, nn = results["namespaced"], results["without-namespaces"]
for name, r in (("namespaced", ns), ("without namespaces", nn)):
    print(f"{name:20} median {r['median'] * 1000:6.2f} ms  user {r['user'] * 1000:5.2f} ms  system {r['system'] * 1000:5.2f} ms")
print(f"ratio without / namespaced: median {nn['median'] / ns['median']:.2f}, "
      f"CPU (user + system) {(nn['user'] + nn['system']) / (ns['user'] + ns['system']):.2f}")
PY
