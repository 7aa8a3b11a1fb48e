"""``kestrove forecast``: an additive Holt-Winters forecast of one column of a CSV file, with its
parameters given or fitted, prediction intervals, and the dates of the series continued."""

from __future__ import annotations

import argparse
import csv
import math
import signal
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence

from . import many_forecasts
from .common import CommandError, count, positive_int
from .files import (LINE_END, add_reading_options, check_writable, default_output, inert, is_stdout, keep_formulas,
                    read_csv, write_outputs)
from .output import JSON, mode, note, put, say, stdout_taken

#: Without --force, at most this many seasons ahead (and never fewer than MIN_LIMIT values).
SEASONS_LIMIT = 4
MIN_LIMIT = 12
#: Without --horizon, this many seasons ahead.
DEFAULT_SEASONS = 2
#: Forecast rows computed and written at a time: small enough to stop at once on a signal.
CHUNK = 4096
#: The most forecasts a plot draws.
PLOT_LIMIT = 100_000
PLOT_FORMATS = {".png": "png", ".jpg": "jpeg", ".jpeg": "jpeg", ".svg": "svg", ".pdf": "pdf"}
# Text forms of dates that are written back as they were read; anything else is written in ISO form.
DATE_FORMATS = ("%Y-%m-%d", "%Y-%m", "%Y", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
                "%d/%m/%Y", "%m/%d/%Y")


class UsageError(CommandError):
    """A value on the command line that cannot work; reported as a malformed command line."""


def factor(text: str) -> float:
    value = float(text)
    if not 0.0 <= value <= 1.0:  # NaN fails this too
        raise argparse.ArgumentTypeError(f"must lie in [0, 1], not {text}")
    return value


#: The intervals' coverage in percent, as --interval takes them.
DEFAULT_LEVELS = (80.0, 95.0)


def coverages(text: str) -> List[float]:
    """'80,95' or 'none': coverage levels in percent."""
    if text.strip().lower() == "none":
        return []
    out = []
    for part in text.split(","):
        value = float(part)
        if not 0.0 < value < 100.0:
            raise argparse.ArgumentTypeError(f"a coverage must lie strictly between 0 and 100 percent, not {part.strip()}")
        out.append(value)
    return out


factor.__name__ = "number"
coverages.__name__ = "list of percentages"


def _series(frame: Any, column: str, path: str) -> List[float]:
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
        gaps = [i for i, gap in enumerate(numbers.isna()) if gap]
        if gaps:
            raise CommandError(
                f"column '{column}' of {path} holds values that are not numbers, "
                f"such as {values.iloc[gaps[0]]!r} (data row {gaps[0] + 1})"
            )
        values = numbers
    out = [float(v) for v in values.tolist()]
    bad = next((i for i, v in enumerate(out) if not math.isfinite(v)), None)
    if bad is not None:
        raise CommandError(f"column '{column}' of {path} holds {values.iloc[bad]!r} (data row {bad + 1}), not a finite number")
    return out


@dataclass
class Dates:
    """The series' date column: its name, its dates, their frequency and their text form."""

    column: str
    index: Any
    freq: Any
    text_format: Optional[str]

    def text(self, dates: Any) -> List[str]:
        if self.text_format:
            return [d.strftime(self.text_format) for d in dates]
        return [d.isoformat() for d in dates]


def _dates(frame: Any, column: str, path: str, named: Optional[str]) -> Optional[Dates]:
    """The date column that --date names, or else the first column that holds dates alone."""
    import pandas as pd

    if named is not None and named not in frame.columns:
        raise UsageError(f"--date: column '{named}' is not in {path}; its columns are: {', '.join(map(str, frame.columns))}")
    candidates = [named] if named is not None else [c for c in frame.columns if c != column]
    for name in candidates:
        values = frame[name]
        if named is None and (pd.api.types.is_numeric_dtype(values) or pd.api.types.is_bool_dtype(values)):
            continue  # numbers are read as dates only when asked
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # pandas' notes on guessing a format
            parsed = pd.to_datetime(values, errors="coerce")
        if parsed.isna().any():
            if named is not None:
                row = int(parsed.isna().to_numpy().argmax())
                raise UsageError(f"--date: column '{name}' holds {values.iloc[row]!r} (data row {row + 1}), not a date")
            continue
        index = pd.DatetimeIndex(parsed)
        freq = pd.DatetimeIndex(index, freq="infer").freq if len(index) >= 3 else None
        if freq is None:
            if named is not None:
                raise UsageError(f"--date: the dates in column '{name}' do not follow a regular frequency")
            note(f"kestrove: note: column '{name}' holds dates without a regular frequency; "
                 "the rows are numbered instead")
            continue
        texts = [str(v) for v in values]
        text_format = next((f for f in DATE_FORMATS if all(d.strftime(f) == t for d, t in zip(index, texts))), None)
        return Dates(str(name), index, freq, text_format)
    return None


