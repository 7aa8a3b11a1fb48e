"""The local journal: job-log entries and mail that the database or the outbox could not take.

The journal is the folder ``KESTROVE_HOME/journal``. Each kept item is one JSON file,
written to ``journal/tmp`` first, flushed to disk and then renamed into place, so a crash
leaves either a whole item or none. Names start with the time in nanoseconds and a
counter, so sorting them gives the order in which the items were kept.

:func:`replay` writes the items out in that order: a job-log entry becomes a row (each
row carries the entry's id, so an entry whose row reached the database before a crash is
not written twice), a failure's mail goes to the outbox, and then the file is removed.
The next session that can open the database replays the journal by itself; ``kestrove
logs --replay`` does it on demand.
"""

from __future__ import annotations

import itertools
import json
import logging
import os
import sys
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional

from . import settings

logger = logging.getLogger(__name__)

#: The job-log fields a kept entry holds, as the Log row takes them.
LOG_FIELDS = (
    "request_type", "units", "request_datetime", "response_datetime", "file_name",
    "file_size", "token_id", "user_id", "platform", "run_status",
)  # fmt: skip
_TIME_FIELDS = ("request_datetime", "response_datetime")
#: Seconds a replay waits for a lock held by another writer; a job never waits longer on it.
REPLAY_LOCK_WAIT = 1.0

_counter = itertools.count()
_replaying = threading.local()


def journal_dir() -> Path:
    return settings.private_dir(settings.home() / "journal")


