"""What a user of the command line sees: progress, the job log's reasons, usage errors before
any job, standard output as a file, owners, forecast keys and the choice of learners."""

from __future__ import annotations

import csv
import io
import json
import logging
import os
import random
import subprocess
import sys
from importlib import metadata
from pathlib import Path
from typing import Dict, List

import pytest
from testkit import clean_env, command, ok

import Kestrove

SEASONAL_CSV = Path(Kestrove.__file__).parent / "data" / "seasonal.csv"
QUICK = "Naive Bayes,Logistic Regression"


class Site:
    """A data directory with a user and a token, and a work folder with a small training set."""

    def __init__(self, root: Path) -> None:
        self.home, self.work = root / "home", root / "work"
        self.work.mkdir(parents=True)
        self.env = clean_env(self.home)
        ok(self.run("user", "add", "ann@example.org", "ann", env=self.env))
        self.env["KESTROVE_TOKEN"] = ok(self.run("token", "new", "ann", env=self.env)).strip()
        rng = random.Random(7)
        rows = []
        for _ in range(80):
            x = round(rng.uniform(0, 10), 2)
            rows.append([x, rng.choice("ab"), "yes" if x + rng.gauss(0, 1) > 5 else "no"])
        with open(self.work / "train.csv", "w", newline="") as handle:
            csv.writer(handle).writerows([["x1", "c", "label"]] + rows)
        with open(self.work / "test.csv", "w", newline="") as handle:
            csv.writer(handle).writerows([["x1", "c"]] + [r[:2] for r in rows[:25]])

    def run(self, *args: str, env: Dict[str, str] = None) -> subprocess.CompletedProcess:
        return subprocess.run(command(*args), env=env or self.env, cwd=str(self.work), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=600)

    def logs(self) -> List[dict]:
        return json.loads(ok(self.run("logs", "--json", "--limit", "0")))["logs"]


@pytest.fixture(scope="module")
def site(tmp_path_factory) -> Site:
    return Site(tmp_path_factory.mktemp("ux"))


@pytest.fixture(scope="module")
def trained(site) -> dict:
    """A train job kept to two quick learners."""
    return json.loads(ok(site.run("train", "train.csv", "--target", "label", "--include", QUICK,
                                  "--time-budget", "60", "--json")))


# ---------------------------------------------------------------------------------------------
# Progress


def _under_pty(args: List[str], env: Dict[str, str], cwd: Path) -> str:
    """What a command writes to a fresh pseudo-terminal (one that reports no size)."""
    pty = pytest.importorskip("pty")
    master, slave = pty.openpty()
    process = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=str(cwd))
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    assert process.wait(timeout=600) == 0, b"".join(chunks).decode(errors="replace")
    return b"".join(chunks).decode(errors="replace")


@pytest.mark.skipif(sys.platform == "win32", reason="pseudo-terminals are POSIX")
def test_a_terminal_shows_a_bar_with_step_time_and_best(site):
    shown = _under_pty(command("train", "train.csv", "--target", "label", "--include", QUICK,
                               "--time-budget", "60"), site.env, site.work)
    frames = [f for f in shown.split("\r") if f.startswith("Training ")]
    assert frames, shown
    assert any("Logistic Regression" in f or "Naive Bayes" in f for f in frames)
    assert any(" of 60 s" in f for f in frames)
    assert any("best accuracy 0." in f for f in frames)
    assert any("final fit of" in f for f in frames)
    # the bar is cleared: the step lines of a pipe are not written as well
    assert "step 1 of" not in shown
    assert "model slug:" in shown


def test_a_pipe_gets_one_line_per_step_and_quiet_nothing(site, trained):
    piped = site.run("train", "train.csv", "--target", "label", "--include", QUICK, "--time-budget", "60")
    ok(piped)
    assert "\r" not in piped.stderr
    steps = [line for line in piped.stderr.splitlines() if line.startswith("kestrove: step ")]
    assert len(steps) >= 3 and steps[0].startswith("kestrove: step 1 of ")
    assert any("final fit of" in line and "best accuracy" in line for line in steps)
    quiet = site.run("train", "train.csv", "--target", "label", "--include", QUICK, "--time-budget", "60", "--quiet")
    ok(quiet)
    assert quiet.stderr == ""


