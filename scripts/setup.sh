#!/usr/bin/env bash
# Fresh Debian 12, as root: installs what is needed, builds the Debian package
# and installs it (/usr/bin/kelvor-sandbox, the launcher /usr/bin/sandbox-exec,
# the manual pages), then runs the self-check and the tool on a sample session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/package.sh
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "./$(ls kelvor-sandbox_*.deb | head -n 1)" >/dev/null
# An earlier version of this script installed the tool by hand in /usr/local/bin,
# which comes first on PATH; the packaged one replaces it.
if [ -e /usr/local/bin/kelvor-sandbox ] && ! dpkg -S /usr/local/bin/kelvor-sandbox >/dev/null 2>&1; then
  rm -f /usr/local/bin/kelvor-sandbox
fi

session=$(mktemp -d /tmp/kelvor-sample.XXXXXX)
echo "sample session: $session"
echo "--- kelvor-sandbox profile (digest only)"
kelvor-sandbox profile --session "$session" | python3 -c 'import json,sys; print(json.load(sys.stdin)["profileSha256"])'
echo "--- kelvor-sandbox check"
kelvor-sandbox check
echo "--- kelvor-sandbox run"
kelvor-sandbox run --session "$session" --timeout 30 -- /bin/sh -c 'echo "hello from $(pwd)" > out.txt; cat out.txt; cat /etc/shadow'
