#!/usr/bin/env bash
# Fresh Debian 12, as root: installs what is needed, builds, installs
# kelvor-sandbox (/usr/local/bin) and the Linux launcher (/usr/bin/sandbox-exec),
# then runs the tool on a sample session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKELVOR_TESTS=OFF
cmake --build build/release -j"$(nproc)"
install -m 0755 build/release/src/kelvor-sandbox/kelvor-sandbox /usr/local/bin/kelvor-sandbox
scripts/install-launcher.sh build/release/src/sandbox-exec/sandbox-exec

session=$(mktemp -d /tmp/kelvor-sample.XXXXXX)
echo "sample session: $session"
echo "--- kelvor-sandbox profile (digest only)"
kelvor-sandbox profile --session "$session" | python3 -c 'import json,sys; print(json.load(sys.stdin)["profileSha256"])'
echo "--- kelvor-sandbox check"
kelvor-sandbox check
echo "--- kelvor-sandbox run"
kelvor-sandbox run --session "$session" --timeout 30 -- /bin/sh -c 'echo "hello from $(pwd)" > out.txt; cat out.txt; cat /etc/shadow'
