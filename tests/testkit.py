"""Helpers that several test modules share: a user with a token, and running the command."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterable, List, NamedTuple

from Kestrove.bi import database
from Kestrove.bi.admin import auth


class Account(NamedTuple):
    token: str
    user_id: int
    token_id: int


def make_account(email: str = "ann@example.org", username: str = "ann") -> Account:
    """A new user with a fresh access token, in the configured database."""
    db = database.get_db_session()
    try:
        user = auth.create_user(db, email, username)
        token, record = auth.issue_token(db, user.user_id)
        db.commit()
        return Account(token, user.user_id, record.token_id)
    finally:
        db.close()


def clean_env(home: Path, keep: Iterable[str] = ()) -> Dict[str, str]:
    """This process's environment without its ``KESTROVE_*`` settings (but those in ``keep``),
    and with ``home`` as the package's home folder."""
    kept = set(keep)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVE_") or k in kept}
    env["KESTROVE_HOME"] = str(home)
    return env


def command(*args: str) -> List[str]:
    """``kestrove ARGS`` in a new interpreter."""
    return [sys.executable, "-m", "Kestrove", *args]


def ok(result: subprocess.CompletedProcess) -> str:
    """The standard output of a command that must have succeeded."""
    assert result.returncode == 0, f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    return result.stdout
