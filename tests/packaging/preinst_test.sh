#!/bin/sh
# The package's preinst against directory trees (DPKG_ROOT): it lets the
# installation go on over nothing or over a launcher of ours, and stops it,
# leaving the file alone, over anything else at /usr/bin/sandbox-exec.
# usage: preinst_test.sh PREINST BUILT_LAUNCHER
set -u
preinst=$1
ours=$(readlink -f "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
if ! grep -qaF 'kelvor-sandbox launcher for Linux' "$ours"; then
    echo "FAIL: $ours is not a built launcher of ours"
    exit 1
fi

# case NAME ACTION EXPECTED_STATUS SETUP: makes $work/NAME/usr/bin, runs SETUP
# there, then the preinst with ACTION; a refusal must leave the file as it was.
case_() {
    name=$1 action=$2 expected=$3 setup=$4
    root=$work/$name
    mkdir -p "$root/usr/bin"
    if ! (cd "$root/usr/bin" && eval "$setup"); then
        echo "FAIL $name: cannot set the case up"
        failures=$((failures + 1))
        return
    fi
    before=$(ls -l "$root/usr/bin" && cat "$root/usr/bin/sandbox-exec" 2>/dev/null | cksum)
    DPKG_ROOT=$root sh "$preinst" "$action" >"$work/$name.out" 2>&1
    status=$?
    after=$(ls -l "$root/usr/bin" && cat "$root/usr/bin/sandbox-exec" 2>/dev/null | cksum)
    if [ "$status" -ne "$expected" ]; then
        echo "FAIL $name: preinst $action exited $status, expected $expected: $(cat "$work/$name.out")"
        failures=$((failures + 1))
    elif [ "$expected" -ne 0 ]; then
        if ! grep -q 'not the kelvor-sandbox launcher; refusing to replace it' "$work/$name.out"; then
            echo "FAIL $name: no reason given: $(cat "$work/$name.out")"
            failures=$((failures + 1))
        fi
        if [ "$before" != "$after" ]; then
            echo "FAIL $name: the existing file was changed"
            failures=$((failures + 1))
        fi
    fi
}

case_ nothing-there install 0 ':'
case_ ours-by-hand install 0 "cp '$ours' sandbox-exec"
case_ ours-on-upgrade upgrade 0 "cp '$ours' sandbox-exec"
case_ foreign-program install 1 "printf '#!/bin/sh\necho another sandbox-exec\n' > sandbox-exec; chmod 755 sandbox-exec"
case_ foreign-on-upgrade upgrade 1 "printf 'not ours\n' > sandbox-exec"
case_ link-to-ours install 1 "cp '$ours' real; ln -s real sandbox-exec"
case_ dangling-link install 1 "ln -s /nonexistent sandbox-exec"
case_ directory install 1 "mkdir sandbox-exec"
# Other actions (abort-upgrade after a failed upgrade) never refuse.
case_ foreign-abort-upgrade abort-upgrade 0 "printf 'not ours\n' > sandbox-exec"

[ "$failures" -eq 0 ] && echo "preinst: all cases passed"
exit "$failures"
