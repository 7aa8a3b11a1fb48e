"""The error, trend and season taxonomy: its recursions and likelihoods against statsmodels'
ETSModel at the same parameters and states, free fits at least as likely as that model's own, the
choice of ``auto``, simulated intervals, a fit's summary, and the kernel run from two threads."""

import math
import signal
import threading
import warnings

import numpy as np
import pytest

from Kestrove.bi.algorithms import _fitting
from Kestrove.bi.algorithms.ets import TAXONOMY, admissible
from Kestrove.bi.algorithms.forecasting import choose, compare, fit

ETSModel = pytest.importorskip("statsmodels.tsa.exponential_smoothing.ets").ETSModel
datasets = pytest.importorskip("statsmodels.datasets")

# Monthly airline passengers, 1949-1960 (thousands).
AIRLINE = np.array([
    112, 118, 132, 129, 121, 135, 148, 148, 136, 119, 104, 118, 115, 126, 141, 135, 125, 149, 170, 170, 158, 133,
    114, 140, 145, 150, 178, 163, 172, 178, 199, 199, 184, 162, 146, 166, 171, 180, 193, 181, 183, 218, 230, 242,
    209, 191, 172, 194, 196, 196, 236, 235, 229, 243, 264, 272, 237, 211, 180, 201, 204, 188, 235, 227, 234, 264,
    302, 293, 259, 229, 203, 229, 242, 233, 267, 269, 270, 315, 364, 347, 312, 274, 237, 278, 284, 277, 317, 313,
    318, 374, 413, 405, 355, 306, 271, 306, 315, 301, 356, 348, 355, 422, 465, 467, 404, 347, 305, 336, 340, 318,
    362, 348, 363, 435, 491, 505, 404, 359, 310, 337, 360, 342, 406, 396, 420, 472, 548, 559, 463, 407, 362, 405,
    417, 391, 419, 461, 472, 535, 622, 606, 508, 461, 390, 432,
], dtype=float)


def _series(name):
    if name == "airline":
        return AIRLINE, 12
    if name == "co2":  # weekly readings, their monthly means over the last 20 years
        co2 = datasets.co2.load_pandas().data["co2"].resample("MS").mean().interpolate()
        return co2.values[-240:], 12
    return datasets.macrodata.load_pandas().data["realgdp"].values, 4


def _statsmodels(y, m, name, **extra):
    error, trend, season = name.split(",")
    kinds = {"N": None, "A": "add", "Ad": "add", "M": "mul"}
    kw = dict(error=kinds[error], trend=kinds[trend], damped_trend=trend == "Ad", seasonal=kinds[season])
    if season != "N":
        kw["seasonal_periods"] = m
    return ETSModel(y, **kw, **extra)


def _statsmodels_params(f):
    """Our factors as statsmodels' error-correction gains."""
    _, trend, season = f.model.split(",")
    return np.array([f.alpha] + ([f.alpha * f.beta] if trend != "N" else [])
                    + ([(1 - f.alpha) * f.gamma] if season != "N" else []) + ([f.phi] if trend == "Ad" else []))


