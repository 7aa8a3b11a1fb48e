"""Model families beyond the additive one: a damped trend, a multiplicative season, their fit by
least one-step squared error in the kernel, and their intervals (analytic with an additive season,
simulated with a multiplicative one). ``forecasting.fit`` and ``compare`` reach them by name.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from statistics import NormalDist
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from . import _fitting
from .fitted import FACTORS, GRID, AdditiveFit, variance_factors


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
_BETA_MORE = (1.0,)
#: Minimisations scouted per fit, from the best points of the coarse search, and their length.
STARTS = 3
SCOUT_STEPS = 8
#: The coarser grid of a rough fit (``fit_family``'s quick_steps).
QUICK_GRID = {"alpha": (0.05, 0.3, 0.75), "beta": (0.0, 0.1), "gamma": (0.0, 0.3), "phi": (0.9, 0.98)}
#: Its scouts, from the best points of its grid: more rarely change which models come close.
QUICK_STARTS = 1
#: Its minimisations stop at this relative decrease: enough to rank models to a fraction of a
#: point of AICc, where a fixed short run leaves a long series' many states far from converged.
QUICK_FTOL = 1e-7


def parse_model(name: str) -> Tuple[str, str]:
    """(trend, season) of a model's name, in any letter case."""
    parts = [p.strip().lower() for p in str(name).split(",")]
    trends = {"n": "N", "a": "A", "ad": "Ad"}
    seasons = {"a": "A", "m": "M"}
    if len(parts) != 2 or parts[0] not in trends or parts[1] not in seasons:
        raise ValueError(f"model must be 'auto', one of {', '.join(MODELS)} (additive error) or "
                         f"ERROR,TREND,SEASON such as M,Ad,M, not {name!r}")
    return trends[parts[0]], seasons[parts[1]]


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
    if r > 100:
        # Near phi = 1 the closed form loses every digit to cancellation (r is 1 / (1 - phi)).
        return _damped_variance_summed(a, b, g, phi, m, horizon, first)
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


