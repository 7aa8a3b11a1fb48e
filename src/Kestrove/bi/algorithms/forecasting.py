"""Additive Holt-Winters smoothing fitted to a series: parameters and initial components by least
one-step-ahead squared error, dates that continue a series, and the entry points ``fit`` and
``compare`` over every model family. The fitted model (forecasts, intervals, AICc) is in
``fitted``; the damped and multiplicative families in ``families``; their names are exported here.

The recursion is the one ``TimeSeriesAnalysis.triple_exponential_smoothing`` runs (new level, then
trend and season from the new level). ``fit_additive`` estimates the smoothing factors and the
level, trend and seasonal components before the first value; with ``initial="specified"`` it starts
instead from the class's own initialisers (level = first value) and fits the factors alone.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import _fitting
from .ets import TAXONOMY, EtsFit, admissible, check_taxonomy, fit_ets, parse_taxonomy
from .families import MODELS, PHI_BOUNDS, FamilyFit, check_family, fit_family, parse_model
from .fitted import FACTORS, GRID, AdditiveFit, SmoothingFit, aicc, filled, variance_factors

__all__ = ["AdditiveFit", "fit_additive", "minimum_length", "variance_factors", "future_dates",
           "FamilyFit", "MODELS", "fit", "compare", "aicc", "EtsFit", "TAXONOMY", "SmoothingFit"]


def minimum_length(season_length: int, initial: str = "estimated") -> int:
    """The shortest series that ``fit_additive`` accepts for this season length."""
    if initial == "specified":
        return season_length + 1  # the trend initialiser compares a season with the next value
    return max(2 * season_length, season_length + 5)  # the m + 4 free components and some to spare


def _values(series: Any) -> List[float]:
    values = getattr(series, "values", series)  # a pandas Series: its values, in order
    kind = getattr(getattr(values, "dtype", None), "kind", None)
    if kind in ("f", "i", "u") and getattr(values, "ndim", None) == 1:
        # A numeric array converts (and is checked) at once, element by element as float() does.
        import numpy as np

        array = np.asarray(values, dtype=float)
        out = array.tolist()
        if bool(np.isfinite(array).all()):
            return out
    else:
        try:
            out = [float(v) for v in values]
        except (TypeError, ValueError):
            raise TypeError("series must hold real numbers") from None
    bad = next((i for i, v in enumerate(out) if not math.isfinite(v)), None)
    if bad is not None:
        raise ValueError(f"series holds {out[bad]} at position {bad}; every value must be finite")
    return out


def _factor(name: str, value: Optional[float]) -> Optional[float]:
    if value is None:
        return None
    v = float(value)
    if not 0.0 <= v <= 1.0:  # also refuses NaN
        raise ValueError(f"{name} must lie in [0, 1], not {value}")
    return v


def _run(y: Sequence[float], m: int, a: float, b: float, g: float, level: float, trend: float,
         seasonals: Sequence[float], start: int) -> Tuple[List[float], List[float], float, float, List[float]]:
    """One-step forecasts, in-sample values (as the smoothing class gives them) and the final state."""
    one_step, smoothed, level, trend, rotated = _fitting.one_step_run(
        y[start:], m, a, b, g, level, trend, _rotate(seasonals, start))
    return one_step, smoothed, level, trend, [rotated[(j - start) % m] for j in range(m)]


def _heuristic_state(z: Sequence[float], m: int) -> Tuple[float, float, List[float]]:
    """A rough state before the first value: season means, their slope, deviations from them."""
    seasons = len(z) // m
    means = [sum(z[i * m:(i + 1) * m]) / m for i in range(seasons)]
    trend = (means[1] - means[0]) / m if seasons >= 2 else 0.0
    seasonals = [sum(z[i * m + j] - means[i] for i in range(seasons)) / seasons for j in range(m)]
    shift = sum(seasonals) / m
    seasonals = [s - shift for s in seasonals]
    level = means[0] - trend * (m + 1) / 2
    return level, trend, seasonals


def _rotate(seasonals: Sequence[float], start: int) -> List[float]:
    """Components by position relative to ``start``, as the kernel indexes them."""
    m = len(seasonals)
    return [seasonals[(j + start) % m] for j in range(m)]


# Values whose largest magnitude lies in this range are fitted as they are: their squared errors,
# summed, stay within the range of a double. Others are divided by a power of two first, which
# is exact, so that the fit sees the same digits.
_PLAIN_RANGE = (2.0 ** -400, 2.0 ** 400)
#: ``auto``'s rough fits: the iterations of each, and how far in AICc from the least a model may
#: be and still be fitted in full.
QUICK_STEPS = 100
REFINE_WITHIN = 2.0
#: The most iterations of each of a full fit's minimisations in ``choose``: those that converge
#: take far fewer, and a start that does not (a few, from a far corner) is cut short.
REFINE_STEPS = 500


def _scale(y: Sequence[float]) -> float:
    """1, or the power of two that brings the series' largest magnitude into [1, 2) (the one
    into [0.5, 1) is past the largest double for the largest values)."""
    largest = max(abs(v) for v in y)
    if largest == 0.0 or _PLAIN_RANGE[0] <= largest <= _PLAIN_RANGE[1]:
        return 1.0
    return math.ldexp(1.0, math.frexp(largest)[1] - 1)


def _scaled_series(y: Sequence[float], scale: float) -> List[float]:
    return [v / scale for v in y]


def _rescaled(unit: AdditiveFit, scale: float, multiplicative: bool = False) -> AdditiveFit:
    """A fit of the series divided by ``scale``, as the fit of the series itself; the figures
    that are out of a double's range there (sse) are kept in the scaled units as well."""
    def up(values: Sequence[float]) -> Tuple[float, ...]:
        return tuple(v * scale for v in values)

    seasonals = unit.seasonals if multiplicative else up(unit.seasonals)
    final_seasonals = unit.final_seasonals if multiplicative else up(unit.final_seasonals)
    fit = dataclasses.replace(
        unit, level=unit.level * scale, trend=unit.trend * scale, seasonals=seasonals,
        sse=unit.sse * scale * scale, one_step=up(unit.one_step), smoothed=up(unit.smoothed),
        final_level=unit.final_level * scale, final_trend=unit.final_trend * scale,
        final_seasonals=final_seasonals, scale=scale, scaled_sse=unit.sse)
    numbers = (fit.level, fit.trend, fit.final_level, fit.final_trend) + fit.seasonals + fit.one_step + fit.smoothed
    if not all(math.isfinite(v) for v in numbers):
        raise ValueError(f"values too large to fit: the {fit.model} model's states run past the largest "
                         "number a double holds")
    return fit


