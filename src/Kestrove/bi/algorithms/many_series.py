"""Many series forecast in one call: every series of a long frame (one row per series and date)
fitted with ``forecasting.fit`` and forecast, on a pool of processes, into one long frame.

A series that cannot be fitted (too short, constant, with a missing or infinite value, dates
without a regular frequency) gets its reason in the ``reason`` column of its rows; the others
are fitted exactly as ``fit`` fits them one by one.
"""

from __future__ import annotations

import contextlib
import math
import os
import warnings
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

__all__ = ["forecast_many", "season_length_of", "available_cores", "constant_reason"]

#: Series handed to a worker at a time, at most: enough to pay for the round trip, few enough
#: that the last batches spread over the pool.
BATCH_LIMIT = 32


def _season_by_offset() -> List[Tuple[Any, int, str]]:
    import pandas as pd

    o = pd.offsets
    return [
        ((o.MonthBegin, o.MonthEnd, o.BusinessMonthBegin, o.BusinessMonthEnd), 12, "monthly"),
        ((o.QuarterBegin, o.QuarterEnd, o.BQuarterBegin, o.BQuarterEnd), 4, "quarterly"),
        ((o.Week,), 52, "weekly"),
        ((o.Day,), 7, "daily"),
        ((o.BusinessDay,), 5, "business-daily"),
        ((o.Hour,), 24, "hourly"),
        ((o.YearBegin, o.YearEnd, o.BYearBegin, o.BYearEnd), 1, "yearly"),
    ]


def season_length_of(freq: Any) -> int:
    """The season length of dates at frequency ``freq`` (an offset or its text, as pandas has
    them): a year of months 12, of quarters 4, of weeks 52; a week of days 7 (of business days
    5); a day of hours 24; years 1. A ValueError names a frequency without one."""
    from pandas.tseries.frequencies import to_offset

    if freq is None:
        raise ValueError("the dates have no regular frequency to take a season length from; give the season length")
    offset = to_offset(freq)
    if offset.n == 1:
        for kinds, season, _ in _season_by_offset():
            if isinstance(offset, kinds):
                return season
    raise ValueError(f"no season length is known for dates of frequency {offset.freqstr!r}; give the season length")


def available_cores() -> int:
    """The cores this process may run on (its CPU affinity where the system has one)."""
    counter = getattr(os, "process_cpu_count", None)  # 3.13: the affinity, where there is one
    if counter is not None:
        return counter() or 1
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # no affinity on this system
        return os.cpu_count() or 1


