"""The exponential-smoothing taxonomy: a model named "ERROR,TREND,SEASON" has additive (A) or
multiplicative (M) errors, no (N), an additive (A) or a damped (Ad) trend, and no (N), an additive
(A) or a multiplicative (M) season. The state recursion is the families' own (``families``), which
is the same for either kind of error; the kind of error decides the likelihood: normal errors of
constant variance (A), or of a variance proportional to the forecast's square (M). Each model is
fitted by its maximum likelihood, and ranked by its AICc.

The smoothing factors are the families': ``beta`` is the share of the level's change that the
trend takes and ``gamma`` the share of the deseasoned value that the season takes, so that the
error-correction gains are alpha, alpha * beta and (1 - alpha) * gamma, and each factor's
admissible range is [0, 1].
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .families import PHI_BOUNDS, SIMULATION_SEED, SIMULATIONS, FamilyFit, fit_family
from .fitted import checked_levels

ERRORS = ("A", "M")
TRENDS = ("N", "A", "Ad")
SEASONS = ("N", "A", "M")
#: Every model of the taxonomy, by name.
TAXONOMY = tuple(f"{e},{t},{s}" for e in ERRORS for t in TRENDS for s in SEASONS)
#: A fitted damping factor's upper bound: closer to 1, a damped trend is the undamped one with one
#: parameter more.
DAMPED_PHI_UPPER = 0.98
#: Iterations of the additive error's fit that starts a multiplicative error's.
SEED_STEPS = 100


def parse_taxonomy(name: Any) -> Optional[Tuple[str, str, str]]:
    """(error, trend, season) of a three-part name, in any letter case; None for any other name."""
    parts = [p.strip().lower() for p in str(name).split(",")]
    kinds = {"n": "N", "a": "A", "ad": "Ad", "m": "M"}
    if len(parts) != 3 or any(p not in kinds for p in parts):
        return None
    error, trend, season = (kinds[p] for p in parts)
    if error not in ERRORS or trend not in TRENDS or season not in SEASONS:
        return None
    return error, trend, season


def admissible(positive: bool, season_length: int) -> List[str]:
    """The models that ``auto`` chooses among: no season when the season length is 1; errors or
    seasons that multiply only on a positive series; and no additive error with a multiplicative
    season, whose variance can grow without bound as the season's components approach zero."""
    seasons = ("N",) if season_length == 1 else ("N", "A", "M")
    out = []
    for name in TAXONOMY:
        error, _, season = name.split(",")
        if season not in seasons or (error == "A" and season == "M"):
            continue
        if not positive and "M" in (error, season):
            continue
        out.append(name)
    return out


@dataclass(frozen=True)
class EtsFit(FamilyFit):
    """A fitted model of the taxonomy. With a multiplicative error, ``sigma2`` is the variance of
    the relative one-step error (y - forecast) / forecast; ``relative_sse`` the sum of their
    squares and ``log_forecast_sum`` the sum of log |forecast| over the values fitted (in the
    units of the fitted series, divided by ``scale``). Without a season, ``season_length`` is 1."""

    error: str = "A"
    relative_sse: float = math.nan
    log_forecast_sum: float = 0.0

    @property
    def loglik(self) -> float:
        if self.error == "A":
            return super().loglik
        n = self.errors
        if self.relative_sse <= 0:
            return math.inf
        return -n / 2 * (math.log(2 * math.pi * self.relative_sse / n) + 1) - (
            self.log_forecast_sum + n * math.log(self.scale))

    @property
    def aicc(self) -> float:
        k = self.fitted_parameters + 1  # and the error variance
        n = self.errors
        if n - k - 1 <= 0:
            return math.inf
        return -2 * self.loglik + 2 * k + 2 * k * (k + 1) / (n - k - 1)

    def _unit_sigma2(self) -> float:
        if self.error == "A":
            return super()._unit_sigma2()
        dof = self.errors - self.fitted_parameters
        return self.relative_sse / (dof if dof >= 1 else max(self.errors, 1))

    @property
    def sigma2(self) -> float:
        return self._unit_sigma2() * (self.scale * self.scale if self.error == "A" else 1.0)

    def intervals(self, horizon: int, levels: Sequence[float] = (0.8, 0.95), first: int = 1
                  ) -> Dict[float, Tuple[List[float], List[float]]]:
        """As ``FamilyFit.intervals``: analytic for an additive error and no multiplicative season,
        otherwise the quantiles of ``SIMULATIONS`` simulated futures."""
        if self.error == "A":
            return super().intervals(horizon, levels, first)
        levels = checked_levels(levels)
        self.forecast(horizon, first)  # checks the steps
        return self.simulated_intervals(horizon, levels, first, "a multiplicative error")

    def simulate(self, horizon: int, paths: int = SIMULATIONS, seed: int = SIMULATION_SEED) -> Any:
        """As ``FamilyFit.simulate``; with a multiplicative error each value is its forecast times
        1 + a normal error of variance sigma2."""
        if self.error == "A":
            return super().simulate(horizon, paths, seed)
        import numpy as np

        m, phi = self.season_length, self.phi
        a, b, g = self.alpha, self.beta, self.gamma
        errors = np.random.default_rng(seed).standard_normal((horizon, paths)) * math.sqrt(self.sigma2)
        level = np.full(paths, self.final_level)
        trend = np.full(paths, self.final_trend)
        seasons = np.tile(np.asarray(self.final_seasonals, dtype=float), (paths, 1))
        out = np.empty((horizon, paths))
        for h in range(horizon):
            j = (self.n + h) % m
            s = seasons[:, j]
            base = level + phi * trend
            y = (base * s if self.multiplicative else base + s) * (1 + errors[h])
            new_level = a * (y / s if self.multiplicative else y - s) + (1 - a) * base
            trend = b * (new_level - level) + (1 - b) * phi * trend
            seasons[:, j] = g * (y / new_level if self.multiplicative else y - new_level) + (1 - g) * s
            level = new_level
            out[h] = y
        return out

    def parameters(self) -> Dict[str, Any]:
        out = super().parameters()
        out.update(error=self.error, loglik=self.loglik, sigma2=self.sigma2)
        return out


