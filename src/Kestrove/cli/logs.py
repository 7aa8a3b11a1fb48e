"""``kestrove logs``: the job log, newest first."""

from __future__ import annotations

import argparse
import logging
import re
from datetime import datetime
from typing import Any, Dict, Optional

from .common import CommandError, count, find_user, one_line, since_time
from .output import JSON, format_table, mode, note, put, say, terminal_width, utc_text

# One line of plain text for a terminal column; swap in the shared escaping function here.
reason_text = one_line

_BYTES = re.compile(r"\s*([0-9]+)\s*bytes?\s*", re.ASCII)


def size_bytes(text: Optional[str]) -> Optional[int]:
    """The job log's size text ("7629 bytes") as an integer; None where it holds no size."""
    match = _BYTES.fullmatch(text or "")
    return int(match.group(1)) if match else None


def models_by_job() -> Dict[str, Any]:
    """The stored models by the entry id of the job that trained them; empty when the
    store cannot be read (the log is still worth showing)."""
    from ..bi.engine import catalog

    try:
        found = catalog.entries(None, kind="model")
    except Exception as error:  # noqa: BLE001 - a missing link is shown as '-'
        logging.getLogger("Kestrove.cli").debug("model store not read for the job log: %s", error)
        return {}
    by_job: Dict[str, Any] = {}
    for e in found:
        entry_id = (e.metadata or {}).get("job_entry_id")
        if entry_id:
            by_job[entry_id] = e
    return by_job


def _model_facts(model: Any) -> dict:
    if model is None:
        return {"slug": None, "target": None, "metric": None, "score": None}
    return {"slug": model.slug, "target": (model.metadata or {}).get("target"), "metric": model.metric,
            "score": model.score}


def _metric_text(model: Any) -> Optional[str]:
    if model is None or model.metric is None:
        return None
    return f"{model.metric} {model.score:.4g}" if model.score is not None else model.metric


def _record(log: Any, username: Any, model: Any = None) -> dict:
    return {
        "id": log.log_id,
        "requested": log.request_datetime.isoformat(),
        "seconds": round((log.response_datetime - log.request_datetime).total_seconds(), 3),
        "type": log.request_type,
        "status": log.run_status,
        "user": username,
        "user_id": log.user_id,
        "platform": log.platform,
        "file": log.file_name,
        "size_bytes": size_bytes(log.file_size),
        "reason": log.reason,
        **_model_facts(model),
    }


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
    models = models_by_job() if rows else {}
    put("logs", [_record(log, username, models.get(log.entry_id)) for log, username in rows])
    if not rows:
        say("no job-log entries")
        return 0
    if mode() == JSON:
        return len(rows)
    lines = format_table(
        ["ID", "REQUESTED (UTC)", "SECONDS", "TYPE", "STATUS", "USER", "PLATFORM", "FILE", "SIZE",
         "MODEL", "TARGET", "METRIC"],
        [
            (
                log.log_id, utc_text(log.request_datetime),
                f"{(log.response_datetime - log.request_datetime).total_seconds():.1f}",
                log.request_type, log.run_status, username if username is not None else log.user_id,
                log.platform, log.file_name, log.file_size,
                *_model_columns(models.get(log.entry_id)),
            )
            for log, username in rows
        ],
        right=(0, 2),
    )
    # The reason closes each row, cut to the terminal's width (--json gives it whole).
    reasons = [reason_text(log.reason) if log.reason else "" for log, _ in rows]
    if any(reasons):
        start = max(len(line) for line in lines) + 2
        room = max(20, terminal_width() - start)
        lines = [lines[0].ljust(start) + "REASON"] + [
            (line.ljust(start) + (r if len(r) <= room else r[: room - 3] + "...")) if r else line
            for line, r in zip(lines[1:], reasons)
        ]
    for line in lines:
        say(line)
    return len(rows)


def _model_columns(model: Any) -> tuple:
    if model is None:
        return None, None, None
    return model.slug, (model.metadata or {}).get("target"), _metric_text(model)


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
    from ..bi import journal

    waiting = len(journal.pending())
    if waiting:
        note(f"{waiting} job-log item(s) wait in the local journal and are not listed; "
             "'kestrove logs --replay' writes them to the database")
    with get_db_session() as db:
        user_id = find_user(db, args.user).user_id if args.user else args.user_id
        status = "failure" if args.failed else args.status
        print_logs(db, user_id=user_id, status=status, limit=args.limit, since=args.since)
    return 0


def register(commands: Any) -> None:
    sub = commands.add("logs", cmd_logs, "Show the job log, newest first.")
    sub.add_argument("--user", metavar="USER", help="only this user's jobs (user name or e-mail address)")
    sub.add_argument("--user-id", type=int, metavar="N", help="only the jobs of the user with this id")
    outcome = sub.add_mutually_exclusive_group()
    outcome.add_argument("--status", choices=("success", "failure"), help="only jobs with this outcome")
    outcome.add_argument("--failed", action="store_true", help="only failed jobs (--status failure)")
    sub.add_argument("--since", type=since_time, metavar="WHEN",
                     help="only jobs requested since then: an age (30m, 12h, 2d, 1w) or a date "
                          "(2026-12-01, 2026-12-01T08:30; UTC unless it gives its offset)")
    sub.add_argument("--replay", action="store_true",
                     help="write the entries kept in the local journal (KESTROVE_HOME/journal) to the database")
    sub.add_argument("--limit", type=count, default=20, metavar="N", help="show at most N entries, 0 for all (default: 20)")
