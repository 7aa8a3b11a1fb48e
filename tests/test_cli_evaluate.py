"""A stored model judged on labelled rows after training: 'kestrove evaluate' and
Kestrove.evaluate, and permutation importance measured by 'kestrove report --importance'.

Every figure is checked against scikit-learn's metrics on the model's own predictions."""

from __future__ import annotations

import csv
import json
import math
import os
import random
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics

SLUG = re.compile(r"model-\d{8}-\d{6}-[0-9a-f]{16}")
HEADER = ["x1", "noise", "c"]


def ok(result: subprocess.CompletedProcess) -> str:
    assert result.returncode == 0, f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    return result.stdout


def write(path: Path, rows: List[list]) -> None:
    with open(path, "w", newline="") as handle:
        csv.writer(handle).writerows(rows)


class Site:
    """A data directory with a user and a token, and training and test files in which x1
    decides the target, 'noise' is noise and 'c' a category."""

    def __init__(self, root: Path) -> None:
        self.home, self.work = root / "home", root / "work"
        self.work.mkdir(parents=True)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVE_")}
        self.env.update(KESTROVE_HOME=str(self.home), COLUMNS="100")
        ok(self.run("user", "add", "ann@example.org", "ann"))
        self.env["KESTROVE_TOKEN"] = ok(self.run("token", "new", "ann")).strip()
        rng = random.Random(11)
        rows = []
        for _ in range(240):
            x = round(rng.uniform(0, 10), 2)
            # 'late' is the minority class, about a third of the rows
            rows.append([x, round(rng.uniform(0, 1), 3), rng.choice("ab"),
                         "late" if x + rng.gauss(0, 1.2) > 6.5 else "on_time",
                         round(2 * x + rng.gauss(0, 1), 3)])
        train, test = rows[:160], rows[160:]
        write(self.work / "train.csv", [HEADER + ["status"]] + [r[:4] for r in train])
        write(self.work / "amounts.csv", [HEADER + ["amount"]] + [r[:3] + [r[4]] for r in train])
        # Two rows the figures cannot use: a missing target, and a class never seen in training.
        test_rows = [r[:4] for r in test]
        test_rows[2][3] = ""
        test_rows[5][3] = "cancelled"
        write(self.work / "test.csv", [HEADER + ["status"]] + test_rows)
        amounts = [r[:3] + [r[4]] for r in test]
        amounts[4][3] = "unknown"
        write(self.work / "amounts_test.csv", [HEADER + ["amount"]] + amounts)
        write(self.work / "unlabelled.csv", [HEADER] + [r[:3] for r in test])

    def run(self, *args: str, **env: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-m", "Kestrove", *args], env={**self.env, **env}, cwd=str(self.work),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)


@pytest.fixture(scope="module")
def site(tmp_path_factory) -> Site:
    return Site(tmp_path_factory.mktemp("evaluate"))


@pytest.fixture(scope="module")
def slugs(site) -> Dict[str, str]:
    found = {}
    for kind, data, target, learner in (("classification", "train.csv", "status", "Logistic Regression"),
                                        ("regression", "amounts.csv", "amount", "Linear Regression")):
        out = ok(site.run("train", data, "--target", target, "--include", learner, "--time-budget", "60"))
        found[kind] = SLUG.search(out.split("model slug:")[1]).group(0)
    return found


def usable(site: Site, name: str, target: str) -> pd.DataFrame:
    """The rows of a test file whose target the model can be judged on, as the test sees them."""
    frame = pd.read_csv(site.work / name)
    if target == "status":
        return frame[frame[target].isin(["late", "on_time"])].reset_index(drop=True)
    values = pd.to_numeric(frame[target], errors="coerce")
    return frame[values.notna()].assign(**{target: values[values.notna()]}).reset_index(drop=True)


def model(site: Site, slug: str):
    from Kestrove import load_model

    return load_model(slug, str(site.home / "models"))


def shown_figures(stdout: str) -> Dict[str, float]:
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^(\w+)\s+(-?\d+\.\d{4})\b", stdout, re.M)}


def test_classification_figures_on_labelled_rows_match_scikit_learn(site, slugs):
    slug = slugs["classification"]
    rows = usable(site, "test.csv", "status")
    loaded = model(site, slug)
    proba = loaded.predict_proba(rows[HEADER])
    classes = list(loaded.classes_)
    predicted = np.asarray(classes, dtype=object)[proba.argmax(axis=1)]
    truth = rows["status"].to_numpy(dtype=object)
    level = loaded.metadata_["label_level"]
    expected = {
        "accuracy": metrics.accuracy_score(truth, predicted),
        "balanced_accuracy": metrics.balanced_accuracy_score(truth, predicted),
        "log_loss": metrics.log_loss(truth, proba, labels=classes),
        "roc_auc": metrics.roc_auc_score(truth == level, proba[:, classes.index(level)]),
        "macro_f1": metrics.f1_score(truth, predicted, average="macro"),
    }

    result = site.run("evaluate", slug, "test.csv")
    out = ok(result)
    assert f"model {slug} (Logistic Regression, predicting 'status') on test.csv:" in out
    assert f"{len(rows)} of 80 rows used; 2 refused:" in out
    assert "  1 row: the target is missing (data row 3)" in out
    assert "  1 row: the target holds a class the model never learned ('cancelled') (data row 6)" in out
    figures = shown_figures(out)
    for name, value in expected.items():
        assert figures[name] == pytest.approx(round(value, 4), abs=1e-4), name
    assert re.search(r"^accuracy\s+[0-9.]+\s+ranking metric; 0\.\d+ cross-validated in training$",
                     out, re.M), out
    assert re.search(rf"^roc_auc\s+[0-9.]+\s+class '{level}' against the others$", out, re.M), out

    # Every class's own figures, the minority's among them, whichever level the run used.
    p, r, f, support = metrics.precision_recall_fscore_support(truth, predicted, labels=classes, average=None)
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if re.match(r"class\s+precision\s+recall\s+f1\s+roc_auc\s+rows$", line))
    table = {line.split()[0]: line.split()[1:] for line in lines[start + 1:]}
    assert set(table) == set(classes)
    for i, name in enumerate(classes):
        auc = metrics.roc_auc_score(truth == name, proba[:, i])
        assert [float(v) for v in table[name][:4]] == pytest.approx(
            [round(p[i], 4), round(r[i], 4), round(f[i], 4), round(auc, 4)], abs=1e-4), name
        assert int(table[name][4]) == support[i]
    assert "The model's label level, 'late' (the least frequent class), is the class" in " ".join(out.split())

    document = json.loads(ok(site.run("--json", "evaluate", slug, "test.csv")))
    assert document["rows_used"] == len(rows) and document["rows"] == 80
    assert [r["rows"] for r in document["refused"]] == [1, 1]
    for name, value in expected.items():
        assert document["figures"][name] == pytest.approx(value, rel=1e-9), name
    late = next(c for c in document["per_class"] if c["class"] == "late")
    assert late["recall"] == pytest.approx(r[classes.index("late")], rel=1e-9)


