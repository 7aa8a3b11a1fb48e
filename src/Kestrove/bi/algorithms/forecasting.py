"""Additive Holt-Winters smoothing fitted to a series: parameters and initial components by least
one-step-ahead squared error, forecasts with prediction intervals, and dates that continue a series.

The recursion is the one ``TimeSeriesAnalysis.triple_exponential_smoothing`` runs (new level, then
trend and season from the new level). ``fit_additive`` estimates the smoothing factors and the
level, trend and seasonal components before the first value; with ``initial="specified"`` it starts
instead from the class's own initialisers (level = first value) and fits the factors alone.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable
from dataclasses import dataclass, field
from statistics import NormalDist
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import _fitting

__all__ = ["AdditiveFit", "fit_additive", "minimum_length", "variance_factors", "future_dates"]

FACTORS = ("alpha", "beta", "gamma")
# Starting points of the coarse search; the best one is refined by L-BFGS-B.
_GRID = {
    "alpha": (0.05, 0.25, 0.5, 0.75, 0.99),
    "beta": (0.0, 0.05, 0.2),
    "gamma": (0.0, 0.2, 0.5, 0.9),
}


def minimum_length(season_length: int, initial: str = "estimated") -> int:
    """The shortest series that ``fit_additive`` accepts for this season length."""
    if initial == "specified":
        return season_length + 1  # the trend initialiser compares a season with the next value
    return max(2 * season_length, season_length + 5)  # the m + 4 free components and some to spare


@dataclass(frozen=True)
class AdditiveFit:
    """A fitted additive Holt-Winters model of one series.

    ``level``, ``trend`` and ``seasonals`` are the state before the value at ``start`` (0 when
    the components were estimated, 1 when they came from the specified initialisers);
    ``seasonals[j]`` serves the positions t with t % season_length == j. ``sse`` is the sum of
    the squared one-step-ahead errors over the values from ``start`` on.
    """

    season_length: int
    alpha: float
    beta: float
    gamma: float
    level: float
    trend: float
    seasonals: Tuple[float, ...]
    sse: float
    n: int
    start: int
    fitted_parameters: int
    initial: str
    one_step: Tuple[float, ...] = field(repr=False)
    smoothed: Tuple[float, ...] = field(repr=False)
    final_level: float = field(repr=False)
    final_trend: float = field(repr=False)
    final_seasonals: Tuple[float, ...] = field(repr=False)

    @property
    def errors(self) -> int:
        """How many one-step errors the fit has."""
        return self.n - self.start

    @property
    def sigma2(self) -> float:
        """Variance of the one-step error: sse over the errors less the fitted parameters."""
        dof = self.errors - self.fitted_parameters
        return self.sse / (dof if dof >= 1 else max(self.errors, 1))

    @property
    def rmse(self) -> float:
        return math.sqrt(self.sse / max(self.errors, 1))

    def forecast(self, horizon: int, first: int = 1) -> List[float]:
        """Forecasts first .. first + horizon - 1 steps after the last value."""
        _check_steps(horizon, first)
        m = self.season_length
        return [
            (self.final_level + h * self.final_trend) + self.final_seasonals[(self.n + h - 1) % m]
            for h in range(first, first + horizon)
        ]

    def intervals(self, horizon: int, levels: Sequence[float] = (0.8, 0.95), first: int = 1
                  ) -> Dict[float, Tuple[List[float], List[float]]]:
        """For each coverage level, the (lower, upper) bounds of the forecasts first ... ."""
        levels = _checked_levels(levels)
        centre = self.forecast(horizon, first)
        factors = variance_factors(self.alpha, self.beta, self.gamma, self.season_length, horizon, first)
        sigma2 = self.sigma2
        sd = [math.sqrt(sigma2 * v) for v in factors]
        out = {}
        for level in levels:
            z = NormalDist().inv_cdf(0.5 + level / 2)
            out[level] = ([c - z * s for c, s in zip(centre, sd)], [c + z * s for c, s in zip(centre, sd)])
        return out

    def parameters(self) -> Dict[str, Any]:
        return {
            "alpha": self.alpha, "beta": self.beta, "gamma": self.gamma,
            "level": self.level, "trend": self.trend, "seasonals": list(self.seasonals),
            "sse": self.sse, "rmse": self.rmse, "initial": self.initial,
        }


def _check_steps(horizon: Any, first: Any) -> None:
    for name, value in (("horizon", horizon), ("first", first)):
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if horizon < 0:
        raise ValueError(f"horizon must not be negative, not {horizon}")
    if first < 1:
        raise ValueError(f"first must be at least 1, not {first}")


def _checked_levels(levels: Any) -> Tuple[float, ...]:
    if isinstance(levels, (str, bytes)) or not isinstance(levels, Iterable):
        raise TypeError(f"levels must be a sequence of coverage levels such as (0.8, 0.95), "
                        f"not {type(levels).__name__}")
    levels = tuple(levels)
    for level in levels:
        if isinstance(level, (str, bytes)) or not isinstance(level, numbers.Real):
            raise TypeError(f"a coverage level must be a number, not {type(level).__name__}")
        if not 0.0 < level < 1.0:  # also refuses NaN
            raise ValueError(f"a coverage level must lie strictly between 0 and 1, not {level}")
    return levels


def variance_factors(alpha: float, beta: float, gamma: float, season_length: int, horizon: int,
                     first: int = 1) -> List[float]:
    """v_h with Var(h-step error) = sigma^2 v_h, for h = first .. first + horizon - 1.

    The recursion is ETS(A,A,A) with level gain alpha, trend gain alpha*beta and seasonal gain
    gamma*(1 - alpha); v_h = 1 + sum_{j<h} c_j^2 with c_j = alpha + alpha*beta*j + gamma*(1 - alpha)
    when j is a multiple of the season length, in closed form.
    """
    a, b, g = alpha, alpha * beta, gamma * (1 - alpha)
    m = season_length
    out = []
    for h in range(first, first + horizon):
        n = h - 1
        k = n // m
        v = 1 + n * a * a + a * b * n * (n + 1) + b * b * n * (n + 1) * (2 * n + 1) / 6
        v += k * (2 * g * a + g * g) + g * b * m * k * (k + 1)
        out.append(v)
    return out


def _values(series: Any) -> List[float]:
    values = getattr(series, "values", series)  # a pandas Series: its values, in order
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
    m = season_length
    if isinstance(m, bool) or not isinstance(m, int):
        raise TypeError(f"season_length must be an int, not {type(m).__name__}")
    if m < 1:
        raise ValueError(f"season_length must be at least 1, not {m}")
    fixed = {name: _factor(name, v) for name, v in zip(FACTORS, (alpha, beta, gamma))}
    y = _values(series)
    need = minimum_length(m, initial)
    if len(y) < need:
        raise ValueError(f"a season length of {m} needs a series of at least {need} values; this one has {len(y)}")

    # Fitted on the standardised series, to which the recursion is equivariant, so that the
    # optimiser sees components of order one.
    mu = sum(y) / len(y)
    sd = math.sqrt(sum((v - mu) ** 2 for v in y) / len(y)) or 1.0
    z = [(v - mu) / sd for v in y]
    free = [name for name in FACTORS if fixed[name] is None]

    if initial == "specified":
        from .seasonix import TimeSeriesAnalysis

        tsa = TimeSeriesAnalysis.__new__(TimeSeriesAnalysis)  # the initialisers alone: no greeting
        comps = tsa.initial_seasonal_components(z, m)
        start, level0, trend0 = 1, z[0], float(tsa.initial_trend(z, m))
        seasonal0 = [float(comps[j]) for j in range(m)]
        states = False
    else:
        start = 0
        level0, trend0, seasonal0 = _heuristic_state(z, m)
        states = True
    data = z[start:]

    def unpack(x: Sequence[float]) -> Tuple[Dict[str, float], float, float, List[float]]:
        factors = dict(fixed)
        factors.update(zip(free, x[:len(free)]))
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
    factors = [fixed[name] for name in FACTORS]
    data_array: Any = None

    def objective(x: Any) -> Tuple[float, Any]:
        import numpy as np

        for i, name in enumerate(free):
            factors[FACTORS.index(name)] = x[i]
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
        f = dict(fixed)
        f.update(zip(free, point))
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
        points = [p + (v,) for p in points for v in _GRID[name]]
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
