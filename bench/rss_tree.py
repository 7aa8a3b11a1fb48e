"""Peak resident memory of a process and all of its descendants, sampled from outside.

A tool that starts worker processes (a Dask LocalCluster, joblib's loky workers, a process
pool) holds memory that its own ``VmHWM`` does not show. ``TreeSampler`` polls, every
``interval`` seconds, the root process and every process below it (``psutil``'s
``children(recursive=True)``), sums their resident sizes and keeps the largest sum. A
process once seen is kept in the sum while it lives, even if its parent ends and it is
handed to another one. Pages that several processes share (libraries, pages inherited on
fork) count once in each of them, so the sum is an upper bound of what the tree adds to the
machine; a peak that lasts less than one interval can fall between two samples.

``python bench/rss_tree.py`` checks the sampler itself: a script starts 3 processes that each
hold an array of 200 MB, and the summed peak must exceed the script's own peak by about
600 MB.
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
import threading
from pathlib import Path
from typing import Dict, Optional

import psutil

MB = 1024 * 1024


class TreeSampler:
    """Samples the summed RSS of ``pid`` and its descendants in a thread of its own."""

    def __init__(self, pid: int, interval: float = 0.05):
        self.interval = interval
        self.peak_mb = 0.0
        self.peak_processes = 0
        self.samples = 0
        self._root = psutil.Process(pid)
        self._known: Dict[int, psutil.Process] = {pid: self._root}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"rss-tree-{pid}", daemon=True)

    def __enter__(self) -> "TreeSampler":
        self.sample()
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()

    def _run(self) -> None:
        while not self._stop.wait(self.interval):
            self.sample()

    def _refresh(self) -> None:
        try:
            for process in self._root.children(recursive=True):
                self._known.setdefault(process.pid, process)
        except psutil.Error:  # the root has ended; its orphans are still known
            pass

    def sample(self) -> float:
        """One sample: the summed RSS in MB of every live process of the tree."""
        self._refresh()
        total, alive = 0, 0
        for pid, process in list(self._known.items()):
            try:
                # is_running also compares the start time, so a reused pid is not counted.
                if process.is_running() and process.status() != psutil.STATUS_ZOMBIE:
                    total += process.memory_info().rss
                    alive += 1
                    continue
            except psutil.Error:
                pass
            del self._known[pid]
        self.samples += 1
        if total / MB > self.peak_mb:
            self.peak_mb, self.peak_processes = total / MB, alive
        return total / MB

    def kill(self) -> None:
        """Kill the root and every process of the tree still alive (a timed-out tool)."""
        self._refresh()
        for process in list(self._known.values()):
            try:
                process.kill()
            except psutil.Error:
                pass


def _status_mb(field: str, pid: str = "self") -> Optional[float]:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


# Three processes that each fill 200 MB and hold it until all three hold theirs; the script
# then waits 1 s with the three alive, and prints its own VmHWM.
_PROBE = r"""
import multiprocessing as mp, sys
def hold(ready, done):
    import numpy as np
    block = np.ones(200 * 1024 * 1024 // 8)
    ready.release()
    done.wait()
    block.sum()
if __name__ == "__main__":
    mp.set_start_method("spawn")
    ready, done = mp.Semaphore(0), mp.Event()
    workers = [mp.Process(target=hold, args=(ready, done)) for _ in range(3)]
    for w in workers: w.start()
    for _ in workers: ready.acquire()
    done.wait(1.0)
    done.set()
    for w in workers: w.join()
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"): print(int(line.split()[1]) / 1024)
"""


def self_check(interval: float = 0.05) -> int:
    """Run the probe under the sampler; 0 when the summed peak shows the 600 MB held."""
    with tempfile.TemporaryDirectory(prefix="rss-probe-") as directory:
        script = Path(directory) / "probe.py"  # a file: spawned workers re-import it
        script.write_text(_PROBE)
        process = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                                   text=True)
        with TreeSampler(process.pid, interval) as sampler:
            try:
                out, _ = process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                sampler.kill()
                out, _ = process.communicate()
    if process.returncode != 0 or not out.split():
        print(f"self-check FAILED: the probe ended with {process.returncode}")
        return 1
    own = float(out.split()[-1])
    extra = sampler.peak_mb - own
    print(f"script's own VmHWM {own:.0f} MB; summed tree peak {sampler.peak_mb:.0f} MB over "
          f"{sampler.peak_processes} processes ({sampler.samples} samples every "
          f"{interval * 1000:.0f} ms); the workers' share {extra:.0f} MB, expected 3 × 200 MB "
          "plus 3 interpreters")
    ok = sampler.peak_processes >= 4 and 600 <= extra <= 900
    print("self-check " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(self_check())
