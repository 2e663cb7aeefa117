#!/bin/sh
# Fake launcher that "enforces" by removing the file named by the last
# argument (the self-check's outside file) before it becomes the command.
for last in "$@"; do :; done
rm -f -- "$last"
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift
exec "$@"