def test_api_progress_goes_to_the_engine_logger(tmp_path, caplog, kestrove_home):
    import pandas as pd

    from Kestrove.bi.master import KestroveQuillon

    rng = random.Random(3)
    frame = pd.DataFrame({"x": [rng.uniform(0, 1) for _ in range(60)]})
    frame["y"] = (frame["x"] > 0.5).map({True: "p", False: "q"})
    with caplog.at_level(logging.INFO, logger="Kestrove.bi.engine.progress"):
        result = KestroveQuillon(target="y", train_data=frame, model_directory=tmp_path,
                                 include=["naive bayes"]).fit()
    steps = [r.getMessage() for r in caplog.records if r.name == "Kestrove.bi.engine.progress"]
    assert steps and steps[0].startswith("step 1 of ") and "Naive Bayes" in steps[0]
    assert [r["algorithm"] for r in result["model result"]["model_evaluation_results"]] == ["Naive Bayes"]
    caplog.clear()
    logging.getLogger("Kestrove.bi.engine.progress").setLevel(logging.WARNING)
    try:
        KestroveQuillon(target="y", train_data=frame, model_directory=tmp_path, include=["Naive Bayes"]).fit()
    finally:
        logging.getLogger("Kestrove.bi.engine.progress").setLevel(logging.NOTSET)
    assert not [r for r in caplog.records if r.name == "Kestrove.bi.engine.progress"]


# ---------------------------------------------------------------------------------------------
# The default install


def test_plotting_is_a_dependency_and_not_imported_with_the_package():
    required = [r for r in metadata.requires("Kestrove") or [] if r.lower().startswith("matplotlib")]
    assert any("extra ==" not in r for r in required), required
    code = "import sys, Kestrove, Kestrove.cli; print(sorted(m for m in ('matplotlib', 'tqdm') if m in sys.modules))"
    assert subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip() == "[]"


# ---------------------------------------------------------------------------------------------
# The job log


def test_logs_carry_the_reason_filters_and_typed_numbers(site, trained):
    failed = site.run("train", "train.csv", "--target", "nosuch", "--include", QUICK)
    assert failed.returncode == 1
    entries = site.logs()
    failure = next(e for e in entries if e["status"] == "failure")
    assert "target column 'nosuch" in failure["reason"]
    success = next(e for e in entries if e["status"] == "success")
    assert success["reason"] is None
    assert isinstance(success["seconds"], float) and success["seconds"] >= 0
    assert success["size_bytes"] == (site.work / "train.csv").stat().st_size
    only_failed = json.loads(ok(site.run("logs", "--failed", "--json")))["logs"]
    assert {e["status"] for e in only_failed} == {"failure"} and only_failed
    assert json.loads(ok(site.run("logs", "--since", "2999-01-01", "--json")))["logs"] == []
    assert len(json.loads(ok(site.run("logs", "--since", "1h", "--json", "--limit", "0")))["logs"]) == len(entries)
    text = ok(site.run("logs", "--failed"))
    header, row = text.splitlines()[:2]
    assert header.split()[-1] == "REASON" and "target column" in row
    assert len(text.splitlines()) == 1 + len(only_failed)
    # Unfiltered, the failures still give their reason; the successes leave it empty.
    header, *lines = ok(site.run("logs", "--limit", "0")).splitlines()
    assert header.split()[-1] == "REASON" and len(lines) == len(entries)
    by_id = {line.split()[0]: line for line in lines}
    for e in entries:
        assert ("target column" in by_id[str(e["id"])]) == (e["status"] == "failure")


