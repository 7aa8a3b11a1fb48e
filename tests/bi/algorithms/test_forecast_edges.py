"""Forecasts at the edges of a double's range and of the series' shape: finite results, or a
refusal that names the reason; and the damped trend against a plain statement of its recursion."""

import csv
import math

import pytest

from Kestrove.bi.algorithms import forecasting as fc
from Kestrove.bi.algorithms.families import FamilyFit, damped_variance_factors

M = 12
SHAPE = [1 + 0.3 * math.sin(2 * math.pi * t / M) + 0.01 * t + 0.02 * math.cos(1.7 * t) for t in range(72)]


def scaled(factor):
    return [factor * v for v in SHAPE]


SERIES = {
    "near 1e300": scaled(1e300),
    "near 1e-300": scaled(1e-300),
    "subnormal": scaled(1e-318),
    "constant": [5.0] * 72,
    "constant 0.1": [0.1] * 72,
}


def finite_everywhere(fit, horizon=2 * M):
    numbers = list(fit.forecast(horizon)) + list(fit.one_step) + list(fit.smoothed)
    for lower, upper in fit.intervals(horizon).values():
        numbers += lower + upper
        assert all(lo <= hi for lo, hi in zip(lower, upper))
    return all(math.isfinite(v) for v in numbers) and math.isfinite(fit.aicc) and math.isfinite(fit.rmse)


# (series, model) -> None when the fit gives finite results, else the reason of the refusal.
CASES = [
    ("near 1e300", "A,A", None), ("near 1e300", "Ad,M", None), ("near 1e300", "N,A", None),
    ("near 1e300", "auto", None),
    ("near 1e-300", "A,A", None), ("near 1e-300", "Ad,M", None), ("near 1e-300", "auto", None),
    ("subnormal", "A,A", None), ("subnormal", "auto", None),
    ("constant", "Ad,A", "the series is constant (every value is 5)"),
    ("constant", "A,M", "the series is constant (every value is 5)"),
    ("constant", "auto", "the series is constant (every value is 5)"),
]


@pytest.mark.parametrize("name, model, refusal", CASES)
def test_edges_fit_finitely_or_refuse_with_the_reason(name, model, refusal):
    if refusal is not None:
        with pytest.raises(ValueError, match=refusal.replace("(", r"\(").replace(")", r"\)")):
            fc.fit(SERIES[name], M, model)
        return
    fit = fc.fit(SERIES[name], M, model)
    assert finite_everywhere(fit)
    # The intervals keep their width: a variance that underflowed would close them.
    lower, upper = fit.intervals(1)[0.95]
    assert upper[0] - lower[0] > 0


@pytest.mark.parametrize("model", ["A,A", "N,A", "Ad,A", "A,M", "auto"])
@pytest.mark.parametrize("exponent", [700, -700])
def test_a_series_out_of_range_is_fitted_as_the_same_series_in_range(model, exponent):
    # Dividing by a power of two is exact: the fit must be that of the ordinary series, scaled.
    factor = 2.0 ** exponent
    plain, far = fc.fit(SHAPE, M, model), fc.fit([v * factor for v in SHAPE], M, model)
    assert far.model == plain.model
    assert far.forecast(30) == [v * factor for v in plain.forecast(30)]
    assert far.one_step == tuple(v * factor for v in plain.one_step)
    assert far.rmse == pytest.approx(plain.rmse * factor, rel=1e-12)
    assert far.aicc == pytest.approx(plain.aicc + 2 * plain.errors * exponent * math.log(2), rel=1e-12)
    for level, (lower, upper) in plain.intervals(30).items():
        far_lower, far_upper = far.intervals(30)[level]
        assert far_lower == pytest.approx([v * factor for v in lower], rel=1e-12)
        assert far_upper == pytest.approx([v * factor for v in upper], rel=1e-12)


@pytest.mark.parametrize("initial, given", [("estimated", {}), ("specified", dict(alpha=0.4, beta=0.1, gamma=0.2))])
@pytest.mark.parametrize("value", [5.0, 0.1, -7.77, 1e300])
def test_a_constant_series_forecasts_flat_with_no_spread_under_the_additive_model(value, initial, given):
    fit = fc.fit([value] * 72, M, "A,A", initial=initial, **given)
    assert fit.forecast(30) == [value] * 30
    assert set(fit.one_step) == {value} and set(fit.smoothed) == {value}
    assert fit.sse == 0.0
    for lower, upper in fit.intervals(30).values():
        assert lower == upper == [value] * 30


def test_an_exact_fit_is_chosen_rather_than_called_too_short():
    # Noise-free: some model fits to rounding, and AICc goes to minus infinity there.
    exact = [100 * (1 + 0.3 * math.sin(2 * math.pi * t / M) + 0.01 * t) for t in range(72)]
    fit = fc.fit(exact, M, "auto")
    assert finite_everywhere(fit)


# ---------------------------------------------------------------------------------------------
# A damped trend, phi clearly below 1, against the recursion written out here.

