"""Model families of the forecasting fit: the kernel's damped and multiplicative recursions against
a plain-Python rendering, their gradients, the fits, AICc selection, intervals and refusals, in the
Python API and on the command line (``kestrove forecast --model``)."""

import csv
import json
import math
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from Kestrove.bi.algorithms import _fitting
from Kestrove.bi.algorithms.families import MODELS, PHI_BOUNDS, damped_variance_factors
from Kestrove.bi.algorithms.fitted import aicc
from Kestrove.bi.algorithms.forecasting import compare, fit, fit_additive

# Monthly airline passengers, 1949-1960 (thousands).
AIRLINE = [
    112, 118, 132, 129, 121, 135, 148, 148, 136, 119, 104, 118, 115, 126, 141, 135, 125, 149, 170, 170, 158, 133,
    114, 140, 145, 150, 178, 163, 172, 178, 199, 199, 184, 162, 146, 166, 171, 180, 193, 181, 183, 218, 230, 242,
    209, 191, 172, 194, 196, 196, 236, 235, 229, 243, 264, 272, 237, 211, 180, 201, 204, 188, 235, 227, 234, 264,
    302, 293, 259, 229, 203, 229, 242, 233, 267, 269, 270, 315, 364, 347, 312, 274, 237, 278, 284, 277, 317, 313,
    318, 374, 413, 405, 355, 306, 271, 306, 315, 301, 356, 348, 355, 422, 465, 467, 404, 347, 305, 336, 340, 318,
    362, 348, 363, 435, 491, 505, 404, 359, 310, 337, 360, 342, 406, 396, 420, 472, 548, 559, 463, 407, 362, 405,
    417, 391, 419, 461, 472, 535, 622, 606, 508, 461, 390, 432,
]
AIRLINE = [float(v) for v in AIRLINE]


def reference_run(series, m, multiplicative, alpha, beta, gamma, phi, level, trend, seasonals):
    """The families' recursion, one observation at a time."""
    s = list(seasonals)
    one_step, smoothed = [], []
    for t, y in enumerate(series):
        j = t % m
        base = level + phi * trend
        one_step.append(base * s[j] if multiplicative else base + s[j])
        new_level = alpha * (y / s[j] if multiplicative else y - s[j]) + (1 - alpha) * base
        trend = beta * (new_level - level) + (1 - beta) * phi * trend
        level = new_level
        s[j] = gamma * (y / level if multiplicative else y - level) + (1 - gamma) * s[j]
        smoothed.append((level + trend) * s[j] if multiplicative else level + trend + s[j])
    return one_step, smoothed, level, trend, s


def reference_sse(series, *args):
    return sum((y - f) ** 2 for y, f in zip(series, reference_run(series, *args)[0]))


def reference_forecast(fit, horizon):
    """Forecasts from the end of a plain-Python run of the fitted model over the series."""
    args = (fit.season_length, fit.model.endswith("M"), fit.alpha, fit.beta, fit.gamma, fit.phi,
            fit.level, fit.trend, fit.seasonals)
    _, _, level, trend, s = reference_run(AIRLINE, *args)
    out = []
    for h in range(1, horizon + 1):
        damped = sum(fit.phi ** i for i in range(1, h + 1))
        c = s[(len(AIRLINE) + h - 1) % fit.season_length]
        out.append((level + damped * trend) * c if fit.model.endswith("M") else level + damped * trend + c)
    return out


factor = st.floats(0, 1)


@st.composite
def problems(draw):
    m = draw(st.integers(1, 5))
    multiplicative = draw(st.booleans())
    # Positive values and components keep the multiplicative recursion away from division by zero.
    values = st.floats(1, 100) if multiplicative else st.floats(-100, 100)
    comps = st.floats(0.5, 1.5) if multiplicative else st.floats(-10, 10)
    series = draw(st.lists(values, max_size=30))
    seasonals = draw(st.lists(comps, min_size=m, max_size=m))
    return (series, m, multiplicative, draw(factor), draw(factor), draw(factor), draw(st.floats(0.5, 1)),
            draw(st.floats(20, 80)), draw(st.floats(-1, 1)), seasonals)


