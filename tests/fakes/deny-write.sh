#!/bin/sh
# Fake launcher whose "sandbox" makes the working directory unwritable: it
# starts the command in /proc, where nothing can be created.
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift
cd /proc || exit 99
exec "$@"
