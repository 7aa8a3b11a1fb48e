"""``kestrove forecast``: a Holt-Winters forecast of one column of a CSV file."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any, Callable, List, Optional, Tuple

from .common import CommandError, count, positive_int
from .files import check_writable, default_output, frame_writer, read_csv, write_outputs


def _series(frame: Any, column: str, path: str) -> List[Any]:
    import pandas as pd

    if column not in frame.columns:
        raise CommandError(f"column '{column}' is not in {path}; its columns are: {', '.join(map(str, frame.columns))}")
    values = frame[column]
    missing = [i + 1 for i, gap in enumerate(values.isna()) if gap]
    if missing:
        shown = ", ".join(map(str, missing[:5])) + (" ..." if len(missing) > 5 else "")
        raise CommandError(f"column '{column}' of {path} has missing values (data rows {shown})")
    if pd.api.types.is_bool_dtype(values):
        raise CommandError(f"column '{column}' of {path} holds true/false values, not numbers")
    if not pd.api.types.is_numeric_dtype(values):
        numbers = pd.to_numeric(values, errors="coerce")
        bad = [i for i, gap in enumerate(numbers.isna()) if gap]
        if bad:
            raise CommandError(
                f"column '{column}' of {path} holds values that are not numbers, "
                f"such as {values.iloc[bad[0]]!r} (data row {bad[0] + 1})"
            )
        values = numbers
    return values.tolist()


def forecast(series: List[Any], season: int, alpha: float, beta: float, gamma: float, horizon: int) -> List[Any]:
    """Fitted values followed by ``horizon`` forecasts; refuses a series too short for its season."""
    if len(series) < season + 1:
        raise CommandError(
            f"a season of {season} values needs a series of at least {season + 1} values; this one has {len(series)}"
        )
    from ..bi.algorithms.seasonix import TimeSeriesAnalysis

    return TimeSeriesAnalysis().triple_exponential_smoothing(series, season, alpha, beta, gamma, horizon)


def _forecast_frame(column: str, series: List[Any], result: List[Any]) -> Any:
    import pandas as pd

    n = len(series)
    return pd.DataFrame(
        {
            "t": range(len(result)),
            column: series + [None] * (len(result) - n),
            "fitted": result[:n] + [None] * (len(result) - n),
            "forecast": [None] * n + result[n:],
        }
    )


def _import_pyplot_free_figure() -> Any:
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise CommandError('--plot needs matplotlib, which is not installed: pip install "Kestrove[plot]"') from None
    return Figure


def _plot_writer(Figure: Any, column: str, series: List[Any], result: List[Any], season: int) -> Callable[[str], None]:
    def write(temp: str) -> None:
        n = len(series)
        figure = Figure(figsize=(9, 4.5))
        axes = figure.subplots()
        axes.plot(range(n), series, label=column, color="black", linewidth=1.2)
        axes.plot(range(n), result[:n], label="fitted", color="tab:blue", linestyle="--", linewidth=1)
        if len(result) > n:
            axes.plot(range(n - 1, len(result)), [result[n - 1]] + result[n:], label="forecast", color="tab:orange", linewidth=1.6)
            axes.axvline(n - 0.5, color="grey", linewidth=0.6, linestyle=":")
        axes.set_title(f"{column}: Holt-Winters, season length {season}")
        axes.set_xlabel("t")
        axes.legend()
        figure.tight_layout()
        figure.savefig(temp, format="png", dpi=100)

    return write


def run_forecast(
    path: str, column: str, season: int, alpha: float, beta: float, gamma: float, horizon: int,
    output: Path, plot: Optional[Path],
) -> Tuple[List[Any], List[Any]]:
    Figure = _import_pyplot_free_figure() if plot is not None else None
    frame = read_csv(path)
    series = _series(frame, column, path)
    check_writable(output, "forecast")
    if plot is not None:
        if plot.resolve() == output.resolve():
            raise CommandError(f"--plot and --output name the same file: {plot}")
        check_writable(plot, "plot")
    result = forecast(series, season, alpha, beta, gamma, horizon)
    outputs = [(output, frame_writer(_forecast_frame(column, series, result)))]
    if plot is not None:
        outputs.append((plot, _plot_writer(Figure, column, series, result, season)))
    write_outputs(outputs)
    return series, result


def cmd_forecast(args: argparse.Namespace) -> int:
    output = Path(args.output) if args.output else default_output(args.file, "forecast.csv")
    plot = Path(args.plot) if args.plot else None
    series, result = run_forecast(
        args.file, args.column, args.season, args.alpha, args.beta, args.gamma, args.horizon, output, plot
    )
    print(f"{len(series)} fitted values and {len(result) - len(series)} forecasts written to {output}")
    if plot is not None:
        print(f"plot written to {plot}")
    return 0


def register(commands: Any) -> None:
    sub = commands.add("forecast", cmd_forecast, "Holt-Winters forecast of one column of a CSV file.")
    sub.add_argument("file", metavar="FILE", help="CSV file")
    sub.add_argument("--column", required=True, metavar="C", help="numeric column to forecast")
    sub.add_argument("--season", required=True, type=positive_int, metavar="N", help="season length in rows")
    sub.add_argument("--alpha", required=True, type=float, metavar="A", help="smoothing factor of the level")
    sub.add_argument("--beta", required=True, type=float, metavar="B", help="smoothing factor of the trend")
    sub.add_argument("--gamma", required=True, type=float, metavar="G", help="smoothing factor of the season")
    sub.add_argument("--horizon", required=True, type=count, metavar="H", help="number of forecasts")
    sub.add_argument("-o", "--output", metavar="CSV", help="fitted values and forecasts (default: <input stem>.forecast.csv)")
    sub.add_argument("--plot", metavar="PNG", help="also draw the series, the fit and the forecast (needs matplotlib)")
