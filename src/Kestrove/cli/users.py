"""``kestrove user``, ``users`` and ``token``: the people who may run jobs and their tokens."""

from __future__ import annotations

import argparse
from datetime import datetime, timedelta, timezone
from typing import Any

from .common import CommandError, find_user
from .output import JSON, mode, note, print_table, put, say, utc_text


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


def _user_of(db: Any, args: argparse.Namespace) -> Any:
    """The user a command names, by USER or by --id (one of the two)."""
    if (args.user is None) == (args.id is None):
        raise CommandError("name the user by USER (user name or e-mail address) or by --id, not both" if args.user
                           else "name the user: give USER (user name or e-mail address) or --id")
    return find_user(db, args.user, args.id)


def _add_user_choice(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("user", metavar="USER", nargs="?", help="user name or e-mail address")
    parser.add_argument("--id", type=int, metavar="N", help="the user with this id instead ('kestrove users' lists them)")


def cmd_user_deactivate(args: argparse.Namespace) -> int:
    from ..bi.database import get_db_session

    with get_db_session() as db:
        user = _user_of(db, args)
        if not user.is_active:
            say(f"user {user.user_id} ({user.username}) was already inactive")
            return 0
        user.is_active = False
        db.commit()
        put("user_id", user.user_id)
        say(f"user {user.user_id} ({user.username}) deactivated: its tokens no longer run jobs")
    return 0


def cmd_user_remove(args: argparse.Namespace) -> int:
    from ..bi.database import get_db_session

    with get_db_session() as db:
        user = _user_of(db, args)
        user_id, name = user.user_id, user.username
        db.delete(user)  # its tokens go with it; the job log keeps the user id
        db.commit()
        put("user_id", user_id)
        say(f"user {user_id} ({name}) removed with its access tokens; the job log keeps its entries")
    return 0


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
        put("user_id", user.user_id)
        say(f"user {user.user_id} added: {user.username} <{user.email}>")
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
            say("no users yet; add one with: kestrove user add EMAIL USERNAME")
            return 0
        print_table(
            ["ID", "USERNAME", "EMAIL", "ACTIVE", "CREATED (UTC)", "VALID TOKENS"],
            [
                (u.user_id, u.username, u.email, "yes" if u.is_active else "no", utc_text(u.created_at), valid.get(u.user_id, 0))
                for u in users
            ],
            right=(0, 5), key="users",
        )
    return 0


def cmd_token_new(args: argparse.Namespace) -> int:
    from ..bi.admin.auth import issue_token
    from ..bi.database import get_db_session

    from ..bi.master_helper import get_current_time

    expires_at = parse_expiry(args.expires) if args.expires else None
    if expires_at is not None and expires_at <= get_current_time():
        raise CommandError(f"--expires {args.expires} lies in the past")
    with get_db_session() as db:
        user = _user_of(db, args)
        token, record = issue_token(db, user.user_id, expires_at=expires_at)
        db.commit()
        until = f"expires {utc_text(record.expires_at)} UTC" if record.expires_at else "valid until revoked"
        # The note goes to stderr so that `KESTROVE_TOKEN=$(kestrove token new USER)` captures the token alone.
        if mode() == JSON:
            put("token_id", record.token_id)
            put("token", token)
        else:
            note(f"token {record.token_id} for {user.username}, {until}; it is shown only this once:")
            print(token)  # even with --quiet: it is what was asked for
    return 0


def cmd_token_list(args: argparse.Namespace) -> int:
    from sqlalchemy import select

    from ..bi.admin.auth import list_tokens
    from ..bi.database import get_db_session
    from ..bi.master_helper import get_current_time
    from ..bi.models import User

    with get_db_session() as db:
        user_id = find_user(db, args.user).user_id if args.user else args.user_id
        records = list_tokens(db, user_id)
        names = dict(db.execute(select(User.user_id, User.username)).all())
        if not records:
            say("no access tokens")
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
            right=(0,), key="tokens",
        )
    return 0


def cmd_token_revoke(args: argparse.Namespace) -> int:
    from ..bi.admin.auth import revoke_token
    from ..bi.database import get_db_session

    from ..bi.models import AccessToken

    with get_db_session() as db:
        earlier = db.get(AccessToken, args.token_id)
        if earlier is not None and earlier.revoked_at is not None:
            say(f"token {earlier.token_id} was already revoked, at {utc_text(earlier.revoked_at)} UTC")
            return 0
        record = revoke_token(db, args.token_id)
        revoked_at = record.revoked_at
        db.commit()
        put("token_id", record.token_id)
        say(f"token {record.token_id} of user {record.user_id} revoked at {utc_text(revoked_at)} UTC")
    return 0


def register(commands: Any) -> None:
    user = commands.group("user", "add, deactivate or remove a user", "Manage users.")
    sub = user.add("add", cmd_user_add, "Add a user, who can then be given access tokens.")
    sub.add_argument("email", metavar="EMAIL", help="address that failure mail goes to")
    sub.add_argument("username", metavar="USERNAME")
    sub = user.add("deactivate", cmd_user_deactivate, "Deactivate a user: its tokens stop working, its records stay.")
    _add_user_choice(sub)
    sub = user.add("remove", cmd_user_remove, "Remove a user and its access tokens; the job log keeps its entries.")
    _add_user_choice(sub)

    commands.add("users", cmd_users, "List the users.")

    token = commands.group("token", "issue, list or revoke access tokens", "Manage access tokens.")
    sub = token.add("new", cmd_token_new, "Issue an access token to a user and print it, once.")
    _add_user_choice(sub)
    sub.add_argument(
        "--expires", metavar="DATE",
        help="last day of validity (YYYY-MM-DD, UTC) or an ISO date and time (default: valid until revoked)",
    )
    sub = token.add("list", cmd_token_list, "List access tokens (never the tokens themselves).")
    sub.add_argument("--user", metavar="USER", help="only this user's tokens (user name or e-mail address)")
    sub.add_argument("--user-id", type=int, metavar="N", help="only the tokens of the user with this id")
    sub = token.add("revoke", cmd_token_revoke, "Revoke an access token for good.")
    sub.add_argument("token_id", metavar="TOKEN_ID", type=int, help="id shown by 'kestrove token list'")
