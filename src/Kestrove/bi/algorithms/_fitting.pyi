"""One-step-ahead error of additive Holt-Winters smoothing, for fitting its parameters."""

from typing import Any, List, Tuple

# A sequence of real numbers, or anything with the buffer protocol holding C doubles.
_Series = Any

def one_step_sse(
    series: _Series,
    season_length: int,
    alpha: float,
    beta: float,
    gamma: float,
    level: float,
    trend: float,
    seasonals: _Series,
) -> float:
    """Sum of squared one-step-ahead errors of additive Holt-Winters smoothing, from the level,
    trend and seasonal components before the first value (seasonals[j] serves the positions
    t with t % season_length == j)."""

def one_step_sse_gradient(
    series: _Series,
    season_length: int,
    alpha: float,
    beta: float,
    gamma: float,
    level: float,
    trend: float,
    seasonals: _Series,
) -> Tuple[float, Tuple[float, ...]]:
    """(sse, gradient): one_step_sse and its derivatives with respect to alpha, beta, gamma,
    level, trend and each seasonal component, in that order."""

def one_step_run(
    series: _Series,
    season_length: int,
    alpha: float,
    beta: float,
    gamma: float,
    level: float,
    trend: float,
    seasonals: _Series,
) -> Tuple[List[float], List[float], float, float, List[float]]:
    """(one_step, smoothed, level, trend, seasonals): the forecast of each value made before it,
    the value after its update, and the level, trend and seasonal components after the last."""
