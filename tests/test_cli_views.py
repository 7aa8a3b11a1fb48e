"""What the command line shows of runs and models: runs tied to their models, a short
'models show' page, the evaluation table in a narrow terminal, and the wording of notes."""

from __future__ import annotations

import csv
import json
import os
import random
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

import pytest
from testkit import clean_env, command, ok

QUICK = "Naive Bayes,Logistic Regression"
SLUG = re.compile(r"model-\d{8}-\d{6}-[0-9a-f]{16}")


class Site:
    """A data directory with a user and a token, and a work folder with small data sets."""

    def __init__(self, root: Path) -> None:
        self.home, self.work = root / "home", root / "work"
        self.work.mkdir(parents=True)
        self.env = dict(clean_env(self.home), COLUMNS="100")
        ok(self.run("user", "add", "ann@example.org", "ann"))
        self.env["KESTROVE_TOKEN"] = ok(self.run("token", "new", "ann")).strip()
        rng = random.Random(7)
        rows = []
        for _ in range(80):
            x = round(rng.uniform(0, 10), 2)
            # a year column with one value in every row: a note quotes that value
            rows.append([x, rng.choice("ab"), 2013, "yes" if x + rng.gauss(0, 1) > 5 else "no"])
        self.write("train.csv", [["x1", "c", "year", "label"]] + rows)
        self.write("amounts.csv", [["x1", "x2", "amount"]] + [
            [r[0], round(rng.uniform(0, 1), 3), round(3 * r[0] + rng.gauss(0, 1), 3)] for r in rows])

    def write(self, name: str, rows: List[list]) -> None:
        with open(self.work / name, "w", newline="") as handle:
            csv.writer(handle).writerows(rows)

    def run(self, *args: str, **env: str) -> subprocess.CompletedProcess:
        return subprocess.run(command(*args), env={**self.env, **env}, cwd=str(self.work), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=600)

    def train(self, *args: str, **env: str) -> subprocess.CompletedProcess:
        result = self.run("train", *args, "--time-budget", "60", **env)
        ok(result)
        return result


@pytest.fixture(scope="module")
def site(tmp_path_factory) -> Site:
    return Site(tmp_path_factory.mktemp("views"))


@pytest.fixture(scope="module")
def runs(site) -> Dict[str, subprocess.CompletedProcess]:
    """A classification run (a line per step, one thread) and a regression run."""
    return {
        "classification": site.train("train.csv", "--target", "label", "--include", QUICK, "-v",
                                     KESTROVE_N_JOBS="1"),
        "regression": site.train("amounts.csv", "--target", "amount", "--include", "Linear Regression", "-v"),
    }


def slug_of(result: subprocess.CompletedProcess) -> str:
    return SLUG.search(result.stdout.split("model slug:")[1]).group(0)


# ---------------------------------------------------------------------------------------------
# Runs and models name each other


def test_logs_and_models_name_each_other(site, runs):
    slugs = {kind: slug_of(result) for kind, result in runs.items()}
    logs = json.loads(ok(site.run("--json", "logs")))["logs"]
    by_slug = {entry["slug"]: entry for entry in logs if entry["slug"]}
    assert set(by_slug) == set(slugs.values())
    assert by_slug[slugs["classification"]]["target"] == "label"
    assert by_slug[slugs["classification"]]["metric"] == "accuracy"
    assert by_slug[slugs["regression"]]["target"] == "amount"
    assert by_slug[slugs["regression"]]["metric"] == "r2"

    text = ok(site.run("logs")).splitlines()
    assert "MODEL" in text[0] and "TARGET" in text[0] and "METRIC" in text[0]
    line = next(line for line in text if slugs["classification"] in line)
    assert line.split()[0] == str(by_slug[slugs["classification"]]["id"])
    assert re.search(r"\blabel\s+accuracy 0\.\d+$", line), line

    models = {m["slug"]: m for m in json.loads(ok(site.run("--json", "models")))["models"]}
    for kind, slug in slugs.items():
        assert models[slug]["log_id"] == by_slug[slug]["id"]
    assert models[slugs["classification"]]["data_file"] == "train.csv"
    assert models[slugs["regression"]]["target"] == "amount"
    listing = ok(site.run("models")).splitlines()
    assert "TARGET" in listing[0] and "DATA FILE" in listing[0] and "LOG" in listing[0]
    row = next(line for line in listing if slugs["regression"] in line).split()
    assert "amount" in row and "amounts.csv" in row and str(by_slug[slugs["regression"]]["id"]) in row

    page = ok(site.run("models", "show", slugs["regression"]))
    assert re.search(rf"^job log id:\s+{by_slug[slugs['regression']]['id']}$", page, re.M), page
    assert re.search(r"^data_file:\s+amounts\.csv$", page, re.M), page