def _constant(y: Sequence[float]) -> bool:
    return all(v == y[0] for v in y)


def _flat_fit(y: List[float], m: int, fixed: Dict[str, Optional[float]], initial: str) -> AdditiveFit:
    """A constant series' fit, exactly: the level at its value, no trend, no season; the factors
    have nothing to adapt to (a free one is 0) and the forecasts are that value, with no spread."""
    c = y[0]
    start = 1 if initial == "specified" else 0
    free_names = [name for name in FACTORS if fixed[name] is None]
    factors = filled(fixed, free_names, [0.0] * len(free_names))
    free = len(free_names)
    return AdditiveFit(
        season_length=m, alpha=factors["alpha"], beta=factors["beta"], gamma=factors["gamma"], level=c,
        trend=0.0, seasonals=(0.0,) * m, sse=0.0, n=len(y), start=start,
        fitted_parameters=free + (m + 1 if initial == "estimated" else 0), initial=initial,
        one_step=(c,) * (len(y) - start), smoothed=(c,) * len(y), final_level=c, final_trend=0.0,
        final_seasonals=(0.0,) * m,
    )


def fit_additive(series: Any, season_length: int, alpha: Optional[float] = None,
                 beta: Optional[float] = None, gamma: Optional[float] = None,
                 initial: str = "estimated") -> AdditiveFit:
    """Fit additive Holt-Winters smoothing by least one-step-ahead squared error.

    ``alpha``, ``beta``, ``gamma``: a value in [0, 1] fixes that factor; None fits it (in [0, 1]).
    ``initial``: "estimated" fits the level, trend and seasonal components before the first
    value as well (the seasonal ones summing to zero, which loses nothing: a constant moved
    from the level to every component changes no forecast); "specified" takes them from
    ``TimeSeriesAnalysis``'s initialisers, with the level at the first value.
    """
    if initial not in ("estimated", "specified"):
        raise ValueError(f"initial must be 'estimated' or 'specified', not {initial!r}")
    m = _season_length(season_length)
    fixed = {name: _factor(name, v) for name, v in zip(FACTORS, (alpha, beta, gamma))}
    y = _values(series)
    need = minimum_length(m, initial)
    if len(y) < need:
        raise ValueError(f"a season length of {m} needs a series of at least {need} values; this one has {len(y)}")
    if _constant(y):
        return _flat_fit(y, m, fixed, initial)
    scale = _scale(y)
    if scale != 1.0:
        unit = _fit_additive(_scaled_series(y, scale), m, fixed, initial)
        return _rescaled(unit, scale)
    return _fit_additive(y, m, fixed, initial)


