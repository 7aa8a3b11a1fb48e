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

__all__ = ["AdditiveFit", "fit_additive", "minimum_length", "variance_factors", "future_dates",
           "FamilyFit", "MODELS", "fit", "compare", "aicc"]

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

    model = "A,A"
    phi = 1.0

    @property
    def aicc(self) -> float:
        return aicc(self.sse, self.errors, self.fitted_parameters)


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


# Model families beyond the additive one. A model is named "TREND,SEASON": trend N (none), A
# (additive) or Ad (additive damped), seasonality A (additive) or M (multiplicative). All share the
# update order of the additive model; "A,A" is fit_additive itself.
MODELS = ("N,A", "A,A", "Ad,A", "N,M", "A,M", "Ad,M")
#: The damping factor's range: below 0.8 the trend hardly outlives a step; 1 is the additive trend.
PHI_BOUNDS = (0.8, 1.0)
#: Simulated paths behind the intervals of a multiplicative season, and their fixed seed.
SIMULATIONS = 5000
SIMULATION_SEED = 20240601
#: The farthest step ahead that simulated intervals reach (the paths' values are held at once).
SIMULATED_STEPS = 1000
_PHI_GRID = (0.85, 0.95, 1.0)
#: Minimisations scouted per fit, from the best points of the coarse search, and their length.
STARTS = 3
SCOUT_STEPS = 8
_KERNEL_INDEX = {"alpha": 0, "beta": 1, "gamma": 2, "phi": 3}


def _model(name: str) -> Tuple[str, str]:
    """(trend, season) of a model's name, in any letter case."""
    parts = [p.strip().lower() for p in str(name).split(",")]
    trends = {"n": "N", "a": "A", "ad": "Ad"}
    seasons = {"a": "A", "m": "M"}
    if len(parts) != 2 or parts[0] not in trends or parts[1] not in seasons:
        raise ValueError(f"model must be 'auto' or one of {', '.join(MODELS)}, not {name!r}")
    return trends[parts[0]], seasons[parts[1]]


def aicc(sse: float, errors: int, parameters: int) -> float:
    """AICc of a fit with independent normal one-step errors: -2 log L + 2k + 2k(k + 1)/(n - k - 1),
    k counting the fitted parameters and the error variance; infinite when n <= k + 1."""
    k = parameters + 1
    if errors - k - 1 <= 0:
        return math.inf
    if sse <= 0:
        return -math.inf
    minus_two_log_l = errors * (math.log(2 * math.pi * sse / errors) + 1)
    return minus_two_log_l + 2 * k + 2 * k * (k + 1) / (errors - k - 1)


def damped_variance_factors(alpha: float, beta: float, gamma: float, phi: float, season_length: int,
                            horizon: int, first: int = 1) -> List[float]:
    """v_h as ``variance_factors`` gives them, for a trend damped by phi.

    The weight of an error j steps back is c_j = alpha + alpha*beta*phi_j + gamma*(1 - alpha)
    when j is a multiple of the season length, phi_j = phi + ... + phi^j; summed in closed form.
    """
    if phi >= 1.0:
        return variance_factors(alpha, beta, gamma, season_length, horizon, first)
    a, b, g = alpha, alpha * beta, gamma * (1 - alpha)
    m, r = season_length, phi / (1 - phi)
    out = []
    for h in range(first, first + horizon):
        n = h - 1
        k = n // m
        sum_phi = r * (n - phi * (1 - phi ** n) / (1 - phi))
        sum_phi2 = r * r * (n - 2 * phi * (1 - phi ** n) / (1 - phi) + phi * phi * (1 - phi ** (2 * n)) / (1 - phi * phi))
        sum_seasons = r * (k - phi ** m * (1 - phi ** (m * k)) / (1 - phi ** m)) if k else 0.0
        v = 1 + n * a * a + 2 * a * b * sum_phi + b * b * sum_phi2 + k * (2 * g * a + g * g) + 2 * g * b * sum_seasons
        out.append(v)
    return out


