"""Whether a training run keeps its time budget: the whole run (search, refit, rules, report
figures, storing) against 1.1 x budget + 1 s.

Two synthetic frames, made here (nothing is downloaded): a small one (1,000 rows) and one of
10^5 rows, each with 10 numeric columns, a text column of 5 levels and one of 300 levels, a
binary target. Each budget runs in a fresh process (``--one``) so that imports and warm
caches count as a user's first run would; the table gives the wall time of
``modelling.train`` and whether it kept within the bound.

Run::

    taskset -c 2-5 .venv/bin/python bench/bench_budget.py --budgets 2,5,20,60 --cores 4
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

SIZES = {"small": 1_000, "1e5": 100_000}


def frame(rows: int, seed: int = 3):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(rows, 10)), columns=[f"x{i}" for i in range(10)])
    data["few"] = rng.choice(["a", "b", "c", "d", "e"], rows)
    many = rng.integers(0, 300, rows)
    data["many"] = np.char.add("m", many.astype(str))
    effect = rng.normal(0, 1, 300)[many]
    logit = data["x0"] * data["x1"] + np.sin(data["x2"]) + effect + (data["few"] == "a")
    data["label"] = np.where(logit + rng.normal(0, 1, rows) > 0.5, "yes", "no")
    return data


def one(size: str, budget: float) -> None:
    from Kestrove.bi.engine import modelling

    data = frame(SIZES[size])
    os.environ["KESTROVE_TIME_BUDGET"] = str(budget)
    with tempfile.TemporaryDirectory() as folder:
        started = time.perf_counter()
        modelling.train(data, "label", None, None, None, folder, None)
        seconds = time.perf_counter() - started
    print(json.dumps({"size": size, "budget": budget, "seconds": seconds}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--budgets", default="2,5,20,60")
    parser.add_argument("--sizes", default="small,1e5")
    parser.add_argument("--cores", type=int, default=4)
    parser.add_argument("--one", nargs=2, metavar=("SIZE", "BUDGET"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        one(args.one[0], float(args.one[1]))
        return
    env = dict(os.environ, KESTROVE_N_JOBS=str(args.cores), OMP_NUM_THREADS=str(args.cores))
    print("| data | budget (s) | run (s) | bound 1.1 B + 1 (s) | kept |")
    print("|---|---|---|---|---|")
    for size in args.sizes.split(","):
        for budget in (float(b) for b in args.budgets.split(",")):
            with tempfile.TemporaryDirectory() as home:
                out = subprocess.run([sys.executable, __file__, "--one", size, str(budget)],
                                     env=dict(env, KESTROVE_HOME=home), capture_output=True,
                                     text=True, check=True)
            seconds = json.loads(out.stdout.strip().splitlines()[-1])["seconds"]
            bound = 1.1 * budget + 1.0
            print(f"| {size} | {budget:g} | {seconds:.1f} | {bound:.1f} | "
                  f"{'yes' if seconds <= bound else 'no'} |", flush=True)


if __name__ == "__main__":
    main()