def _fit_additive(y: List[float], m: int, fixed: Dict[str, Optional[float]], initial: str) -> AdditiveFit:
    # Fitted on the standardised series, to which the recursion is equivariant, so that the
    # optimiser sees components of order one.
    mu = sum(y) / len(y)
    sd = math.sqrt(sum((v - mu) ** 2 for v in y) / len(y)) or 1.0
    z = [(v - mu) / sd for v in y]
    free = [name for name in FACTORS if fixed[name] is None]

    if initial == "specified":
        from .seasonix import TimeSeriesAnalysis

        tsa = TimeSeriesAnalysis.__new__(TimeSeriesAnalysis)  # the initialisers alone: no greeting
        initial_comps = tsa.initial_seasonal_components(z, m)
        start, level0, trend0 = 1, z[0], float(tsa.initial_trend(z, m))
        seasonal0 = [float(initial_comps[j]) for j in range(m)]
        states = False
    else:
        start = 0
        level0, trend0, seasonal0 = _heuristic_state(z, m)
        states = True
    data = z[start:]

    def unpack(x: Sequence[float]) -> Tuple[Dict[str, float], float, float, List[float]]:
        factors = filled(fixed, free, x[:len(free)])
        if not states:
            return factors, level0, trend0, _rotate(seasonal0, start)
        rest = list(x[len(free):])
        comps = rest[2:] + [-sum(rest[2:])]
        return factors, rest[0], rest[1], comps

    # The free factors' places in the kernel's gradient, then level and trend; the last seasonal
    # component is minus the sum of the others, so each free one's slope is less the last one's.
    picks = [FACTORS.index(name) for name in free] + ([3, 4] if states else [])
    fixed_comps = _rotate(seasonal0, start)
    k = len(free)
    factors = [0.0 if v is None else v for v in (fixed[name] for name in FACTORS)]  # free ones set below
    data_array: Any = None

    def objective(x: Any) -> Tuple[float, Any]:
        import numpy as np

        for i, name in enumerate(free):
            factors[FACTORS.index(name)] = x[i]
        comps: Any
        if states:
            comps = np.empty(m)
            comps[:m - 1] = x[k + 2:]
            comps[m - 1] = -comps[:m - 1].sum()
            level, trend = x[k], x[k + 1]
        else:
            comps, level, trend = fixed_comps, level0, trend0
        sse, grad = _fitting.one_step_sse_gradient(data_array, m, factors[0], factors[1], factors[2], level, trend, comps)
        g = np.asarray(grad)
        out = g[picks]
        if states:
            out = np.concatenate((out, g[5:4 + m] - g[4 + m]))
        return sse, out

    # Coarse search over the free factors, from the initial components as they stand.
    tail = [level0, trend0] + list(seasonal0[:m - 1]) if states else []
    best_sse, best_x = math.inf, []
    for point in _grid(free):
        f = filled(fixed, free, point)
        sse = _fitting.one_step_sse(data, m, f["alpha"], f["beta"], f["gamma"], level0, trend0, fixed_comps)
        if sse < best_sse:
            best_sse, best_x = sse, list(point) + tail
    if free or states:
        import numpy as np
        from scipy.optimize import minimize

        data_array = np.asarray(data, dtype=float)
        bounds = [(0.0, 1.0)] * len(free) + [(None, None)] * len(tail)
        # A problem this small only loses time to a threaded BLAS inside the optimiser.
        with _thread_pools().limit(limits=1):
            result = minimize(objective, best_x, jac=True, method="L-BFGS-B", bounds=bounds,
                              options={"maxiter": 2000, "ftol": 1e-12, "gtol": 1e-8})
        if result.fun < best_sse:
            best_sse, best_x = float(result.fun), [float(v) for v in result.x]

    f, level, trend, comps = unpack(best_x)
    # Back to the series' own scale; rotated back to absolute positions.
    level, trend = mu + sd * level, sd * trend
    seasonals = [sd * c for c in comps]
    seasonals = [seasonals[(j - start) % m] for j in range(m)]
    if not states:
        # The specified initialisers on the series itself, exactly as the class computes them.
        comps_y = tsa.initial_seasonal_components(y, m)
        level, trend, seasonals = y[0], float(tsa.initial_trend(y, m)), [float(comps_y[j]) for j in range(m)]
    a, b, g = (min(1.0, max(0.0, f[name])) for name in FACTORS)
    one_step, smoothed, fl, ft, fs = _run(y, m, a, b, g, level, trend, seasonals, start)
    sse = _fitting.one_step_sse(y[start:], m, a, b, g, level, trend, _rotate(seasonals, start))
    if start == 1:
        smoothed = [y[0]] + smoothed  # the class's first value is the first observation itself
    count = len(free) + (m + 1 if states else 0)
    return AdditiveFit(
        season_length=m, alpha=a, beta=b, gamma=g, level=level, trend=trend,
        seasonals=tuple(seasonals), sse=sse, n=len(y), start=start, fitted_parameters=count,
        initial=initial, one_step=tuple(one_step), smoothed=tuple(smoothed),
        final_level=fl, final_trend=ft, final_seasonals=tuple(fs),
    )


