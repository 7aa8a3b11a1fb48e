"""fit_additive: least one-step error, the specified initialisation, intervals and dates."""

import contextlib
import csv
import io
from pathlib import Path

import pytest

import Kestrove
from Kestrove.bi.algorithms import forecasting
from Kestrove.bi.algorithms.forecasting import fit_additive, variance_factors
from Kestrove.bi.algorithms.seasonix import TimeSeriesAnalysis

SEASONAL_CSV = Path(Kestrove.__file__).with_name("data") / "seasonal.csv"


def bundled():
    with open(SEASONAL_CSV, newline="") as f:
        rows = list(csv.DictReader(f))
    return [r["month"] for r in rows], [float(r["visitors"]) for r in rows]


def one_step_errors(series, fit):
    return [y - f for y, f in zip(series[fit.start:], fit.one_step)]


def test_estimating_the_components_beats_the_specified_start():
    _, y = bundled()
    estimated = fit_additive(y, 12)
    specified = fit_additive(y, 12, initial="specified")
    # The estimated fit's error covers one value more and is still well below.
    assert estimated.errors == len(y) and specified.errors == len(y) - 1
    assert estimated.sse < 0.9 * specified.sse
    for fit in (estimated, specified):
        assert fit.sse == pytest.approx(sum(e * e for e in one_step_errors(y, fit)), rel=1e-9)
        assert all(0 <= v <= 1 for v in (fit.alpha, fit.beta, fit.gamma))
    assert sum(estimated.seasonals) == pytest.approx(0, abs=1e-9 * max(map(abs, y)))


def test_the_specified_start_runs_the_smoothing_class():
    _, y = bundled()
    fit = fit_additive(y, 12, initial="specified")
    with contextlib.redirect_stdout(io.StringIO()):
        expected = TimeSeriesAnalysis().triple_exponential_smoothing(y, 12, fit.alpha, fit.beta, fit.gamma, 30)
    assert list(fit.smoothed) == expected[:len(y)]
    assert fit.forecast(30) == pytest.approx(expected[len(y):], rel=1e-12)
    assert fit.forecast(10, first=21) == pytest.approx(expected[len(y) + 20:], rel=1e-12)


def test_a_fixed_factor_stays_and_the_rest_are_fitted():
    _, y = bundled()
    free = fit_additive(y, 12)
    fixed = fit_additive(y, 12, alpha=0.9, gamma=0.0)
    assert (fixed.alpha, fixed.gamma) == (0.9, 0.0)
    assert fixed.sse >= free.sse * (1 - 1e-9)
    everything = fit_additive(y, 12, alpha=free.alpha, beta=free.beta, gamma=free.gamma)
    assert everything.sse == pytest.approx(free.sse, rel=1e-4)


def test_an_exactly_seasonal_line_is_fitted_exactly():
    pattern = [3.0, -1.0, 0.5, -2.5]
    y = [10 + 0.5 * t + pattern[t % 4] for t in range(40)]
    fit = fit_additive(y, 4)
    assert fit.sse < 1e-12 * sum(v * v for v in y)
    assert fit.forecast(3) == pytest.approx([10 + 0.5 * t + pattern[t % 4] for t in range(40, 43)], rel=1e-6)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"alpha": 1.5}, ValueError, r"alpha must lie in \[0, 1\], not 1.5"),
        ({"beta": -0.1}, ValueError, r"beta must lie in \[0, 1\], not -0.1"),
        ({"gamma": float("nan")}, ValueError, r"gamma must lie in \[0, 1\], not nan"),
        ({"season_length": 0}, ValueError, "season_length must be at least 1, not 0"),
        ({"season_length": 2.0}, TypeError, "season_length must be an int, not float"),
        ({"season_length": 12, "series": list(range(23))}, ValueError, "needs a series of at least 24 values; this one has 23"),
        ({"series": [1.0, 2.0, float("inf")] * 10}, ValueError, "series holds inf at position 2"),
        ({"initial": "heuristic"}, ValueError, "initial must be 'estimated' or 'specified'"),
    ],
)
def test_refusals(kwargs, error, message):
    args = {"series": [float(t % 4 + t) for t in range(30)], "season_length": 4, **kwargs}
    with pytest.raises(error, match=message):
        fit_additive(**args)


def test_interval_width_grows_with_the_horizon():
    _, y = bundled()
    fit = fit_additive(y, 12, alpha=0.4)
    bounds = fit.intervals(36, (0.8, 0.95))
    widths = {level: [hi - lo for lo, hi in zip(*b)] for level, b in bounds.items()}
    for w in widths.values():
        assert all(b > a for a, b in zip(w, w[1:]))
    assert all(w95 > w80 for w80, w95 in zip(widths[0.8], widths[0.95]))
    # One step ahead the interval is the one-step error's own spread.
    z80 = 1.2815515655446004
    assert widths[0.8][0] == pytest.approx(2 * z80 * fit.sigma2 ** 0.5)
    # Chunks of the horizon agree with one long call.
    later = fit.intervals(6, (0.8,), first=31)[0.8]
    assert later[0] == pytest.approx(bounds[0.8][0][30:]) and later[1] == pytest.approx(bounds[0.8][1][30:])
    # A model that never adapts (all factors 0) is a fixed line plus season: no growth.
    still = fit_additive(y, 12, alpha=0.0, beta=0.0, gamma=0.0).intervals(36, (0.8,))[0.8]
    assert [hi - lo for lo, hi in zip(*still)] == pytest.approx([still[1][0] - still[0][0]] * 36)


@pytest.mark.parametrize("alpha, beta, gamma, m", [(0.3, 0.2, 0.4, 4), (1.0, 0.0, 0.0, 3), (0.5, 1.0, 1.0, 1)])
def test_variance_factors_sum_the_error_weights(alpha, beta, gamma, m):
    # Each later error reaches h steps ahead with weight alpha + alpha*beta*j (+ the season's gain).
    weights = [alpha + alpha * beta * j + (gamma * (1 - alpha) if j % m == 0 else 0) for j in range(1, 30)]
    expected = [1 + sum(w * w for w in weights[:h - 1]) for h in range(1, 31)]
    assert variance_factors(alpha, beta, gamma, m, 30) == pytest.approx(expected, rel=1e-12)


def test_future_dates_continue_the_frequency():
    pd = pytest.importorskip("pandas")
    months, _ = bundled()
    dates = forecasting.future_dates(pd.to_datetime(months), 3)
    assert [d.strftime("%Y-%m") for d in dates] == ["2024-01", "2024-02", "2024-03"]
    weekly = pd.date_range("2020-01-05", periods=5, freq="W-SUN")
    assert list(forecasting.future_dates(weekly, 2)) == list(pd.date_range("2020-02-09", periods=2, freq="W-SUN"))
    with pytest.raises(ValueError, match="no regular frequency"):
        forecasting.future_dates(pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-09"]), 2)