@dataclass(frozen=True)
class FamilyFit(AdditiveFit):
    """A fitted model of one of the families (see ``MODELS``); the fields as ``AdditiveFit``'s,
    with the damping factor ``phi`` (1 without damping). With a multiplicative season the
    forecast is (level + trend) times the season's component, and its intervals are simulated."""

    model: str = "A,A"
    phi: float = 1.0

    @property
    def multiplicative(self) -> bool:
        return self.model.endswith("M")

    def _damped(self, h: int) -> float:
        """phi + phi^2 + ... + phi^h: how much of the trend h steps ahead carry."""
        if self.phi >= 1.0:
            return float(h)
        return self.phi * (1 - self.phi ** h) / (1 - self.phi)

    def forecast(self, horizon: int, first: int = 1) -> List[float]:
        m, out = self.season_length, []
        for h in range(first, first + horizon):
            base = self.final_level + self._damped(h) * self.final_trend
            s = self.final_seasonals[(self.n + h - 1) % m]
            out.append(base * s if self.multiplicative else base + s)
        return out

    def intervals(self, horizon: int, levels: Sequence[float] = (0.8, 0.95), first: int = 1
                  ) -> Dict[float, Tuple[List[float], List[float]]]:
        """For each coverage level, the (lower, upper) bounds of the forecasts first ... : normal
        quantiles of the analytic variance with an additive season, with a multiplicative one the
        quantiles of ``SIMULATIONS`` simulated futures (the same for any split of the horizon)."""
        if not self.multiplicative:
            centre = self.forecast(horizon, first)
            factors = damped_variance_factors(self.alpha, self.beta, self.gamma, self.phi, self.season_length,
                                              horizon, first)
            sd = [math.sqrt(self.sigma2 * v) for v in factors]
            out = {}
            for level in levels:
                z = NormalDist().inv_cdf(0.5 + level / 2)
                out[level] = ([c - z * s for c, s in zip(centre, sd)], [c + z * s for c, s in zip(centre, sd)])
            return out
        if horizon == 0:
            return {level: ([], []) for level in levels}
        if first + horizon - 1 > SIMULATED_STEPS:
            raise ValueError(f"intervals of a multiplicative season are simulated, at most {SIMULATED_STEPS} "
                             f"steps ahead, not {first + horizon - 1}")
        import numpy as np

        values = self.simulate(first + horizon - 1)[first - 1:]
        out = {}
        for level in levels:
            lower, upper = np.quantile(values, [0.5 - level / 2, 0.5 + level / 2], axis=1)
            out[level] = (lower.tolist(), upper.tolist())
        return out

    def simulate(self, horizon: int, paths: int = SIMULATIONS, seed: int = SIMULATION_SEED) -> Any:
        """Values of ``paths`` simulated futures, one row per step ahead: normal one-step errors of
        variance sigma2 fed through the model's recursion. Drawn a step at a time, so a longer
        horizon starts with the same rows."""
        import numpy as np

        m = self.season_length
        errors = np.random.default_rng(seed).standard_normal((horizon, paths)) * math.sqrt(self.sigma2)
        rotated = [self.final_seasonals[(self.n + j) % m] for j in range(m)]
        raw = _fitting.family_simulate(errors.ravel(), m, self.multiplicative, self.alpha, self.beta, self.gamma,
                                       self.phi, self.final_level, self.final_trend, rotated, horizon)
        return np.frombuffer(raw, dtype=float).reshape(horizon, paths)

    def parameters(self) -> Dict[str, Any]:
        out = super().parameters()
        out.update(model=self.model, phi=self.phi, aicc=self.aicc)
        return out