_controller: Any = None


def _thread_pools() -> Any:
    """The process's thread-pool controller, made once: finding the pools takes milliseconds."""
    global _controller
    if _controller is None:
        from threadpoolctl import ThreadpoolController

        _controller = ThreadpoolController()
    return _controller


def _grid(free: Sequence[str]) -> List[Tuple[float, ...]]:
    points: List[Tuple[float, ...]] = [()]
    for name in free:
        points = [p + (v,) for p in points for v in GRID[name]]
    return points


def future_dates(dates: Any, horizon: int, freq: Optional[str] = None) -> Any:
    """The ``horizon`` dates after the last of ``dates``, at their own frequency (a DatetimeIndex)."""
    import pandas as pd

    index = pd.DatetimeIndex(dates)
    if freq is None and index.freq is None and len(index) >= 3:
        index = pd.DatetimeIndex(index, freq="infer")
    freq = freq or index.freq
    if freq is None:
        raise ValueError("the dates have no regular frequency to continue")
    return pd.date_range(index[-1], periods=horizon + 1, freq=freq)[1:]


def fit(series: Any, season_length: int, model: str = "A,A", alpha: Optional[float] = None,
        beta: Optional[float] = None, gamma: Optional[float] = None, phi: Optional[float] = None,
        initial: str = "estimated", horizon: Optional[int] = None) -> AdditiveFit:
    """Fit one model: a family named "TREND,SEASON" (see ``MODELS``; additive errors) by least
    one-step-ahead squared error, one of the taxonomy named "ERROR,TREND,SEASON" (see ``TAXONOMY``
    and ``ets``) by maximum likelihood, or with ``model="auto"`` the one of least AICc among the
    admissible ones of the taxonomy (``compare``; ``horizon`` as there).

    ``alpha``, ``beta``, ``gamma``, ``phi`` fix factors as in ``fit_additive`` (phi in
    ``PHI_BOUNDS``, for the damped models only; beta not for those without a trend, gamma not
    for those without a season). A multiplicative error or season needs a positive series.
    ``initial="specified"`` is for "A,A" alone.
    """
    if str(model).strip().lower() == "auto":
        return next(iter(choose(series, season_length, alpha, beta, gamma, phi, horizon).values()))
    if parse_taxonomy(model) is not None:
        if initial != "estimated":
            raise ValueError(f"initial='specified' is for model A,A only, not {model}")
        m, y, fixed = _family_inputs(series, season_length, alpha, beta, gamma, phi)
        return _taxonomy_fit(y, m, _taxonomy_name(model), fixed)
    trend_kind, season_kind = parse_model(model)
    name = f"{trend_kind},{season_kind}"
    if name == "A,A":
        if phi is not None:
            check_family(name, [], {"phi": phi})
        return fit_additive(series, season_length, alpha, beta, gamma, initial=initial)
    if initial != "estimated":
        raise ValueError(f"initial='specified' is for model A,A only, not {name}")
    m, y, fixed = _family_inputs(series, season_length, alpha, beta, gamma, phi)
    check_family(name, y, fixed)
    if _constant(y):
        raise ValueError(f"the series is constant (every value is {y[0]:g}): model A,A forecasts it, flat")
    return _scaled_family(y, m, trend_kind, season_kind, fixed)


