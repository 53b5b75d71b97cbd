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


@pytest.mark.parametrize("refiner", ["main", "worker"])
def test_python_runs_on_another_thread_while_a_thread_refines(refiner):
    # One thread refines for a second or more while another runs a
    # pure-Python loop, stamping the time after each thousand turns. Were
    # the GIL held through the refinement, the loop would stand still for
    # the whole call: no stamp in its middle half. On the main thread the
    # refinement takes the GIL back now and then to poll for signals; on a
    # worker it never does.
    grid = hills(700, 700, noise=20.0).astype(np.float32)
    stamps, window = [], {}
    stop = threading.Event()

    def count():
        while not stop.is_set():
            for _ in range(1000):
                pass
            stamps.append(time.monotonic())

    def refine():
        window["start"] = time.monotonic()
        try:
            optiland.mesh(grid, tolerance=0.0, threads=1)
        finally:
            window["end"] = time.monotonic()
            stop.set()

    if refiner == "worker":
        other = threading.Thread(target=refine)
        other.start()
        count()
    else:
        other = threading.Thread(target=count)
        other.start()
        while not stamps:  # the loop runs before the call starts
            time.sleep(0.001)
        refine()
    other.join()
    start, end = window["start"], window["end"]
    assert end - start > 0.5, "the refinement was too short to tell"
    quarter = (end - start) / 4
    middle = sum(start + quarter < t < end - quarter for t in stamps)
    print(f"{refiner}: {middle} stamps in the middle half of a {end - start:.2f} s refinement")
    assert middle > 0, "no Python ran on the other thread during the refinement: the GIL was held"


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
