#!/usr/bin/env python3
"""Runs commands one after another in turn, RUNS rounds, and prints for each
"NAME CPU_MS ELAPSED_MS": the mean CPU time of every process the command
started (a subreaper collects them all, so bubblewrap's pid 1 counts too) and
the median time until the started process itself ended, as hyperfine takes it.
Interleaving makes a drift of the machine's speed touch every command alike.

usage: interleaved.py RUNS NAME ARGV_FILE [NAME ARGV_FILE ...]
  ARGV_FILE holds one command's arguments, each ended by a NUL byte
  (printf '%s\\0' "$@" > file), so that any text can be an argument.
The commands' standard output is dropped.
"""
import ctypes
import os
import statistics
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def main():
    runs = int(sys.argv[1])
    pairs = sys.argv[2:]
    commands = {}
    for name, path in zip(pairs[0::2], pairs[1::2]):
        with open(path, "rb") as f:
            commands[name] = f.read().decode().split("\0")[:-1]
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    null = os.open(os.devnull, os.O_WRONLY)
    cpu = {name: [] for name in commands}
    elapsed = {name: [] for name in commands}
    for _ in range(runs):
        for name, argv in commands.items():
            start = time.monotonic()
            # posix_spawn (vfork and exec), not fork: forking the interpreter would add about a millisecond to each.
            pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
            total = 0.0
            while True:
                try:
                    ended, _, usage = os.wait4(-1, 0)
                except ChildProcessError:
                    break
                total += usage.ru_utime + usage.ru_stime
                if ended == pid:
                    elapsed[name].append((time.monotonic() - start) * 1000)
            cpu[name].append(total * 1000)
    for name in commands:
        print(name, statistics.mean(cpu[name]), statistics.median(elapsed[name]))


if __name__ == "__main__":
    main()