def _season_of(dates: Optional[Dates]) -> int:
    """The season length that the dates' frequency implies (a year of months, a week of days ...)."""
    from ..bi.algorithms.many_series import season_length_of

    if dates is None:
        raise UsageError("--season: needed, since the file has no column of dates at a regular frequency "
                         "to take it from")
    try:
        return season_length_of(dates.freq)
    except ValueError as error:
        raise UsageError(f"--season: needed: column '{dates.column}': {error}") from None


def horizon_limit(season: int) -> int:
    return max(SEASONS_LIMIT * season, MIN_LIMIT)


@dataclass
class ForecastRun:
    """What a forecast command computed: the series, the fitted model and the horizon."""

    column: str
    series: List[float]
    fit: Any
    horizon: int
    levels: Sequence[float]
    dates: Optional[Dates]
    criteria: Optional[Dict[str, float]] = None  # with --model auto: each admissible model's AICc


def _csv_writer(run: ForecastRun) -> Callable[[str], None]:
    """Writes the observed rows, then the forecasts a chunk at a time."""
    fit, n = run.fit, len(run.series)
    labels = [f"{level * 100:g}" for level in run.levels]
    header = ["t" if run.dates is None else run.dates.column, run.column, "fitted", "one_step", "forecast"]
    if not keep_formulas():
        header = [inert(name) for name in header]
    for label in labels:
        header += [f"lower_{label}", f"upper_{label}"]
    blank = [""] * (2 * len(labels))

    def write(temp: str) -> None:
        with open(temp, "w", newline="") as handle:
            out = csv.writer(handle, lineterminator=LINE_END)
            out.writerow(header)
            stamps = run.dates.text(run.dates.index) if run.dates else range(n)
            one_step = [""] * fit.start + list(fit.one_step)
            for t in range(n):
                out.writerow([stamps[t], run.series[t], fit.smoothed[t], one_step[t], ""] + blank)
            handle.flush()
            for first in range(1, run.horizon + 1, CHUNK):
                size = min(CHUNK, run.horizon - first + 1)
                values = fit.forecast(size, first)
                bounds = fit.intervals(size, run.levels, first)
                _check_finite(first, values, bounds)
                if run.dates is not None:
                    import pandas as pd

                    start = run.dates.index[-1] + first * run.dates.freq
                    stamps = run.dates.text(pd.date_range(start, periods=size, freq=run.dates.freq))
                else:
                    stamps = range(n + first - 1, n + first - 1 + size)
                for i in range(size):
                    row = [stamps[i], "", "", "", values[i]]
                    for level in run.levels:
                        row += [bounds[level][0][i], bounds[level][1][i]]
                    out.writerow(row)
                handle.flush()

    return write


def _check_finite(first: int, values: Sequence[float], bounds: Dict[float, Any]) -> None:
    """Refuses, before a row of them is written, forecasts or bounds out of a double's range."""
    for what, numbers in [("forecast", values)] + [(f"{level * 100:g} % bound", side)
                                                    for level, sides in bounds.items() for side in sides]:
        bad = next((i for i, v in enumerate(numbers) if not math.isfinite(v)), None)
        if bad is not None:
            raise UsageError(f"values too large to forecast: the {what} {first + bad} steps ahead runs past "
                             "the largest number a double holds")


def _import_pyplot_free_figure() -> Any:
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise CommandError('--plot needs matplotlib, which is not installed: pip install "Kestrove[plot]"') from None
    return Figure


