"""Training and scoring on a Parquet dataset spread over a Dask cluster, against the engine on one machine.

The data: ``--rows`` rows (default 2,000,000) of a regression with 10 numeric columns
(smooth effects, an interaction, a threshold, two noise columns) and a text column of 8
levels, written as ``--files`` Parquet files, one at a time (this process never holds them
all); 200,000 test rows are made apart.

A scheduler and ``--workers`` workers (one thread each, ``--memory-limit`` each) run as
processes of their own. The client is a further process that trains on the dataset there
(``modelling.train`` with KESTROVE_DASK_SCHEDULER), scores the dataset on the workers
(Parquet out) and scores the test rows with the stored model; its own peak resident size is
its ``VmHWM``. The peak of the whole tree (client, scheduler, workers) is the highest sum
of their resident sizes, read every 0.2 s with psutil. Then the engine runs on one machine
(its default search, ``--budget`` seconds) on a ``--sample`` of the training rows, in a
process of its own, and its R2 on the same test rows is the reference.

Run::

    taskset -c 4,5 python bench/bench_spread.py --rows 2000000 --workers 2 --memory-limit 2GB
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd

LEVELS = ["a", "b", "c", "d", "e", "f", "g", "h"]


def make(rows: int, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 10)).astype(np.float32)
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(10)])
    frame["group"] = rng.choice(LEVELS, size=rows)
    effect = pd.Series(np.linspace(-1, 1, len(LEVELS)), index=LEVELS)
    frame["y"] = (np.sin(2 * X[:, 0]) + X[:, 1] ** 2 / 2 + X[:, 2] * X[:, 3] + (X[:, 4] > 0.5)
                  + 0.5 * X[:, 5] + frame["group"].map(effect).to_numpy() * X[:, 6]
                  + 0.3 * X[:, 7] + rng.normal(scale=0.5, size=rows))
    return frame


def write_dataset(folder: Path, rows: int, files: int) -> None:
    folder.mkdir(parents=True)
    per = -(-rows // files)
    for i in range(files):
        make(min(per, rows - i * per), seed=1000 + i).to_parquet(folder / f"part-{i:04d}.parquet", index=False)


class TreePeak:
    """The highest sum of resident sizes of the given processes and their children."""

    def __init__(self, pids):
        import psutil

        self.roots = [psutil.Process(pid) for pid in pids]
        self.peak = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        import psutil

        while not self.stop.is_set():
            total = 0
            for root in self.roots:
                try:
                    for proc in [root] + root.children(recursive=True):
                        total += proc.memory_info().rss
                except psutil.Error:
                    pass
            self.peak = max(self.peak, total)
            time.sleep(0.2)

    def close(self) -> int:
        self.stop.set()
        self.thread.join()
        return self.peak


CLIENT = r"""
import json, os, sys, time
import pandas as pd
from sklearn.metrics import r2_score
from Kestrove.bi.engine import catalog, modelling
data, models, test = sys.argv[1:4]
started = time.perf_counter()
result = modelling.train(data, "y", "regression", None, None, models, None)
trained = time.perf_counter()
os.environ["KESTROVE_PREDICTIONS"] = data + "-predictions"
modelling.score(data, result["model_slug"], None, models)
scored = time.perf_counter()
frame = pd.read_parquet(test)
model = catalog.load_model(result["model_slug"], models)
r2 = r2_score(frame["y"], model.predict(frame.drop(columns="y")))
peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
print(json.dumps({"rounds": model.estimator_.steps[-1][1].n_iter_, "train_s": trained - started, "score_dataset_s": scored - trained, "test_r2": r2,
                  "holdout_r2": result["model_evaluation_results"][0]["holdout_r2"],
                  "client_peak_mb": peak / 1024}))
"""

ONE_MACHINE = r"""
import json, sys, time
import pandas as pd
from sklearn.metrics import r2_score
from Kestrove.bi.engine import catalog, modelling
data, models, test, rows = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
frame = pd.read_parquet(data)
sample = frame.sample(n=min(rows, len(frame)), random_state=0)
del frame
started = time.perf_counter()
result = modelling.train(sample, "y", "regression", None, None, models, None)
seconds = time.perf_counter() - started
test = pd.read_parquet(test)
model = catalog.load_model(result["model_slug"], models)
r2 = r2_score(test["y"], model.predict(test.drop(columns="y")))
peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
print(json.dumps({"train_s": seconds, "test_r2": r2, "peak_mb": peak / 1024,
                  "algorithm": catalog.load_model(result["model_slug"], models).metadata_["algorithm"]}))
"""


def start_cluster(workers: int, memory_limit: str, port: int):
    env = dict(os.environ)
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", str(port), "--dashboard-address", ":0"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    address = f"tcp://127.0.0.1:{port}"
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers",
                               str(workers), "--nthreads", "1", "--memory-limit", memory_limit],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    from distributed import Client

    with Client(address, timeout=60) as client:
        client.wait_for_workers(workers, timeout=120)
    return address, [scheduler, worker]


def reference(root: Path, env: dict, args: argparse.Namespace) -> dict:
    """The engine on one machine, its default search, on a sample of the training rows."""
    single = subprocess.run([sys.executable, "-c", ONE_MACHINE, str(root / "train"), str(root / "models"),
                             str(root / "test.parquet"), str(args.sample)],
                            env=dict(env, KESTROVE_TIME_BUDGET=args.budget), stdout=subprocess.PIPE,
                            text=True, check=True)
    return json.loads(single.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory-limit", default="2GB")
    parser.add_argument("--sample", type=int, default=200_000, help="rows of the one-machine reference")
    parser.add_argument("--budget", default="60", help="KESTROVE_TIME_BUDGET of the one-machine run")
    parser.add_argument("--no-reference", action="store_true", help="leave out the one-machine run")
    parser.add_argument("--port", type=int, default=8799)
    parser.add_argument("--json", metavar="PATH")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="bench-spread-") as tmp:
        root = Path(tmp)
        started = time.perf_counter()
        write_dataset(root / "train", args.rows, args.files)
        make(200_000, seed=7).to_parquet(root / "test.parquet", index=False)
        print(f"data: {args.rows} rows in {args.files} files, "
              f"{sum(p.stat().st_size for p in (root / 'train').iterdir()) / 1e6:.0f} MB, "
              f"written in {time.perf_counter() - started:.0f} s", flush=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVE_")}
        env.update(KESTROVE_HOME=str(root / "home"), KESTROVE_PROGRESS="0")
        address, cluster = start_cluster(args.workers, args.memory_limit, args.port)
        try:
            client = subprocess.Popen([sys.executable, "-c", CLIENT, str(root / "train"), str(root / "models"),
                                       str(root / "test.parquet")], env=dict(env, KESTROVE_DASK_SCHEDULER=address),
                                      stdout=subprocess.PIPE, text=True)
            tree = TreePeak([client.pid] + [p.pid for p in cluster])
            out, _ = client.communicate()
            spread = json.loads(out.strip().splitlines()[-1])
            spread["tree_peak_mb"] = tree.close() / 2**20
        finally:
            for process in cluster:
                process.terminate()
                process.wait(30)
        print("spread:", json.dumps(spread), flush=True)
        one = None if args.no_reference else reference(root, env, args)
        print("one machine:", json.dumps(one), flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps({"args": vars(args), "spread": spread, "one_machine": one}, indent=2))


if __name__ == "__main__":
    main()