def _scaled_family(y: List[float], m: int, trend_kind: str, season_kind: str,
                   fixed: Dict[str, Optional[float]]) -> AdditiveFit:
    scale = _scale(y)
    if scale == 1.0:
        return fit_family(y, m, trend_kind, season_kind, fixed)
    unit = fit_family(_scaled_series(y, scale), m, trend_kind, season_kind, fixed)
    return _rescaled(unit, scale, multiplicative=season_kind == "M")



def _taxonomy_name(model: str) -> str:
    parsed = parse_taxonomy(model)
    assert parsed is not None
    return ",".join(parsed)


def _taxonomy_fit(y: List[float], m: int, name: str, fixed: Dict[str, Optional[float]],
                  seeds: Optional[Dict[str, EtsFit]] = None) -> EtsFit:
    """``seeds``: the fits made so far of this series with the same fixed factors, by name; an
    additive error's starts the multiplicative error's of the same trend and season."""
    check_taxonomy(name, y, fixed)
    if m == 1 and not name.endswith(",N"):
        raise ValueError(f"model {name} has a season, which needs a season length of at least 2; "
                         f"{name[:-1]}N has none")
    if _constant(y):
        raise ValueError(f"the series is constant (every value is {y[0]:g}): model A,A forecasts it, flat")
    scale = _scale(y)
    if scale == 1.0:
        seed = (seeds or {}).get("A" + name[1:]) if name.startswith("M") else None
        return fit_ets(y, m, name, fixed, seed)
    unit = fit_ets(_scaled_series(y, scale), m, name, fixed)
    fit = _rescaled(unit, scale, multiplicative=name.endswith("M"))
    assert isinstance(fit, EtsFit)
    return fit


def _unit_fit(y: List[float], m: int, name: str, fixed: Dict[str, Optional[float]], seed: Optional[EtsFit],
              more_seeds: Sequence[EtsFit], quick_steps: int, steps: int = 2000) -> Tuple[EtsFit, EtsFit]:
    """``_taxonomy_fit``'s fit of a model that ``compare`` ranks (``ets.fit_ets``'s arguments),
    as the fit of the series and of the rescaled series (the unit fit, a seed for other fits of
    the same series). ``seed``: a unit fit with an additive error, for a multiplicative one."""
    check_taxonomy(name, y, fixed)
    scale = _scale(y)
    unit = fit_ets(y if scale == 1.0 else _scaled_series(y, scale), m, name, fixed,
                   seed if name.startswith("M") else None, more_seeds, quick_steps, steps)
    if scale == 1.0:
        return unit, unit
    fit = _rescaled(unit, scale, multiplicative=name.endswith("M"))
    assert isinstance(fit, EtsFit)
    return fit, unit