@pytest.mark.parametrize("series", ["airline", "co2", "macro"])
def test_every_model_runs_and_scores_as_statsmodels_at_the_same_parameters(series):
    # The factors held (statsmodels' gains are undefined at alpha = 1), the initial states fitted;
    # statsmodels then runs from those states with those gains.
    y, m = _series(series)
    for name in TAXONOMY:
        _, trend, season = name.split(",")
        held = {"alpha": 0.6}
        held.update({"beta": 0.2} if trend != "N" else {})
        held.update({"gamma": 0.3} if season != "N" else {})
        held.update({"phi": 0.9} if trend == "Ad" else {})
        f = fit(y, m, name, **held)
        known = _statsmodels(y, m, name, initialization_method="known", initial_level=f.level,
                             initial_trend=f.trend if trend != "N" else None,
                             initial_seasonal=list(f.seasonals) if season != "N" else None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = known.smooth(_statsmodels_params(f))
        assert np.asarray(f.one_step) == pytest.approx(np.asarray(theirs.fittedvalues), rel=1e-10), name
        assert f.loglik == pytest.approx(theirs.llf, rel=1e-10), name
        states = np.asarray(theirs.states)  # after each value: level, trend, seasonal component
        assert f.final_level == pytest.approx(states[-1, 0], rel=1e-10), name
        if trend != "N":
            assert f.final_trend == pytest.approx(states[-1, 1], rel=1e-8, abs=1e-9 * abs(f.final_level)), name
        if season != "N":
            last = {t % m: states[t, -1] for t in range(len(y) - m, len(y))}
            assert list(f.final_seasonals) == pytest.approx([last[j] for j in range(m)], rel=1e-10), name


@pytest.mark.parametrize("series", ["airline", "co2", "macro"])
def test_free_fits_are_at_least_as_likely_as_statsmodels_own(series):
    y, m = _series(series)
    for name in TAXONOMY:
        ours = fit(y, m, name)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = _statsmodels(y, m, name).fit(disp=False)
        assert ours.loglik >= theirs.llf - 1e-7 * abs(theirs.llf), (name, ours.loglik, theirs.llf)


def test_an_additive_error_is_least_squares_and_nested_models_fit_no_better():
    fits = {name: fit(AIRLINE, 12, name) for name in TAXONOMY}
    for inner, outer in (("A,N,N", "A,A,N"), ("A,N,A", "A,A,A"), ("M,N,M", "M,A,M"), ("M,N,N", "M,N,A")):
        assert fits[outer].loglik >= fits[inner].loglik - 1e-6, (inner, outer)
    # The same model by its two-part name: the same fit by squared error, the same criterion.
    assert fits["A,A,M"].sse <= fit(AIRLINE, 12, "A,M").sse * (1 + 1e-9)
    assert fits["A,A,M"].aicc <= fit(AIRLINE, 12, "A,M").aicc + 1e-6
    assert fits["A,Ad,M"].phi <= 0.98


@pytest.mark.parametrize(
    "positive, m, expected",
    [
        (True, 12, {"A,N,N", "A,A,N", "A,Ad,N", "A,N,A", "A,A,A", "A,Ad,A", "M,N,N", "M,A,N", "M,Ad,N",
                    "M,N,A", "M,A,A", "M,Ad,A", "M,N,M", "M,A,M", "M,Ad,M"}),
        (False, 12, {"A,N,N", "A,A,N", "A,Ad,N", "A,N,A", "A,A,A", "A,Ad,A"}),
        (True, 1, {"A,N,N", "A,A,N", "A,Ad,N", "M,N,N", "M,A,N", "M,Ad,N"}),
    ],
)
def test_auto_keeps_to_the_admissible_models(positive, m, expected):
    assert set(admissible(positive, m)) == expected


def test_auto_chooses_the_least_aicc_and_a_multiplicative_model_on_airline():
    fits = compare(AIRLINE[:-24], 12)
    values = [f.aicc for f in fits.values()]
    assert values == sorted(values)
    chosen = fit(AIRLINE[:-24], 12, "auto")
    assert chosen.model == next(iter(fits)) and "M" in chosen.model.split(",")
    # A criterion that penalises the fit's parameters, from its likelihood.
    k = chosen.fitted_parameters + 1
    n = chosen.n
    assert chosen.aicc == pytest.approx(-2 * chosen.loglik + 2 * k + 2 * k * (k + 1) / (n - k - 1))


@pytest.mark.parametrize("series", ["airline", "co2", "macro"])
def test_auto_refining_only_the_close_models_chooses_as_comparing_all_in_full(series):
    y, m = _series(series)
    full = compare(y, m)
    ranked = choose(y, m)
    assert set(ranked) <= set(full)
    best, chosen = next(iter(full.values())), next(iter(ranked.values()))
    assert chosen.model == best.model
    # Refined from its rough fit as well as from compare's starts: no worse than compare's fit.
    assert chosen.aicc <= best.aicc + 1e-9 * abs(best.aicc)
    assert fit(y, m, "auto").forecast(m) == chosen.forecast(m)


def test_auto_leaves_out_a_model_that_forecasts_a_positive_series_below_zero():
    # A positive series that falls steadily: a straight trend carries it below zero within a year.
    rng = np.random.default_rng(7)
    y = 200.0 - 2.0 * np.arange(90) + rng.normal(0, 1.5, 90)
    short = compare(y, 1, horizon=1)
    assert "A,A,N" in short and min(short["A,A,N"].forecast(24)) < 0
    far = compare(y, 1, horizon=24)
    assert "A,A,N" not in far and far
    for f in far.values():
        assert min(f.forecast(24)) >= 0, f.model
    assert min(fit(y, 1, "auto", horizon=24).forecast(24)) >= 0


def test_a_non_seasonal_series_gets_a_model_without_a_season():
    gdp, _ = _series("macro")
    chosen = fit(gdp, 1, "auto")
    assert chosen.model.endswith(",N") and chosen.season_length == 1
    with pytest.raises(ValueError, match="gamma does not apply to model A,A,N"):
        fit(gdp, 4, "A,A,N", gamma=0.1)
    with pytest.raises(ValueError, match="multiplicative error, which needs a positive series"):
        fit(gdp - gdp[10], 4, "M,N,N")
    with pytest.raises(ValueError, match="model M,A,M has a season, which needs a season length of at least 2"):
        fit(gdp, 1, "M,A,M")


def test_simulated_intervals_of_a_multiplicative_error_take_the_forecast_times_its_spread():
    f = fit(AIRLINE, 12, "M,A,M")
    # One step ahead the value is the forecast times 1 + a normal error: normal quantiles.
    (lower, upper), = f.intervals(1, levels=(0.9,)).values()
    centre = f.forecast(1)[0]
    spread = 1.6448536269514722 * centre * math.sqrt(f.sigma2)
    assert lower[0] == pytest.approx(centre - spread, rel=0.01)
    assert upper[0] == pytest.approx(centre + spread, rel=0.01)
    # Further ahead the spread grows, and the intervals hold the forecasts.
    bands = f.intervals(24, levels=(0.8, 0.95))
    forecasts = f.forecast(24)
    widths = [hi - lo for lo, hi in zip(*bands[0.95])]
    assert widths[12] > widths[0] and widths[23] > widths[11]
    assert all(lo < c < hi for lo, c, hi in zip(*bands[0.8][:1], forecasts, bands[0.8][1]))


@pytest.mark.parametrize("name", ["A,N,N", "A,A,N", "A,Ad,A", "A,N,A"])
def test_analytic_intervals_widen_as_statsmodels_does(name):
    # At the same gains, the h-step intervals' widths relative to the first step's; the error
    # variance itself is estimated with a different divisor.
    import pandas as pd

    y, m = pd.Series(AIRLINE, index=pd.date_range("1949-01", periods=len(AIRLINE), freq="MS")), 12
    _, trend, season = name.split(",")
    held = {"alpha": 0.5, **({"beta": 0.3} if trend != "N" else {}), **({"gamma": 0.2} if season != "N" else {}),
            **({"phi": 0.9} if trend == "Ad" else {})}
    f = fit(y, m, name, **held)
    known = _statsmodels(y, m, name, initialization_method="known", initial_level=f.level,
                         initial_trend=f.trend if trend != "N" else None,
                         initial_seasonal=list(f.seasonals) if season != "N" else None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frame = known.smooth(_statsmodels_params(f)).get_prediction(len(y), len(y) + 29).summary_frame(alpha=0.05)
    lower, upper = f.intervals(30, levels=(0.95,))[0.95]
    ours = np.subtract(upper, lower)
    theirs = (frame["pi_upper"] - frame["pi_lower"]).values
    assert ours / ours[0] == pytest.approx(theirs / theirs[0], rel=1e-8)
    assert f.forecast(30) == pytest.approx(frame["mean"].values, rel=1e-10)


def test_summary_names_the_model_and_its_figures():
    f = fit(AIRLINE, 12, "M,Ad,M")
    text = f.summary()
    assert text.startswith("Model M,Ad,M: multiplicative error, damped trend, multiplicative season of length 12")
    for figure in (f"alpha {f.alpha:.4f}", f"phi {f.phi:.4f}", f"AICc {f.aicc:.6g}", f"log-likelihood {f.loglik:.6g}"):
        assert figure in text
    assert "Model A,A: additive error, additive trend" in fit(AIRLINE, 12, "A,A").summary()


def _long_fit_args(n, iterations):
    z = np.cumsum(np.random.default_rng(3).normal(size=n)) / math.sqrt(n) + 5.0
    m = 4
    x = [0.3, 0.1, 0.1, 1.0, 5.0, 0.0, 0.0, 0.0, 0.0]
    lower = [0, 0, 0, 1, -math.inf, -math.inf] + [-math.inf] * (m - 1)
    upper = [1, 1, 1, 1, math.inf, math.inf] + [math.inf] * (m - 1)
    return (z, m, False, 0.0, x, lower, upper, iterations, 0.0)


def test_two_threads_minimise_at_once():
    args = _long_fit_args(400_000, 40)
    _fitting.most_concurrent_fits()  # reset
    start = threading.Barrier(2)
    results = []

    def work():
        start.wait()
        results.append(_fitting.family_minimise(*args))

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert _fitting.most_concurrent_fits() == 2
    assert results[0][0] == results[1][0] and results[0][1] == results[1][1]


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no interval timers on this system")
def test_a_signal_reaches_a_minimisation_that_let_go_of_the_gil():
    class Interrupted(Exception):
        pass

    def interrupt(*_):
        raise Interrupted

    args = _long_fit_args(2_000_000, 10**6)
    previous = signal.signal(signal.SIGPROF, interrupt)
    try:
        signal.setitimer(signal.ITIMER_PROF, 0.2)
        with pytest.raises(Interrupted):
            _fitting.family_minimise(*args)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)


def test_a_fit_pickles_and_the_old_class_name_still_names_it():
    import pickle

    from Kestrove.bi.algorithms.fitted import AdditiveFit, SmoothingFit

    assert AdditiveFit is SmoothingFit
    f = fit(AIRLINE, 12, "M,A,M")
    again = pickle.loads(pickle.dumps(f))
    assert again.forecast(12) == f.forecast(12) and again.intervals(12) == f.intervals(12)
    assert again.aicc == f.aicc and isinstance(again, SmoothingFit)
    # A fit stored when the class had its old name loads as the renamed class.
    old = pickle.dumps(fit(AIRLINE, 12, "A,A"), protocol=0).replace(b"SmoothingFit", b"AdditiveFit")
    assert pickle.loads(old).forecast(3) == fit(AIRLINE, 12, "A,A").forecast(3)
