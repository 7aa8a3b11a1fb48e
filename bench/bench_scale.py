"""The engine's default search on a Dask cluster of 1, 2 and 4 single-core worker processes.

The data: ``sklearn.datasets.make_classification`` with 200,000 rows by 20 columns (seed 0),
so nothing is downloaded. For each cluster size a ``LocalCluster(n_workers=k,
threads_per_worker=1)`` starts, each worker pinned to a core of its own (a worker plugin
sets its affinity; the run says when it could not), and the search runs with a fixed
budget large enough that every planned step runs, so that the times compare. The table
gives, for each size:

* the wall time of the candidate evaluations (``search.run``; the final fit on every row is
  left out) and the speed-up over one worker;
* the seconds the workers spent fitting, summed over every step's fit on the fitting part
  (from 20,000 rows on, all that a step fits; on fewer rows the folds are not counted), and
  that sum's share of the workers' wall time. A sum that grows with the cluster means the
  cores slow each other down (shared memory bandwidth, a loaded host), not that the search
  leaves them idle;
* the chosen algorithm and its cross-validated accuracy: equal choices and scores across
  sizes show that the cluster changes no result.

Run (pin the whole run to as many cores as the largest cluster, plus the caller's)::

    taskset -c 8-12 .venv/bin/python bench/bench_scale.py --workers 1,2,4 --budget 3600

Options: ``--rows N`` (200000), ``--workers 1,2,4``, ``--budget SECONDS`` (3600),
``--cores 8,9,10,11`` (the cores the workers are pinned to, in order; default: the last of
this process's affinity mask).
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import time
from typing import List, Optional


class _Pin:
    """A worker plugin that pins its worker process to one core, by the worker's name."""

    name = "kestrove-pin"

    def __init__(self, cores: List[int]):
        self.cores = cores

    def setup(self, worker):
        core = self.cores[int(worker.name) % len(self.cores)]
        os.sched_setaffinity(0, {core})

    def teardown(self, worker):
        pass


def _pin(client, cores: List[int]) -> Optional[str]:
    """Pin every worker; the reason when that could not be done."""
    if not hasattr(os, "sched_setaffinity"):
        return "this system has no sched_setaffinity: the workers are not pinned"
    from distributed.diagnostics.plugin import WorkerPlugin

    plugin = type("Pin", (_Pin, WorkerPlugin), {})(cores)
    register = getattr(client, "register_plugin", None) or client.register_worker_plugin
    try:
        register(plugin)
    except Exception as exc:  # noqa: BLE001 - reported, and the run goes on unpinned
        return f"pinning failed ({exc}): the workers are not pinned"
    pinned = client.run(lambda: sorted(os.sched_getaffinity(0)))
    logging.getLogger(__name__).info("worker affinity: %s", pinned)
    return None


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--budget", type=float, default=3600.0)
    parser.add_argument("--cores", default=None)
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.WARNING, format="%(asctime)s %(name)s %(message)s")
    logging.getLogger("Kestrove").setLevel(logging.INFO)
    logging.getLogger(__name__).setLevel(logging.INFO)

    import numpy as np
    import pandas as pd
    from distributed import Client, LocalCluster
    from sklearn.datasets import make_classification

    from Kestrove.bi.engine import cluster as engine_cluster
    from Kestrove.bi.engine import search
    from Kestrove.bi.engine.learners import search_plan
    from Kestrove.bi.engine.budget import Clock
    from Kestrove.bi.engine.task import build_task

    sizes = [int(k) for k in args.workers.split(",")]
    mask = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    cores = ([int(c) for c in args.cores.split(",")] if args.cores
             else mask[-max(sizes):])
    X, y = make_classification(n_samples=args.rows, n_features=20, n_informative=8,
                               n_redundant=4, n_classes=2, flip_y=0.05, random_state=0)
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(X.shape[1])])
    frame["label"] = np.where(y == 1, "yes", "no")
    results = []
    fitting: List[float] = []  # the fit seconds of each step, as its tasks measured them
    evaluation = engine_cluster.Cluster.evaluation

    def counted(self, task):
        fitting.append(task.fit[2])
        return evaluation(self, task)

    engine_cluster.Cluster.evaluation = counted
    for k in sizes:
        with LocalCluster(n_workers=k, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None) as cluster, \
                Client(cluster, set_as_default=False) as client:
            client.wait_for_workers(k)
            note = _pin(client, cores[:k])
            os.environ["KESTROVE_DASK_SCHEDULER"] = cluster.scheduler_address
            task = build_task(frame, "label", "classification", None)
            fitting.clear()
            started = time.perf_counter()
            rows, _ = search.run(task, search_plan("classification"), seed=0,
                                 with_ensemble=True, strict=False, clock=Clock(args.budget))
            wall = time.perf_counter() - started
        best = rows[0]
        skipped = [r.algorithm for r in rows if r.status == "skipped"]
        results.append((k, wall, sum(fitting), best.label(), best.cv.get("accuracy"), note,
                        skipped))
        logging.getLogger(__name__).info("%d workers: %.1f s", k, wall)
    base = results[0][1]
    out = sys.stdout
    out.write(f"\n{args.rows} rows x 20 columns, budget {args.budget:.0f} s, workers pinned to "
              f"cores {cores}\n\n")
    out.write("| workers | evaluations wall s | speed-up | fit s on the workers | fitting share "
              "| chosen | cv accuracy |\n")
    out.write("|---:|---:|---:|---:|---:|---|---:|\n")
    for k, wall, fit, label, score, _note, _skipped in results:
        out.write(f"| {k} | {wall:.1f} | {base / wall:.2f} | {fit:.1f} | {fit / (wall * k):.0%} "
                  f"| {label} | {score:.4f} |\n")
    for k, _, _, _, _, note, skipped in results:
        if note:
            out.write(f"\n{k} workers: {note}")
        if skipped:
            out.write(f"\n{k} workers: skipped {', '.join(skipped)}")
    out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