def test_a_failed_run_names_no_model(site, runs):
    failed = site.run("train", "train.csv", "--target", "no_such_column")
    assert failed.returncode == 1
    [entry] = [e for e in json.loads(ok(site.run("--json", "logs", "--failed")))["logs"]]
    assert entry["slug"] is None and entry["target"] is None


# ---------------------------------------------------------------------------------------------
# 'models show': a page of short lines; the arrays in --json


def test_models_show_is_a_page_of_short_lines(site, runs):
    slug = slug_of(runs["classification"])
    page = ok(site.run("models", "show", slug, COLUMNS="100"))
    # every line but the folder's path, which is as long as it is
    head = [line for line in page.split("\nevaluation:")[0].splitlines() if not line.startswith("folder:")]
    assert len(head) > 20 and max(len(line) for line in head) <= 100, max(head, key=len)
    assert re.search(r"^  roc:\s+auc [0-9.]+, \d+ points$", page, re.M), page
    assert re.search(r"^  confusion matrix:\s+2 x 2, \d+ of \d+ rows on the diagonal$", page, re.M), page
    assert re.search(r"^  permutation importance:\s+top 2 of 2 columns by accuracy lost: x1 ", page, re.M), page
    # The evaluation as train shows it: the ranking figure and the times first, in the width.
    evaluation = page.split("\nevaluation:\n")[1].split("\n--json gives")[0].splitlines()
    assert max(len(line) for line in evaluation) <= 100
    header = next(line for line in evaluation if line.startswith("algorithm "))
    assert re.split(r"\s{2,}", header)[:6] == ["algorithm", "status", "accuracy", "fit ms", "predict ms",
                                               "holdout accuracy"], header
    diagnostics = json.loads(ok(site.run("--json", "models", "show", slug)))["model"]["metadata"]["diagnostics"]
    assert len(diagnostics["roc"]["fpr"]) > 2 and diagnostics["prediction_rules"]


# ---------------------------------------------------------------------------------------------
# The evaluation table


def _table(stdout: str) -> List[str]:
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("algorithm "))
    return lines[start:start + 3]


@pytest.mark.parametrize("level", [None, "no"])
def test_a_narrow_terminal_shows_score_fit_and_predict_times(site, level):
    result = site.train("train.csv", "--target", "label", "--include", QUICK,
                        *(["--label-level", level] if level else []), COLUMNS="80")
    header, *rows = _table(result.stdout)
    columns = re.split(r"\s{2,}", header)
    assert columns[:6] == ["algorithm", "status", "accuracy", "fit ms", "predict ms", "holdout accuracy"], header
    for row in rows:
        cells = re.split(r"\s{2,}", row)
        assert re.fullmatch(r"0\.\d{3}|1\.000", cells[2]) and all(re.fullmatch(r"<0\.1|\d+(\.\d)?", c) for c in cells[3:5]), row
        assert float(cells[3].lstrip("<")) > 0
    title = " ".join(result.stdout.split("algorithm ")[0].split())
    if level is None:
        with open(site.work / "train.csv", newline="") as handle:
            labels = [row["label"] for row in csv.DictReader(handle)]
        rarest = min(sorted(set(labels)), key=labels.count)
        assert f"describe the class '{rarest}' against the others (by default the least frequent class; " \
               "--label-level picks another)" in title, title
    else:
        assert "describe the class 'no' against the others (the level given with --label-level)" in title, title