def damped_reference(y, m, alpha, beta, gamma, phi, level, trend, seasonals, horizon):
    """One-step forecasts, then forecasts 1 .. horizon ahead, and v_h from the error weights."""
    s = list(seasonals)
    one_step = []
    for t, value in enumerate(y):
        j = t % m
        base = level + phi * trend
        one_step.append(base + s[j])
        new_level = alpha * (value - s[j]) + (1 - alpha) * base
        trend = beta * (new_level - level) + (1 - beta) * phi * trend
        s[j] = gamma * (value - new_level) + (1 - gamma) * s[j]
        level = new_level
    ahead = []
    for h in range(1, horizon + 1):
        damped = sum(phi ** i for i in range(1, h + 1))
        ahead.append(level + damped * trend + s[(len(y) + h - 1) % m])
    weights = [alpha + alpha * beta * sum(phi ** i for i in range(1, j + 1)) + (gamma * (1 - alpha) if j % m == 0 else 0.0)
               for j in range(1, horizon)]
    v = [1.0 + sum(c * c for c in weights[:h - 1]) for h in range(1, horizon + 1)]
    return one_step, ahead, v


@pytest.mark.parametrize("phi", [0.85, 0.9])
def test_a_damped_trend_forecasts_as_its_recursion(phi):
    fit = fc.fit(scaled(100.0), M, "Ad,A", alpha=0.4, beta=0.3, gamma=0.2, phi=phi)
    assert isinstance(fit, FamilyFit) and fit.phi == phi
    horizon = 40
    one_step, ahead, v = damped_reference(scaled(100.0), M, 0.4, 0.3, 0.2, phi, fit.level, fit.trend,
                                          fit.seasonals, horizon)
    assert list(fit.one_step) == pytest.approx(one_step, rel=1e-12)
    assert fit.forecast(horizon) == pytest.approx(ahead, rel=1e-12)
    # The damped forecasts level off: the trend's share tends to phi / (1 - phi) times it.
    assert abs(ahead[-1] - ahead[-1 - M]) < abs(fit.final_trend) * M
    sd = math.sqrt(fit.sigma2)
    lower, upper = fit.intervals(horizon, levels=(0.95,))[0.95]
    assert [(hi - lo) / (2 * 1.959963984540054 * sd) for lo, hi in zip(lower, upper)] == pytest.approx(
        [math.sqrt(x) for x in v], rel=1e-9)


@pytest.mark.parametrize("phi", [0.85, 0.995, 1 - 1e-6, 1 - 4e-10])
def test_damped_variance_factors_hold_near_phi_1(phi):
    # Close to 1 the closed form used to cancel to nonsense (negative variances).
    _, _, v = damped_reference([], 12, 0.55, 0.21, 0.94, phi, 0.0, 0.0, [0.0] * 12, 60)
    assert damped_variance_factors(0.55, 0.21, 0.94, phi, 12, 60) == pytest.approx(v, rel=1e-9)
    assert damped_variance_factors(0.55, 0.21, 0.94, phi, 12, 20, first=41) == pytest.approx(v[40:], rel=1e-9)


# ---------------------------------------------------------------------------------------------
# The same edges through the command.

def _write(path, values):
    path.write_text("y\n" + "\n".join(repr(v) for v in values) + "\n")


TOP = max(SHAPE)
COMMAND_CASES = [
    ("near 1e300", SERIES["near 1e300"], ["--fit", "--model", "Ad,M"], 0, None),
    ("near 1e300", SERIES["near 1e300"], ["--fit", "--model", "auto"], 0, None),
    ("near 1e300", SERIES["near 1e300"], ["--fit"], 0, None),
    ("near 1e-300", SERIES["near 1e-300"], ["--fit", "--model", "auto"], 0, None),
    ("near 1e-300", SERIES["near 1e-300"], ["--alpha", "0.5", "--beta", "0.1", "--gamma", "0.3"], 0, None),
    ("constant", SERIES["constant"], ["--fit"], 0, None),
    ("constant", SERIES["constant"], ["--fit", "--model", "auto"], 2, "the series is constant (every value is 5)"),
    ("constant", SERIES["constant"], ["--fit", "--model", "N,M"], 2, "the series is constant (every value is 5)"),
    # A trend up to the largest double: the bounds run past it within the horizon.
    ("at the top", [1.7e308 * (v / TOP) for v in SHAPE], ["--fit", "--horizon", "48"], 2,
     "values too large to forecast"),
]


@pytest.mark.parametrize("name, values, words, code, reason", COMMAND_CASES,
                         ids=[f"{c[0]} {' '.join(c[2])}" for c in COMMAND_CASES])
def test_the_command_at_the_edges(cli, tmp_path, name, values, words, code, reason):
    data, out = tmp_path / "series.csv", tmp_path / "out.csv"
    _write(data, values)
    result = cli("forecast", str(data), "--column", "y", "--season", str(M), *words, "-o", str(out),
                 env={"KESTROVE_HOME": str(tmp_path / "home"), "PATH": ""}, cwd=tmp_path)
    assert result.returncode == code, result.stderr
    if reason is not None:
        assert reason in result.stderr
        assert "Traceback" not in result.stderr
        assert not out.exists()
        return
    with open(out, newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert len(rows) == len(values) + 2 * M
    cells = [cell for row in rows for cell in row.values() if cell]
    assert all(math.isfinite(float(cell)) for cell in cells)
    if name == "constant":
        assert {float(row["forecast"]) for row in rows[len(values):]} == {5.0}
        assert all(row["lower_95"] == row["upper_95"] == row["forecast"] for row in rows[len(values):])