def check_taxonomy(name: str, y: Sequence[float], given: Dict[str, Optional[float]]) -> None:
    """Refuses factors a model lacks, and a multiplicative part on a series that is not positive."""
    parsed = parse_taxonomy(name)
    assert parsed is not None
    error, trend, season = parsed
    if trend == "N" and given.get("beta") is not None:
        raise ValueError(f"beta does not apply to model {name}, which has no trend")
    if trend != "Ad" and given.get("phi") is not None:
        raise ValueError(f"phi applies to a damped trend, not to model {name}")
    if season == "N" and given.get("gamma") is not None:
        raise ValueError(f"gamma does not apply to model {name}, which has no season")
    if "M" in (error, season):
        bad = next((i for i, v in enumerate(y) if not v > 0), None)
        if bad is not None:
            part = "error" if error == "M" else "season"
            raise ValueError(f"model {name} has a multiplicative {part}, which needs a positive series; "
                             f"this one holds {y[bad]:g} at position {bad}")


def fit_ets(y: List[float], m: int, name: str, fixed: Dict[str, Optional[float]],
            seed: Optional[FamilyFit] = None, more_seeds: Sequence[FamilyFit] = (), quick_steps: int = 0,
            steps: int = 2000) -> EtsFit:
    """One model of the taxonomy fitted by maximum likelihood (least squared error with an
    additive error), its initial state estimated; the factors in ``fixed`` held. ``seed``: with a
    multiplicative error, the same trend and season's fit with an additive one, if at hand.
    ``more_seeds``: fits of this model to this series, further starts. ``quick_steps``: a rough
    fit, as ``families.fit_family`` makes it; ``steps``, the most iterations of each full
    minimisation there."""
    parsed = parse_taxonomy(name)
    assert parsed is not None
    error, trend, season = parsed
    own = dict(fixed)
    if season == "N":
        # The season of length 1 held at zero: no season.
        m, season_kind = 1, "A"
        own["gamma"] = 0.0
    else:
        season_kind = season
    if trend == "N":
        own["beta"] = own["phi"] = None
    elif trend == "A":
        own["phi"] = None
    phi_upper = DAMPED_PHI_UPPER if own.get("phi") is None else PHI_BOUNDS[1]
    seeds = [] if seed is None else [seed]
    if error == "M" and seed is None and not quick_steps:
        # The additive error's optimum is near, and often in a basin the coarse search misses.
        # Only a start: a short minimisation does (squared errors on a series of a wide range of
        # values converge slowly, and their optimum is not this model's). A rough fit goes
        # without: the full fit, if the model comes close, has it.
        seeds.append(fit_family(y, m, trend, season_kind, own, phi_upper=phi_upper, steps=SEED_STEPS,
                                quick_steps=quick_steps))
    family = fit_family(y, m, trend, season_kind, own, relative=error == "M", phi_upper=phi_upper,
                        seeds=seeds + list(more_seeds), steps=steps, quick_steps=quick_steps)
    forecasts = family.one_step
    relative = math.nan
    logs = 0.0
    if error == "M":
        relative = math.fsum(((v - f) / f) ** 2 for v, f in zip(y, forecasts))
        logs = math.fsum(math.log(abs(f)) if f != 0 else -math.inf for f in forecasts)
    values = {f.name: getattr(family, f.name) for f in dataclasses.fields(family)}
    values.update(model=name, error=error, relative_sse=relative, log_forecast_sum=logs)
    return EtsFit(**values)
