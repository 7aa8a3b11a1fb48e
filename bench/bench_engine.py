"""Hold-out scores of the engine's default search against a default random forest and FLAML.

For each bundled scikit-learn data set the rows are split 75/25 (stratified for classes).
The engine trains on the 75 % with ``prediction_algorithm=None`` and scores the 25 %;
scikit-learn's ``RandomForest*`` with default settings (mean over five seeds) and FLAML's ``AutoML`` (given the
wall-clock time the engine took, when FLAML is installed) train and score on the same rows.
Scores are accuracy x 100 for classification and R2 x 100 for regression.

Usage: python bench/bench_engine.py [--no-extras] [--datasets breast_cancer,wine,...]

``--no-extras`` hides xgboost, torch and tensorflow, as on an installation without them.
The last lines give the cold import time of the engine modules (``python -X importtime``).
"""

from __future__ import annotations

import argparse
import logging
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

FOREST_SEEDS = range(5)
DATASETS = {
    "breast_cancer": "classification",
    "wine": "classification",
    "digits": "classification",
    "diabetes": "regression",
}


def load(name):
    from sklearn import datasets

    bunch = getattr(datasets, f"load_{name}")(as_frame=True)
    return bunch.frame, "target"


def score(app_type, truth, predicted):
    from sklearn.metrics import accuracy_score, r2_score

    if app_type == "classification":
        return 100.0 * accuracy_score(truth, predicted)
    return 100.0 * r2_score(truth, predicted)


def run_engine(train, test, target, directory):
    from Kestrove.bi.master import KestroveQuillon

    started = time.perf_counter()
    result = KestroveQuillon(target=target, train_data=train, test_data=test.drop(columns=target),
                             model_directory=directory).fit()
    seconds = time.perf_counter() - started
    records = result["model result"]["model_evaluation_results"]
    chosen = next(r["algorithm"] for r in records if r["status"] == "selected")
    predicted = result["score result"]["predicted data"][f"predicted_{target}"]
    return predicted.to_numpy(), chosen, seconds


def forest_score(app_type, train, test, target):
    """Mean score of default forests over five seeds: a default forest is random, and one
    seed's luck moves accuracy on a few hundred rows by a point or more."""
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    model = RandomForestClassifier if app_type == "classification" else RandomForestRegressor
    scores = []
    for seed in FOREST_SEEDS:
        fitted = model(random_state=seed).fit(train.drop(columns=target), train[target])
        scores.append(score(app_type, test[target], fitted.predict(test.drop(columns=target))))
    return float(np.mean(scores)), float(np.min(scores)), float(np.max(scores))


def run_flaml(app_type, train, test, target, budget):
    try:
        from flaml import AutoML
    except ImportError:
        return None
    automl = AutoML()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        automl.fit(train.drop(columns=target), train[target], task=app_type,
                   time_budget=max(1.0, budget), seed=0, verbose=0)
    return automl.predict(test.drop(columns=target))


def import_time(module):
    out = subprocess.run([sys.executable, "-X", "importtime", "-c", f"import {module}"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    lines = [l for l in out.stderr.splitlines() if l.startswith("import time:")]
    # The last line is the module itself; its cumulative column covers everything it imported.
    return int(lines[-1].split("|")[1]) / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-extras", action="store_true")
    parser.add_argument("--datasets", default=",".join(DATASETS))
    args = parser.parse_args()
    if args.no_extras:
        from Kestrove.bi.engine import algorithms

        def missing(module):
            raise ModuleNotFoundError(f"No module named '{module}'")

        algorithms.import_extra = missing
    logging.basicConfig(level=logging.WARNING)
    from sklearn.model_selection import train_test_split

    rows = []
    with tempfile.TemporaryDirectory() as directory:
        for name in args.datasets.split(","):
            app_type = DATASETS[name]
            frame, target = load(name)
            stratify = frame[target] if app_type == "classification" else None
            train, test = train_test_split(frame, test_size=0.25, random_state=0, stratify=stratify)
            predicted, chosen, seconds = run_engine(train, test, target, directory)
            ours = score(app_type, test[target], predicted)
            forest, forest_low, forest_high = forest_score(app_type, train, test, target)
            flaml_pred = run_flaml(app_type, train, test, target, seconds)
            flaml = None if flaml_pred is None else score(app_type, test[target], flaml_pred)
            rows.append({
                "dataset": name,
                "metric": "accuracy" if app_type == "classification" else "R2",
                "engine": round(ours, 2),
                "chosen": chosen,
                "seconds": round(seconds, 1),
                "default RF (mean)": round(forest, 2),
                "RF range": f"{forest_low:.2f}-{forest_high:.2f}",
                "FLAML same time": None if flaml is None else round(flaml, 2),
                ">= RF": ours >= forest,
                "within 1 of FLAML": None if flaml is None else ours >= flaml - 1.0,
            })
            print(f"done {name}", file=sys.stderr)
    with pd.option_context("display.width", 200, "display.max_columns", 20):
        print(pd.DataFrame(rows).to_string(index=False))
    print()
    for module in ("Kestrove.bi.master", "Kestrove.bi.preprocessing", "Kestrove.Quillon"):
        seconds = import_time(module)
        shown = "not importable here" if seconds is None else f"{seconds:.3f} s"
        print(f"cold import {module}: {shown}")


if __name__ == "__main__":
    main()
