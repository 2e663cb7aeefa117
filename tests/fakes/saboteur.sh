#!/bin/sh
# Fake launcher for the one failure nobody can provoke by hand: during the
# preflight it leaves a helper behind (outside its process group) that keeps a
# second hard link of the staged copy as "kept" and deletes this launcher, so
# that starting the command fails while the staged copy survives.
# Use a copy of this file: it deletes itself.
for last in "$@"; do :; done
if [ "$last" = /usr/bin/true ]; then
    self=$0
    setsid sh -c '
        i=0
        while [ $i -lt 3000 ]; do
            for f in .staged/real-*; do
                if [ -f "$f" ]; then ln "$f" kept && rm -f "$1"; exit 0; fi
            done
            sleep 0.005; i=$((i + 1))
        done' sh "$self" </dev/null >/dev/null 2>&1 &
    # Return only once the helper has its own session, out of reach of the group kill.
    p=$!
    while [ "$(cut -d' ' -f6 /proc/$p/stat)" = "$(cut -d' ' -f6 /proc/$$/stat)" ]; do sleep 0.01; done
    exit 0
fi
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift
exec "$@"
