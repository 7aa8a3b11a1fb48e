"""What every command shares: its errors, exit statuses and the lookups of users."""

from __future__ import annotations

import argparse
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
        text = f"{type(error).__name__}: {error}"
    return one_line(text) or type(error).__name__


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


# argparse names the type in "invalid <name> value: 'x'".
positive_int.__name__ = count.__name__ = "whole number"