def _pool(workers: int) -> Any:
    """The executor of the fits. The kernels hold the GIL while they run, so the fits go to
    processes; a server process forks each one with the fitting modules loaded where it can."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
    if "forkserver" in methods:
        context.set_forkserver_preload([__name__, "Kestrove.bi.algorithms.forecasting", "scipy.optimize"])
    return ProcessPoolExecutor(max_workers=workers, mp_context=context)


Outcome = Tuple[Optional[str], Optional[List[float]], Optional[Dict[float, Tuple[List[float], List[float]]]], str]


def constant_reason(values: Sequence[float], model: str) -> Optional[str]:
    """Why ``model`` cannot be fitted to ``values``, when they are all the same; None when they
    vary, or for model A,A, which fits such a series exactly and forecasts it flat. Checked
    before the length: a longer constant series would not help."""
    if not len(values) or any(v != values[0] for v in values) or str(model).replace(" ", "").upper() == "A,A":
        return None
    what = "there is no model to choose" if str(model).strip().lower() == "auto" else f"model {model} has nothing to fit"
    return f"the series is constant (every value is {values[0]:g}): {what}; model A,A forecasts it, flat"


def _fit_one(values: Any, season: int, model: str, horizon: int, levels: Sequence[float]) -> Outcome:
    """(model, forecasts, intervals by level, "") or (None, None, None, the reason)."""
    from .forecasting import fit

    constant = constant_reason(values, model)
    if constant:
        return None, None, None, constant
    try:
        fitted = fit(values, season, model)
        points = fitted.forecast(horizon)
        bounds = fitted.intervals(horizon, levels) if levels else {}
    except (ValueError, TypeError, ArithmeticError) as error:
        return None, None, None, str(error)
    return fitted.model, points, bounds, ""


def _fit_batch(batch: Sequence[Tuple[Any, int]], model: str, horizon: int, levels: Sequence[float]) -> List[Outcome]:
    return [_fit_one(values, season, model, horizon, levels) for values, season in batch]


def _batch_size(series: int, workers: int) -> int:
    return max(1, min(BATCH_LIMIT, math.ceil(series / (16 * workers))))


def _fit_groups(groups: Any, pool: Any, size: int, horizon: int, season_length: Optional[int], model: str,
                levels: Sequence[float], time_col: str, target_col: str) -> Tuple[Any, ...]:
    """Each series' key, future dates and reason not to fit it, and the outcomes of the fits of
    the others (with their places). With a pool, each batch goes to it as soon as it is full,
    so that the workers fit while the rest of the series are read."""
    keys: List[Any] = []
    futures: List[Any] = []
    reasons: List[str] = []
    places: List[int] = []
    batch: List[Tuple[Any, int]] = []
    runs: List[Any] = []
    outcomes: List[Outcome] = []

    def send() -> None:
        if pool is None:
            outcomes.extend(_fit_batch(batch, model, horizon, levels))
        else:
            runs.append(pool.submit(_fit_batch, list(batch), model, horizon, levels))
        batch.clear()

    try:
        for key, group in groups:
            times = group[time_col]
            keys.append(key)
            future, freq, reason = _future(times, horizon)
            repeated = times[times.duplicated()]
            if len(repeated):
                reason = f"{time_col} {repeated.iloc[0]} appears more than once"
            season = season_length
            if not reason and season is None:
                try:
                    season = season_length_of(freq)
                except ValueError as error:
                    reason = str(error)
            futures.append(future)
            reasons.append(reason)
            if not reason and season is not None:
                places.append(len(keys) - 1)
                batch.append((group[target_col].to_numpy(dtype=float), season))
                if len(batch) == size:
                    send()
        if batch:
            send()
        for run in runs:
            outcomes.extend(run.result())
    except BaseException:  # Ctrl-C or a worker lost: the batches not started are dropped, not waited for
        for run in runs:
            run.cancel()
        raise
    return keys, futures, reasons, places, outcomes


def _future(dates: Any, horizon: int) -> Tuple[Any, Optional[Any], str]:
    """The series' next ``horizon`` dates and its frequency (or its step, for numbered rows);
    or None and why there are none."""
    import numpy as np
    import pandas as pd

    if pd.api.types.is_datetime64_any_dtype(dates):
        index = pd.DatetimeIndex(dates)
        freq = pd.DatetimeIndex(index, freq="infer").freq if len(index) >= 3 else None
        if freq is None:
            return None, None, "the dates have no regular frequency"
        return pd.date_range(index[-1], periods=horizon + 1, freq=freq)[1:], freq, ""
    steps = np.diff(np.asarray(dates))
    if len(steps) == 0 or not (steps == steps[0]).all() or steps[0] <= 0:
        return None, None, "the time steps are not evenly spaced"
    return np.asarray(dates)[-1] + steps[0] * np.arange(1, horizon + 1), None, ""


def _prepared(frame: Any, id_col: str, time_col: str, target_col: str) -> Any:
    import pandas as pd

    missing = [c for c in (id_col, time_col, target_col) if c not in frame.columns]
    if missing:
        raise ValueError(f"the frame has no column {', '.join(map(repr, missing))}; its columns are: "
                         f"{', '.join(map(str, frame.columns))}")
    data = frame[[id_col, time_col, target_col]]
    times = data[time_col]
    if not (pd.api.types.is_datetime64_any_dtype(times) or pd.api.types.is_numeric_dtype(times)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # pandas' notes on guessing a format
            parsed = pd.to_datetime(times, errors="coerce")
        if parsed.isna().any():
            row = int(parsed.isna().to_numpy().argmax())
            raise ValueError(f"column {time_col!r} holds {times.iloc[row]!r}, which is neither a date nor a number")
        data = data.assign(**{time_col: parsed})
    if pd.api.types.is_bool_dtype(data[target_col]) or not pd.api.types.is_numeric_dtype(data[target_col]):
        raise ValueError(f"column {target_col!r} must hold numbers, not {data[target_col].dtype}")
    return data.sort_values([id_col, time_col], kind="stable")


def forecast_many(frame: Any, horizon: int, season_length: Optional[int] = None, model: str = "auto",
                  levels: Iterable[float] = (80, 95), n_jobs: Optional[int] = None, *,
                  id_col: str = "unique_id", time_col: str = "ds", target_col: str = "y") -> Any:
    """Fit ``model`` to every series of ``frame`` and forecast each ``horizon`` steps ahead.

    ``frame``: a long frame, one row per series and date: the series' key in ``id_col``, its
    dates (or evenly spaced numbers) in ``time_col`` and its values in ``target_col``, in any
    row order. ``season_length``: the same for every series; by default each series' from its
    dates' frequency (``season_length_of``). ``levels``: interval coverages in percent.
    ``n_jobs``: processes to fit in (default: the cores this process may run on).

    Returns a long frame: ``id_col``, ``time_col`` (the dates after each series' last),
    ``forecast``, ``lo-<level>`` and ``hi-<level>`` for each level, the fitted ``model``, and
    ``reason``, empty but for a series that could not be fitted, whose numbers are missing.

    With more than one process, the workers start by importing the caller's main module: a
    script calls this under ``if __name__ == "__main__":``, as with any process pool.
    """
    import numpy as np
    import pandas as pd

    from .fitted import checked_levels

    if isinstance(horizon, bool) or not isinstance(horizon, (int, np.integer)) or horizon < 1:
        raise ValueError(f"horizon must be a whole number of at least 1, not {horizon!r}")
    horizon = int(horizon)
    percents = [float(v) for v in levels]
    fractions = list(checked_levels([p / 100 for p in percents]))
    if n_jobs is not None and (isinstance(n_jobs, bool) or not isinstance(n_jobs, int) or n_jobs == 0 or n_jobs < -1):
        raise ValueError(f"n_jobs must be a positive whole number, or -1 or None for every core, not {n_jobs!r}")
    if str(model).strip().lower() != "auto":
        from .families import parse_model

        parse_model(model)  # once, rather than as every series' reason
    if season_length is not None:
        from .forecasting import _season_length

        season_length = _season_length(season_length)

    data = _prepared(frame, id_col, time_col, target_col)
    groups = data.groupby(id_col, sort=False, dropna=False)
    workers = min(available_cores() if n_jobs in (None, -1) else n_jobs, max(groups.ngroups, 1))
    with contextlib.ExitStack() as stack:
        pool = stack.enter_context(_pool(workers)) if workers > 1 else None
        keys, futures, reasons, places, outcomes = _fit_groups(
            groups, pool, _batch_size(groups.ngroups, workers), horizon, season_length, model, fractions,
            time_col, target_col)
    results: Dict[int, Outcome] = dict(zip(places, outcomes))

    blank = [math.nan] * horizon
    missing_time = pd.NaT if pd.api.types.is_datetime64_any_dtype(data[time_col]) else math.nan
    columns: Dict[str, List[Any]] = {"forecast": [], "model": [], "reason": []}
    for p in percents:
        columns[f"lo-{p:g}"], columns[f"hi-{p:g}"] = [], []
    stamps: List[Any] = []
    for i, future in enumerate(futures):
        name, points, bounds, reason = results.get(i, (None, None, None, reasons[i]))
        stamps.append(pd.Series(future if future is not None else [missing_time] * horizon))
        columns["forecast"].extend(points or blank)
        for p, f in zip(percents, fractions):
            lower, upper = bounds[f] if bounds else (blank, blank)
            columns[f"lo-{p:g}"].extend(lower)
            columns[f"hi-{p:g}"].extend(upper)
        columns["model"].extend([name or ""] * horizon)
        columns["reason"].extend([reason] * horizon)
    out = pd.DataFrame({id_col: np.repeat(np.asarray(keys, dtype=object), horizon),
                        time_col: pd.concat(stamps, ignore_index=True) if stamps else []})
    if keys:
        out[id_col] = out[id_col].astype(data[id_col].dtype)
    out["forecast"] = np.asarray(columns["forecast"], dtype=float)
    for p in percents:
        for side in ("lo", "hi"):
            out[f"{side}-{p:g}"] = np.asarray(columns[f"{side}-{p:g}"], dtype=float)
    out["model"] = columns["model"]
    out["reason"] = columns["reason"]
    return out
