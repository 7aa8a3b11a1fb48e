"""``kestrove forecast`` of a long file (one row per series and date): every series fitted and
forecast, in processes, into one long file of forecasts, CSV or Parquet by the output's suffix."""

from __future__ import annotations

import argparse
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence

from .common import CommandError
from .files import check_writable, frame_writer, write_outputs

#: The columns of a long file when --id, --date and --column do not name them.
ID, TIME, TARGET = "unique_id", "ds", "y"
PARQUET_SUFFIXES = (".parquet", ".pq")
#: Reasons of series that could not be fitted, shown one a line; the rest are counted.
SHOWN_REASONS = 10


def is_long(frame: Any, id_col: Optional[str]) -> bool:
    """Whether ``frame`` holds many series: --id names its key column, or it has unique_id, ds and y."""
    return id_col is not None or all(name in frame.columns for name in (ID, TIME, TARGET))


@dataclass
class ManyRun:
    """What a forecast of many series computed."""

    forecasts: Any
    series: int
    horizon: int
    season: Optional[int]
    failed: Dict[Any, str]


def _writer(frame: Any, output: Path) -> Any:
    if output.suffix.lower() not in PARQUET_SUFFIXES:
        return frame_writer(frame)
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        raise CommandError('writing Parquet files needs pyarrow: pip install "Kestrove[parquet]"') from None

    def write(temp: str) -> None:
        frame.to_parquet(temp, index=False)

    return write


def run_many(frame: Any, path: str, usage: Any, *, id_col: Optional[str], time_col: Optional[str],
             target_col: Optional[str], season: Optional[int], horizon: Optional[int], model: str,
             levels: Sequence[float], output: Path, jobs: Optional[int], horizon_default: int) -> ManyRun:
    """Forecasts every series of ``frame`` and writes them to ``output``; ``usage`` is the
    exception class of a refused command line."""
    import pandas as pd

    from ..bi.algorithms.many_series import forecast_many, season_length_of

    id_col, time_col, target_col = id_col or ID, time_col or TIME, target_col or TARGET
    for option, name in (("--id", id_col), ("--date", time_col), ("--column", target_col)):
        if name not in frame.columns:
            raise usage(f"{option}: column '{name}' is not in {path}; its columns are: "
                        f"{', '.join(map(str, frame.columns))}")
    if horizon is None:
        if season is None:
            first = frame[frame[id_col] == frame[id_col].iloc[0]] if len(frame) else frame
            dates = pd.to_datetime(first[time_col], errors="coerce").sort_values()
            freq = pd.DatetimeIndex(dates, freq="infer").freq if len(dates) >= 3 and not dates.isna().any() else None
            try:
                season = season_length_of(freq)
            except ValueError as error:
                raise usage(f"--horizon: not given, and --season neither: {error}") from None
        horizon = horizon_default * season
    if horizon < 1:
        raise usage(f"--horizon {horizon}: a file of many series needs at least one forecast")
    check_writable(output, "forecast")
    try:
        forecasts = forecast_many(frame, horizon, season, model, levels, jobs,
                                  id_col=id_col, time_col=time_col, target_col=target_col)
    except ValueError as error:
        raise usage(str(error)) from None
    reasons = forecasts.groupby(id_col, sort=False)["reason"].first()
    failed = {key: reason for key, reason in reasons.items() if reason}
    write_outputs([(output, _writer(forecasts, output))])
    return ManyRun(forecasts, len(reasons), horizon, season, failed)


def refused_options(args: argparse.Namespace) -> List[str]:
    """The options of a single series' forecast that a file of many series does not take."""
    single = [f"--{name}" for name in ("alpha", "beta", "gamma") if getattr(args, name) is not None]
    return single + (["--plot"] if args.plot else [])


def report(run: ManyRun, output: Any, levels: Sequence[float], say: Any, note: Any, put: Any) -> None:
    fitted = run.series - len(run.failed)
    shown = f" with {' and '.join(f'{level:g} %' for level in levels)} intervals" if levels else ""
    counts = run.forecasts[run.forecasts["reason"] == ""].groupby("model", sort=True).size() // max(run.horizon, 1)
    models = ", ".join(f"{name} {count}" for name, count in counts.items())
    say(f"{fitted} of {run.series} series fitted{f' (models: {models})' if models else ''}; "
        f"{run.horizon} forecasts each{shown} written to {output}")
    if run.failed:
        note(f"kestrove: note: {len(run.failed)} series could not be fitted; their rows hold the reason:")
        for key, reason in list(run.failed.items())[:SHOWN_REASONS]:
            note(f"  {key}: {reason}")
        if len(run.failed) > SHOWN_REASONS:
            note(f"  ... and {len(run.failed) - SHOWN_REASONS} more")
    put("forecast_file", str(output))
    put("series", run.series)
    put("fitted_series", fitted)
    put("forecast_count", run.horizon)
    put("failed", {str(key): reason for key, reason in run.failed.items()})
