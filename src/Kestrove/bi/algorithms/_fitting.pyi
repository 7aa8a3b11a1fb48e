"""One-step-ahead error of Holt-Winters smoothing (additive, and the damped and multiplicative families), for fitting its parameters."""

from typing import Any, List, Optional, Tuple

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

def family_sse(
    series: _Series,
    season_length: int,
    multiplicative: bool,
    alpha: float,
    beta: float,
    gamma: float,
    phi: float,
    level: float,
    trend: float,
    seasonals: _Series,
    relative: Optional[bool] = None,
) -> float:
    """Sum of squared one-step-ahead errors of Holt-Winters smoothing with a damped trend (phi)
    and additive or multiplicative seasonality, from the state before the first value; with
    relative true, n log(sum of squared relative errors) + 2 sum log|forecast| instead."""

def family_sse_gradient(
    series: _Series,
    season_length: int,
    multiplicative: bool,
    alpha: float,
    beta: float,
    gamma: float,
    phi: float,
    level: float,
    trend: float,
    seasonals: _Series,
    relative: Optional[bool] = None,
) -> Tuple[float, Tuple[float, ...]]:
    """(sse, gradient): family_sse (with the same relative) and its derivatives with respect to
    alpha, beta, gamma, phi, level, trend and each seasonal component, in that order."""

def family_run(
    series: _Series,
    season_length: int,
    multiplicative: bool,
    alpha: float,
    beta: float,
    gamma: float,
    phi: float,
    level: float,
    trend: float,
    seasonals: _Series,
) -> Tuple[List[float], List[float], float, float, List[float]]:
    """(one_step, smoothed, level, trend, seasonals) of family_sse's recursion, as one_step_run."""

def family_simulate(
    errors: _Series,
    season_length: int,
    multiplicative: bool,
    alpha: float,
    beta: float,
    gamma: float,
    phi: float,
    level: float,
    trend: float,
    seasonals: _Series,
    horizon: int,
) -> bytes:
    """Simulated futures of family_sse's recursion from a state: errors[h * paths + i] is path i's
    error h + 1 steps ahead (seasonals[0] serving the first); bytes of the values, same layout."""

def family_minimise(
    series: _Series,
    season_length: int,
    multiplicative: bool,
    total: float,
    start: _Series,
    lower: _Series,
    upper: _Series,
    max_iterations: int,
    ftol: float,
    relative: Optional[bool] = None,
) -> Tuple[float, List[float], int]:
    """(sse, x, iterations): family_sse minimised over x = (alpha, beta, gamma, phi, level, trend,
    the first season_length - 1 seasonal components; the last is total less their sum) from
    start within lower <= x <= upper (equal bounds hold a value), by projected L-BFGS; relative
    as for family_sse. Runs without the GIL."""

def most_concurrent_fits() -> int:
    """The most family_minimise calls that have run at once since the last call (then reset)."""