def _plot_writer(Figure: Any, run: ForecastRun, image_format: str) -> Callable[[str], None]:
    def write(temp: str) -> None:
        fit, n, h = run.fit, len(run.series), run.horizon
        if run.dates is not None:
            import pandas as pd

            future = pd.date_range(run.dates.index[-1] + run.dates.freq, periods=h, freq=run.dates.freq)
            past_x, future_x = list(run.dates.index.to_pydatetime()), list(future.to_pydatetime())
        else:
            past_x, future_x = list(range(n)), list(range(n, n + h))
        figure = Figure(figsize=(9, 4.5))
        axes = figure.subplots()
        axes.plot(past_x, run.series, label=run.column, color="black", linewidth=1.2)
        axes.plot(past_x[fit.start:], fit.one_step, label="one step ahead", color="tab:blue", linestyle="--", linewidth=1)
        if h:
            for level, alpha in zip(sorted(run.levels, reverse=True), (0.18, 0.3, 0.42, 0.54)):
                lower, upper = fit.intervals(h, (level,))[level]
                axes.fill_between(future_x, lower, upper, color="tab:orange", alpha=alpha, linewidth=0,
                                  label=f"{level * 100:g} % interval")
            axes.plot([past_x[-1]] + future_x, [fit.smoothed[-1]] + fit.forecast(h), label="forecast",
                      color="tab:orange", linewidth=1.6)
        axes.set_title(f"{run.column}: Holt-Winters {fit.model}, season length {fit.season_length}, "
                       f"alpha {fit.alpha:.3g}, beta {fit.beta:.3g}, gamma {fit.gamma:.3g}")
        axes.set_xlabel("t" if run.dates is None else run.dates.column)
        if run.dates is not None:
            figure.autofmt_xdate()
        axes.legend()
        figure.tight_layout()
        figure.savefig(temp, format=image_format, dpi=100)

    return write


@contextmanager
def _signals_end_the_command() -> Iterator[None]:
    """SIGTERM and SIGHUP unwind the command as Ctrl-C does, so that temporary files go."""
    def stop(signum: int, frame: Any) -> None:
        raise SystemExit(128 + signum)

    saved = []
    for name in ("SIGTERM", "SIGHUP", "SIGBREAK"):
        number = getattr(signal, name, None)
        if number is None:
            continue
        try:
            saved.append((number, signal.signal(number, stop)))
        except (ValueError, OSError):  # not the main thread, or not allowed here
            pass
    try:
        yield
    finally:
        for number, previous in saved:
            signal.signal(number, previous)


def run_forecast(
    path: str, column: str, season: Optional[int], alpha: Optional[float], beta: Optional[float], gamma: Optional[float],
    horizon: Optional[int], output: Path, plot: Optional[Path], *, fit: bool = False,
    levels: Sequence[float] = DEFAULT_LEVELS, date: Optional[str] = None, force: bool = False,
    sep: Optional[str] = None, encoding: Optional[str] = None, model: str = "A,A", frame: Any = None,
) -> ForecastRun:
    """``season`` None: taken from the dates' frequency. ``frame``: the file, when read already."""
    from ..bi.algorithms.ets import TAXONOMY
    from ..bi.algorithms.families import MODELS, SIMULATED_STEPS
    from ..bi.algorithms.forecasting import choose, fit_additive, minimum_length
    from ..bi.algorithms.forecasting import fit as fit_model
    from ..bi.algorithms.many_series import constant_reason

    model = model.strip()
    known = {name.upper() for name in MODELS + TAXONOMY}
    if model.lower() != "auto" and model.upper().replace(" ", "") not in known:
        raise UsageError(f"--model must be auto, one of {', '.join(MODELS)} (additive error) "
                         f"or error,trend,season such as M,Ad,M, not {model!r}")
    fit = fit or model.upper() != "A,A"  # only A,A starts from the smoothing class without fitting

    given = {"alpha": alpha, "beta": beta, "gamma": gamma}
    if not fit and None in given.values():
        missing = ", ".join(f"--{k}" for k, v in given.items() if v is None)
        raise UsageError(f"{missing}: needed unless --fit is given")
    image_format = None
    if plot is not None:
        image_format = PLOT_FORMATS.get(plot.suffix.lower())
        if image_format is None:
            raise UsageError(f"--plot {plot}: the suffix does not name an image format; use one of {', '.join(PLOT_FORMATS)}")
    Figure = _import_pyplot_free_figure() if plot is not None else None
    if frame is None:
        frame = read_csv(path, sep, encoding)
    series = _series(frame, column, path)
    dates = _dates(frame, column, path, date)
    if season is None:
        season = _season_of(dates)
    if horizon is None:
        horizon = DEFAULT_SEASONS * season
    if horizon > horizon_limit(season) and not force:
        raise UsageError(f"--horizon {horizon} is more than {SEASONS_LIMIT} seasons ahead "
                         f"(at most {horizon_limit(season)}); add --force to forecast that far")
    if plot is not None and horizon > PLOT_LIMIT:
        raise UsageError(f"--plot draws at most {PLOT_LIMIT} forecasts, not {horizon}")
    constant = constant_reason(series, model) if fit else None
    if constant:  # before the length: a longer series would not help it
        raise UsageError(f"--model {model}: column '{column}': {constant}")
    initial = "estimated" if fit else "specified"
    need = minimum_length(season, initial)
    if len(series) < need:
        raise UsageError(f"--season {season}{' with --fit' if fit else ''} needs a series of at least {need} values; "
                         f"column '{column}' has {len(series)}")
    if dates is not None:
        try:
            last = dates.index[-1] + horizon * dates.freq
        except (OverflowError, ValueError):
            last = None
        if last is None or last.year > 9999:  # dates are written and drawn as the standard library's
            raise UsageError(f"--horizon {horizon} runs past the last date that can be written (the year 9999)")
    check_writable(output, "forecast")
    if plot is not None:
        if plot.resolve() == output.resolve():
            raise CommandError(f"--plot and --output name the same file: {plot}")
        check_writable(plot, "plot")
    criteria = None
    try:
        if model.upper() == "A,A":
            fitted = fit_additive(series, season, alpha, beta, gamma, initial=initial)
        elif model.lower() == "auto":
            fits = choose(series, season, alpha, beta, gamma, horizon=horizon)
            fitted, criteria = next(iter(fits.values())), {name: f.aicc for name, f in fits.items()}
        else:
            fitted = fit_model(series, season, model, alpha, beta, gamma)
    except ValueError as error:  # a model the series cannot take (a multiplicative season, beta without trend)
        raise UsageError(f"--model {model}: {error}") from None
    if getattr(fitted, "multiplicative", False) and levels and horizon > SIMULATED_STEPS:
        raise UsageError(f"--horizon {horizon}: the intervals of model {fitted.model} are simulated, at most "
                         f"{SIMULATED_STEPS} steps ahead; add --interval none to forecast further")
    run = ForecastRun(column, series, fitted, horizon, [level / 100 for level in levels], dates, criteria)
    outputs = [(output, _csv_writer(run))]
    if plot is not None:
        assert image_format is not None  # checked with the suffix above
        outputs.append((plot, _plot_writer(Figure, run, image_format)))
    with _signals_end_the_command():
        write_outputs(outputs)
    return run


