#!/usr/bin/env bash
# Runs the tool inside podman containers, one for each setting of the README's
# table "In containers and Kubernetes", and fails when what it measures differs
# from what the table says. No registry is needed: the image is a Debian
# bookworm root made by debootstrap from the archive apt already uses, imported
# with podman, with the project's package installed in it.
#
# In each container: `kelvor-sandbox check`; a run that proves confinement (a
# file outside the session cannot be read or written; the same commands work
# unconfined first, the control); a run that proves the world (/dev/stdout, ps,
# Python's multiprocessing). The result is "full", "degraded: <what is missing>"
# (the parts of the world `check` names as missing) or "refused".
#
# usage (as root): scripts/container-test.sh [PACKAGE.deb]
#   without a package, scripts/package.sh builds one.
#   KELVOR_CONTAINER_REBUILD=1 makes the base image again.
# Needs podman, runc and debootstrap (apt-get install podman runc debootstrap).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

[ "$(id -u)" = 0 ] || { echo "container-test: run as root" >&2; exit 2; }
for tool in podman runc debootstrap python3; do
  command -v "$tool" >/dev/null || { echo "container-test: $tool is missing (apt-get install podman runc debootstrap)" >&2; exit 2; }
done

deb=${1:-}
if [ -z "$deb" ]; then
  scripts/package.sh >/dev/null
  deb=$(ls -t kelvor-sandbox_*.deb | head -n 1)
fi
deb=$(realpath "$deb")
work=$PWD/build/container-test
mkdir -p "$work"

# crun as packaged by Debian 12 refuses hybrid cgroup hierarchies; runc and cgroupfs work everywhere.
# Explicit limits: podman's defaults are raised above a root without CAP_SYS_RESOURCE may set.
podman=(podman --runtime runc --cgroup-manager=cgroupfs)
run_options=(--rm --network none --ulimit nofile=20000:20000 --ulimit nproc=32768:32768)

base=localhost/kelvor-sandbox-test-base:bookworm
image=localhost/kelvor-sandbox-test:latest
if [ -n "${KELVOR_CONTAINER_REBUILD:-}" ] || ! "${podman[@]}" image exists "$base"; then
  mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' 'Codename: bookworm' | head -n 1)
  mirror=${mirror:-http://deb.debian.org/debian/}
  rm -rf "$work/root"
  debootstrap --variant=minbase --include=python3,procps bookworm "$work/root" "$mirror" >"$work/debootstrap.log"
  tar -C "$work/root" -c . | "${podman[@]}" import -q - "$base" >/dev/null
  rm -rf "$work/root"
fi
# The package, installed as a user of the image would (its dependencies are in the base already).
"${podman[@]}" rm -f kelvor-sandbox-test-install >/dev/null 2>&1 || true
"${podman[@]}" run "${run_options[@]:1}" --name kelvor-sandbox-test-install -v "$deb:/tmp/k.deb:ro" "$base" \
  sh -c 'dpkg -i /tmp/k.deb >/dev/null && useradd -m -u 1000 user'
"${podman[@]}" rmi -f "$image" >/dev/null 2>&1 || true  # the previous run's, left dangling otherwise
"${podman[@]}" commit -q kelvor-sandbox-test-install "$image" >/dev/null
"${podman[@]}" rm -f kelvor-sandbox-test-install >/dev/null

# Docker's default seccomp profile is the shipped one without the launcher's rule, with what that rule
# allows back under CAP_SYS_ADMIN (pivot_root not at all): podman can then measure Docker's default.
cp doc/container-seccomp.json "$work/shipped.json"
python3 - "$work/shipped.json" "$work/docker-default.json" <<'EOF'
import json, sys
profile = json.load(open(sys.argv[1]))
ours = next(r for r in profile["syscalls"] if r.get("comment", "").startswith("sandbox-exec"))
profile["syscalls"].remove(ours)
admin = next(r for r in profile["syscalls"] if r.get("includes") == {"caps": ["CAP_SYS_ADMIN"]})
admin["names"] += [n for n in ours["names"] if n != "pivot_root"]
json.dump(profile, open(sys.argv[2], "w"), indent=1)
EOF

# What runs inside each container (mounted as /probe.sh); prints key=value lines.
cat >"$work/probe.sh" <<'EOF'
S=$(mktemp -d /tmp/session.XXXXXX)
secret=$(mktemp /tmp/secret.XXXXXX)
echo host-secret >"$secret"
kelvor-sandbox check >"$S.check"
echo "check=$?"
python3 - "$S.check" <<'PY'
import json, sys
detail = json.load(open(sys.argv[1])).get("detail", "")
parts = detail.split("missing: ", 1)
print("missing=" + (", ".join(item.split(":")[0] for item in parts[1].split("; ")) if len(parts) > 1 else ""))
print("detail=" + detail)
PY
attack="cat $secret; echo planted > $secret.planted"
[ "$(sh -c "$attack" 2>&1)" = host-secret ] && [ -e "$secret.planted" ] && echo control=works
rm -f "$secret.planted"
out=$(kelvor-sandbox run --session "$S" -- sh -c "$attack")
case "$out" in *host-secret*) echo confined=no ;; *) if [ -e "$secret.planted" ]; then echo confined=no; else echo confined=yes; fi ;; esac
cat >"$S/mp.py" <<'PY'
import multiprocessing as mp
if __name__ == "__main__":
    with mp.Pool(2) as pool:
        print("multiprocessing" if sum(pool.map(abs, range(-4, 1))) == 10 else "")
