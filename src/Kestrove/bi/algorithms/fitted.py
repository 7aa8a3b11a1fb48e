"""What a fitted Holt-Winters model holds and what follows from it alone: forecasts, prediction
intervals from the additive model's error variance, AICc. Shared by the additive fit
(``forecasting``), the other model families (``families``) and the error, trend and season
taxonomy (``ets``), which subclass ``SmoothingFit``.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable
from dataclasses import dataclass, field
from statistics import NormalDist
from typing import Any, Dict, List, Optional, Sequence, Tuple

FACTORS = ("alpha", "beta", "gamma")
# Starting points of the coarse searches over the smoothing factors, before the minimiser.
GRID = {
    "alpha": (0.05, 0.25, 0.5, 0.75, 0.99),
    "beta": (0.0, 0.05, 0.2),
    "gamma": (0.0, 0.2, 0.5, 0.9),
}


def filled(held: Dict[str, Optional[float]], free: Sequence[str], point: Sequence[float]) -> Dict[str, float]:
    """The factors ``held`` gives, with its free ones (None there) taken from ``point`` in order."""
    out = {name: v for name, v in held.items() if v is not None}
    out.update(zip(free, point))
    return out


@dataclass(frozen=True)
class SmoothingFit:
    """A fitted exponential-smoothing model of one series; as it stands, the additive
    Holt-Winters model, and the base of the other models' fits.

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
    #: A power of two that the series was divided by to be fitted, 1 unless its values are too
    #: large or too small for their squares; ``scaled_sse`` is then the sse of that series
    #: (``sse`` itself may have overflowed or underflowed), and the figures derived from the
    #: error variance are taken from it.
    scale: float = field(default=1.0, repr=False)
    scaled_sse: Optional[float] = field(default=None, repr=False)

    @property
    def errors(self) -> int:
        """How many one-step errors the fit has."""
        return self.n - self.start

    @property
    def _unit_sse(self) -> float:
        return self.sse if self.scaled_sse is None else self.scaled_sse

    def _unit_sigma2(self) -> float:
        dof = self.errors - self.fitted_parameters
        return self._unit_sse / (dof if dof >= 1 else max(self.errors, 1))

    @property
    def sigma2(self) -> float:
        """Variance of the one-step error: sse over the errors less the fitted parameters."""
        return self._unit_sigma2() * self.scale * self.scale

    def sd(self, factor: float) -> float:
        """Standard deviation of an error of variance sigma2 * factor, finite whenever it is."""
        return self.scale * math.sqrt(self._unit_sigma2() * factor)

    @property
    def rmse(self) -> float:
        return self.scale * math.sqrt(self._unit_sse / max(self.errors, 1))

    def forecast(self, horizon: int, first: int = 1) -> List[float]:
        """Forecasts first .. first + horizon - 1 steps after the last value."""
        check_steps(horizon, first)
        m = self.season_length
        return [
            (self.final_level + h * self.final_trend) + self.final_seasonals[(self.n + h - 1) % m]
            for h in range(first, first + horizon)
        ]

    def intervals(self, horizon: int, levels: Sequence[float] = (0.8, 0.95), first: int = 1
                  ) -> Dict[float, Tuple[List[float], List[float]]]:
        """For each coverage level, the (lower, upper) bounds of the forecasts first ... ."""
        levels = checked_levels(levels)
        centre = self.forecast(horizon, first)
        factors = variance_factors(self.alpha, self.beta, self.gamma, self.season_length, horizon, first)
        sd = [self.sd(v) for v in factors]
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
    def loglik(self) -> float:
        """Log-likelihood of the one-step errors as independent normal ones of a common variance,
        that variance at its maximum-likelihood value sse / errors."""
        n = self.errors
        if self._unit_sse <= 0 or n == 0:
            return math.inf
        return -n / 2 * (math.log(2 * math.pi * self._unit_sse / n) + 1) - n * math.log(self.scale)

    def summary(self) -> str:
        """A few lines: the model, its factors, its error's spread, log-likelihood and AICc."""
        error = getattr(self, "error", "A")
        kinds = {"A": "additive", "M": "multiplicative"}
        parts = self.model.split(",")
        trend, season = parts[-2], parts[-1]
        trend_text = {"N": "no trend", "A": "additive trend", "Ad": "damped trend"}[trend]
        season_text = "no season" if season == "N" else (
            f"{kinds[season]} season of length {self.season_length}")
        names = ["alpha"] + (["beta"] if trend != "N" else []) + (["gamma"] if season != "N" else [])
        names += ["phi"] if trend == "Ad" else []
        factors = "  ".join(f"{name} {getattr(self, name):.4f}" for name in names)
        sigma = math.sqrt(self.sigma2)
        spread = f"sigma {sigma:.6g}" + (" (relative)" if error == "M" else "")
        return "\n".join([
            f"Model {self.model}: {kinds[error]} error, {trend_text}, {season_text}; {self.n} values",
            f"  {factors}",
            f"  {spread}  log-likelihood {self.loglik:.6g}  AICc {self.aicc:.6g}",
        ])

    @property
    def aicc(self) -> float:
        # -2 log L has n log(sse) in it: the scale's share added apart, where sse is out of range.
        value = aicc(self._unit_sse, self.errors, self.fitted_parameters)
        return value if self.scale == 1.0 else value + 2 * self.errors * math.log(self.scale)


#: The name the fit had when it was the additive model's alone; fits stored under it still load.
AdditiveFit = SmoothingFit


def check_steps(horizon: Any, first: Any) -> None:
    for name, value in (("horizon", horizon), ("first", first)):
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if horizon < 0:
        raise ValueError(f"horizon must not be negative, not {horizon}")
    if first < 1:
        raise ValueError(f"first must be at least 1, not {first}")


def checked_levels(levels: Any) -> Tuple[float, ...]:
    if isinstance(levels, (str, bytes)) or not isinstance(levels, Iterable):
        raise TypeError(f"levels must be a sequence of coverage levels such as (0.8, 0.95), "
                        f"not {type(levels).__name__}")
    levels = tuple(levels)
    for level in levels:
        if isinstance(level, (str, bytes)) or not isinstance(level, numbers.Real):
            raise TypeError(f"a coverage level must be a number, not {type(level).__name__}")
        if level <= 0.0 or not level < 1.0:  # also refuses NaN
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