def _report(run: ForecastRun, given: Sequence[str]) -> None:
    fit = run.fit
    marks = {name: ("given" if name in given else "fitted") for name in ("alpha", "beta", "gamma")}
    say("  ".join(f"{name} {getattr(fit, name):.6g} ({marks[name]})" for name in ("alpha", "beta", "gamma")))
    where = "estimated" if fit.initial == "estimated" else "from the first season(s), level at the first value"
    say(f"initial components ({where}): level {fit.level:.6g}, trend {fit.trend:.6g}, "
          f"seasonals {', '.join(f'{s:.4g}' for s in fit.seasonals)}")
    sse = f"{fit.sse:.6g}" if math.isfinite(fit.sse) else "past the range of a double"
    say(f"one-step-ahead error over {fit.errors} values: sum of squares {sse}, rms {fit.rmse:.6g}")
    if run.criteria:
        say("AICc by model (least chosen): " + ", ".join(f"{name} {value:.6g}" for name, value in run.criteria.items()))
    if run.criteria or fit.model != "A,A":
        damped = f", phi {fit.phi:.6g}" if ",Ad," in f",{fit.model}" else ""
        parts = "(error, trend, season)" if fit.model.count(",") == 2 else "(trend, season)"
        say(f"model {fit.model} {parts}{damped}, AICc {fit.aicc:.6g}")


def cmd_forecast(args: argparse.Namespace) -> int:
    output = Path(args.output) if args.output else default_output(args.file, "forecast.csv")
    plot = Path(args.plot) if args.plot else None
    if is_stdout(output):
        if mode() == JSON:
            raise CommandError("-o - and --json both need standard output: give -o a file name")
        stdout_taken()
    levels = args.interval if args.interval is not None else list(DEFAULT_LEVELS)
    frame = read_csv(args.file, args.sep, args.encoding)
    if many_forecasts.is_long(frame, args.id):
        return _cmd_forecast_many(args, frame, output, levels)
    if args.column is None:
        args.parser_of_command.error(f"--column: needed, since {args.file} is not a file of many series "
                                     f"(with --id, or columns {many_forecasts.ID}, {many_forecasts.TIME} "
                                     f"and {many_forecasts.TARGET})")
    try:
        run = run_forecast(
            args.file, args.column, args.season, args.alpha, args.beta, args.gamma, args.horizon, output, plot,
            fit=args.fit, levels=levels, date=args.date, force=args.force,
            sep=args.sep, encoding=args.encoding, model=args.model or "A,A", frame=frame,
        )
    except UsageError as error:
        args.parser_of_command.error(str(error))
    given = [name for name in ("alpha", "beta", "gamma") if getattr(args, name) is not None]
    _report(run, given)
    shown = f" with {' and '.join(f'{level:g} %' for level in levels)} intervals" if levels else ""
    dated = f", dated by column '{run.dates.column}'" if run.dates else ""
    fit = run.fit
    put("forecast_file", str(output))
    put("parameters", {name: getattr(fit, name) for name in ("alpha", "beta", "gamma")})
    put("fitted", [name for name in ("alpha", "beta", "gamma") if name not in given])
    put("one_step_sse", fit.sse)
    put("model", fit.model)
    if fit.model.startswith("Ad"):
        put("phi", fit.phi)
    if run.criteria:
        put("aicc", run.criteria)
    put("fitted_count", len(run.series))
    put("forecast_count", run.horizon)
    where = "standard output" if is_stdout(output) else output
    say(f"{len(run.series)} fitted values and {run.horizon} forecasts{shown}{dated} written to {where}")
    if plot is not None:
        put("plot", str(plot))
        say(f"plot written to {plot}")
    return 0


