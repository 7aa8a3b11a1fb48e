"""The local journal: job-log entries and mail that the database or the outbox could not take.

The journal is the folder ``KESTROVE_HOME/journal``. Each kept item is one JSON file,
written to ``journal/tmp`` first, flushed to disk and then renamed into place, so a crash
leaves either a whole item or none. Names start with the time in nanoseconds and a
counter, so sorting them gives the order in which the items were kept.

:func:`replay` writes the items out in that order: a job-log entry becomes a row (each
row carries the entry's id, so an entry whose row reached the database before a crash is
not written twice), a failure's mail goes to the outbox, and then the file is removed.
A job replays the journal when it starts, if it can open the database (unless
``KESTROVE_REPLAY_ON_START`` is 0); ``kestrove logs --replay`` does it on demand. An item that cannot be used (not JSON, not an entry, a
key that is no plain name, a row the database refuses as it is, a file too large to be an
item) is moved to ``journal/unreadable`` with a ``.reason`` file beside it and a warning,
and the replay goes on; a database or outbox that cannot take anything now stops it, so the order is kept.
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
from .db_errors import DatabaseUnavailableError
from .scheduler_tasks import outbox

logger = logging.getLogger(__name__)

#: The job-log fields a kept entry holds, as the Log row takes them.
LOG_FIELDS = (
    "request_type", "units", "request_datetime", "response_datetime", "file_name",
    "file_size", "token_id", "user_id", "platform", "run_status",
)  # fmt: skip
_TIME_FIELDS = ("request_datetime", "response_datetime")
#: Seconds a replay waits for a lock held by another writer; a job never waits longer on it.
REPLAY_LOCK_WAIT = 1.0
#: The largest item a replay reads. Real items take a few kilobytes (a failure's error text
#: included); anything this large was not written by the journal and is set aside unread.
MAX_ITEM_BYTES = 64 * 1024 * 1024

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
    outbox.check_key(stem)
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


def _reason(error: BaseException) -> str:
    """The database's own words, without the statement that SQLAlchemy adds to them."""
    if isinstance(error, KeyboardInterrupt):
        return "interrupted (Ctrl-C) while it was being written"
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
        except (OSError, ValueError) as error:
            warn(
                f"{what} was not stored ({reason}) and cannot be kept in the journal either "
                f"({error}); the entry was: {json.dumps(record['entry'], ensure_ascii=True)}"
            )
            continue
        kept.append(path)
        warn(
            f"{what} was not stored in the database ({reason}); it is kept in the journal {path} "
            "and written when the next job starts with the database back, or by 'kestrove logs --replay'"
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


def keep_message(message_bytes: bytes, key: str, reason: str, what: str = "a mail") -> Optional[Path]:
    """Keep a finished mail that the outbox could not take; replay moves it there.

    When the journal cannot take it either, the loss is said on the logger and standard error.
    """
    try:
        record = {"kind": "message", "key": outbox.check_key(key),
                  "message": message_bytes.decode("ascii", "surrogateescape"), "reason": reason,
                  "kept_at": time.time()}  # fmt: skip
        return _write(record, key)
    except (OSError, ValueError) as error:
        warn(f"{what} could not be kept in the outbox ({reason}) nor in the journal ({error}): it is lost")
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


class Unusable(ValueError):
    """A kept item that cannot be decoded, validated or stored for a reason of its own."""


_NULLABLE = {"file_name", "file_size", "token_id", "user_id"}
_TYPES: Dict[str, tuple] = {
    "request_type": (str,), "units": (int,), "file_name": (str,), "file_size": (str, int), "token_id": (int,),
    "user_id": (int,), "platform": (str,), "run_status": (str,), "entry_id": (str,), "mail_error": (str,),
}  # fmt: skip


def _typed(value: Any, types: tuple) -> bool:
    return isinstance(value, types) and not isinstance(value, bool)


def check_entry(entry: Any) -> Dict[str, Any]:
    """A kept job-log entry as the Log row takes it; :class:`Unusable` saying what is wrong otherwise."""
    if not isinstance(entry, dict):
        raise Unusable(f"the entry is {type(entry).__name__}, not an object")
    missing = [name for name in (*LOG_FIELDS, "entry_id") if name not in entry]
    if missing:
        raise Unusable(f"the entry has no {', '.join(missing)}")
    for name, types in _TYPES.items():
        value = entry.get(name)
        if value is None and (name in _NULLABLE or name == "mail_error"):
            continue
        if not _typed(value, types):
            raise Unusable(f"the entry's {name} is {type(value).__name__} {_short(value)}")
    try:
        outbox.check_key(entry["entry_id"])
    except ValueError as problem:
        raise Unusable(f"the entry's entry_id: {problem}") from None
    values = dict(entry)
    for name in _TIME_FIELDS:
        if not isinstance(entry[name], str):
            raise Unusable(f"the entry's {name} is {type(entry[name]).__name__} {_short(entry[name])}, not a time")
        try:
            values[name] = datetime.fromisoformat(entry[name])
        except ValueError:
            raise Unusable(f"the entry's {name} {_short(entry[name])} is not a time") from None
    return values


def _short(value: Any) -> str:
    text = json.dumps(value, ensure_ascii=True) if not isinstance(value, (dict, list)) else type(value).__name__
    return text if len(text) <= 60 else text[:57] + "..."


def _read_bounded(path: Path) -> bytes:
    """The item's bytes; :class:`Unusable` for one too large to read, sized before it is read."""
    with open(path, "rb") as handle:
        size = os.fstat(handle.fileno()).st_size
        if size <= MAX_ITEM_BYTES:
            data = handle.read(MAX_ITEM_BYTES + 1)  # bounded as well, should it grow meanwhile
            size = len(data)
    if size > MAX_ITEM_BYTES:
        raise Unusable(f"{size} bytes, more than the {MAX_ITEM_BYTES} bytes of the largest item a replay reads")
    return data


def _read(path: Path) -> Dict[str, Any]:
    data = _read_bounded(path)
    try:
        record = json.loads(data.decode("ascii"))
    except (UnicodeDecodeError, ValueError) as error:
        raise Unusable(f"not JSON: {error}") from None
    except RecursionError:
        raise Unusable("not JSON this reader can take: nested too deeply") from None
    if not isinstance(record, dict):
        raise Unusable(f"the item is {type(record).__name__}, not an object")
    kind = record.get("kind")
    if kind == "log":
        record["entry"] = check_entry(record.get("entry"))
    elif kind == "mail-for-log":
        if not _typed(record.get("log_id"), (int,)) or not isinstance(record.get("mail"), dict):
            raise Unusable("a failure mail without a log id or its mail")
        if not _typed(record["mail"].get("user_id"), (int,)) and record["mail"].get("user_id") is not None:
            raise Unusable("the failure mail's user_id is not a number")
    elif kind == "message":
        if not isinstance(record.get("message"), str):
            raise Unusable("a mail without its text")
        try:
            outbox.check_key(record.get("key"))
        except ValueError as problem:
            raise Unusable(str(problem)) from None
    else:
        raise Unusable(f"unknown kind of journal item {_short(kind)}")
    return record


@dataclass
class ReplayReport:
    rows_written: int = 0
    rows_already_stored: int = 0
    mails_queued: int = 0
    messages_moved: int = 0
    remaining: int = 0
    #: What stopped the replay, if anything.
    problems: List[str] = field(default_factory=list)
    #: The items moved to ``journal/unreadable``, each with the reason.
    set_aside: List[str] = field(default_factory=list)


def _short_lock_wait(connection: Any) -> int:
    """Make a lock wait short for this replay; returns SQLite's wait before, in milliseconds."""
    if connection.dialect.name == "sqlite":
        before = int(connection.exec_driver_sql("PRAGMA busy_timeout").scalar() or 0)
        connection.exec_driver_sql(f"PRAGMA busy_timeout = {int(REPLAY_LOCK_WAIT * 1000)}")
        return before
    if connection.dialect.name == "postgresql":
        connection.exec_driver_sql(f"SET LOCAL lock_timeout = {int(REPLAY_LOCK_WAIT * 1000)}")
    return 0


def _own_fault(error: BaseException) -> bool:
    """Whether the database refused a statement for what the item holds, not for its own state."""
    from sqlalchemy.exc import DataError, DBAPIError, IntegrityError, StatementError

    if isinstance(error, (IntegrityError, DataError)):
        return True
    return isinstance(error, StatementError) and not isinstance(error, DBAPIError)


def _store_entry(engine: Any, values: Dict[str, Any]) -> "tuple[int, bool]":
    """(log_id, written now) of the entry's row, writing it unless it is there already."""
    from sqlalchemy import select
    from sqlalchemy.exc import IntegrityError
    from sqlalchemy.orm import Session

    from .models import Log

    with Session(bind=engine) as db:
        connection = db.connection()
        before = 0
        try:
            before = _short_lock_wait(connection)
            found = db.scalar(select(Log.log_id).where(Log.entry_id == values["entry_id"]))
            if found is not None:
                db.rollback()
                return found, False
            row = Log(**{name: values.get(name) for name in (*LOG_FIELDS, "entry_id")})
            db.add(row)
            try:
                db.commit()
            except IntegrityError:
                # Another process replayed the same entry just now, or the row is refused as it is.
                db.rollback()
                found = db.scalar(select(Log.log_id).where(Log.entry_id == values["entry_id"]))
                if found is None:
                    raise
                return found, False
            return row.log_id, True
        finally:
            if engine.dialect.name == "sqlite" and before:
                try:
                    db.connection().exec_driver_sql(f"PRAGMA busy_timeout = {before}")
                except Exception:  # the connection is gone; the pool makes a new one with the defaults
                    pass


def _queue_failure_mail(engine: Any, log_id: int, user_id: Any, mail: Dict[str, Any], key: str, reason: str) -> bool:
    from sqlalchemy import select
    from sqlalchemy.orm import Session

    from .models import User

    with Session(bind=engine) as db:
        user = db.scalar(select(User).where(User.user_id == user_id)) if user_id is not None else None
        if user is None:
            return False  # as for a job whose user is gone: no one to tell
        email, username = user.email, user.username
    return outbox.queue_error_mail(
        key, email, username, mail.get("file_name"), log_id, mail.get("error"),
        job_type=mail.get("job_type"), platform=mail.get("platform"), reason=reason,
    )  # fmt: skip


def _replay_one(engine: Any, path: Path, report: ReplayReport) -> None:
    record = _read(path)
    kind = record["kind"]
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
    else:
        if outbox.queue_message_bytes(record["message"].encode("ascii", "surrogateescape"), record["key"]):
            report.messages_moved += 1
    path.unlink()
    _fsync_dir(path.parent)


def unreadable_dir() -> Path:
    """Where a replay sets aside the items it cannot use; each has a ``.reason`` file beside it."""
    return settings.private_dir(journal_dir() / "unreadable")


def _set_aside(path: Path, why: str, report: ReplayReport) -> None:
    aside = unreadable_dir()
    try:
        os.replace(path, aside / path.name)
    except FileNotFoundError:
        return  # another replay set it aside
    try:
        (aside / (path.name + ".reason")).write_text(why + "\n", encoding="utf-8", errors="backslashreplace")
    except OSError:
        pass  # the warning below still says why
    report.set_aside.append(f"{path.name}: {why}")
    warn(f"journal item {path.name} cannot be replayed ({why}); it is set aside in {aside}")


def replay(engine: Any) -> ReplayReport:
    """Write every kept item out, oldest first, on ``engine``.

    An item that cannot be decoded, validated or stored for a reason of its own is set aside
    in ``journal/unreadable`` with a warning, and the rest goes on; a database or an outbox
    that cannot take anything now stops the replay, so that the order is kept.
    """
    from sqlalchemy.exc import SQLAlchemyError

    report = ReplayReport()
    items = pending()
    if not items or getattr(_replaying, "active", False):
        report.remaining = len(items)
        return report
    _replaying.active = True
    try:
        for index, path in enumerate(items):
            try:
                _replay_one(engine, path, report)
            except FileNotFoundError:
                continue  # another process replayed it
            except Unusable as problem:
                _set_aside(path, str(problem), report)
            except (ValueError, TypeError, ArithmeticError, LookupError) as problem:
                # A value that the driver cannot bind (a number too big for the column, say).
                _set_aside(path, f"{type(problem).__name__}: {problem}", report)
            except SQLAlchemyError as error:
                if not _own_fault(error):
                    report.problems.append(f"{path.name}: {_reason(error)}")
                    report.remaining = len(items) - index
                    break
                _set_aside(path, f"the database refused it: {_reason(error)}", report)
            except OSError as error:
                report.problems.append(f"{path.name}: {error}")
                report.remaining = len(items) - index
                break
    finally:
        _replaying.active = False
    if report.rows_written or report.mails_queued or report.messages_moved:
        logger.info(
            "journal replayed: %d row(s) written, %d already stored, %d mail(s) queued, %d moved to the outbox",
            report.rows_written, report.rows_already_stored, report.mails_queued, report.messages_moved,
        )  # fmt: skip
    return report


def replay_quietly(engine: Any) -> None:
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
