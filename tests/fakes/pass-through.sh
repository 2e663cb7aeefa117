#!/bin/sh
# Fake launcher that enforces nothing: skips "-p PROFILE --" and becomes the command.
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift
exec "$@"
