#!/bin/sh
# Fake launcher that hangs in the preflight ("/usr/bin/true" as the command)
# after leaving "preflight-started" in its working directory.
for last in "$@"; do :; done
if [ "$last" = /usr/bin/true ]; then
    : > preflight-started
    exec sleep 60
fi
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift
exec "$@"
