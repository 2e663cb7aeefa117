#!/usr/bin/env bash
# Installs the package on this machine and takes it away again, checking what
# a user relies on: it refuses to replace a foreign /usr/bin/sandbox-exec;
# `apt-get install ./kelvor-sandbox_*.deb` works; `kelvor-sandbox check` exits
# 0; the manual pages are there; purging leaves the file system as it was.
# It changes the system, so it runs only in a throwaway root, for example:
#   ../shared/tools/fresh-clone.sh . ../shared 'scripts/package-install-test.sh --throwaway-root'
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --throwaway-root ]; then
  echo "usage: scripts/package-install-test.sh --throwaway-root   (installs and purges packages: only in a root you can throw away)" >&2
  exit 64
fi
if dpkg-query -W -f='${Status}' kelvor-sandbox 2>/dev/null | grep -q installed || [ -e /usr/bin/sandbox-exec ]; then
  echo "package-install-test: kelvor-sandbox or /usr/bin/sandbox-exec is already here; not a fresh root" >&2
  exit 1
fi
scripts/package.sh
deb=$(ls kelvor-sandbox_*.deb)
export DEBIAN_FRONTEND=noninteractive

# Every file and directory outside the kernel's and the package manager's own state.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
    -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path /work \) -prune \
    -o -type d -printf '%p %M\n' -o -printf '%p %M %s\n' | sort
}
before=$(mktemp)
after=$(mktemp)
trap 'rm -f "$before" "$after"' EXIT
snapshot >"$before"

echo "--- a foreign /usr/bin/sandbox-exec: the installation must stop and leave it alone"
printf '#!/bin/sh\necho another sandbox-exec\n' >/usr/bin/sandbox-exec
chmod 0755 /usr/bin/sandbox-exec
if apt-get install -y -q "./$deb" >/tmp/refused.log 2>&1; then
  cat /tmp/refused.log; echo "FAIL: installed over a foreign sandbox-exec" >&2; exit 1
fi
grep -F 'refusing to replace it' /tmp/refused.log
[ "$(/usr/bin/sandbox-exec)" = "another sandbox-exec" ] || { echo "FAIL: the foreign sandbox-exec was changed" >&2; exit 1; }
if [ -x /usr/bin/kelvor-sandbox ]; then echo "FAIL: files were unpacked" >&2; exit 1; fi
rm /usr/bin/sandbox-exec
dpkg --purge kelvor-sandbox >/dev/null 2>&1 || true

echo "--- install"
apt-get install -y -q "./$deb"
dpkg -L kelvor-sandbox
kelvor-sandbox check
for page in kelvor-sandbox sandbox-exec; do
  title=$(echo "$page" | tr a-z A-Z)
  zcat "/usr/share/man/man1/$page.1.gz" | grep "^\.TH $title 1" >/dev/null ||
    { echo "FAIL: $page(1) is not a manual page" >&2; exit 1; }
done

echo "--- purge: nothing may be left behind"
apt-get purge -y -q kelvor-sandbox
snapshot >"$after"
if ! diff "$before" "$after"; then
  echo "FAIL: the file system differs after purging" >&2
  exit 1
fi
echo "package-install-test: refused over a foreign launcher, installed, checked, purged without a trace"