def _season_length(m: Any) -> int:
    if isinstance(m, bool) or not isinstance(m, int):
        raise TypeError(f"season_length must be an int, not {type(m).__name__}")
    if m < 1:
        raise ValueError(f"season_length must be at least 1, not {m}")
    return m

def _family_inputs(series: Any, season_length: int, alpha: Optional[float], beta: Optional[float],
                   gamma: Optional[float], phi: Optional[float]
                   ) -> Tuple[int, List[float], Dict[str, Optional[float]]]:
    m = _season_length(season_length)
    fixed = {name: _factor(name, v) for name, v in zip(FACTORS, (alpha, beta, gamma))}
    fixed["phi"] = phi_value = None if phi is None else float(phi)
    if phi_value is not None and not PHI_BOUNDS[0] <= phi_value <= PHI_BOUNDS[1]:
        raise ValueError(f"phi must lie in [{PHI_BOUNDS[0]:g}, {PHI_BOUNDS[1]:g}], not {phi}")
    y = _values(series)
    need = minimum_length(m)
    if len(y) < need:
        raise ValueError(f"a season length of {m} needs a series of at least {need} values; this one has {len(y)}")
    return m, y, fixed


def compare(series: Any, season_length: int, alpha: Optional[float] = None, beta: Optional[float] = None,
            gamma: Optional[float] = None, phi: Optional[float] = None, models: Optional[Sequence[str]] = None,
            horizon: Optional[int] = None) -> Dict[str, AdditiveFit]:
    """Every admissible model fitted, least AICc first.

    ``models``: the names to try, of the taxonomy or the families (``MODELS``); by default those of
    the taxonomy that ``ets.admissible`` allows. A multiplicative error or season is tried only on
    a positive series, and only fits with more errors than parameters to spare are kept. On a
    positive series a fit whose point forecasts go negative within ``horizon`` steps (by default
    two seasons, at least 8) is left out. A fixed factor applies to the models that have it."""
    return _compare(series, season_length, alpha, beta, gamma, phi, models, horizon)


def choose(series: Any, season_length: int, alpha: Optional[float] = None, beta: Optional[float] = None,
           gamma: Optional[float] = None, phi: Optional[float] = None, horizon: Optional[int] = None
           ) -> Dict[str, AdditiveFit]:
    """The ranking that ``fit(model="auto")`` takes the first of: ``compare``'s over the admissible
    models, but each model first fitted roughly, and only those within ``REFINE_WITHIN`` AICc of
    the least fitted in full. A model left rough keeps the AICc of a fit short of its optimum,
    so the first is compare's first unless a full fit would gain more than ``REFINE_WITHIN`` on
    a rough one; it takes a fraction of the time."""
    return _compare(series, season_length, alpha, beta, gamma, phi, None, horizon, refine_within=REFINE_WITHIN)


