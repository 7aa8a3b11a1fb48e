"""The ``kestrove`` command: users and tokens, the five jobs, forecasts, the job log and a demo.

Importing this module is cheap: every command imports what it needs when it runs. Errors end
the command with one line on standard error and exit status 1 (2 for a malformed command
line); ``--debug`` adds the traceback.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import sys
import tempfile
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, NoReturn, Optional, Sequence, Tuple

PROG = "kestrove"
EXIT_ERROR = 1
EXIT_USAGE = 2


class CommandError(Exception):
    """What the user asked for cannot be done; the text is the whole message."""


class JobFailed(CommandError):
    """A job ran and returned a failure status."""


# ---------------------------------------------------------------------------------------------
# Small helpers


def _one_line(text: object) -> str:
    return " ".join(str(text).split())


def _describe(error: BaseException) -> str:
    """The one-line message for an error that ends a command."""
    from .bi.database import DatabaseUnavailableError, SchemaVersionError

    if isinstance(error, OSError) and error.strerror and error.filename:
        text = f"{error.filename}: {error.strerror}"
    elif isinstance(error, (CommandError, PermissionError, OSError, DatabaseUnavailableError, SchemaVersionError)):
        text = str(error)
    elif isinstance(error, (ValueError, LookupError)) and not isinstance(error, KeyError):
        text = str(error)
    else:
        text = f"{type(error).__name__}: {error}"
    return _one_line(text) or type(error).__name__


def _utc_text(value: Optional[datetime]) -> str:
    if value is None:
        return "-"
    return value.astimezone(timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def _print_table(headers: Optional[Sequence[str]], rows: Iterable[Sequence[object]], right: Iterable[int] = ()) -> None:
    """Columns padded to their widest cell; the columns in ``right`` are right-aligned."""
    cells = [[str(c) for c in headers]] if headers else []
    cells += [["-" if c is None else str(c) for c in row] for row in rows]
    if not cells:
        return
    widths = [max(len(row[i]) for row in cells) for i in range(len(cells[0]))]
    right = set(right)
    for row in cells:
        parts = [c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))]
        print("  ".join(parts).rstrip())


def _print_status(status: Dict[str, Any]) -> None:
    print(json.dumps(status, indent=2, default=str))


def _input_file(path: str) -> str:
    target = Path(path)
    if not target.exists():
        raise CommandError(f"no such file: {path}")
    if target.is_dir():
        raise CommandError(f"{path} is a folder, not a data file")
    return path


def _default_output(source: str, suffix: str) -> Path:
    """``<source stem>.<suffix>.csv`` in the current folder."""
    return Path(f"{Path(source).stem}.{suffix}")


def _check_writable(path: Path, what: str) -> None:
    """Fail now, before any work, if ``path`` cannot be written."""
    if path.is_dir():
        raise CommandError(f"cannot write the {what} to {path}: it is a folder")
    parent = path.parent
    if parent.exists() and not parent.is_dir():
        raise CommandError(f"cannot write the {what} to {path}: {parent} is not a folder")
    if not parent.is_dir():
        raise CommandError(f"cannot write the {what} to {path}: the folder {parent} does not exist")
    if path.exists() and not os.access(path, os.W_OK):
        raise CommandError(f"cannot write the {what} to {path}: the file is read-only")
    try:
        handle, probe = tempfile.mkstemp(dir=parent, prefix=f".{path.name}.", suffix=".tmp")
    except OSError as error:
        raise CommandError(f"cannot write the {what} to {path}: {error.strerror or error}") from None
    os.close(handle)
    os.unlink(probe)


def _current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _write_outputs(outputs: Sequence[Tuple[Path, Callable[[str], None]]]) -> None:
    """Write each output to a temporary file beside it, then move them all into place.

    An error while writing leaves every target as it was.
    """
    staged: List[Tuple[str, Path]] = []
    mode = 0o666 & ~_current_umask()
    try:
        for path, write in outputs:
            handle, temp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
            os.close(handle)
            staged.append((temp, path))
            write(temp)
            os.chmod(temp, mode)  # mkstemp makes the file private; an output should not be
        for temp, path in staged:
            os.replace(temp, path)
    finally:
        for temp, _ in staged:
            if os.path.exists(temp):
                os.unlink(temp)


def _frame_writer(frame: Any) -> Callable[[str], None]:
    def write(temp: str) -> None:
        frame.to_csv(temp, index=False)

    return write


def _read_csv(path: str) -> Any:
    import pandas as pd

    _input_file(path)
    try:
        return pd.read_csv(path)
    except pd.errors.EmptyDataError:
        raise CommandError(f"{path} holds no data") from None
    except UnicodeDecodeError:
        raise CommandError(f"cannot parse {path} as CSV: it is not UTF-8 text") from None
    except (pd.errors.ParserError, ValueError) as error:
        raise CommandError(f"cannot parse {path} as CSV: {_one_line(error)}") from None


def _find_user(db: Any, key: str) -> Any:
    """A user by user name, e-mail address or user id, in that order."""
    from sqlalchemy import select

    from .bi.models import User

    user = db.scalars(select(User).where(User.username == key)).first()
    if user is None and "@" in key:
        user = db.scalars(select(User).where(User.email == key)).first()
    if user is None and key.isdigit():
        user = db.get(User, int(key))
    if user is None:
        raise CommandError(f"no user '{key}': give a user name, an e-mail address or a user id ('kestrove users' lists them)")
    return user


def _parse_expiry(text: str) -> datetime:
    """A date (valid through that day, UTC) or an ISO date and time (UTC unless it says otherwise)."""
    from datetime import date

    value = text.strip()
    try:
        day = date.fromisoformat(value)
    except ValueError:
        pass
    else:
        return datetime(day.year, day.month, day.day, tzinfo=timezone.utc) + timedelta(days=1)
    if value.endswith(("Z", "z")):
        value = value[:-1] + "+00:00"
    try:
        moment = datetime.fromisoformat(value)
    except ValueError:
        raise CommandError(f"--expires {text!r} is not a date (YYYY-MM-DD) or an ISO date and time") from None
    return moment if moment.tzinfo is not None else moment.replace(tzinfo=timezone.utc)


def _token(args: argparse.Namespace) -> str:
    from .bi import settings

    token = args.token or settings.get("TOKEN")
    if not token:
        raise CommandError("no access token: set KESTROVE_TOKEN or give --token (create one with 'kestrove token new USER')")
    return token


# ---------------------------------------------------------------------------------------------
# Users and tokens


def cmd_user_add(args: argparse.Namespace) -> int:
    from sqlalchemy import or_, select

    from .bi.admin.auth import create_user
    from .bi.database import get_db_session
    from .bi.models import User

    with get_db_session() as db:
        taken = db.scalars(select(User).where(or_(User.email == args.email, User.username == args.username))).first()
        if taken is not None:
            which = "e-mail address" if taken.email == args.email else "user name"
            raise CommandError(f"user {taken.user_id} already has that {which}")
        user = create_user(db, args.email, args.username)
        db.commit()
        print(f"user {user.user_id} added: {user.username} <{user.email}>")
    return 0


def _valid_token_filter(now: datetime) -> Any:
    from sqlalchemy import or_

    from .bi.models import AccessToken

    return (AccessToken.revoked_at.is_(None)) & or_(AccessToken.expires_at.is_(None), AccessToken.expires_at > now)


def cmd_users(args: argparse.Namespace) -> int:
    from sqlalchemy import func, select

    from .bi.database import get_db_session
    from .bi.master_helper import get_current_time
    from .bi.models import AccessToken, User

    with get_db_session() as db:
        valid = dict(
            db.execute(
                select(AccessToken.user_id, func.count())
                .where(_valid_token_filter(get_current_time()))
                .group_by(AccessToken.user_id)
            ).all()
        )
        users = db.scalars(select(User).order_by(User.user_id)).all()
        if not users:
            print("no users yet; add one with: kestrove user add EMAIL USERNAME")
            return 0
        _print_table(
            ["ID", "USERNAME", "EMAIL", "ACTIVE", "CREATED (UTC)", "VALID TOKENS"],
            [
                (u.user_id, u.username, u.email, "yes" if u.is_active else "no", _utc_text(u.created_at), valid.get(u.user_id, 0))
                for u in users
            ],
            right=(0, 5),
        )
    return 0


def cmd_token_new(args: argparse.Namespace) -> int:
    from .bi.admin.auth import issue_token
    from .bi.database import get_db_session

    expires_at = _parse_expiry(args.expires) if args.expires else None
    with get_db_session() as db:
        user = _find_user(db, args.user)
        token, record = issue_token(db, user.user_id, expires_at=expires_at)
        db.commit()
        until = f"expires {_utc_text(record.expires_at)} UTC" if record.expires_at else "valid until revoked"
        # The note goes to stderr so that `KESTROVE_TOKEN=$(kestrove token new USER)` captures the token alone.
        print(f"token {record.token_id} for {user.username}, {until}; it is shown only this once:", file=sys.stderr)
        print(token)
    return 0


def cmd_token_list(args: argparse.Namespace) -> int:
    from sqlalchemy import select

    from .bi.admin.auth import list_tokens
    from .bi.database import get_db_session
    from .bi.master_helper import get_current_time
    from .bi.models import User

    with get_db_session() as db:
        user_id = _find_user(db, args.user).user_id if args.user else None
        records = list_tokens(db, user_id)
        names = dict(db.execute(select(User.user_id, User.username)).all())
        if not records:
            print("no access tokens")
            return 0
        now = get_current_time()

        def state(r: Any) -> str:
            if r.revoked_at is not None:
                return "revoked"
            if r.expires_at is not None and r.expires_at <= now:
                return "expired"
            return "valid"

        _print_table(
            ["ID", "USER", "CREATED (UTC)", "EXPIRES (UTC)", "STATE"],
            [(r.token_id, names.get(r.user_id, r.user_id), _utc_text(r.created_at), _utc_text(r.expires_at), state(r)) for r in records],
            right=(0,),
        )
    return 0


def cmd_token_revoke(args: argparse.Namespace) -> int:
    from .bi.admin.auth import revoke_token
    from .bi.database import get_db_session

    with get_db_session() as db:
        record = revoke_token(db, args.token_id)
        revoked_at = record.revoked_at
        db.commit()
        print(f"token {record.token_id} of user {record.user_id} revoked at {_utc_text(revoked_at)} UTC")
    return 0


# ---------------------------------------------------------------------------------------------
# Jobs


def run_job(kind: str, make: Callable[[Any], Any]) -> Tuple[tuple, Dict[str, Any]]:
    """Build a job with ``make(Quillon)``, run it, and return its result items and status."""
    import shutil

    import pandas as pd

    from . import Quillon

    # The jobs print their evaluation table; show all of its columns, wrapped to the terminal.
    pd.set_option("display.max_columns", None)
    pd.set_option("display.width", shutil.get_terminal_size().columns)
    job = make(Quillon)
    result = job.fit()
    return tuple(result[:-1]), result[-1]


def _job_succeeded(status: Dict[str, Any]) -> bool:
    return status.get("completion status") == "success"


def _failure_text(status: Dict[str, Any]) -> str:
    text = str(status.get("completion status", ""))
    prefix = "job failed : "
    return text[len(prefix):] if text.startswith(prefix) else text


def _finish(kind: str, status: Dict[str, Any]) -> int:
    _print_status(status)
    if not _job_succeeded(status):
        raise JobFailed(f"the {kind} job failed: {_failure_text(status)}")
    return 0


def _print_rules(rules: Any) -> None:
    print("prediction rules:")
    if isinstance(rules, (list, tuple)) and all(isinstance(r, str) for r in rules):
        for rule in rules:
            print(f"  {rule}")
    else:
        print(f"  {json.dumps(rules, default=str)}")


def _job_options(args: argparse.Namespace) -> Dict[str, Any]:
    return {"platform": args.platform, "filename": args.filename, "model_directory": args.model_directory}


def _use_metric(args: argparse.Namespace) -> None:
    # The jobs pass no metric to the engine; it reads the setting.
    if args.metric:
        os.environ["KESTROVE_METRIC"] = args.metric


def cmd_train(args: argparse.Namespace) -> int:
    token = _token(args)
    _use_metric(args)
    data = _input_file(args.train_data)
    (slug,), status = run_job(
        "train",
        lambda Q: Q.train(
            target=args.target, train_data=data, token=token, label_level=args.label_level,
            app_type=args.app_type, **_job_options(args),
        ),
    )
    if _job_succeeded(status):
        print(f"model slug: {slug}")
    return _finish("train", status)


def cmd_score(args: argparse.Namespace) -> int:
    token = _token(args)
    data = _input_file(args.test_data)
    output = Path(args.output) if args.output else _default_output(data, "predictions.csv")
    _check_writable(output, "predictions")
    (rules, predicted), status = run_job(
        "score",
        lambda Q: Q.score(
            test_data=data, training_slug=args.training_slug, token=token,
            prediction_algorithm=args.prediction_algorithm, **_job_options(args),
        ),
    )
    if _job_succeeded(status):
        _write_outputs([(output, _frame_writer(predicted))])
        _print_rules(rules)
        print(f"predictions: {len(predicted)} rows written to {output}")
    return _finish("score", status)


def cmd_run(args: argparse.Namespace) -> int:
    token = _token(args)
    _use_metric(args)
    train_data = _input_file(args.train_data)
    test_data = _input_file(args.test_data)
    output = Path(args.output) if args.output else _default_output(test_data, "predictions.csv")
    _check_writable(output, "predictions")
    (slug, rules, predicted), status = run_job(
        "run",
        lambda Q: Q.quillon(
            target=args.target, train_data=train_data, test_data=test_data, token=token,
            label_level=args.label_level, app_type=args.app_type,
            prediction_algorithm=args.prediction_algorithm, **_job_options(args),
        ),
    )
    if _job_succeeded(status):
        _write_outputs([(output, _frame_writer(predicted))])
        print(f"model slug: {slug}")
        _print_rules(rules)
        print(f"predictions: {len(predicted)} rows written to {output}")
    return _finish("run", status)


def _fe_outputs(args: argparse.Namespace, source: str) -> Tuple[Path, Path]:
    linear = Path(args.linear_output) if args.linear_output else _default_output(source, "linear.csv")
    tree = Path(args.tree_output) if args.tree_output else _default_output(source, "tree.csv")
    if linear.resolve() == tree.resolve():
        raise CommandError(f"--linear-output and --tree-output name the same file: {linear}")
    _check_writable(linear, "linear features")
    _check_writable(tree, "tree features")
    return linear, tree


def _write_features(linear_df: Any, tree_df: Any, linear: Path, tree: Path) -> None:
    _write_outputs([(linear, _frame_writer(linear_df)), (tree, _frame_writer(tree_df))])
    print(f"features for linear models: {linear}")
    print(f"features for tree models:   {tree}")


def cmd_fe(args: argparse.Namespace) -> int:
    token = _token(args)
    frame = _read_csv(args.train_data)
    linear, tree = _fe_outputs(args, args.train_data)
    (linear_df, tree_df, slug), status = run_job(
        "fe",
        lambda Q: Q.AutoFE(
            target=args.target, train_df=frame, token=token, app_type=args.app_type, **_job_options(args)
        ),
    )
    if _job_succeeded(status):
        _write_features(linear_df, tree_df, linear, tree)
        print(f"feature slug: {slug}")
    return _finish("fe", status)


def cmd_fe_test(args: argparse.Namespace) -> int:
    token = _token(args)
    frame = _read_csv(args.test_data)
    linear, tree = _fe_outputs(args, args.test_data)
    (linear_df, tree_df), status = run_job(
        "fe-test",
        lambda Q: Q.AutoFE_Test(test_df=frame, fe_slug=args.fe_slug, token=token, **_job_options(args)),
    )
    if _job_succeeded(status):
        _write_features(linear_df, tree_df, linear, tree)
    return _finish("fe-test", status)


# ---------------------------------------------------------------------------------------------
# Forecasts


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
    from .bi.algorithms.seasonix import TimeSeriesAnalysis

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
    frame = _read_csv(path)
    series = _series(frame, column, path)
    _check_writable(output, "forecast")
    if plot is not None:
        if plot.resolve() == output.resolve():
            raise CommandError(f"--plot and --output name the same file: {plot}")
        _check_writable(plot, "plot")
    result = forecast(series, season, alpha, beta, gamma, horizon)
    outputs = [(output, _frame_writer(_forecast_frame(column, series, result)))]
    if plot is not None:
        outputs.append((plot, _plot_writer(Figure, column, series, result, season)))
    _write_outputs(outputs)
    return series, result


def cmd_forecast(args: argparse.Namespace) -> int:
    output = Path(args.output) if args.output else _default_output(args.file, "forecast.csv")
    plot = Path(args.plot) if args.plot else None
    series, result = run_forecast(
        args.file, args.column, args.season, args.alpha, args.beta, args.gamma, args.horizon, output, plot
    )
    print(f"{len(series)} fitted values and {len(result) - len(series)} forecasts written to {output}")
    if plot is not None:
        print(f"plot written to {plot}")
    return 0


# ---------------------------------------------------------------------------------------------
# Job log


def print_logs(db: Any, user_id: Optional[int] = None, status: Optional[str] = None,
               limit: Optional[int] = None, since: Optional[datetime] = None) -> int:
    """Print the job log, newest first; returns the number of entries shown."""
    from sqlalchemy import select

    from .bi.models import Log, User

    query = select(Log, User.username).outerjoin(User, User.user_id == Log.user_id)
    if user_id is not None:
        query = query.where(Log.user_id == user_id)
    if status is not None:
        query = query.where(Log.run_status == status)
    if since is not None:
        query = query.where(Log.request_datetime >= since)
    query = query.order_by(Log.request_datetime.desc(), Log.log_id.desc())
    if limit:
        query = query.limit(limit)
    rows = db.execute(query).all()
    if not rows:
        print("no job-log entries")
        return 0
    _print_table(
        ["ID", "REQUESTED (UTC)", "SECONDS", "TYPE", "STATUS", "USER", "PLATFORM", "FILE", "SIZE"],
        [
            (
                log.log_id, _utc_text(log.request_datetime),
                f"{(log.response_datetime - log.request_datetime).total_seconds():.1f}",
                log.request_type, log.run_status, username if username is not None else log.user_id,
                log.platform, log.file_name, log.file_size,
            )
            for log, username in rows
        ],
        right=(0, 2),
    )
    return len(rows)


def cmd_logs(args: argparse.Namespace) -> int:
    from .bi.database import get_db_session

    with get_db_session() as db:
        user_id = _find_user(db, args.user).user_id if args.user else None
        print_logs(db, user_id=user_id, status=args.status, limit=args.limit)
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    from .demo import run_demo

    return run_demo()


# ---------------------------------------------------------------------------------------------
# Command line


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, not {value}")
    return value


# argparse names the type in "invalid <name> value: 'x'".
_positive_int.__name__ = _count.__name__ = "whole number"

HOME_NOTE = (
    "Everything is kept under KESTROVE_HOME (database, models, outbox); see "
    "'kestrove demo' for a tour."
)


def _add_job_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("job options")
    group.add_argument(
        "--token",
        help="access token (default: $KESTROVE_TOKEN; prefer the variable, since a command line "
        "is visible to other users of the machine)",
    )
    group.add_argument("--platform", help='platform name recorded with the job: "azure", "aws", ... (default: pypi)')
    group.add_argument("--filename", help="name of the data set, recorded on platform azure")
    group.add_argument(
        "--model-directory", metavar="DIR", help="folder of stored models (default: $KESTROVE_MODEL_DIR or KESTROVE_HOME/models)"
    )


def _add_training_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--target", required=True, help="column to predict")
    parser.add_argument("--label-level", metavar="LEVEL", help="class that the evaluation metrics refer to (default: the most frequent)")
    parser.add_argument("--app-type", choices=("classification", "regression"), help="kind of problem (default: detected from the target)")
    parser.add_argument(
        "--metric", metavar="NAME",
        help="cross-validated metric that ranks the algorithms, e.g. balanced_accuracy, log_loss, "
        "rmse (default: $KESTROVE_METRIC, else accuracy or r2)",
    )


def _add_algorithm_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--prediction-algorithm", "--algorithm", metavar="NAME",
        help="algorithm to predict with, e.g. 'Random Forest' or 'Linear Regression' (default: the best one)",
    )


def _add_fe_outputs(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--linear-output", metavar="CSV", help="features for linear models (default: <input stem>.linear.csv)")
    parser.add_argument("--tree-output", metavar="CSV", help="features for tree models (default: <input stem>.tree.csv)")


class _Parser(argparse.ArgumentParser):
    """Reports a malformed command line in one line, pointing at the help."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    # --debug is accepted before and after the command name.
    debug = _Parser(add_help=False)
    debug.add_argument("--debug", action="store_true", default=argparse.SUPPRESS, help="show the traceback of an error")

    parser = _Parser(
        prog=PROG,
        description="Automated machine-learning jobs with a job log, and Holt-Winters forecasts.",
        epilog=HOME_NOTE,
    )
    parser.add_argument("--debug", action="store_true", default=False, help="show the traceback of an error")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND")

    def command(parent: Any, name: str, handler: Callable[[argparse.Namespace], int], text: str) -> argparse.ArgumentParser:
        brief = text[0].lower() + text[1:].split(";")[0].rstrip(".")
        sub = parent.add_parser(name, help=brief, description=text, parents=[debug])
        sub.set_defaults(handler=handler)
        return sub

    user = commands.add_parser("user", help="add a user", description="Manage users.")
    user_commands = user.add_subparsers(title="commands", metavar="COMMAND")
    sub = command(user_commands, "add", cmd_user_add, "Add a user, who can then be given access tokens.")
    sub.add_argument("email", metavar="EMAIL", help="address that failure mail goes to")
    sub.add_argument("username", metavar="USERNAME")

    command(commands, "users", cmd_users, "List the users.")

    token = commands.add_parser("token", help="issue, list or revoke access tokens", description="Manage access tokens.")
    token_commands = token.add_subparsers(title="commands", metavar="COMMAND")
    sub = command(token_commands, "new", cmd_token_new, "Issue an access token to a user and print it, once.")
    sub.add_argument("user", metavar="USER", help="user name, e-mail address or user id")
    sub.add_argument(
        "--expires", metavar="DATE",
        help="last day of validity (YYYY-MM-DD, UTC) or an ISO date and time (default: valid until revoked)",
    )
    sub = command(token_commands, "list", cmd_token_list, "List access tokens (never the tokens themselves).")
    sub.add_argument("--user", metavar="USER", help="only this user's tokens")
    sub = command(token_commands, "revoke", cmd_token_revoke, "Revoke an access token for good.")
    sub.add_argument("token_id", metavar="TOKEN_ID", type=int, help="id shown by 'kestrove token list'")

    sub = command(commands, "train", cmd_train, "Train models on a data file and store the best one.")
    sub.add_argument("train_data", metavar="TRAIN_DATA", help="CSV (or TSV, JSON, Parquet) file with the target column")
    _add_training_options(sub)
    _add_job_options(sub)

    sub = command(commands, "score", cmd_score, "Predict with a stored model and write the predictions as CSV.")
    sub.add_argument("test_data", metavar="TEST_DATA", help="data file to predict for")
    sub.add_argument("--training-slug", required=True, metavar="SLUG", help="model slug printed by 'kestrove train'")
    _add_algorithm_option(sub)
    sub.add_argument("-o", "--output", metavar="CSV", help="predictions file (default: <input stem>.predictions.csv)")
    _add_job_options(sub)

    sub = command(commands, "run", cmd_run, "Train, evaluate and predict in one job.")
    sub.add_argument("train_data", metavar="TRAIN_DATA", help="data file with the target column")
    sub.add_argument("test_data", metavar="TEST_DATA", help="data file to predict for")
    _add_training_options(sub)
    _add_algorithm_option(sub)
    sub.add_argument("-o", "--output", metavar="CSV", help="predictions file (default: <test stem>.predictions.csv)")
    _add_job_options(sub)

    sub = command(commands, "fe", cmd_fe, "Engineer features of a training CSV file.")
    sub.add_argument("train_data", metavar="TRAIN_CSV", help="CSV file with the target column")
    sub.add_argument("--target", required=True, help="target column, kept as it is")
    sub.add_argument("--app-type", choices=("classification", "regression"), help="kind of problem (default: detected)")
    _add_fe_outputs(sub)
    _add_job_options(sub)

    sub = command(commands, "fe-test", cmd_fe_test, "Apply the feature engineering of an 'fe' run to a test CSV file.")
    sub.add_argument("test_data", metavar="TEST_CSV")
    sub.add_argument("--fe-slug", required=True, metavar="SLUG", help="feature slug printed by 'kestrove fe'")
    _add_fe_outputs(sub)
    _add_job_options(sub)

    sub = command(commands, "forecast", cmd_forecast, "Holt-Winters forecast of one column of a CSV file.")
    sub.add_argument("file", metavar="FILE", help="CSV file")
    sub.add_argument("--column", required=True, metavar="C", help="numeric column to forecast")
    sub.add_argument("--season", required=True, type=_positive_int, metavar="N", help="season length in rows")
    sub.add_argument("--alpha", required=True, type=float, metavar="A", help="smoothing factor of the level")
    sub.add_argument("--beta", required=True, type=float, metavar="B", help="smoothing factor of the trend")
    sub.add_argument("--gamma", required=True, type=float, metavar="G", help="smoothing factor of the season")
    sub.add_argument("--horizon", required=True, type=_count, metavar="H", help="number of forecasts")
    sub.add_argument("-o", "--output", metavar="CSV", help="fitted values and forecasts (default: <input stem>.forecast.csv)")
    sub.add_argument("--plot", metavar="PNG", help="also draw the series, the fit and the forecast (needs matplotlib)")

    sub = command(commands, "logs", cmd_logs, "Show the job log, newest first.")
    sub.add_argument("--user", metavar="USER", help="only this user's jobs (user name, e-mail address or id)")
    sub.add_argument("--status", choices=("success", "failure"), help="only jobs with this outcome")
    sub.add_argument("--limit", type=_count, default=20, metavar="N", help="show at most N entries, 0 for all (default: 20)")

    command(
        commands, "demo", cmd_demo,
        "Run every kind of job on sample data, a failing one included, and a forecast; "
        "print what was done and where the files are.",
    )

    # A group without a command of its own prints its help.
    for group in (user, token):
        group.set_defaults(handler=None, help_of=group)
    return parser


def _configure_logging(debug: bool) -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(f"{PROG}: %(levelname)s: %(name)s: %(message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.WARNING)
    # Library warnings (deprecations and the like) are noise on a command line; --debug shows them.
    logging.captureWarnings(True)
    logging.getLogger("py.warnings").setLevel(logging.WARNING if debug else logging.CRITICAL)
    if debug:
        logging.getLogger("Kestrove").setLevel(logging.DEBUG)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    handler = getattr(args, "handler", None)
    if handler is None:
        getattr(args, "help_of", parser).print_help(sys.stderr)
        return EXIT_USAGE
    debug = bool(getattr(args, "debug", False))
    _configure_logging(debug)
    try:
        return handler(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (`kestrove logs | head`); say nothing more on a closed pipe.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_ERROR
    except Exception as error:
        if debug:
            import traceback

            traceback.print_exc()
        print(f"{PROG}: error: {_describe(error)}", file=sys.stderr)
        return EXIT_ERROR
