"""What every command shares: its errors, exit statuses and the lookups of users."""

from __future__ import annotations

import argparse
from typing import Any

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

    if isinstance(error, OSError) and error.strerror and error.filename:
        text = f"{error.filename}: {error.strerror}"
    elif isinstance(error, (CommandError, PermissionError, OSError, DatabaseUnavailableError, SchemaVersionError)):
        text = str(error)
    elif isinstance(error, (ValueError, LookupError)) and not isinstance(error, KeyError):
        text = str(error)
    else:
        text = f"{type(error).__name__}: {error}"
    return one_line(text) or type(error).__name__


def find_user(db: Any, key: str) -> Any:
    """A user by user name, e-mail address or user id, in that order."""
    from sqlalchemy import select

    from ..bi.models import User

    user = db.scalars(select(User).where(User.username == key)).first()
    if user is None and "@" in key:
        user = db.scalars(select(User).where(User.email == key)).first()
    if user is None and key.isdigit():
        user = db.get(User, int(key))
    if user is None:
        raise CommandError(f"no user '{key}': give a user name, an e-mail address or a user id ('kestrove users' lists them)")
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


# argparse names the type in "invalid <name> value: 'x'".
positive_int.__name__ = count.__name__ = "whole number"