def test_regression_figures_through_the_command_and_python_agree_with_scikit_learn(site, slugs):
    import Kestrove

    slug = slugs["regression"]
    rows = usable(site, "amounts_test.csv", "amount")
    predicted = model(site, slug).predict(rows[HEADER])
    truth = rows["amount"].to_numpy(dtype=float)
    expected = {"r2": metrics.r2_score(truth, predicted),
                "rmse": math.sqrt(metrics.mean_squared_error(truth, predicted)),
                "mae": metrics.mean_absolute_error(truth, predicted)}

    out = ok(site.run("evaluate", slug, "amounts_test.csv"))
    assert f"{len(rows)} of 80 rows used; 1 refused:" in out
    assert "  1 row: the target is not a finite number (data row 5)" in out
    figures = shown_figures(out)
    assert {k: figures[k] for k in expected} == pytest.approx({k: round(v, 4) for k, v in expected.items()}, abs=1e-4)

    frame = pd.read_csv(site.work / "amounts_test.csv")
    found = Kestrove.evaluate(slug, frame, str(site.home / "models"))
    assert found["figures"] == pytest.approx(expected, rel=1e-9)
    assert found["rows_used"] == len(rows) and found["refused"][0]["first_rows"] == [5]


def test_a_file_without_the_target_is_refused_clearly(site, slugs):
    result = site.run("evaluate", slugs["classification"], "unlabelled.csv")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == (
        f"kestrove: error: data lacks the target column 'status' that model '{slugs['classification']}' "
        "predicts: figures need the actual values beside the model's predictions; its columns are: "
        "x1, noise, c\n")