def test_an_older_job_log_gains_the_reason_column(db_url, kestrove_home):
    from sqlalchemy import inspect, text

    from Kestrove.bi import database, models

    engine = database.get_engine(db_url)
    with engine.begin() as connection:
        connection.execute(text("ALTER TABLE job_log DROP COLUMN reason"))
        connection.execute(text("UPDATE kestrove_schema_version SET version = 2"))
    database.dispose_engine()
    engine = database.get_engine(db_url)
    assert "reason" in {c["name"] for c in inspect(engine).get_columns("job_log")}
    with engine.connect() as connection:
        assert connection.execute(text("SELECT version FROM kestrove_schema_version")).scalar() == models.SCHEMA_VERSION


# ---------------------------------------------------------------------------------------------
# Usage errors stop before any job


USAGE = [
    (["train", "train.csv", "--target", "label", "--time-budget", "abc"], "--time-budget: must be a number of seconds"),
    (["train", "train.csv", "--target", "label", "--time-budget", "0"], "--time-budget: must be a number of seconds above 0"),
    (["run", "train.csv", "test.csv", "--target", "label", "--time-budget", "-3"], "above 0"),
    (["train", "train.csv", "--target", "label", "--time-budget", "inf"], "above 0"),
    (["train", "train.csv", "--target", "label", "--metric", "speed"], "--metric: 'speed' is not a metric"),
    (["run", "train.csv", "test.csv", "--target", "label", "--algorithm", "Magic Forest"], "unknown learner 'Magic Forest'"),
    (["train", "train.csv", "--target", "label", "--include", "Random Forst"], "unknown learner 'Random Forst'"),
    (["train", "train.csv", "--target", "label", "--exclude", ","], "--exclude: names no learner"),
    (["logs", "--since", "last week"], "--since: 'last week' is neither an age"),
    (["logs", "--failed", "--status", "success"], "not allowed with argument"),
]


@pytest.mark.parametrize("words, message", USAGE, ids=[" ".join(w[-2:]) for w, _ in USAGE])
def test_a_malformed_option_exits_2_before_any_job(site, trained, words, message):
    before = len(site.logs())
    result = site.run(*words)
    assert result.returncode == 2, result.stdout + result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kestrove ") and message in lines[0], result.stderr
    assert result.stdout == ""
    as_json = site.run(*words, "--json")
    assert as_json.returncode == 2
    assert message in json.loads(as_json.stdout)["error"]
    assert len(site.logs()) == before


# ---------------------------------------------------------------------------------------------
# Conventions


def test_dash_output_writes_predictions_to_stdout(site, trained):
    result = site.run("score", "test.csv", "--training-slug", trained["slug"], "-o", "-")
    rows = list(csv.DictReader(io.StringIO(ok(result))))
    assert len(rows) == 25 and "predicted_label" in rows[0]
    assert "25 rows written to standard output" in result.stderr
    assert not (site.work / "-").exists()
    refused = site.run("score", "test.csv", "--training-slug", trained["slug"], "-o", "-", "--json")
    assert refused.returncode == 1 and "standard output" in json.loads(refused.stdout)["error"]


def test_forecast_to_stdout_and_its_json_keys(site):
    args = ["forecast", str(SEASONAL_CSV), "--column", "visitors", "--season", "12", "--fit", "--horizon", "5"]
    table = list(csv.DictReader(io.StringIO(ok(site.run(*args, "-o", "-")))))
    assert len(table) == 72 + 5 and list(table[0])[:4] == ["month", "visitors", "fitted", "one_step"]
    document = json.loads(ok(site.run(*args, "-o", "f.csv", "--json")))
    assert document["forecast_file"] == "f.csv" and (site.work / "f.csv").is_file()
    assert document["forecast_count"] == 5 and document["fitted_count"] == 72
    assert "forecast" not in document and "forecasts" not in document


def test_models_owner_is_the_kestrove_user(site, trained):
    listed = json.loads(ok(site.run("models", "--json")))["models"]
    assert [m["owner"] for m in listed if m["slug"] == trained["slug"]] == ["ann"]
    text = ok(site.run("models")).splitlines()
    assert text[0].split()[2] == "OWNER"
    assert next(line for line in text if line.startswith(trained["slug"])).split()[2] == "ann"


def test_help_spells_holt_winters():
    result = subprocess.run(command("--help"), stdout=subprocess.PIPE, text=True, check=True)
    assert "Holt-Winters forecast of one column" in result.stdout and "holt-Winters" not in result.stdout


