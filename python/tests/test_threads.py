"""The refinement without the GIL: Python threads meshing at once, and
Ctrl-C stopping a long refinement on the main thread."""

import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import optiland
from conftest import face_set, hills


def test_eight_threads_at_once_give_the_meshes_of_one_by_one():
    grids = [hills(160 + 7 * k, 180, noise=2.0 + k, seed=k).astype([np.float32, np.int16][k % 2]) for k in range(8)]
    alone = [face_set(optiland.mesh(g, tolerance=1.0, threads=1 + k % 2, tile_size=64)) for k, g in enumerate(grids)]
    together = [None] * len(grids)
    start = threading.Barrier(len(grids))

    def run(k):
        start.wait()
        together[k] = face_set(optiland.mesh(grids[k], tolerance=1.0, threads=1 + k % 2, tile_size=64))

    workers = [threading.Thread(target=run, args=(k,)) for k in range(len(grids))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert together == alone


def test_the_gil_is_free_while_a_thread_refines():
    # A refinement of a few seconds on another thread; this thread keeps
    # running Python meanwhile, with no pause longer than a few switch
    # intervals (holding the GIL would stall it for the whole call).
    grid = hills(700, 700, noise=20.0).astype(np.float32)
    done = threading.Event()
    timing = {}

    def refine():
        timing["start"] = time.monotonic()
        optiland.mesh(grid, tolerance=0.0, threads=1)
        timing["end"] = time.monotonic()
        done.set()

    worker = threading.Thread(target=refine)
    worker.start()
    longest, last = 0.0, time.monotonic()
    while not done.is_set():
        now = time.monotonic()
        longest, last = max(longest, now - last), now
        sum(range(100))
    # The stall of a held GIL ends as the refinement does: count it too.
    longest = max(longest, time.monotonic() - last)
    worker.join()
    assert timing["end"] - timing["start"] > 0.5, "the refinement was too short to tell"
    assert longest < 0.2, longest


INTERRUPTED = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np, optiland
    side, threads = 4097, int(sys.argv[1])
    rng = np.random.default_rng(5)
    grid = (rng.standard_normal((side, side), dtype=np.float32) * 100).astype(np.float32)
    sent = {}
    def interrupt():
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.5, interrupt).start()
    try:
        optiland.mesh(grid, tolerance=0.0, threads=threads)
        print("finished")
    except KeyboardInterrupt:
        print(f"KeyboardInterrupt {time.monotonic() - sent['at']:.3f}")
    # Meshing goes on after the interrupt.
    print(optiland.mesh(np.zeros((3, 3)), threads=threads).points)
    """
)


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_long_refinement_within_half_a_second(threads):
    run = subprocess.run(
        [sys.executable, "-c", INTERRUPTED, str(threads)], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.split()
    assert lines[0] == "KeyboardInterrupt", run.stdout
    delay = float(lines[1])
    print(f"threads={threads}: KeyboardInterrupt {delay:.3f} s after SIGINT")
    assert delay < 0.5
    assert lines[2] == "4"


def test_a_signal_handler_that_raises_stops_the_refinement_with_its_exception():
    script = textwrap.dedent(
        """
        import signal, numpy as np, optiland
        class Alarm(Exception): pass
        def on_alarm(signum, frame): raise Alarm("time is up")
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        grid = np.random.default_rng(2).standard_normal((2049, 2049)).astype(np.float32)
        try:
            optiland.mesh(grid, tolerance=0.0, threads=1)
        except Alarm as e:
            print("Alarm:", e)
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "Alarm: time is up\n"
