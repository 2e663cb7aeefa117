#!/usr/bin/env bash
# Installs a built Linux launcher as /usr/bin/sandbox-exec (root, mode 0755).
# It replaces only a launcher of ours, recognised by its usage text; any other
# file at that path is left alone and the script fails.
# usage: scripts/install-launcher.sh [PATH_TO_BUILT_sandbox-exec]   (default build/release/...)
set -euo pipefail
cd "$(dirname "$0")/.."
source_binary=${1:-build/release/src/sandbox-exec/sandbox-exec}
target=/usr/bin/sandbox-exec
marker='kelvor-sandbox launcher for Linux'

if [ "$(uname -s)" != Linux ]; then
  echo "install-launcher: not Linux; the system's own $target is used" >&2
  exit 0
fi
if [ ! -x "$source_binary" ] || ! grep -qaF "$marker" "$source_binary"; then
  echo "install-launcher: $source_binary is not a built launcher of ours" >&2
  exit 1
fi
if [ -e "$target" ] || [ -L "$target" ]; then
  if [ -L "$target" ] || [ ! -f "$target" ] || ! grep -qaF "$marker" "$target"; then
    echo "install-launcher: $target exists and is not our launcher; refusing to replace it" >&2
    exit 1
  fi
fi
# Copy beside the target and rename over it, so no half-written launcher is ever run.
tmp=$(mktemp "$target.XXXXXX")
trap 'rm -f "$tmp"' EXIT
install -m 0755 -o root -g root "$source_binary" "$tmp"
mv -f "$tmp" "$target"
trap - EXIT
echo "installed $target"
