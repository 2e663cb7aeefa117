#!/bin/sh
# The launcher's AppArmor profile, checked by AppArmor's own parser: it must
# compile, attach to /usr/bin/sandbox-exec, stay unconfined and add nothing but
# user namespaces. A parser older than AppArmor 4 knows neither abi/4.0 nor the
# userns rule: it then compiles the profile without that one rule, at its own
# abi, and the rule is checked as text.
# usage: apparmor_test.sh PROFILE
set -u
profile=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The rules inside the profile's braces, comments and blank lines left out.
body=$(sed -n '/^profile /,/^}/p' "$profile" | sed '1d;$d' | sed 's/#.*//' | grep -v '^[[:space:]]*$' | sed 's/^[[:space:]]*//')
expected='userns,
include if exists <local/usr.bin.sandbox-exec>'
[ "$body" = "$expected" ] || fail "the profile holds other rules than userns: $body"
grep -qx 'profile sandbox-exec /usr/bin/sandbox-exec flags=(unconfined) {' "$profile" ||
    fail "the profile does not attach, unconfined, to /usr/bin/sandbox-exec"

if [ -e /etc/apparmor.d/abi/4.0 ]; then
    apparmor_parser -Q -K "$profile" >"$work/out" 2>&1 || fail "apparmor_parser refuses the profile: $(cat "$work/out")"
else
    newest=$(ls /etc/apparmor.d/abi | grep -E '^[0-9.]+$' | sort -V | tail -n 1)
    sed -e "s|abi <abi/4.0>|abi <abi/$newest>|" -e '/^[[:space:]]*userns,$/d' "$profile" >"$work/older"
    apparmor_parser -Q -K "$work/older" >"$work/out" 2>&1 ||
        fail "apparmor_parser (abi $newest, without userns) refuses the profile: $(cat "$work/out")"
fi

[ "$failures" -eq 0 ] && echo "apparmor profile: all checks passed"
exit "$failures"
