"""``kestrove forecast``: refusals, fitting, dates, intervals and images in this process (the ``cli``
fixture); signals in a real one."""

from __future__ import annotations

import csv
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List

import pytest
from testkit import clean_env

import Kestrove

SEASONAL_CSV = Path(Kestrove.__file__).parent / "data" / "seasonal.csv"


def env_for(home: Path) -> Dict[str, str]:
    return clean_env(home)


@pytest.fixture
def forecast(cli):
    """``forecast(tmp_path, *words)``: ``kestrove forecast WORDS`` on a private home in ``tmp_path``."""
    def run(tmp_path: Path, *words: str) -> subprocess.CompletedProcess:
        return cli("forecast", *words, env=env_for(tmp_path), cwd=tmp_path)
    return run


def rows(path: Path) -> List[Dict[str, str]]:
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


BASE = [str(SEASONAL_CSV), "--column", "visitors", "--season", "12"]
GIVEN = ["--alpha", "0.5", "--beta", "0.1", "--gamma", "0.3"]


@pytest.mark.parametrize(
    "words, message",
    [
        (BASE + ["--alpha", "1.5", "--beta", ".1", "--gamma", ".1"], r"argument --alpha: must lie in [0, 1], not 1.5"),
        (BASE + ["--alpha", "nan", "--beta", ".1", "--gamma", ".1"], r"argument --alpha: must lie in [0, 1], not nan"),
        (BASE + ["--alpha", ".5", "--beta", "-0.1", "--gamma", ".1"], r"argument --beta: must lie in [0, 1], not -0.1"),
        (BASE + ["--fit", "--gamma", "inf"], r"argument --gamma: must lie in [0, 1], not inf"),
        (BASE + GIVEN + ["--horizon", "-3"], "argument --horizon: must not be negative, not -3"),
        ([str(SEASONAL_CSV), "--column", "visitors", "--season", "0"] + GIVEN, "argument --season: must be at least 1, not 0"),
        ([str(SEASONAL_CSV), "--column", "visitors", "--season", "72"] + GIVEN,
         "--season 72 needs a series of at least 73 values; column 'visitors' has 72"),
        ([str(SEASONAL_CSV), "--column", "visitors", "--season", "40", "--fit"],
         "--season 40 with --fit needs a series of at least 80 values; column 'visitors' has 72"),
        (BASE + ["--alpha", ".5"], "--beta, --gamma: needed unless --fit is given"),
        (BASE + GIVEN + ["--horizon", "100000000"], "--horizon 100000000 is more than 4 seasons ahead (at most 48); add --force"),
        (BASE + GIVEN + ["--interval", "80,100"], "argument --interval: a coverage must lie strictly between 0 and 100 percent, not 100"),
        (BASE + GIVEN + ["--plot", "x.gif"], "--plot x.gif: the suffix does not name an image format"),
        (BASE + GIVEN + ["--date", "visitors"], "--date: the dates in column 'visitors' do not follow a regular frequency"),
        (BASE + GIVEN + ["--date", "when"], "--date: column 'when' is not in"),
        (BASE + GIVEN + ["--horizon", "10000000", "--force"], "--horizon 10000000 runs past the last date that can be written"),
    ],
)
def test_refusals_name_the_option_and_exit_2(forecast, tmp_path, words, message):
    result = forecast(tmp_path, *words)
    assert result.returncode == 2, result.stdout + result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith("kestrove forecast: error: ") and message in line, line
    assert list(tmp_path.iterdir()) == []


def test_fit_reports_parameters_and_writes_dates_and_intervals(forecast, tmp_path):
    result = forecast(tmp_path, *BASE, "--fit", "--beta", "0.2", "--horizon", "30", "--interval", "50,90",
                      "--plot", "f.jpg")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "beta 0.2 (given)" in out and "alpha" in out and "(fitted)" in out
    assert "initial components (estimated): level" in out and "one-step-ahead error over 72 values" in out
    table = rows(tmp_path / "seasonal.forecast.csv")
    assert list(table[0]) == ["month", "visitors", "fitted", "one_step", "forecast",
                              "lower_50", "upper_50", "lower_90", "upper_90"]
    assert len(table) == 72 + 30
    assert [r["month"] for r in table[70:75]] == ["2023-11", "2023-12", "2024-01", "2024-02", "2024-03"]
    assert table[-1]["month"] == "2026-06"
    future = table[72:]
    for r in future:
        lo50, hi50, lo90, hi90, f = (float(r[k]) for k in ("lower_50", "upper_50", "lower_90", "upper_90", "forecast"))
        assert lo90 < lo50 < f < hi50 < hi90
    assert (tmp_path / "f.jpg").read_bytes()[:3] == b"\xff\xd8\xff"


def test_given_factors_keep_the_smoothing_class_values(forecast, tmp_path):
    result = forecast(tmp_path, *BASE, *GIVEN, "--horizon", "5", "--interval", "none", "-o", "out.csv")
    assert result.returncode == 0, result.stderr
    table = rows(tmp_path / "out.csv")
    assert list(table[0]) == ["month", "visitors", "fitted", "one_step", "forecast"]
    observed = [float(r["visitors"]) for r in rows(SEASONAL_CSV)]
    from Kestrove.bi.algorithms.seasonix import TimeSeriesAnalysis

    expected = TimeSeriesAnalysis().triple_exponential_smoothing(observed, 12, 0.5, 0.1, 0.3, 5)
    assert [float(r["fitted"]) for r in table[:72]] == pytest.approx(expected[:72], rel=1e-12)
    assert [float(r["forecast"]) for r in table[72:]] == pytest.approx(expected[72:], rel=1e-12)
    assert table[0]["one_step"] == ""  # the first value is the level's start, not forecast


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_stops_a_long_forecast_and_removes_its_temporary_file(tmp_path, signum, pace):
    no_dates = tmp_path / "plain.csv"
    no_dates.write_text("v\n" + "\n".join(str(v) for v in range(48)) + "\n")
    process = subprocess.Popen(
        [sys.executable, "-m", "Kestrove", "forecast", str(no_dates), "--column", "v", "--season", "12", *GIVEN,
         "--horizon", "100000000", "--force", "-o", "out.csv"],
        env=env_for(tmp_path), cwd=str(tmp_path), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        # A test run started in the background inherits an ignored SIGINT, which Python keeps.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        deadline = time.monotonic() + 60
        temps: List[Path] = []
        while time.monotonic() < deadline and not any(t.stat().st_size > 100_000 for t in temps):
            time.sleep(0.05)
            temps = list(tmp_path.glob(".out.csv.*.tmp"))
        assert temps, "no temporary output appeared"
        sent = time.monotonic()
        process.send_signal(signum)
        _, stderr = process.communicate(timeout=30)
        stopped = time.monotonic() - sent
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == (130 if signum == signal.SIGINT else 128 + signum), stderr
    assert stopped < pace.allow(1.0)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plain.csv"]