def _compare(series: Any, season_length: int, alpha: Optional[float], beta: Optional[float],
             gamma: Optional[float], phi: Optional[float], models: Optional[Sequence[str]],
             horizon: Optional[int], refine_within: Optional[float] = None) -> Dict[str, AdditiveFit]:
    """``compare``. With ``refine_within``, the models of the taxonomy are first fitted roughly
    (``QUICK_STEPS``), and only those whose rough AICc is within ``refine_within`` of the least
    are fitted in full: the others keep their rough fits, which only ever rank them lower."""
    m, y, fixed = _family_inputs(series, season_length, alpha, beta, gamma, phi)
    if _constant(y):
        # Every model fits it exactly: AICc has no finite value to rank them by.
        raise ValueError(f"the series is constant (every value is {y[0]:g}): there is no model to choose; "
                         "model A,A forecasts it, flat")
    positive = all(v > 0 for v in y)
    steps = max(2 * m, 8) if horizon is None else horizon
    if isinstance(steps, bool) or not isinstance(steps, int) or steps < 0:
        raise ValueError(f"horizon must be a whole number of steps, not {horizon!r}")
    names = admissible(positive, m) if models is None else [_checked_name(name) for name in models]
    fits: List[AdditiveFit] = []
    made: Dict[str, EtsFit] = {}
    units: Dict[str, EtsFit] = {}  # fits of the rescaled series, as seeds
    pending: Dict[str, Dict[str, Optional[float]]] = {}  # the rough fits' fixed factors
    for name in names:
        taxonomy = parse_taxonomy(name)
        if taxonomy is not None:
            error, trend_kind, season_kind = taxonomy
            if "M" in (error, season_kind) and not positive:
                continue
            if season_kind != "N" and m == 1:
                continue
        else:
            trend_kind, season_kind = parse_model(name)
            if season_kind == "M" and not positive:
                continue
        own = {k: v for k, v in fixed.items()
               if not (k == "beta" and trend_kind == "N") and not (k == "phi" and trend_kind != "Ad")
               and not (k == "gamma" and taxonomy is not None and taxonomy[2] == "N")}
        if taxonomy is not None and refine_within is not None:
            try:
                rough, units[name] = _unit_fit(y, m, name, own, units.get("A" + name[1:]), (), QUICK_STEPS)
            except ValueError:
                continue
            fits.append(rough)
            pending[name] = own
        elif taxonomy is not None:
            try:
                made[name] = _taxonomy_fit(y, m, name, own, made)
            except ValueError:
                continue  # no finite likelihood on this series (a forecast at zero, with a relative error)
            fits.append(made[name])
        elif name == "A,A":
            fits.append(fit_additive(y, m, own["alpha"], own["beta"], own["gamma"]))
        else:
            fits.append(_scaled_family(y, m, trend_kind, season_kind, own))
    if pending and refine_within is not None:
        fits = _refined(y, m, fits, units, pending, refine_within, positive, steps)
    # An exact fit's AICc is minus infinity: it wins, the fewest parameters first among such.
    fits = [f for f in fits if f.aicc < math.inf]
    if not fits:
        raise ValueError(f"a series of {len(y)} values is too short to compare models by AICc "
                         f"at a season length of {m}")
    if positive:
        kept = [f for f in fits if min(f.forecast(steps), default=0.0) >= 0]
        if not kept:
            raise ValueError(f"every model's forecasts of this positive series go negative within {steps} steps")
        fits = kept
    fits.sort(key=lambda f: (f.aicc, f.fitted_parameters))
    return {f.model: f for f in fits}


def _refined(y: List[float], m: int, fits: List[AdditiveFit], units: Dict[str, EtsFit],
             pending: Dict[str, Dict[str, Optional[float]]], within: float, positive: bool, steps: int
             ) -> List[AdditiveFit]:
    """The rough fits, those within ``within`` AICc of the least fitted in full, from their
    rough fit as well as their own starts (an additive error's first, as a multiplicative one's
    seed). Only the fits that ``compare`` would keep set the least (finite, and on a positive
    series, forecasts that stay positive)."""
    def eligible(f: AdditiveFit) -> bool:
        return f.aicc < math.inf and not (positive and min(f.forecast(steps), default=0.0) < 0)

    least = min((f.aicc for f in fits if eligible(f)), default=math.inf)
    chosen = sorted((f for f in fits if f.model in pending and f.aicc <= least + within),
                    key=lambda f: not f.model.startswith("A"))
    full: Dict[str, AdditiveFit] = {}
    for f in chosen:
        try:
            refit, unit = _unit_fit(y, m, f.model, pending[f.model], units.get("A" + f.model[1:]),
                                    [units[f.model]], 0, REFINE_STEPS)
        except ValueError:
            continue  # past a double's range once refined: the rough fit stands
        if not refit.aicc > f.aicc:
            full[f.model], units[f.model] = refit, unit
    return [full.get(f.model, f) for f in fits]


def _checked_name(name: str) -> str:
    if parse_taxonomy(name) is not None:
        return _taxonomy_name(name)
    trend_kind, season_kind = parse_model(name)
    return f"{trend_kind},{season_kind}"