def test_report_measures_importance_on_a_labelled_file(site, slugs, tmp_path):
    from sklearn.inspection import permutation_importance

    slug = slugs["classification"]
    page = tmp_path / "report.html"
    out = ok(site.run("report", slug, "--importance", "test.csv", "-o", str(page)))
    rows = usable(site, "test.csv", "status")
    assert re.match(rf"permutation importance measured on {len(rows)} rows of test.csv \(accuracy lost when "
                    r"a column is shuffled\): x1 0\.\d+, ", out), out
    text = page.read_text()
    assert f"Measured after training on {len(rows)} labelled rows of test.csv (2 refused: " in text
    assert text.count('alt="permutation feature importance"') == 1

    loaded = model(site, slug)
    codes = np.array([list(loaded.classes_).index(v) for v in rows["status"]])
    reference = permutation_importance(loaded.estimator_, rows[HEADER], codes, scoring="accuracy", n_repeats=3,
                                       random_state=loaded.metadata_["seed"])
    measured = json.loads(ok(site.run("--json", "report", slug, "--importance", "test.csv", "-o",
                                      str(tmp_path / "again.html"))))["permutation_importance"]
    by_column = {c["column"]: c["mean"] for c in measured["columns"]}
    assert by_column == pytest.approx(dict(zip(HEADER, reference.importances_mean.round(5))), abs=1e-5)
    assert measured["columns"][0]["column"] == "x1" and by_column["x1"] > 5 * abs(by_column["noise"])


def test_a_report_whose_training_had_no_time_for_importance_says_how_to_measure_it(site, slugs):
    from Kestrove.bi.store import items
    from Kestrove.cli.report import render

    slug = slugs["regression"]
    meta = items.read_metadata(str(site.home / "models"), slug, "model")[1]
    meta["diagnostics"]["permutation_importance"] = {
        "skipped": "it would take about 13.4 s, and the time budget leaves 0.2 s"}
    page = render(slug, meta)
    assert (f"Not measured: it would take about 13.4 s, and the time budget leaves 0.2 s. 'kestrove report "
            f"{slug} --importance FILE' measures it on the labelled rows of a data file.") in page
    measured = {"scoring": "r2", "rows": 79, "repeats": 3, "refused": [],
                "columns": [{"column": "x1", "mean": 1.2, "std": 0.1}]}
    page = render(slug, meta, measured, "amounts_test.csv")
    assert ("Measured after training on 79 labelled rows of amounts_test.csv: the stored model&#x27;s "
            "predictions with each column shuffled 3 times. In training it was not measured: it would take "
            "about 13.4 s") in page
    assert 'alt="permutation feature importance"' in page


@pytest.mark.parametrize("setting, level, rule", [
    (None, "late", "by default the least frequent class; --label-level picks another"),
    ("frequent", "on_time", "by default the most frequent class; --label-level picks another"),
])
def test_the_command_describes_the_rarest_class_unless_told_otherwise(site, setting, level, rule):
    env = {"KESTROVE_LABEL_LEVEL": setting} if setting else {}
    result = site.run("train", "train.csv", "--target", "status", "--include", "Naive Bayes", "--time-budget", "60",
                      **env)
    title = " ".join(ok(result).split("algorithm ")[0].split())
    assert f"precision, recall, f1 and roc_auc describe the class '{level}' against the others ({rule})" in title
    slug = SLUG.search(result.stdout.split("model slug:")[1]).group(0)
    assert model(site, slug).metadata_["label_level"] == level
    page = ok(site.run("models", "show", slug))
    assert re.search(rf"^label_level:\s+{level}$", page, re.M), page
    if setting is None:
        assert "(default: the least frequent class; KESTROVE_LABEL_LEVEL=frequent makes it the most frequent)" in \
            " ".join(ok(site.run("train", "--help")).split())