def _damped_variance_summed(a: float, b: float, g: float, phi: float, m: int, horizon: int, first: int
                            ) -> List[float]:
    """damped_variance_factors' v_h from the sum of c_j^2 itself, j = 1 .. h - 1."""
    if horizon <= 0:
        return []
    import numpy as np

    j = np.arange(1, first + horizon - 1, dtype=float)
    c = a + b * np.cumsum(phi ** j) + g * (j % m == 0)
    v = 1.0 + np.concatenate(([0.0], np.cumsum(c * c)))
    return v[first - 1:].tolist()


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
            sd = [self.sd(v) for v in factors]
            out = {}
            for level in levels:
                z = NormalDist().inv_cdf(0.5 + level / 2)
                out[level] = ([c - z * s for c, s in zip(centre, sd)], [c + z * s for c, s in zip(centre, sd)])
            return out
        return self.simulated_intervals(horizon, levels, first, "a multiplicative season")

    def simulated_intervals(self, horizon: int, levels: Sequence[float], first: int, why: str
                            ) -> Dict[float, Tuple[List[float], List[float]]]:
        """The quantiles of ``SIMULATIONS`` simulated futures; ``why`` names what makes them
        simulated, for the error past ``SIMULATED_STEPS``."""
        if horizon == 0:
            return {level: ([], []) for level in levels}
        if first + horizon - 1 > SIMULATED_STEPS:
            raise ValueError(f"intervals of {why} are simulated, at most {SIMULATED_STEPS} "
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
        errors = np.random.default_rng(seed).standard_normal((horizon, paths)) * self.sd(1.0)
        rotated = [self.final_seasonals[(self.n + j) % m] for j in range(m)]
        raw = _fitting.family_simulate(errors.ravel(), m, self.multiplicative, self.alpha, self.beta, self.gamma,
                                       self.phi, self.final_level, self.final_trend, rotated, horizon)
        return np.frombuffer(raw, dtype=float).reshape(horizon, paths)

    def parameters(self) -> Dict[str, Any]:
        out = super().parameters()
        out.update(model=self.model, phi=self.phi, aicc=self.aicc)
        return out


def fit_family(y: List[float], m: int, trend_kind: str, season_kind: str,
               fixed: Dict[str, Optional[float]], relative: bool = False,
               phi_upper: float = PHI_BOUNDS[1], seeds: Sequence[FamilyFit] = (), steps: int = 2000,
               quick_steps: int = 0) -> FamilyFit:
    """Least one-step squared error of one family, its initial state estimated: the kernel's
    minimiser run from the best few points of a coarse search, the best of its ends kept.

    ``relative``: minimise instead the loss of errors proportional to the forecast (minus twice
    their Gaussian log-likelihood, less constants). ``phi_upper``: a free phi's upper bound.
    ``seeds``: fits of the same model to the same series (by another loss), each a further start.
    ``steps``: the most iterations of each full minimisation. ``quick_steps``: a rough fit
    instead, to rank many models cheaply: a smaller grid (``QUICK_GRID``), scouts from its best
    few points only, and the best start and each seed run for at most that many iterations, to a
    looser tolerance (``QUICK_FTOL``)."""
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
    if multiplicative or relative:  # relative errors change when the series is shifted
        mu, sd = 0.0, float(values_y.mean())
    else:
        mu = float(values_y.mean())
        sd = float(values_y.std()) or 1.0
    z = (values_y - mu) / sd
    # The rough state from whole seasons: their means, the slope of those, the season's shape.
    seasons = z[:len(z) // m * m].reshape(-1, m)
    # Without a season (m = 1), the level and slope from blocks of a few values rather than from
    # single ones, which may put the first forecast anywhere (at zero, for one).
    width = m if m > 1 else max(1, min(5, len(z) // 4))
    blocks = z[:len(z) // width * width].reshape(-1, width).mean(axis=1)
    trend0 = float(blocks[1] - blocks[0]) / width if len(blocks) >= 2 else 0.0
    level0 = float(blocks[0]) - (trend0 * (width + 1) / 2 if has_trend else 0.0)
    means = seasons.mean(axis=1)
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
        low, high = (PHI_BOUNDS[0], phi_upper) if name == "phi" else (0.0, 1.0)
        held = values[name]
        lower.append(low if held is None else held)
        upper.append(high if held is None else held)
    lower += [-inf, -inf if has_trend else 0.0] + [-inf] * (m - 1)
    upper += [inf, inf if has_trend else 0.0] + [inf] * (m - 1)

    # Starts: each point of the coarse grid, from the rough state with its trend and (where
    # the model has one) without it.
    data = z
    seasonal0_array = np.asarray(seasonal0)  # read in place by each call of the coarse search
    trends = (trend0, 0.0) if has_trend else (0.0,)
    starts: List[Tuple[float, List[float]]] = []
    phi_grid = tuple(sorted({min(v, phi_upper) for v in _PHI_GRID}))
    grids = dict(GRID, phi=phi_grid, beta=GRID["beta"] + _BETA_MORE)  # with the further values: below
    if quick_steps:
        phi_grid = tuple(sorted({min(v, phi_upper) for v in QUICK_GRID["phi"]}))
        grids = dict(QUICK_GRID, phi=phi_grid)
    axes: List[Tuple[float, ...]] = []
    for name in ("alpha", "beta", "gamma", "phi"):
        held = values[name]
        axes.append(tuple(grids[name]) if held is None else (held,))
    # alpha outermost, then beta, gamma and phi: the order the ties of the sort below keep.
    points = [(a, b, g, p) for a in axes[0] for b in axes[1] for g in axes[2] for p in axes[3]]
    sse_of = _fitting.family_sse
    head = [level0]
    tail = list(seasonal0[:m - 1])
    for a, beta, g, p in points:
        for slope in trends:
            sse = sse_of(data, m, multiplicative, a, beta, g, p, level0, slope, seasonal0_array, relative)
            if math.isfinite(sse):
                starts.append((sse, [a, beta, g, p] + head + [slope] + tail))
    if not starts:
        raise ValueError(f"model {trend_kind},{season_kind} gives no finite one-step error on this series")
    starts.sort(key=lambda s: s[0])
    best_sse, best_x = starts[0]
    def finished(best_x: List[float]) -> FamilyFit:
        a, b, g, phi, level, trend = best_x[:6]
        comps = list(best_x[6:]) + [total - sum(best_x[6:])]
        if multiplicative:
            level, trend, seasonals = sd * level, sd * trend, comps
        else:
            level, trend, seasonals = mu + sd * level, sd * trend, [sd * c for c in comps]
        args = (m, multiplicative, a, b, g, phi, level, trend, seasonals)
        one_step, smoothed, fl, ft, fs = _fitting.family_run(values_y, *args)
        sse = _fitting.family_sse(values_y, *args)
        count = len(free) + 1 + (1 if has_trend else 0) + (m - 1)
        return FamilyFit(
            season_length=m, alpha=a, beta=b, gamma=g, level=level, trend=trend,
            seasonals=tuple(seasonals), sse=sse, n=len(y), start=0, fitted_parameters=count,
            initial="estimated", one_step=tuple(one_step), smoothed=tuple(smoothed),
            final_level=fl, final_trend=ft, final_seasonals=tuple(fs),
            model=f"{trend_kind},{season_kind}", phi=phi,
        )

    # A few steps from each of the best starts and, with a trend, from the best start of each
    # value of each factor on the grid (separate basins: a season that adapts or one that stays,
    # a trend that adapts or one that stays), then the most promising run to its end.
    # Once each value of each factor has its scout, no later start adds one: stop looking.
    # The further values of beta (a trend that follows every change of the level) are a basin
    # of their own: the best of their starts runs to its end once the rest is done.
    def seed_start(seed: FamilyFit) -> List[float]:
        """A seed's state in the rescaled series' units, within the bounds."""
        comps = seed.seasonals if multiplicative else [c / sd for c in seed.seasonals]
        x = [seed.alpha, seed.beta, seed.gamma, seed.phi, (seed.level - mu) / sd, seed.trend / sd] + list(comps[:m - 1])
        return [min(max(v, low), high) for v, low, high in zip(x, lower, upper)]

    def extra(x: List[float]) -> bool:
        return "beta" in free and x[1] in _BETA_MORE

    further = [x for _, x in starts if extra(x)][:1]
    starts = [(v, x) for v, x in starts if not extra(x)] or starts
    best_sse, best_x = starts[0]
    keys_at_most = STARTS + (sum(len(GRID[k]) if k in free else 1 for k in FACTORS)
                             + (len(phi_grid) if "phi" in free else 1) if has_trend else 0)
    scouts: List[List[float]] = []
    seen: Set[Tuple[Any, float]] = set()
    for rank, (_, x) in enumerate(starts):
        if quick_steps and rank >= QUICK_STARTS:
            break
        if rank >= STARTS and len(seen) == keys_at_most:
            break
        keys = [(i, x[i]) for i in range(4) if has_trend] + [("top", rank)] * (rank < STARTS)
        if any(key not in seen for key in keys):
            seen.update(keys)
            scouts.append(x)
    for x in scouts:
        sse, end, _ = _fitting.family_minimise(data, m, multiplicative, total, x, lower, upper, SCOUT_STEPS, 1e-13,
                                                 relative)
        if sse < best_sse:
            best_sse, best_x = sse, end
    if quick_steps:
        for x in [best_x] + [seed_start(seed) for seed in seeds]:
            sse, end, _ = _fitting.family_minimise(data, m, multiplicative, total, x, lower, upper, quick_steps,
                                                   QUICK_FTOL, relative)
            if sse < best_sse:
                best_sse, best_x = sse, end
        return finished(best_x)
    sse, end, _ = _fitting.family_minimise(data, m, multiplicative, total, best_x, lower, upper, steps, 1e-13,
                                                 relative)
    if sse < best_sse:
        best_sse, best_x = sse, end
    for seed in seeds:
        sse, end, _ = _fitting.family_minimise(data, m, multiplicative, total, seed_start(seed), lower, upper, steps,
                                               1e-13, relative)
        if sse < best_sse:
            best_sse, best_x = sse, end
    # A factor held at a bound can hide a better optimum just inside it: once more from there.
    inside = list(best_x)
    for i in range(4):
        if lower[i] < upper[i] and best_x[i] in (lower[i], upper[i]):
            inside[i] = best_x[i] + (0.02 if best_x[i] == lower[i] else -0.02) * (upper[i] - lower[i])
    if inside != best_x:
        sse, end, _ = _fitting.family_minimise(data, m, multiplicative, total, inside, lower, upper, steps, 1e-13,
                                                 relative)
        if sse < best_sse:
            best_sse, best_x = sse, end
    # Components that never adapt (every gain at its lower bound) are a basin of their own that
    # the scouts rarely reach: the trend's gain is alpha * beta, so beta's slope fades as alpha
    # goes to 0. Once more from there, with the state found so far.
    fixed_components = list(best_x)
    fixed_components[:3] = lower[:3]
    if fixed_components != best_x:
        sse, end, _ = _fitting.family_minimise(data, m, multiplicative, total, fixed_components, lower, upper,
                                               steps, 1e-13, relative)
        if sse < best_sse:
            best_sse, best_x = sse, end
    for x in further:
        sse, end, _ = _fitting.family_minimise(data, m, multiplicative, total, x, lower, upper, steps, 1e-13,
                                               relative)
        if sse < best_sse:
            best_sse, best_x = sse, end
    return finished(best_x)


def check_family(model: str, y: Sequence[float], given: Dict[str, Optional[float]]) -> None:
    trend_kind, season_kind = parse_model(model)
    if trend_kind == "N" and given.get("beta") is not None:
        raise ValueError(f"beta does not apply to model {model}, which has no trend")
    if trend_kind != "Ad" and given.get("phi") is not None:
        raise ValueError(f"phi applies to a damped trend (Ad,A or Ad,M), not to model {model}")
    if season_kind == "M" and len(y) and min(y) <= 0:
        bad = next((i for i, v in enumerate(y) if v <= 0), None)
        if bad is not None:
            raise ValueError(f"model {model} has a multiplicative season, which needs a positive series; "
                             f"this one holds {y[bad]:g} at position {bad}")