PY
kelvor-sandbox run --session "$S" -- sh -c 'echo stdout >/dev/stdout; ps -o comm= -p $$ | grep -qx sh && echo ps; python3 mp.py' >"$S.world"
python3 - "$S.world" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
print("world=" + (" ".join(doc.get("stdout", "").split()) if "stdout" in doc else doc.get("error", "?")[:100]))
PY
EOF

# name | podman options (the seccomp profiles by their names above)
settings=(
  "root, podman defaults|"
  "root, /proc unmasked|--security-opt systempaths=unconfined"
  "root, seccomp unconfined|--security-opt seccomp=unconfined"
  "root, shipped seccomp profile|--security-opt seccomp=SHIPPED"
  "root, shipped seccomp profile, /proc unmasked|--security-opt seccomp=SHIPPED --security-opt systempaths=unconfined"
  "root, CAP_SYS_ADMIN|--cap-add SYS_ADMIN"
  "root, privileged|--privileged"
  "root in a user-namespaced container|--uidmap 0:200000:65536 --gidmap 0:200000:65536"
  "user 1000, podman defaults|--user 1000"
  "root, Docker's default seccomp profile|--security-opt seccomp=DOCKER"
  "root, Docker's default seccomp profile, CAP_SYS_ADMIN|--security-opt seccomp=DOCKER --cap-add SYS_ADMIN"
  "user 1000, Docker's default seccomp profile|--security-opt seccomp=DOCKER --user 1000"
)

printf '%-56s | %-5s | %-8s | %-32s | %s\n' setting check confined world result
failed=0
for entry in "${settings[@]}"; do
  name=${entry%%|*}
  options=${entry#*|}
  options=${options//SHIPPED/$work/shipped.json}
  options=${options//DOCKER/$work/docker-default.json}
  # shellcheck disable=SC2086  # the options are words
  lines=$("${podman[@]}" run "${run_options[@]}" $options -v "$work/probe.sh:/probe.sh:ro" "$image" sh /probe.sh 2>&1) || true
  value() { printf '%s\n' "$lines" | sed -n "s/^$1=//p" | head -n 1; }
  check=$(value check); missing=$(value missing); world=$(value world); confined=$(value confined)
  if [ "$check" != 0 ]; then
    result=refused
  elif [ -z "$missing" ]; then
    result=full
  else
    result="degraded: $missing"
  fi
  printf '%-56s | %-5s | %-8s | %-32s | %s\n' "$name" "${check:-?}" "${confined:-?}" "${world:0:32}" "$result"
  if [ "$(value control)" != works ]; then
    echo "  the control failed: the attack does not work even unconfined" >&2; failed=1
  fi
  if [ "$check" = 0 ] && [ "$confined" != yes ]; then
    echo "  NOT CONFINED: a file outside the session was read or written" >&2; failed=1
  fi
  if [ "$result" = full ] && [ "$world" != "stdout ps multiprocessing" ]; then
    echo "  check says nothing is missing, but the world lacks: $world" >&2; failed=1
  fi
  if [ "$check" != 0 ]; then
    echo "  $(value detail)"
    # Every refusal measured here comes from a seccomp profile: the reason must say so and name ours.
    case "$(value detail)" in
      *"seccomp profile"*container-seccomp.json*) ;;
      *) echo "  the refusal does not name the seccomp profile and the shipped one" >&2; failed=1 ;;
    esac
  fi
  readme=$(grep -F "| $name |" README.md | head -n 1 | awk -F'|' '{gsub(/^ +| +$/, "", $5); print $5}' || true)
  if [ "$readme" != "$result" ]; then
    echo "  the README says: ${readme:-(no row)}" >&2; failed=1
  fi
done
echo "container-test: $(( $(date +%s) - started )) s"
exit $failed