def _fit_family(y: List[float], m: int, trend_kind: str, season_kind: str,
                fixed: Dict[str, Optional[float]]) -> FamilyFit:
    """Least one-step squared error of one family, its initial state estimated: the kernel's
    minimiser run from the best few points of a coarse search, the best of its ends kept."""
    multiplicative = season_kind == "M"
    has_trend = trend_kind != "N"
    names = ["alpha", "gamma"] + (["beta"] if has_trend else []) + (["phi"] if trend_kind == "Ad" else [])
    values: Dict[str, Optional[float]] = {"beta": 0.0, "phi": 1.0}  # what a model without them holds
    values.update({k: fixed.get(k) for k in names})
    free = [k for k in FACTORS + ("phi",) if values[k] is None]

    # Fitted on a rescaled series (centred too when the season is additive), to which the
    # recursion is equivariant, so that the minimiser sees components of order one.
    import numpy as np

    values_y = np.asarray(y, dtype=float)
    if multiplicative:
        mu, sd = 0.0, float(values_y.mean())
    else:
        mu = float(values_y.mean())
        sd = float(values_y.std()) or 1.0
    z = (values_y - mu) / sd
    # The rough state from whole seasons: their means, the slope of those, the season's shape.
    seasons = z[:len(z) // m * m].reshape(-1, m)
    means = seasons.mean(axis=1)
    trend0 = float(means[1] - means[0]) / m if len(means) >= 2 else 0.0
    level0 = float(means[0]) - trend0 * (m + 1) / 2
    if multiplicative:
        shape = (seasons / means[:, None]).mean(axis=0)
        seasonal0 = (shape / shape.mean()).tolist()
    else:
        shape = (seasons - means[:, None]).mean(axis=0)
        seasonal0 = (shape - shape.mean()).tolist()
    total = float(m) if multiplicative else 0.0  # what the seasonal components sum to
    inf = math.inf
    lower, upper = [], []
    for name in ("alpha", "beta", "gamma", "phi"):
        low, high = PHI_BOUNDS if name == "phi" else (0.0, 1.0)
        held = values[name]
        lower.append(low if held is None else held)
        upper.append(high if held is None else held)
    lower += [-inf, -inf if has_trend else 0.0] + [-inf] * (m - 1)
    upper += [inf, inf if has_trend else 0.0] + [inf] * (m - 1)

    # Starts: each point of the coarse grid, from the rough state with its trend and (where
    # the model has one) without it.
    data = z
    trends = (trend0, 0.0) if has_trend else (0.0,)
    starts = []
    for point in _family_grid(free, dict(_GRID, phi=_PHI_GRID)):
        f = dict(values)
        f.update(zip(free, point))
        for b in trends:
            sse = _fitting.family_sse(data, m, multiplicative, f["alpha"], f["beta"], f["gamma"], f["phi"],
                                      level0, b, seasonal0)
            if math.isfinite(sse):
                x = [f["alpha"], f["beta"], f["gamma"], f["phi"], level0, b] + list(seasonal0[:m - 1])
                starts.append((sse, x))
    if not starts:
        raise ValueError(f"model {trend_kind},{season_kind} gives no finite one-step error on this series")
    starts.sort(key=lambda s: s[0])
    best_sse, best_x = starts[0]
    # A few steps from each of the best starts and, with a trend, from the best start of each
    # value of each factor on the grid (separate basins: a season that adapts or one that stays,
    # a trend that adapts or one that stays), then the most promising run to its end.
    scouts, seen = [], set()
    for rank, (_, x) in enumerate(starts):
        keys = [(i, x[i]) for i in range(4) if has_trend] + [("top", rank)] * (rank < STARTS)
        if any(key not in seen for key in keys):
            seen.update(keys)
            scouts.append(x)
    for x in scouts:
        sse, end, _ = _fitting.family_minimise(data, m, multiplicative, total, x, lower, upper, SCOUT_STEPS, 1e-13)
        if sse < best_sse:
            best_sse, best_x = sse, end
    sse, end, _ = _fitting.family_minimise(data, m, multiplicative, total, best_x, lower, upper, 2000, 1e-13)
    if sse < best_sse:
        best_sse, best_x = sse, end
    # A factor held at a bound can hide a better optimum just inside it: once more from there.
    inside = list(best_x)
    for i in range(4):
        if lower[i] < upper[i] and best_x[i] in (lower[i], upper[i]):
            inside[i] = best_x[i] + (0.02 if best_x[i] == lower[i] else -0.02) * (upper[i] - lower[i])
    if inside != best_x:
        sse, end, _ = _fitting.family_minimise(data, m, multiplicative, total, inside, lower, upper, 2000, 1e-13)
        if sse < best_sse:
            best_sse, best_x = sse, end
    a, b, g, phi, level, trend = best_x[:6]
    comps = list(best_x[6:]) + [total - sum(best_x[6:])]
    if multiplicative:
        level, trend, seasonals = sd * level, sd * trend, comps
    else:
        level, trend, seasonals = mu + sd * level, sd * trend, [sd * c for c in comps]
    args = (m, multiplicative, a, b, g, phi, level, trend, seasonals)
    one_step, smoothed, fl, ft, fs = _fitting.family_run(y, *args)
    sse = _fitting.family_sse(y, *args)
    count = len(free) + 1 + (1 if has_trend else 0) + (m - 1)
    return FamilyFit(
        season_length=m, alpha=a, beta=b, gamma=g, level=level, trend=trend,
        seasonals=tuple(seasonals), sse=sse, n=len(y), start=0, fitted_parameters=count,
        initial="estimated", one_step=tuple(one_step), smoothed=tuple(smoothed),
        final_level=fl, final_trend=ft, final_seasonals=tuple(fs),
        model=f"{trend_kind},{season_kind}", phi=phi,
    )


def _family_grid(free: Sequence[str], grids: Dict[str, Sequence[float]]) -> List[Tuple[float, ...]]:
    points: List[Tuple[float, ...]] = [()]
    for name in free:
        points = [p + (v,) for p in points for v in grids[name]]
    return points


def _check_family(model: str, y: Sequence[float], given: Dict[str, Optional[float]]) -> None:
    trend_kind, season_kind = _model(model)
    if trend_kind == "N" and given.get("beta") is not None:
        raise ValueError(f"beta does not apply to model {model}, which has no trend")
    if trend_kind != "Ad" and given.get("phi") is not None:
        raise ValueError(f"phi applies to a damped trend (Ad,A or Ad,M), not to model {model}")
    if season_kind == "M":
        bad = next((i for i, v in enumerate(y) if v <= 0), None)
        if bad is not None:
            raise ValueError(f"model {model} has a multiplicative season, which needs a positive series; "
                             f"this one holds {y[bad]:g} at position {bad}")


def fit(series: Any, season_length: int, model: str = "A,A", alpha: Optional[float] = None,
        beta: Optional[float] = None, gamma: Optional[float] = None, phi: Optional[float] = None,
        initial: str = "estimated") -> AdditiveFit:
    """Fit one model family (see ``MODELS``) by least one-step-ahead squared error, or with
    ``model="auto"`` the one of least AICc among the admissible ones (``compare``).

    ``alpha``, ``beta``, ``gamma``, ``phi`` fix factors as in ``fit_additive`` (phi in
    ``PHI_BOUNDS``, for the damped models only; beta not for those without a trend). A
    multiplicative season needs a positive series. ``initial="specified"`` is for "A,A" alone.
    """
    if str(model).strip().lower() == "auto":
        return next(iter(compare(series, season_length, alpha, beta, gamma, phi).values()))
    trend_kind, season_kind = _model(model)
    name = f"{trend_kind},{season_kind}"
    if name == "A,A":
        if phi is not None:
            _check_family(name, [], {"phi": phi})
        return fit_additive(series, season_length, alpha, beta, gamma, initial=initial)
    if initial != "estimated":
        raise ValueError(f"initial='specified' is for model A,A only, not {name}")
    m, y, fixed = _family_inputs(series, season_length, alpha, beta, gamma, phi)
    _check_family(name, y, fixed)
    return _fit_family(y, m, trend_kind, season_kind, fixed)


def _family_inputs(series: Any, season_length: int, alpha: Optional[float], beta: Optional[float],
                   gamma: Optional[float], phi: Optional[float]
                   ) -> Tuple[int, List[float], Dict[str, Optional[float]]]:
    m = season_length
    if isinstance(m, bool) or not isinstance(m, int):
        raise TypeError(f"season_length must be an int, not {type(m).__name__}")
    if m < 1:
        raise ValueError(f"season_length must be at least 1, not {m}")
    fixed = {name: _factor(name, v) for name, v in zip(FACTORS, (alpha, beta, gamma))}
    fixed["phi"] = None if phi is None else float(phi)
    if phi is not None and not PHI_BOUNDS[0] <= fixed["phi"] <= PHI_BOUNDS[1]:
        raise ValueError(f"phi must lie in [{PHI_BOUNDS[0]:g}, {PHI_BOUNDS[1]:g}], not {phi}")
    y = _values(series)
    need = minimum_length(m)
    if len(y) < need:
        raise ValueError(f"a season length of {m} needs a series of at least {need} values; this one has {len(y)}")
    return m, y, fixed


def compare(series: Any, season_length: int, alpha: Optional[float] = None, beta: Optional[float] = None,
            gamma: Optional[float] = None, phi: Optional[float] = None) -> Dict[str, AdditiveFit]:
    """Every admissible family fitted, least AICc first: the multiplicative seasons only on a
    positive series, and only fits with more errors than parameters to spare. A fixed factor
    applies to the models that have it."""
    m, y, fixed = _family_inputs(series, season_length, alpha, beta, gamma, phi)
    positive = all(v > 0 for v in y)
    fits = []
    for name in MODELS:
        trend_kind, season_kind = _model(name)
        if season_kind == "M" and not positive:
            continue
        own = {k: v for k, v in fixed.items()
               if not (k == "beta" and trend_kind == "N") and not (k == "phi" and trend_kind != "Ad")}
        if name == "A,A":
            fits.append(fit_additive(y, m, own["alpha"], own["beta"], own["gamma"]))
        else:
            fits.append(_fit_family(y, m, trend_kind, season_kind, own))
    fits = [f for f in fits if math.isfinite(f.aicc)]
    if not fits:
        raise ValueError(f"a series of {len(y)} values is too short to compare models by AICc "
                         f"at a season length of {m}")
    fits.sort(key=lambda f: f.aicc)
    return {f.model: f for f in fits}
