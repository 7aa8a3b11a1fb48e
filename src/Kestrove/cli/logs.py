"""``kestrove logs``: the job log, newest first."""

from __future__ import annotations

import argparse
from datetime import datetime
from typing import Any, Optional

from .common import count, find_user
from .output import print_table, utc_text


def print_logs(db: Any, user_id: Optional[int] = None, status: Optional[str] = None,
               limit: Optional[int] = None, since: Optional[datetime] = None) -> int:
    """Print the job log, newest first; returns the number of entries shown."""
    from sqlalchemy import select

    from ..bi.models import Log, User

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
    print_table(
        ["ID", "REQUESTED (UTC)", "SECONDS", "TYPE", "STATUS", "USER", "PLATFORM", "FILE", "SIZE"],
        [
            (
                log.log_id, utc_text(log.request_datetime),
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
    from ..bi.database import get_db_session

    with get_db_session() as db:
        user_id = find_user(db, args.user).user_id if args.user else None
        print_logs(db, user_id=user_id, status=args.status, limit=args.limit)
    return 0


def register(commands: Any) -> None:
    sub = commands.add("logs", cmd_logs, "Show the job log, newest first.")
    sub.add_argument("--user", metavar="USER", help="only this user's jobs (user name, e-mail address or id)")
    sub.add_argument("--status", choices=("success", "failure"), help="only jobs with this outcome")
    sub.add_argument("--limit", type=count, default=20, metavar="N", help="show at most N entries, 0 for all (default: 20)")
