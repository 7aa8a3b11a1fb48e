"""``kestrove logs``: the job log, newest first."""

from __future__ import annotations

import argparse
from datetime import datetime
from typing import Any, Optional

from .common import CommandError, count, find_user
from .output import print_table, put, say, utc_text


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
    put("logs", [])
    if not rows:
        say("no job-log entries")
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
        right=(0, 2), key="logs",
    )
    return len(rows)


def replay_journal() -> int:
    """Write out what the local journal holds, oldest first, and say what was done."""
    from ..bi import journal
    from ..bi.database import get_engine

    before = len(journal.pending())
    if not before:
        say("the journal is empty: nothing to replay")
        return 0
    report = journal.replay(get_engine())
    put("replayed", {"rows_written": report.rows_written, "rows_already_stored": report.rows_already_stored,
                      "mails_queued": report.mails_queued, "messages_moved": report.messages_moved,
                      "problems": list(report.problems), "set_aside": list(report.set_aside)})
    say(
        f"{report.rows_written} job-log entr{'y' if report.rows_written == 1 else 'ies'} written, "
        f"{report.rows_already_stored} already stored, {report.mails_queued} failure mail(s) and "
        f"{report.messages_moved} kept mail(s) put in the outbox"
    )
    for problem in report.problems:
        say(f"  {problem}")
    if report.set_aside:
        say(f"{len(report.set_aside)} item(s) that cannot be used were set aside in {journal.unreadable_dir()}")
    if report.remaining:
        raise CommandError(f"{report.remaining} item(s) are still in the journal {journal.journal_dir()}")
    if report.mails_queued or report.messages_moved:
        say("mail waiting in the outbox goes out with 'kestrove mail --retry' when a mail server is set")
    return 0


def cmd_logs(args: argparse.Namespace) -> int:
    from ..bi.database import get_db_session

    if args.replay:
        return replay_journal()
    with get_db_session() as db:
        user_id = find_user(db, args.user).user_id if args.user else args.user_id
        print_logs(db, user_id=user_id, status=args.status, limit=args.limit)
    return 0


def register(commands: Any) -> None:
    sub = commands.add("logs", cmd_logs, "Show the job log, newest first.")
    sub.add_argument("--user", metavar="USER", help="only this user's jobs (user name or e-mail address)")
    sub.add_argument("--user-id", type=int, metavar="N", help="only the jobs of the user with this id")
    sub.add_argument("--status", choices=("success", "failure"), help="only jobs with this outcome")
    sub.add_argument("--replay", action="store_true",
                     help="write the entries kept in the local journal (KESTROVE_HOME/journal) to the database")
    sub.add_argument("--limit", type=count, default=20, metavar="N", help="show at most N entries, 0 for all (default: 20)")