@settings(max_examples=60, deadline=None)
@given(problems())
def test_kernel_matches_the_reference(problem):
    expected = reference_run(*problem)
    run = _fitting.family_run(*problem)
    for got, want in zip(run, expected):
        assert got == pytest.approx(want, rel=1e-12, abs=1e-12)
    sse = reference_sse(*problem)
    assert _fitting.family_sse(*problem) == pytest.approx(sse, rel=1e-12, abs=1e-12)
    assert _fitting.family_sse_gradient(*problem)[0] == pytest.approx(sse, rel=1e-12, abs=1e-12)


@settings(max_examples=40, deadline=None)
@given(problems())
def test_gradient_matches_central_differences(problem):
    series, m, multiplicative = problem[:3]
    x = list(problem[3:9]) + list(problem[9])
    _, grad = _fitting.family_sse_gradient(*problem)
    assert len(grad) == 6 + m

    def f(p):
        return reference_sse(series, m, multiplicative, *p[:6], p[6:])

    scale = 1 + abs(f(x))
    for i in range(len(x)):
        h = 1e-6 * max(1.0, abs(x[i]))
        up, down = list(x), list(x)
        up[i] += h
        down[i] -= h
        numeric = (f(up) - f(down)) / (2 * h)
        assert grad[i] == pytest.approx(numeric, rel=1e-4, abs=1e-5 * scale)


def test_undamped_additive_family_is_the_additive_kernel():
    rng = random.Random(3)
    ys = [10 + 0.3 * t + rng.uniform(-2, 2) for t in range(50)]
    comps = [1.0, -2.0, 0.5, 0.5]
    for a, b, g in [(0.3, 0.2, 0.4), (1.0, 0.0, 1.0), (0.0, 1.0, 0.0)]:
        assert _fitting.family_sse(ys, 4, False, a, b, g, 1.0, 9.0, 0.2, comps) == \
            pytest.approx(_fitting.one_step_sse(ys, 4, a, b, g, 9.0, 0.2, comps), rel=1e-13)


def test_minimiser_recovers_an_exact_model_and_keeps_bounds():
    # A series that the multiplicative model with a damped trend produces exactly.
    truth = (4, True, 0.4, 0.3, 0.2, 0.9, 50.0, 1.0, [1.2, 0.8, 1.1, 0.9])
    ys = []
    for _ in range(40):  # each value is the forecast made before it
        ys.append(reference_run(ys + [0.0], *truth)[0][-1])
    assert reference_sse(ys, *truth) < 1e-20
    start = [0.5, 0.1, 0.5, 0.95, 45.0, 0.0, 1.0, 1.0, 1.0]
    lower = [0, 0, 0, 0.8, -math.inf, -math.inf, -math.inf, -math.inf, -math.inf]
    upper = [1, 1, 1, 1, math.inf, math.inf, math.inf, math.inf, math.inf]
    before = _fitting.family_sse(ys, 4, True, 0.5, 0.1, 0.5, 0.95, 45.0, 0.0, [1.0] * 4)
    sse, x, iterations = _fitting.family_minimise(ys, 4, True, 4.0, start, lower, upper, 2000, 1e-13)
    assert 0 < iterations <= 2000 and sse < 1e-6 * before
    assert all(lo <= v <= hi for v, lo, hi in zip(x, lower, upper))
    # Equal bounds hold a value: beta and the trend stay at zero.
    lower[1] = upper[1] = lower[5] = upper[5] = 0.0
    start[5] = 0.0
    _, held, _ = _fitting.family_minimise(ys, 4, True, 4.0, start, lower, upper, 50, 1e-13)
    assert held[1] == 0.0 and held[5] == 0.0


