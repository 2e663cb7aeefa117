#!/bin/sh
# Fake launcher that refuses every profile, with padded text on standard error.
printf '\n  sandbox-exec: profile rejected: unbound variable "kelvor"  \n\n' >&2
exit 65