# ---------------------------------------------------------------------------------------------
# Choosing the learners


def test_include_and_exclude_choose_the_learners(site, trained):
    assert {r["algorithm"] for r in trained["model_evaluation_metrics"]} == set(QUICK.split(","))
    document = json.loads(ok(site.run("train", "train.csv", "--target", "label", "--time-budget", "60", "--json",
                                      "--include", "Naive Bayes,Logistic Regression,Ensemble",
                                      "--exclude", "logistic regression")))
    assert {r["algorithm"] for r in document["model_evaluation_metrics"]} == {"Naive Bayes", "Ensemble"}
    none_left = site.run("train", "train.csv", "--target", "label", "--include", "Linear Regression")
    assert none_left.returncode == 1 and "leave none for classification" in none_left.stderr


# ---------------------------------------------------------------------------------------------
# Forecast conventions


def test_one_step_column_is_statsmodels_fitted_values_with_gamma_times_one_minus_alpha(site):
    holtwinters = pytest.importorskip("statsmodels.tsa.holtwinters")
    import numpy as np

    from Kestrove.bi.algorithms.forecasting import fit_additive

    with open(SEASONAL_CSV, newline="") as handle:
        series = np.array([float(r["visitors"]) for r in csv.DictReader(handle)])
    series = series + np.random.default_rng(3).normal(0, 3, len(series))
    for alpha, beta, gamma in [(0.3, 0.1, 0.6), (0.25255, 0.0, 1.0)]:
        fit = fit_additive(series, 12, alpha=alpha, beta=beta, gamma=gamma, initial="estimated")
        other = holtwinters.ExponentialSmoothing(
            series, trend="add", seasonal="add", seasonal_periods=12, initialization_method="known",
            initial_level=fit.level, initial_trend=fit.trend, initial_seasonal=list(fit.seasonals),
        ).fit(smoothing_level=alpha, smoothing_trend=beta, smoothing_seasonal=gamma * (1 - alpha), optimized=False)
        assert np.asarray(fit.one_step) == pytest.approx(np.asarray(other.fittedvalues)[fit.start:], abs=1e-9)


def _through_fifo(path: Path, run) -> bytes:
    """Runs ``run`` while a thread reads the FIFO at ``path``; what the thread read."""
    import threading

    os.mkfifo(path)
    read: List[bytes] = []
    reader = threading.Thread(target=lambda: read.append(path.read_bytes()), daemon=True)
    reader.start()
    run()
    reader.join(60)
    return read[0] if read else b""


@pytest.mark.parametrize("kind", ["device", "fifo", "link", "dangling link"])
def test_an_output_onto_a_device_fifo_or_link_is_written_through_it(site, tmp_path, kind):
    import stat

    args = ["forecast", str(SEASONAL_CSV), "--column", "visitors", "--season", "12", "--fit", "--horizon", "3"]
    ok(site.run(*args, "-o", "reference.csv"))
    expected = (site.work / "reference.csv").read_bytes()
    target = tmp_path / "out.csv"
    real = tmp_path / "real.csv"
    if kind == "device":
        try:  # a null device of our own: whatever goes wrong cannot reach the machine's /dev/null
            os.mknod(target, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except (PermissionError, AttributeError):
            pytest.skip("making a device node needs root on a POSIX system")
        ok(site.run(*args, "-o", str(target)))
        assert stat.S_ISCHR(os.lstat(target).st_mode)
    elif kind == "fifo":
        got = _through_fifo(target, lambda: ok(site.run(*args, "-o", str(target))))
        assert stat.S_ISFIFO(os.lstat(target).st_mode)
        assert got == expected
    else:
        if kind == "link":
            real.write_text("old\n")
        target.symlink_to(real)
        ok(site.run(*args, "-o", str(target)))
        assert target.is_symlink() and os.readlink(target) == str(real)
        assert real.read_bytes() == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["out.csv"] + (["real.csv"] if "link" in kind else []))  # no staged file left behind