def _fsync_dir(folder: Path) -> None:
    # A directory cannot be opened for fsync on Windows; NTFS journals the rename itself.
    if os.name == "nt":
        return
    fd = os.open(str(folder), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write(record: Dict[str, Any], stem: str) -> Path:
    folder = journal_dir()
    staging = settings.private_dir(folder / "tmp")
    name = f"{time.time_ns():020d}-{os.getpid()}-{next(_counter):06d}-{stem}.json"
    temporary = staging / name
    data = json.dumps(record, ensure_ascii=True, sort_keys=True).encode("ascii")
    fd = os.open(str(temporary), os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    final = folder / name
    os.replace(temporary, final)
    _fsync_dir(folder)
    return final


def _logged_to_stderr() -> bool:
    """Whether the logging set up by the application already shows warnings on standard error."""
    return any(
        isinstance(handler, logging.StreamHandler) and getattr(handler, "stream", None) is sys.stderr
        and handler.level <= logging.WARNING
        for handler in logging.getLogger().handlers
    ) and logger.isEnabledFor(logging.WARNING)


def warn(text: str) -> None:
    """A warning on the logger, and on standard error unless the logging shows it there already."""
    logger.warning("%s", text)
    if _logged_to_stderr():
        return
    # The job goes on and may print nothing else: say it where a person sees it as well.
    try:
        print(f"kestrove: warning: {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def _encode(entry: Dict[str, Any]) -> Dict[str, Any]:
    out = dict(entry)
    for name in _TIME_FIELDS:
        value = out.get(name)
        if isinstance(value, datetime):
            out[name] = value.isoformat()
    return out


def _decode(entry: Dict[str, Any]) -> Dict[str, Any]:
    out = dict(entry)
    for name in _TIME_FIELDS:
        if isinstance(out.get(name), str):
            out[name] = datetime.fromisoformat(out[name])
    return out


def _reason(error: BaseException) -> str:
    """The database's own words, without the statement that SQLAlchemy adds to them."""
    from .database import DatabaseUnavailableError

    original = getattr(error, "orig", None)
    if original is None or isinstance(error, DatabaseUnavailableError):
        return str(error)
    return f"{type(original).__name__}: {original}".strip()


def keep_log_entries(entries: Iterable[Dict[str, Any]], error: BaseException) -> List[Path]:
    """Keep job-log entries that the database did not take, with a warning for each.

    An entry is a dict of :data:`LOG_FIELDS` plus ``entry_id``, and ``mail_error`` when
    it records a failure whose mail could not go out without its row.
    """
    kept = []
    reason = _reason(error)
    for entry in entries:
        record = {"kind": "log", "entry": _encode(entry), "reason": str(reason), "kept_at": time.time()}
        what = f"the job-log entry of a {entry.get('request_type')} run ({entry.get('run_status')})"
        try:
            path = _write(record, str(entry["entry_id"]))
        except OSError as error:
            warn(
                f"{what} was not stored ({reason}) and cannot be kept in the journal either "
                f"({error}); the entry was: {json.dumps(record['entry'], ensure_ascii=True)}"
            )
            continue
        kept.append(path)
        warn(
            f"{what} was not stored in the database ({reason}); it is kept in the journal {path} "
            "and written on the next database session that succeeds, or by 'kestrove logs --replay'"
            + ("; its failure mail goes to the outbox then" if entry.get("mail_error") is not None else "")
        )
    return kept


def keep_mail_for_log(log_id: int, mail: Dict[str, Any], error: BaseException) -> Optional[Path]:
    """Keep the mail of a stored failure row whose user could not be looked up."""
    reason = _reason(error)
    record = {"kind": "mail-for-log", "log_id": log_id, "mail": mail, "reason": str(reason), "kept_at": time.time()}
    try:
        path = _write(record, f"log{log_id}")
    except OSError as error:
        warn(f"the failure mail of log {log_id} was not sent ({reason}) and cannot be kept ({error})")
        return None
    warn(f"the failure mail of log {log_id} was not sent ({reason}); it is kept in the journal {path}")
    return path


def keep_message(message_bytes: bytes, key: str, reason: str) -> Optional[Path]:
    """Keep a finished mail that the outbox could not take; replay moves it there."""
    record = {"kind": "message", "key": key, "message": message_bytes.decode("ascii", "surrogateescape"),
              "reason": reason, "kept_at": time.time()}  # fmt: skip
    try:
        return _write(record, key)
    except (OSError, UnicodeDecodeError) as error:
        warn(f"a mail could not be kept in the outbox ({reason}) nor in the journal ({error})")
        return None


def pending() -> List[Path]:
    """The kept items, oldest first."""
    folder = settings.home() / "journal"
    try:
        names = sorted(entry.name for entry in os.scandir(folder) if entry.is_file() and entry.name.endswith(".json"))
    except FileNotFoundError:
        return []
    except OSError as error:
        logger.warning("the journal %s cannot be read: %s", folder, error)
        return []
    return [folder / name for name in names]


@dataclass
class ReplayReport:
    rows_written: int = 0
    rows_already_stored: int = 0
    mails_queued: int = 0
    messages_moved: int = 0
    remaining: int = 0
    problems: List[str] = field(default_factory=list)


def _short_lock_wait(connection: Any) -> None:
    if connection.dialect.name == "sqlite":
        connection.exec_driver_sql(f"PRAGMA busy_timeout = {int(REPLAY_LOCK_WAIT * 1000)}")
    elif connection.dialect.name == "postgresql":
        connection.exec_driver_sql(f"SET LOCAL lock_timeout = {int(REPLAY_LOCK_WAIT * 1000)}")


def _restore_lock_wait(connection: Any) -> None:
    if connection.dialect.name == "sqlite":
        from .database import SQLITE_BUSY_TIMEOUT

        connection.exec_driver_sql(f"PRAGMA busy_timeout = {int(SQLITE_BUSY_TIMEOUT * 1000)}")


def _store_entry(engine: Any, entry: Dict[str, Any]) -> "tuple[int, bool]":
    """(log_id, written now) of the entry's row, writing it unless it is there already."""
    from sqlalchemy import select
    from sqlalchemy.exc import IntegrityError
    from sqlalchemy.orm import Session

    from .models import Log

    values = _decode(entry)
    with Session(bind=engine) as db:
        connection = db.connection()
        try:
            _short_lock_wait(connection)
            found = db.scalar(select(Log.log_id).where(Log.entry_id == values["entry_id"]))
            if found is not None:
                db.rollback()
                return found, False
            row = Log(**{name: values.get(name) for name in (*LOG_FIELDS, "entry_id")})
            db.add(row)
            try:
                db.commit()
            except IntegrityError:
                # Another process replayed the same entry just now.
                db.rollback()
                return db.scalar(select(Log.log_id).where(Log.entry_id == values["entry_id"])), False
            return row.log_id, True
        finally:
            if engine.dialect.name == "sqlite":
                try:
                    _restore_lock_wait(db.connection())
                except Exception:  # the connection is gone; the pool makes a new one with the defaults
                    pass


def _queue_failure_mail(engine: Any, log_id: int, user_id: Any, mail: Dict[str, Any], key: str, reason: str) -> bool:
    from sqlalchemy import select
    from sqlalchemy.orm import Session

    from .models import User
    from .scheduler_tasks import subscription_mail

    with Session(bind=engine) as db:
        user = db.scalar(select(User).where(User.user_id == user_id)) if user_id is not None else None
        if user is None:
            return False  # as for a job whose user is gone: no one to tell
        email, username = user.email, user.username
    return subscription_mail.queue_error_mail(
        key, email, username, mail.get("file_name"), log_id, mail.get("error"),
        job_type=mail.get("job_type"), platform=mail.get("platform"), reason=reason,
    )  # fmt: skip


def _replay_one(engine: Any, path: Path, report: ReplayReport) -> None:
    record = json.loads(path.read_text(encoding="ascii"))
    kind = record.get("kind")
    reason = f"held in the journal: {record.get('reason', 'unknown reason')}"
    if kind == "log":
        entry = record["entry"]
        log_id, written = _store_entry(engine, entry)
        if written:
            report.rows_written += 1
        else:
            report.rows_already_stored += 1
        if entry.get("mail_error") is not None:
            mail = {
                "file_name": entry.get("file_name"), "error": entry["mail_error"],
                "job_type": entry.get("request_type"), "platform": entry.get("platform"),
            }  # fmt: skip
            if _queue_failure_mail(engine, log_id, entry.get("user_id"), mail, f"entry-{entry['entry_id']}", reason):
                report.mails_queued += 1
    elif kind == "mail-for-log":
        mail = record["mail"]
        key = f"log-{record['log_id']}"
        if _queue_failure_mail(engine, record["log_id"], mail.get("user_id"), mail, key, reason):
            report.mails_queued += 1
    elif kind == "message":
        from .scheduler_tasks import subscription_mail

        if subscription_mail.queue_message_bytes(record["message"].encode("ascii", "surrogateescape"), record["key"]):
            report.messages_moved += 1
    else:
        raise ValueError(f"unknown kind of journal item {kind!r}")
    path.unlink()
    _fsync_dir(path.parent)


def replay(engine: Any = None) -> ReplayReport:
    """Write every kept item out, oldest first; stops at the first that the database refuses."""
    from sqlalchemy.exc import OperationalError

    report = ReplayReport()
    items = pending()
    if not items or getattr(_replaying, "active", False):
        report.remaining = len(items)
        return report
    if engine is None:
        from .database import get_engine

        engine = get_engine()
    _replaying.active = True
    try:
        for index, path in enumerate(items):
            try:
                _replay_one(engine, path, report)
            except FileNotFoundError:
                continue  # another process replayed it
            except (OperationalError, OSError) as error:
                report.problems.append(f"{path.name}: {error}")
                report.remaining = len(items) - index
                break
            except (ValueError, KeyError, TypeError) as error:
                # Unreadable: set aside, not retried forever, never deleted.
                aside = settings.private_dir(path.parent / "unreadable")
                os.replace(path, aside / path.name)
                report.problems.append(f"{path.name}: unreadable ({error}); moved to {aside}")
    finally:
        _replaying.active = False
    if report.rows_written or report.mails_queued or report.messages_moved:
        logger.info(
            "journal replayed: %d row(s) written, %d already stored, %d mail(s) queued, %d moved to the outbox",
            report.rows_written, report.rows_already_stored, report.mails_queued, report.messages_moved,
        )  # fmt: skip
    return report


def replay_quietly(engine: Any = None) -> None:
    """Replay for a session that opened the database; a failure only leaves the items kept."""
    try:
        if not pending():
            return
        report = replay(engine)
    except Exception as error:
        logger.warning("the journal could not be replayed now: %s", error)
        return
    for problem in report.problems:
        logger.warning("journal: %s", problem)