@pytest.mark.parametrize("model", [name for name in MODELS if name != "A,A"])
def test_each_family_fits_and_forecasts_as_its_recursion(model):
    f = fit(AIRLINE, 12, model)
    assert f.model == model
    multiplicative = model.endswith("M")
    args = (12, multiplicative, f.alpha, f.beta, f.gamma, f.phi, f.level, f.trend, f.seasonals)
    one_step, smoothed, _, _, _ = reference_run(AIRLINE, *args)
    assert list(f.one_step) == pytest.approx(one_step, rel=1e-10)
    assert list(f.smoothed) == pytest.approx(smoothed, rel=1e-10)
    assert f.sse == pytest.approx(reference_sse(AIRLINE, *args), rel=1e-10)
    assert f.forecast(30) == pytest.approx(reference_forecast(f, 30), rel=1e-10)
    assert f.forecast(6, first=25) == pytest.approx(reference_forecast(f, 30)[24:], rel=1e-10)
    # What each family holds fixed, and the range of the rest.
    if model.startswith("N"):
        assert f.beta == 0.0 and f.trend == 0.0
    if not model.startswith("Ad"):
        assert f.phi == 1.0
    assert PHI_BOUNDS[0] <= f.phi <= PHI_BOUNDS[1]
    assert all(0 <= v <= 1 for v in (f.alpha, f.beta, f.gamma))
    assert sum(f.seasonals) == pytest.approx(12.0 if multiplicative else 0.0, abs=1e-9 * 12)
    # A fit no worse than the additive model's own start from its rough state.
    assert f.sse < fit_additive(AIRLINE, 12, alpha=0.5, beta=0.1, gamma=0.5).sse


def test_fixed_factors_stay_fixed():
    f = fit(AIRLINE, 12, "Ad,M", alpha=0.5, phi=0.9)
    assert (f.alpha, f.phi) == (0.5, 0.9)
    assert f.sse >= fit(AIRLINE, 12, "Ad,M").sse * (1 - 1e-9)
    assert f.fitted_parameters == 2 + 1 + 1 + 11  # beta and gamma, level, trend, 11 free components


def _seasonal_csv():
    import Kestrove

    with open(Path(Kestrove.__file__).with_name("data") / "seasonal.csv", newline="") as handle:
        return [float(row["visitors"]) for row in csv.DictReader(handle)]


@pytest.mark.parametrize("series", ["airline", "seasonal.csv"])
def test_free_gains_fit_no_worse_than_components_that_never_adapt(series):
    # Every gain held at 0 is nested in each family; on the package's demo series that basin
    # holds the multiplicative models' best fit, which the grid's starts alone miss.
    y = AIRLINE if series == "airline" else _seasonal_csv()
    for model in MODELS:
        held = {"alpha": 0.0, "gamma": 0.0, **({} if model.startswith("N") else {"beta": 0.0})}
        assert fit(y, 12, model).sse <= fit(y, 12, model, **held).sse * (1 + 1e-9), model


def test_compare_ranks_the_families_by_aicc_on_airline():
    fits = compare(AIRLINE[:-24], 12, models=MODELS)
    assert set(fits) == set(MODELS)
    values = [f.aicc for f in fits.values()]
    assert values == sorted(values)
    assert next(iter(fits)).endswith("M")
    assert next(iter(fits.values())).sse < fits["A,A"].sse
    # A model nested in another (no trend in a trend, no damping in a damped one) fits no better.
    for inner, outer in (("N,A", "A,A"), ("N,M", "A,M"), ("A,M", "Ad,M")):
        assert fits[outer].sse <= fits[inner].sse * (1 + 1e-6)


def test_aicc_counts_the_variance_and_needs_errors_to_spare():
    n, k, sse = 100, 5, 250.0
    expected = n * math.log(2 * math.pi * sse / n) + n + 2 * (k + 1) + 2 * (k + 1) * (k + 2) / (n - k - 2)
    assert aicc(sse, n, k) == pytest.approx(expected)
    assert aicc(sse, 7, 5) == math.inf
    assert aicc(0.0, n, k) == -math.inf


def test_compare_leaves_out_multiplicative_seasons_on_a_series_with_zeros():
    ys = [max(0.0, v - 112.0) for v in AIRLINE]  # its first value is 0
    assert set(compare(ys, 12, models=MODELS)) == {"N,A", "A,A", "Ad,A"}
    assert set(compare(ys, 12)) == {"A,N,N", "A,A,N", "A,Ad,N", "A,N,A", "A,A,A", "A,Ad,A"}


