#!/usr/bin/python3
"""Wall time of a command run again and again, each from its spawn to its
exit: mean and median in milliseconds.

    spawn_times.py RUNS COMMAND [ARGS...]
"""
import os
import statistics
import sys
import time


def main():
    runs = int(sys.argv[1])
    command = sys.argv[2:]
    devnull = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        pid = os.posix_spawn(command[0], command, os.environ, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        times.append((time.perf_counter() - start) * 1000.0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{' '.join(command)}: exit code {os.waitstatus_to_exitcode(status)}")
    print(f"mean {statistics.mean(times):.2f} ms, median {statistics.median(times):.2f} ms over {runs} runs")


main()
