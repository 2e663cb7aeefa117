#!/bin/sh
# Pass-through launcher for the control runs of the confinement tests: takes
# the launcher's arguments (-p PROFILE [--] COMMAND...), confines nothing and
# runs the command in its place, so a test can show that its attack works
# without the sandbox before it shows the sandbox stops it.
if [ "$#" -lt 2 ] || [ "$1" != "-p" ]; then
    echo "passthrough-launcher: usage: -p PROFILE [--] COMMAND [ARGS...]" >&2
    exit 64
fi
shift 2
if [ "$1" = "--" ]; then shift; fi
exec "$@"