@pytest.mark.parametrize("phi", [0.8, 0.9, 0.98, 1.0])
@pytest.mark.parametrize("alpha, beta, gamma, m", [(0.3, 0.2, 0.4, 4), (0.9, 0.5, 0.1, 12), (0.5, 0.0, 1.0, 1)])
def test_damped_variance_factors_sum_the_error_weights(alpha, beta, gamma, phi, m):
    def weight(j):
        damped = sum(phi ** i for i in range(1, j + 1))
        return alpha + alpha * beta * damped + (gamma * (1 - alpha) if j % m == 0 else 0)

    expected = [1 + sum(weight(j) ** 2 for j in range(1, h)) for h in range(1, 41)]
    assert damped_variance_factors(alpha, beta, gamma, phi, m, 40) == pytest.approx(expected, rel=1e-10)
    assert damped_variance_factors(alpha, beta, gamma, phi, m, 5, first=30) == pytest.approx(expected[29:34], rel=1e-10)


def test_simulated_intervals_of_a_multiplicative_season():
    f = fit(AIRLINE, 12, "A,M")
    bounds = f.intervals(24, (0.8, 0.95))
    centre = f.forecast(24)
    # One step ahead the value is the forecast plus one normal error: the normal interval.
    sd = math.sqrt(f.sigma2)
    for level, z in ((0.8, 1.2815515655446004), (0.95, 1.959963984540054)):
        lower, upper = bounds[level]
        assert lower[0] == pytest.approx(centre[0] - z * sd, abs=0.06 * sd)
        assert upper[0] == pytest.approx(centre[0] + z * sd, abs=0.06 * sd)
        assert all(lo < c < hi for lo, c, hi in zip(lower, centre, upper))
    widths = [hi - lo for lo, hi in zip(*bounds[0.95])]
    assert widths[-1] > 2 * widths[0]
    # A later chunk of the horizon gives the same bounds as one long call.
    later = f.intervals(6, (0.95,), first=19)[0.95]
    assert later[0] == bounds[0.95][0][18:] and later[1] == bounds[0.95][1][18:]
    with pytest.raises(ValueError, match="simulated, at most 1000 steps ahead, not 1001"):
        f.intervals(2, (0.8,), first=1000)
    # Without errors the simulated futures are the point forecasts.
    f0 = fit(AIRLINE, 12, "A,M")
    object.__setattr__(f0, "sse", 0.0)
    assert f0.simulate(24, paths=3)[:, 1].tolist() == pytest.approx(centre, rel=1e-12)


