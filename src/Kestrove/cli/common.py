"""What every command shares: its errors, exit statuses and the lookups of users."""

from __future__ import annotations

import argparse
import re
from datetime import datetime, timedelta, timezone
from typing import Any, Optional

PROG = "kestrove"
EXIT_ERROR = 1
EXIT_USAGE = 2


class CommandError(Exception):
    """What the user asked for cannot be done; the text is the whole message."""


class JobFailed(CommandError):
    """A job ran and returned a failure status."""


def one_line(text: object) -> str:
    return " ".join(str(text).split())


def describe(error: BaseException) -> str:
    """The one-line message for an error that ends a command."""
    from ..bi.database import DatabaseUnavailableError, SchemaVersionError

    if isinstance(error, MemoryError):
        from ..bi.engine.errors import memory_advice  # a light module: no heavy import

        text = memory_advice(error)
    elif isinstance(error, OSError) and error.strerror and error.filename:
        text = f"{error.filename}: {error.strerror}"
    elif isinstance(error, (CommandError, PermissionError, OSError, DatabaseUnavailableError, SchemaVersionError)):
        text = str(error)
    elif isinstance(error, (ValueError, LookupError)) and not isinstance(error, KeyError):
        text = str(error)
    else:
        # Not one of ours: its text says what went wrong; where is for --debug, not the reader.
        text = f"unexpected error: {one_line(error) or 'it gave no message'} (--debug shows where it arose)"
    return one_line(text)


def find_user(db: Any, key: Optional[str] = None, user_id: Optional[int] = None) -> Any:
    """A user by user name or e-mail address (``key``), or by ``user_id``; a digit string is a name."""
    from sqlalchemy import select

    from ..bi.models import User

    if user_id is not None:
        user = db.get(User, user_id)
        if user is None:
            raise CommandError(f"no user with id {user_id} ('kestrove users' lists them)")
        return user
    user = db.scalars(select(User).where(User.username == key)).first()
    if user is None and key is not None and "@" in key:
        user = db.scalars(select(User).where(User.email == key)).first()
    if user is None:
        hint = f"; for the user with id {key}, give --id {key}" if key is not None and key.isdigit() else ""
        raise CommandError(f"no user '{key}': give a user name or an e-mail address ('kestrove users' lists them){hint}")
    return user


def positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, not {value}")
    return value


def seconds(text: str) -> str:
    """A number of seconds above 0, kept as given (the engine reads it from the settings)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number of seconds, not {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, not {text!r}")
    return text.strip()


def metric_name(text: str) -> str:
    from ..bi.engine.scoring import CLASSIFICATION_METRICS, REGRESSION_METRICS

    name = text.strip().lower()
    if name not in CLASSIFICATION_METRICS + REGRESSION_METRICS:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a metric; for classification use {', '.join(CLASSIFICATION_METRICS)}; "
            f"for regression use {', '.join(REGRESSION_METRICS)}")
    return name


def learner_list(text: str) -> str:
    """Comma-separated learner names, each one the leaderboard shows."""
    from ..bi.engine.errors import AlgorithmError
    from ..bi.engine.modelling import learner_names

    try:
        names = learner_names(text, "")
    except AlgorithmError as error:
        raise argparse.ArgumentTypeError(str(error).lstrip(": ")) from None
    if not names:
        raise argparse.ArgumentTypeError("names no learner")
    return ",".join(names)


def algorithm_name(text: str) -> str:
    """One learner name, checked; passed on as given (the job matches it itself)."""
    from ..bi.engine.errors import AlgorithmError
    from ..bi.engine.modelling import learner_names

    try:
        names = learner_names([text], "")
    except AlgorithmError as error:
        raise argparse.ArgumentTypeError(str(error).lstrip(": ")) from None
    if not names:
        raise argparse.ArgumentTypeError("names no algorithm")
    return text


_AGE = re.compile(r"([0-9]+)\s*([smhdw])", re.ASCII)
_UNITS = {"s": "seconds", "m": "minutes", "h": "hours", "d": "days", "w": "weeks"}


def since_time(text: str) -> datetime:
    """A point in time: an age back from now (``30m``, ``2d``, ``1d12h``) or an ISO date or
    date and time (UTC unless it names its offset)."""
    value = text.strip().lower()
    parts = _AGE.findall(value)
    if parts and not _AGE.sub("", value).strip():
        try:
            span = sum((timedelta(**{_UNITS[unit]: int(n)}) for n, unit in parts), timedelta())
            return datetime.now(timezone.utc) - span
        except OverflowError:  # past what a date can hold
            raise argparse.ArgumentTypeError(
                f"{text!r} reaches back before the year 1; give a shorter age or a date") from None
    try:
        moment = datetime.fromisoformat(text.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither an age (30m, 12h, 2d, 1w) nor a date (2026-12-01 or 2026-12-01T08:30)") from None
    return moment if moment.tzinfo is not None else moment.replace(tzinfo=timezone.utc)


# argparse names the type in "invalid <name> value: 'x'".
positive_int.__name__ = count.__name__ = "whole number"
metric_name.__name__ = "metric"
learner_list.__name__ = "learner list"
algorithm_name.__name__ = "algorithm"
since_time.__name__ = "time"
