"""``kestrove user``, ``users`` and ``token``: the people who may run jobs and their tokens."""

from __future__ import annotations

import argparse
import sys
from datetime import datetime, timedelta, timezone
from typing import Any

from .common import CommandError, find_user
from .output import print_table, utc_text


def parse_expiry(text: str) -> datetime:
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


def cmd_user_add(args: argparse.Namespace) -> int:
    from sqlalchemy import or_, select

    from ..bi.admin.auth import create_user
    from ..bi.database import get_db_session
    from ..bi.models import User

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

    from ..bi.models import AccessToken

    return (AccessToken.revoked_at.is_(None)) & or_(AccessToken.expires_at.is_(None), AccessToken.expires_at > now)


def cmd_users(args: argparse.Namespace) -> int:
    from sqlalchemy import func, select

    from ..bi.database import get_db_session
    from ..bi.master_helper import get_current_time
    from ..bi.models import AccessToken, User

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
        print_table(
            ["ID", "USERNAME", "EMAIL", "ACTIVE", "CREATED (UTC)", "VALID TOKENS"],
            [
                (u.user_id, u.username, u.email, "yes" if u.is_active else "no", utc_text(u.created_at), valid.get(u.user_id, 0))
                for u in users
            ],
            right=(0, 5),
        )
    return 0


def cmd_token_new(args: argparse.Namespace) -> int:
    from ..bi.admin.auth import issue_token
    from ..bi.database import get_db_session

    expires_at = parse_expiry(args.expires) if args.expires else None
    with get_db_session() as db:
        user = find_user(db, args.user)
        token, record = issue_token(db, user.user_id, expires_at=expires_at)
        db.commit()
        until = f"expires {utc_text(record.expires_at)} UTC" if record.expires_at else "valid until revoked"
        # The note goes to stderr so that `KESTROVE_TOKEN=$(kestrove token new USER)` captures the token alone.
        print(f"token {record.token_id} for {user.username}, {until}; it is shown only this once:", file=sys.stderr)
        print(token)
    return 0


def cmd_token_list(args: argparse.Namespace) -> int:
    from sqlalchemy import select

    from ..bi.admin.auth import list_tokens
    from ..bi.database import get_db_session
    from ..bi.master_helper import get_current_time
    from ..bi.models import User

    with get_db_session() as db:
        user_id = find_user(db, args.user).user_id if args.user else None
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

        print_table(
            ["ID", "USER", "CREATED (UTC)", "EXPIRES (UTC)", "STATE"],
            [(r.token_id, names.get(r.user_id, r.user_id), utc_text(r.created_at), utc_text(r.expires_at), state(r)) for r in records],
            right=(0,),
        )
    return 0


def cmd_token_revoke(args: argparse.Namespace) -> int:
    from ..bi.admin.auth import revoke_token
    from ..bi.database import get_db_session

    with get_db_session() as db:
        record = revoke_token(db, args.token_id)
        revoked_at = record.revoked_at
        db.commit()
        print(f"token {record.token_id} of user {record.user_id} revoked at {utc_text(revoked_at)} UTC")
    return 0


def register(commands: Any) -> None:
    user = commands.group("user", "add a user", "Manage users.")
    sub = user.add("add", cmd_user_add, "Add a user, who can then be given access tokens.")
    sub.add_argument("email", metavar="EMAIL", help="address that failure mail goes to")
    sub.add_argument("username", metavar="USERNAME")

    commands.add("users", cmd_users, "List the users.")

    token = commands.group("token", "issue, list or revoke access tokens", "Manage access tokens.")
    sub = token.add("new", cmd_token_new, "Issue an access token to a user and print it, once.")
    sub.add_argument("user", metavar="USER", help="user name, e-mail address or user id")
    sub.add_argument(
        "--expires", metavar="DATE",
        help="last day of validity (YYYY-MM-DD, UTC) or an ISO date and time (default: valid until revoked)",
    )
    sub = token.add("list", cmd_token_list, "List access tokens (never the tokens themselves).")
    sub.add_argument("--user", metavar="USER", help="only this user's tokens")
    sub = token.add("revoke", cmd_token_revoke, "Revoke an access token for good.")
    sub.add_argument("token_id", metavar="TOKEN_ID", type=int, help="id shown by 'kestrove token list'")