def test_analytic_intervals_of_a_damped_additive_fit():
    f = fit(AIRLINE, 12, "Ad,A", phi=0.9)
    lower, upper = f.intervals(30, (0.8,))[0.8]
    factors = damped_variance_factors(f.alpha, f.beta, f.gamma, 0.9, 12, 30)
    z = 1.2815515655446004
    assert [hi - lo for lo, hi in zip(lower, upper)] == pytest.approx([2 * z * math.sqrt(f.sigma2 * v) for v in factors])


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((AIRLINE[:1] + [-1.0] + AIRLINE[2:], 12, "A,M"), {},
         "model A,M has a multiplicative season, which needs a positive series; this one holds -1 at position 1"),
        (([0.0] + AIRLINE[1:], 12, "N,M"), {}, "needs a positive series; this one holds 0 at position 0"),
        ((AIRLINE, 12, "N,A"), {"beta": 0.1}, "beta does not apply to model N,A, which has no trend"),
        ((AIRLINE, 12, "A,M"), {"phi": 0.9}, r"phi applies to a damped trend \(Ad,A or Ad,M\), not to model A,M"),
        ((AIRLINE, 12, "A,A"), {"phi": 0.9}, "phi applies to a damped trend"),
        ((AIRLINE, 12, "Ad,A"), {"phi": 0.5}, r"phi must lie in \[0.8, 1\], not 0.5"),
        ((AIRLINE, 12, "Ad,A"), {"phi": float("nan")}, r"phi must lie in \[0.8, 1\], not nan"),
        ((AIRLINE, 12, "M,A"), {}, r"model must be 'auto', one of N,A, A,A, Ad,A, N,M, A,M, Ad,M \(additive error\) or "
         "ERROR,TREND,SEASON such as M,Ad,M, not 'M,A'"),
        ((AIRLINE, 12, "Ad,M"), {"initial": "specified"}, "initial='specified' is for model A,A only"),
        ((AIRLINE[:23], 12, "Ad,M"), {}, "needs a series of at least 24 values; this one has 23"),
    ],
)
def test_refusals(args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        fit(*args, **kwargs)


def test_model_names_ignore_case_and_spaces():
    assert fit(AIRLINE, 12, " ad, m ").model == "Ad,M"


# The command line: kestrove forecast --model, in a subprocess.


def forecast(tmp_path: Path, *words: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVE_")}
    env["KESTROVE_HOME"] = str(tmp_path)
    return subprocess.run([sys.executable, "-m", "Kestrove", *words], env=env, cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)


@pytest.fixture
def airline(tmp_path: Path) -> Path:
    path = tmp_path / "airline.csv"
    with open(path, "w", newline="") as handle:
        out = csv.writer(handle)
        out.writerow(["month", "passengers", "shifted"])
        for t, v in enumerate(AIRLINE):
            out.writerow([f"{1949 + t // 12}-{t % 12 + 1:02d}", v, v - 150])
    return path


def test_auto_reports_each_criterion_and_writes_the_chosen_model(tmp_path, airline):
    done = forecast(tmp_path, "--json", "forecast", str(airline), "--column", "passengers", "--season", "12",
                    "--fit", "--model", "auto", "-o", "out.csv")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    criteria = result["aicc"]
    assert {"A,A,A", "M,Ad,M", "M,N,N"} <= set(criteria) and not {"A,A,M", "A,A"} & set(criteria)
    assert result["model"] == min(criteria, key=criteria.get) and "M" in result["model"]
    with open(tmp_path / "out.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert len(rows) == 144 + 24 and all(float(r["lower_95"]) < float(r["forecast"]) < float(r["upper_95"])
                                          for r in rows[144:])
    # The text report names the choice and lists the criteria.
    text = forecast(tmp_path, "forecast", str(airline), "--column", "passengers", "--season", "12",
                    "--fit", "--model", "auto", "-o", "out.csv")
    assert "AICc by model (least chosen): " + result["model"] in text.stdout


@pytest.mark.parametrize(
    "words, message",
    [
        (["--column", "shifted", "--fit", "--model", "A,M"],
         "--model A,M: model A,M has a multiplicative season, which needs a positive series; this one holds -38"),
        (["--column", "passengers", "--fit", "--model", "M,M"], "--model must be auto, one of N,A, A,A"),
        (["--column", "passengers", "--fit", "--model", "N,A", "--beta", "0.2"],
         "beta does not apply to model N,A, which has no trend"),
        (["--column", "passengers", "--fit", "--model", "N,M", "--horizon", "1001", "--force"],
         "--horizon 1001: the intervals of model N,M are simulated, at most 1000 steps ahead"),
    ],
)
def test_command_refusals(tmp_path, airline, words, message):
    done = forecast(tmp_path, "forecast", str(airline), "--season", "12", *words)
    assert done.returncode == 2
    assert message in done.stderr
    assert not list(tmp_path.glob("*.forecast.csv"))


def test_auto_on_a_series_with_negative_values_keeps_to_additive_seasons(tmp_path, airline):
    done = forecast(tmp_path, "--json", "forecast", str(airline), "--column", "shifted", "--season", "12",
                    "--fit", "--model", "auto")
    assert done.returncode == 0, done.stderr
    assert set(json.loads(done.stdout)["aicc"]) == {"A,N,N", "A,A,N", "A,Ad,N", "A,N,A", "A,A,A", "A,Ad,A"}


def test_a_model_of_the_taxonomy_by_name_on_the_command_line(tmp_path, airline):
    done = forecast(tmp_path, "forecast", str(airline), "--column", "passengers", "--season", "12",
                    "--fit", "--model", "m,ad,m", "--horizon", "12", "-o", "out.csv")
    assert done.returncode == 0, done.stderr
    expected = fit(AIRLINE, 12, "M,Ad,M")
    assert f"model M,Ad,M (error, trend, season), phi {expected.phi:.6g}, AICc {expected.aicc:.6g}" in done.stdout
    with open(tmp_path / "out.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))[144:]
    assert [float(r["forecast"]) for r in rows] == pytest.approx(expected.forecast(12), rel=1e-9)