def _cmd_forecast_many(args: argparse.Namespace, frame: Any, output: Path, levels: Sequence[float]) -> int:
    refused = many_forecasts.refused_options(args)
    if refused:
        args.parser_of_command.error(f"{', '.join(refused)}: not for a file of many series")
    try:
        run = many_forecasts.run_many(
            frame, args.file, UsageError, id_col=args.id, time_col=args.date, target_col=args.column,
            season=args.season, horizon=args.horizon, model=args.model or "auto", levels=levels, output=output,
            jobs=args.jobs, horizon_default=DEFAULT_SEASONS)
    except UsageError as error:
        args.parser_of_command.error(str(error))
    where = "standard output" if is_stdout(output) else output
    many_forecasts.report(run, where, levels, say, note, put)
    return 0


def register(commands: Any) -> None:
    sub = commands.add("forecast", cmd_forecast, "Holt-Winters forecast of one column of a CSV file, or of "
                                                 "every series of a long file.")
    sub.set_defaults(parser_of_command=sub)
    sub.add_argument("file", metavar="FILE", help="CSV file")
    sub.add_argument("--column", metavar="C", help="numeric column to forecast (of a file of many series: y)")
    sub.add_argument("--season", type=positive_int, metavar="N",
                     help="season length in rows (default: from the dates' frequency: 12 for monthly dates, "
                          "4 quarterly, 52 weekly, 7 daily, 24 hourly)")
    sub.add_argument("--id", metavar="C",
                     help="column of series keys: the file holds many series, one row per series and date, each "
                          "forecast on its own (the default for a file with columns unique_id, ds and y)")
    sub.add_argument("--jobs", type=positive_int, metavar="N",
                     help="processes that fit many series at once (default: the cores this process may use)")
    sub.add_argument("--fit", action="store_true",
                     help="fit the smoothing factors not given and the initial level, trend and seasonal components "
                          "by least one-step-ahead squared error")
    sub.add_argument("--model", metavar="T,S",
                     help="trend N (none), A (additive) or Ad (damped) and season A (additive) or M "
                          "(multiplicative, positive series only), as A,A (the default) or Ad,M; or error A "
                          "or M, trend and season N, A or M, as M,Ad,M; or auto: the least AICc of those "
                          "the series admits, the default for many series; anything but A,A is fitted, as with --fit")
    sub.add_argument("--alpha", type=factor, metavar="A", help="smoothing factor of the level, in [0, 1]")
    sub.add_argument("--beta", type=factor, metavar="B", help="smoothing factor of the trend, in [0, 1]")
    sub.add_argument("--gamma", type=factor, metavar="G", help="smoothing factor of the season, in [0, 1]")
    sub.add_argument("--horizon", type=count, metavar="H",
                     help=f"number of forecasts (default: {DEFAULT_SEASONS} seasons; "
                          f"at most {SEASONS_LIMIT} seasons without --force)")
    sub.add_argument("--force", action="store_true", help="allow a horizon beyond the limit")
    sub.add_argument("--interval", type=coverages, metavar="P[,P...]",
                     help="prediction intervals to give, coverage in percent, or 'none' (default: 80,95)")
    sub.add_argument("--date", metavar="C",
                     help="column of dates (default: the first column that holds dates; of many series: ds)")
    sub.add_argument("-o", "--output", metavar="CSV",
                     help="fitted values and forecasts, '-' for standard output (default: <input stem>.forecast.csv); "
                          "the forecasts of many series in Parquet if it ends in .parquet")
    sub.add_argument("--plot", metavar="IMAGE",
                     help="also draw the series, the fit, the forecast and its intervals; the suffix picks the "
                          "format (.png, .jpg, .svg, .pdf; needs matplotlib)")
    add_reading_options(sub)