# ---------------------------------------------------------------------------------------------
# Wording


def test_notes_and_step_lines_read_plainly(runs):
    err = runs["classification"].stderr
    out = runs["classification"].stdout
    assert "np.int64" not in err + out
    assert "column 'year' dropped: a single value (2013) in every row" in out
    assert "training on at most 1 thread\n" in err
    figure = re.search(r"selected \S.* \(cv accuracy = ([0-9.]+)\)", err).group(1)
    assert len(figure.replace("0.", "", 1).lstrip("0")) <= 4, figure
    steps = [tuple(map(int, m)) for m in re.findall(r"^kestrove: step (\d+) of (\d+):", err, re.M)]
    totals = {total for _, total in steps}
    assert len(totals) == 1 and steps[-1][0] == steps[-1][1], steps
    assert re.search(rf"^kestrove: step {steps[-1][0]} of {steps[-1][0]}: final fit of ", err, re.M)
    assert "surrogate tree" in err and "fidelity" in err
    assert "kestrove: time budget 60 s, as given\n" in err  # given as --time-budget 60
    # The engine's warnings name no module of ours.
    assert re.search(r"^kestrove: WARNING: the hold-out part has only \d+ rows", err, re.M), err
    assert not re.search(r"^kestrove: \w+: Kestrove\.", err, re.M), err

    regression = runs["regression"].stderr
    assert "fidelity" not in regression
    assert re.search(r"surrogate tree: \d+ leaves, r2 -?[0-9.]+ against the model's predictions", regression)


def test_a_missing_heavy_library_is_said_to_be_missing(site):
    if subprocess.run([sys.executable, "-c", "import importlib.util, sys; "
                       "sys.exit(importlib.util.find_spec('tensorflow') is None)"]).returncode == 0:
        pytest.skip("tensorflow is installed here")
    result = site.run("--json", "train", "train.csv", "--target", "label", "--time-budget", "5",
                      "--include", "Naive Bayes,Neural Network (TensorFlow)")
    records = {r["algorithm"]: r for r in json.loads(ok(result))["model_evaluation_metrics"]}
    note = records["Neural Network (TensorFlow)"]["note"]
    assert note == 'not installed: pip install "Kestrove[tensorflow]"', note


def test_models_remove_says_it_once(site):
    slug = slug_of(site.train("train.csv", "--target", "label", "--include", "Naive Bayes"))
    removed = site.run("models", "remove", slug)
    assert ok(removed) == f"removed {slug} ({removed.stdout.split('(')[1]}"
    assert "removed" not in removed.stderr, removed.stderr


@pytest.mark.skipif(sys.platform == "win32", reason="pseudo-terminals are POSIX")
def test_an_80_column_terminal_keeps_the_bars_figure(site):
    import fcntl
    import pty
    import struct
    import termios

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    env = {k: v for k, v in site.env.items() if k != "COLUMNS"}
    process = subprocess.Popen(command("train", "train.csv", "--target", "label", "--include",
                                       "Logistic Regression,Naive Bayes", "--time-budget", "60"),
                               stdin=slave, stdout=slave, stderr=slave, env=env, cwd=str(site.work))
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    shown = b"".join(chunks).decode(errors="replace")
    assert process.wait(timeout=600) == 0, shown
    frames = [re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", f).rstrip() for f in shown.split("\r")]
    frames = [f for f in frames if f.startswith("Training ")]
    with_best = [f for f in frames if "best accuracy" in f]
    assert with_best, frames
    for frame in with_best:
        assert len(frame) <= 80, frame
        assert re.search(r"best accuracy (0\.\d+|1)( |$)", frame) and not frame.endswith("best accuracy 0"), frame
