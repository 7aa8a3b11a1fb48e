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


def write_series(path: Path, dates, values, column: str = "v") -> str:
    import pandas as pd

    pd.DataFrame({"when": dates, column: values}).to_csv(path, index=False)
    return str(path)


@pytest.mark.parametrize("freq, text, season", [("MS", "%Y-%m", 12), ("QS", "%Y-%m-%d", 4)])
def test_model_auto_needs_neither_fit_nor_season(forecast, tmp_path, freq, text, season):
    import pandas as pd

    from Kestrove.bi.algorithms.forecasting import fit

    observed = [float(r["visitors"]) for r in rows(SEASONAL_CSV)][:48 if season == 4 else 72]
    dates = pd.date_range("2001-01-01", periods=len(observed), freq=freq)
    source = write_series(tmp_path / "s.csv", dates.strftime(text), observed)
    result = forecast(tmp_path, source, "--column", "v", "--model", "auto", "-o", "out.csv")
    assert result.returncode == 0, result.stderr
    chosen = fit(observed, season, "auto")
    parts = "(error, trend, season)" if chosen.model.count(",") == 2 else "(trend, season)"
    assert f"model {chosen.model} {parts}" in result.stdout
    future = rows(tmp_path / "out.csv")[len(observed):]
    assert [float(r["forecast"]) for r in future] == chosen.forecast(2 * season)  # two seasons by default
    following = pd.date_range(dates[-1], periods=2 * season + 1, freq=freq)[1:]
    assert [r["when"] for r in future] == list(following.strftime(text))


def test_a_constant_series_is_refused_as_constant_and_irregular_dates_as_such(forecast, tmp_path):
    flat = write_series(tmp_path / "flat.csv", [f"2001-{m:02d}" for m in range(1, 11)], [4.0] * 10)
    result = forecast(tmp_path, flat, "--column", "v", "--model", "auto", "-o", "out.csv")
    assert result.returncode == 2
    assert result.stderr.splitlines() == [
        "kestrove forecast: error: --model auto: column 'v': the series is constant (every value is 4): there is no "
        "model to choose; model A,A forecasts it, flat (see 'kestrove forecast --help')"]
    odd = write_series(tmp_path / "odd.csv", ["2001-01-01", "2001-01-09", "2001-03-01", "2001-03-02"] * 10,
                       [float(i % 7) for i in range(40)])
    result = forecast(tmp_path, odd, "--column", "v", "--fit", "-o", "out.csv")
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == (
        "kestrove forecast: error: --season: needed, since the file has no column of dates at a regular "
        "frequency to take it from (see 'kestrove forecast --help')")
    assert not (tmp_path / "out.csv").exists()


def long_file(path: Path) -> Dict[str, List[float]]:
    """Three monthly series and one too short, in a long file; the series by key."""
    import pandas as pd

    observed = [float(r["visitors"]) for r in rows(SEASONAL_CSV)]
    series = {"north": observed, "south": [v * 1.5 + 10 for v in observed[:48]], "west": observed[12:60],
              "stub": observed[:9]}
    frame = pd.concat([pd.DataFrame({"unique_id": key, "ds": pd.date_range("2010-01-01", periods=len(y), freq="MS"),
                                     "y": y}) for key, y in series.items()])
    frame.sample(frac=1.0, random_state=3).to_csv(path, index=False)
    return series


def test_a_long_file_is_forecast_series_by_series(forecast, tmp_path):
    import pandas as pd

    from Kestrove.bi.algorithms.forecasting import fit

    series = long_file(tmp_path / "shops.csv")
    result = forecast(tmp_path, str(tmp_path / "shops.csv"), "--horizon", "5", "--jobs", "2", "-o", "out.csv")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("3 of 4 series fitted (models: ")
    assert result.stdout.rstrip().endswith("5 forecasts each with 80 % and 95 % intervals written to out.csv")
    assert result.stderr.splitlines() == [
        "kestrove: note: 1 series could not be fitted; their rows hold the reason:",
        "  stub: a season length of 12 needs a series of at least 24 values; this one has 9"]
    table = rows(tmp_path / "out.csv")
    assert list(table[0]) == ["unique_id", "ds", "forecast", "lo-80", "hi-80", "lo-95", "hi-95", "model", "reason"]
    assert [r["unique_id"] for r in table[::5]] == ["north", "south", "stub", "west"]
    read = pd.read_csv(tmp_path / "shops.csv", parse_dates=["ds"]).sort_values(["unique_id", "ds"])
    for key in ("north", "south", "west"):
        mine = [r for r in table if r["unique_id"] == key]
        # The values as the file holds them: its text rounds some in the last digit.
        alone = fit(read.loc[read["unique_id"] == key, "y"].tolist(), 12, "auto")
        assert [float(r["forecast"]) for r in mine] == alone.forecast(5)
        assert [float(r["hi-95"]) for r in mine] == alone.intervals(5, (0.95,))[0.95][1]
        dates = pd.date_range("2010-01-01", periods=len(series[key]) + 5, freq="MS")[-5:]
        assert [r["ds"] for r in mine] == list(dates.strftime("%Y-%m-%d"))
    assert {r["forecast"] for r in table if r["unique_id"] == "stub"} == {""}

    result = forecast(tmp_path, str(tmp_path / "shops.csv"), "--interval", "none", "-o", "out.parquet")
    assert result.returncode == 0, result.stderr
    written = pd.read_parquet(tmp_path / "out.parquet")
    assert list(written.columns) == ["unique_id", "ds", "forecast", "model", "reason"]
    assert len(written) == 4 * 24  # two seasons by default, the season from the monthly dates


@pytest.mark.parametrize("words, message", [
    (["--alpha", "0.3"], "--alpha: not for a file of many series"),
    (["--id", "shop"], "--id: column 'shop' is not in"),
    (["--horizon", "0"], "--horizon 0: a file of many series needs at least one forecast"),
    (["--model", "A,Q"], "model must be 'auto', one of N,A, A,A, Ad,A, N,M, A,M, Ad,M (additive error) or "
                         "ERROR,TREND,SEASON such as M,Ad,M, not 'A,Q'"),
])
def test_refusals_for_a_long_file(forecast, tmp_path, words, message):
    long_file(tmp_path / "shops.csv")
    result = forecast(tmp_path, str(tmp_path / "shops.csv"), *words, "-o", "out.csv")
    assert result.returncode == 2, result.stdout + result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith("kestrove forecast: error: ") and message in line, line
    assert not (tmp_path / "out.csv").exists()
