"""Many series in one call: each series as ``fit`` fits it alone, dated as pandas continues its
dates, and the series that cannot be fitted named with their reasons."""

from __future__ import annotations

import os

import numpy as np
import pandas as pd
import pytest

from Kestrove.bi.algorithms.forecasting import fit
from Kestrove.bi.algorithms.many_series import available_cores, forecast_many, season_length_of

# pandas 2.2 renamed the month- and quarter-end frequencies ("M" to "ME", "Q" to "QE") and
# spells a minute "min" where earlier releases say "T"
_RENAMED = tuple(int(part) for part in pd.__version__.split(".")[:2]) >= (2, 2)
MONTH_END, QUARTER_END = ("ME", "QE") if _RENAMED else ("M", "Q")
MINUTE = pd.tseries.frequencies.to_offset("min").freqstr


def seasonal(n: int, m: int, seed: int, level: float = 100.0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return level + 0.4 * t + 12 * np.sin(2 * np.pi * t / m) + rng.normal(0, 2, n)


def long_frame(spec, id_col="unique_id", time_col="ds", target_col="y"):
    """Series given as (key, first date, frequency, values), their rows shuffled together."""
    parts = [pd.DataFrame({id_col: key, time_col: pd.date_range(start, periods=len(y), freq=freq), target_col: y})
             for key, start, freq, y in spec]
    return pd.concat(parts).sample(frac=1.0, random_state=1).reset_index(drop=True)


def test_each_series_is_fitted_as_alone_and_dated_as_pandas_continues_it():
    spec = [("b-monthly", "2003-01-01", "MS", seasonal(50, 12, 1)),
            ("a-quarterly", "1990-03-31", f"{QUARTER_END}-DEC", seasonal(40, 4, 2, level=500.0)),
            ("c-monthly-end", "2010-01-31", MONTH_END, seasonal(37, 12, 3, level=20.0))]
    h = 7
    out = forecast_many(long_frame(spec), h, levels=(80, 95), n_jobs=2)  # through the pool of processes
    assert list(out.columns) == ["unique_id", "ds", "forecast", "lo-80", "hi-80", "lo-95", "hi-95", "model", "reason"]
    assert list(out["unique_id"]) == [key for key in ("a-quarterly", "b-monthly", "c-monthly-end") for _ in range(h)]
    for key, start, freq, y in spec:
        rows = out[out["unique_id"] == key]
        alone = fit(y, 4 if freq.startswith("Q") else 12, "auto")
        assert rows["forecast"].tolist() == alone.forecast(h)
        bounds = alone.intervals(h, (0.8, 0.95))
        for level, label in ((0.8, "80"), (0.95, "95")):
            assert rows[f"lo-{label}"].tolist() == bounds[level][0] and rows[f"hi-{label}"].tolist() == bounds[level][1]
        assert set(rows["model"]) == {alone.model} and set(rows["reason"]) == {""}
        dates = pd.date_range(start, periods=len(y) + h, freq=freq)[-h:]
        assert list(rows["ds"]) == list(dates)


def test_a_series_that_cannot_be_fitted_gets_its_reason_and_the_rest_are_fitted():
    good = seasonal(48, 12, 4)
    with_gap = good.copy()
    with_gap[10] = np.nan
    frame = long_frame([("good", "2000-01-01", "MS", good), ("short", "2000-01-01", "MS", good[:15]),
                        ("flat", "2000-01-01", "MS", np.full(10, 3.5)), ("gap", "2000-01-01", "MS", with_gap),
                        ("inf", "2000-01-01", "MS", np.where(np.arange(48) == 47, np.inf, good))])
    odd = pd.DataFrame({"unique_id": "irregular", "ds": pd.to_datetime(["2000-01-01", "2000-01-05", "2000-03-01",
                                                                       "2000-03-02"]), "y": [1.0, 2, 3, 4]})
    twice = pd.DataFrame({"unique_id": "twice", "ds": pd.to_datetime(["2000-01-01", "2000-02-01", "2000-02-01"]),
                          "y": [1.0, 2, 3]})
    weekly_2 = pd.DataFrame({"unique_id": "fortnightly", "ds": pd.date_range("2000-01-02", periods=60, freq="2W"),
                             "y": seasonal(60, 26, 5)})
    out = forecast_many(pd.concat([frame, odd, twice, weekly_2]), 3, n_jobs=1)
    reasons = out.groupby("unique_id")["reason"].first().to_dict()
    assert reasons == {
        "good": "",
        "short": "a season length of 12 needs a series of at least 24 values; this one has 15",
        "flat": "the series is constant (every value is 3.5): there is no model to choose; model A,A forecasts it, flat",
        "gap": "series holds nan at position 10; every value must be finite",
        "inf": "series holds inf at position 47; every value must be finite",
        "irregular": "the dates have no regular frequency",
        "twice": "ds 2000-02-01 00:00:00 appears more than once",
        "fortnightly": "no season length is known for dates of frequency '2W-SUN'; give the season length",
    }
    failed = out[out["reason"] != ""]
    assert failed[["forecast", "lo-80", "hi-95"]].isna().all().all() and set(failed["model"]) == {""}
    assert out.loc[out["unique_id"] == "good", "forecast"].tolist() == fit(good, 12, "auto").forecast(3)
    # A constant series is refused as such even when short; the dates of a series fitted or not
    # continue its own, and those without a frequency have none.
    assert list(out.loc[out["unique_id"] == "flat", "ds"]) == list(pd.date_range("2000-11-01", periods=3, freq="MS"))
    assert out.loc[out["unique_id"] == "irregular", "ds"].isna().all()


def test_numbered_rows_given_names_and_a_season_length():
    y = seasonal(40, 4, 6)
    frame = pd.DataFrame({"shop": ["x"] * 40 + ["z"] * 40, "week": list(range(0, 80, 2)) * 2,
                          "sales": np.concatenate([y, y + 1000.0])})
    out = forecast_many(frame, 5, season_length=4, model="A,A", levels=[50], n_jobs=1,
                        id_col="shop", time_col="week", target_col="sales")
    assert list(out.columns) == ["shop", "week", "forecast", "lo-50", "hi-50", "model", "reason"]
    assert out["week"].tolist() == [80.0, 82, 84, 86, 88] * 2
    assert out["forecast"].tolist()[:5] == fit(y, 4, "A,A").forecast(5)
    assert out["lo-50"].tolist()[5:] == fit(y + 1000.0, 4, "A,A").intervals(5, (0.5,))[0.5][0]


@pytest.mark.parametrize("freq, season", [("MS", 12), (MONTH_END, 12), ("BMS", 12), ("QS-JAN", 4), (f"{QUARTER_END}-NOV", 4),
                                          ("W-SUN", 52), ("W-WED", 52), ("D", 7), ("B", 5), ("h", 24), ("YS", 1)])
def test_season_length_from_the_dates_frequency(freq, season):
    dates = pd.DatetimeIndex(list(pd.date_range("2001-02-01", periods=6, freq=freq)))
    assert season_length_of(pd.DatetimeIndex(dates, freq="infer").freq) == season


@pytest.mark.parametrize("freq, message", [
    (None, "the dates have no regular frequency to take a season length from"),
    ("2MS", "no season length is known for dates of frequency '2MS'"),
    ("min", f"no season length is known for dates of frequency '{MINUTE}'"),
])
def test_frequencies_without_a_season_length(freq, message):
    with pytest.raises(ValueError, match=message):
        season_length_of(freq)


FRAME = pd.DataFrame({"unique_id": ["a"] * 30, "ds": pd.date_range("2000-01-01", periods=30, freq="MS"),
                      "y": seasonal(30, 12, 7)})


@pytest.mark.parametrize("call, error, message", [
    (lambda: forecast_many(FRAME.rename(columns={"y": "v"}), 3), ValueError, "the frame has no column 'y'"),
    (lambda: forecast_many(FRAME, 0), ValueError, "horizon must be a whole number of at least 1, not 0"),
    (lambda: forecast_many(FRAME, 2.5), ValueError, "horizon must be a whole number"),
    (lambda: forecast_many(FRAME, 3, levels=[80, 100]), ValueError, "level"),
    (lambda: forecast_many(FRAME, 3, model="A,Q"), ValueError, "model must be 'auto', one of"),
    (lambda: forecast_many(FRAME, 3, n_jobs=0), ValueError, "n_jobs must be a positive whole number"),
    (lambda: forecast_many(FRAME, 3, season_length=0), ValueError, "season_length must be at least 1"),
    (lambda: forecast_many(FRAME.assign(y="x"), 3), ValueError, "column 'y' must hold numbers"),
    (lambda: forecast_many(FRAME.assign(ds="soon"), 3), ValueError, "column 'ds' holds 'soon', which is neither"),
])
def test_refusals_of_the_whole_call(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_the_pool_follows_the_cores_this_process_may_use():
    affinity = getattr(os, "sched_getaffinity", None)
    expected = len(affinity(0)) if affinity else os.cpu_count()
    assert available_cores() == expected


def test_an_empty_frame_gives_an_empty_forecast():
    out = forecast_many(FRAME.iloc[:0], 4)
    assert len(out) == 0 and "forecast" in out.columns
