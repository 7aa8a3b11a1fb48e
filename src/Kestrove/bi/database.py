"""Engine and sessions of the application database.

The database is the one named by ``KESTROVE_DATABASE_URL``; without it, an SQLite file
``kestrove.db`` in the package's home folder. For several machines, point every one at
one PostgreSQL server with the psycopg 3 driver (the ``postgres`` extra)::

    KESTROVE_DATABASE_URL=postgresql+psycopg://kestrove:PASSWORD@db.example.org:5432/kestrove

Each process keeps one engine per URL. On its first use the engine creates any missing
table and checks the schema version recorded in the database, upgrading an older one
and refusing a newer one. Every session comes from that engine; the caller commits and
closes it.
"""

from __future__ import annotations

import logging
import os
import sqlite3
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Set, Tuple, Union

from sqlalchemy import create_engine, event, insert, inspect, select, text, update
from sqlalchemy.engine import URL, Connection, Engine, make_url
from sqlalchemy.exc import OperationalError
from sqlalchemy.orm import Session

from . import journal, settings
from .db_errors import DatabaseUnavailableError, SchemaVersionError
from .master_helper import get_current_time
from .models import SCHEMA_VERSION, Base, Log, SchemaVersion

logger = logging.getLogger(__name__)

#: Seconds an SQLite writer waits for another process's write to finish.
SQLITE_BUSY_TIMEOUT = 30.0
#: A job-log write waits for SQLite's lock in steps this long: Ctrl-C takes effect between two.
SQLITE_LOCK_STEP = 0.1

# Serialises table creation between processes that open a fresh PostgreSQL database at once.
_PG_INIT_LOCK_KEY = 0x4B455354

#: Steps that upgrade the tables: ``UPGRADES[n]`` turns schema version n into n + 1.
UPGRADES: Dict[int, Callable[[Connection], None]] = {}


def _add_log_entry_id(connection: Connection) -> None:
    connection.execute(text("ALTER TABLE job_log ADD COLUMN entry_id VARCHAR(32)"))
    connection.execute(text("CREATE UNIQUE INDEX ux_job_log_entry_id ON job_log (entry_id)"))


def _add_log_reason(connection: Connection) -> None:
    from sqlalchemy import inspect

    # A table made by a newer layout already has it.
    if "reason" not in {c["name"] for c in inspect(connection).get_columns("job_log")}:
        connection.execute(text("ALTER TABLE job_log ADD COLUMN reason TEXT"))


UPGRADES[1] = _add_log_entry_id
UPGRADES[2] = _add_log_reason

_lock = threading.Lock()
_engines: Dict[str, Tuple[int, Engine]] = {}


def safe_url(url: Union[str, URL]) -> str:
    """The URL as text with its password masked, fit for messages and logs.

    A password may also come as a query parameter (``?password=``, ``?sslpassword=``);
    those values are masked too.
    """
    try:
        parsed = make_url(url)
        hidden = {key: "***" for key in parsed.query if "password" in key.lower()}
        shown = parsed.update_query_dict(hidden).render_as_string(hide_password=True)
        return shown.replace("=%2A%2A%2A", "=***")  # the query is rendered escaped
    except Exception:
        return "<unparsable database URL>"


def _sqlite_on_connect(dbapi_connection: Any, connection_record: Any) -> None:
    cursor = dbapi_connection.cursor()
    try:
        cursor.execute(f"PRAGMA busy_timeout = {int(SQLITE_BUSY_TIMEOUT * 1000)}")
        # WAL lets readers and one writer work at once, so several processes can log.
        cursor.execute("PRAGMA journal_mode = WAL")
        cursor.execute("PRAGMA foreign_keys = ON")
    finally:
        cursor.close()


def _is_sqlite_read_only(error: BaseException) -> bool:
    code = getattr(error, "sqlite_errorcode", None)  # Python 3.11+
    if code is not None:
        return code & 0xFF == 8  # SQLITE_READONLY and its extended codes
    return "attempt to write a readonly database" in str(error)


def _error_handler(masked_url: str) -> Callable[[Any], None]:
    def handle_error(context: Any) -> None:
        error = context.sqlalchemy_exception
        if not isinstance(error, OperationalError) or isinstance(error, DatabaseUnavailableError):
            return
        if context.dialect.name == "sqlite" and _is_sqlite_read_only(context.original_exception):
            # SQLite opens a write-protected file read-only and keeps it so: drop the connection,
            # or the pool would hand it out long after the file is writable again.
            context.is_disconnect = True
        if getattr(context, "is_pre_ping", False):
            return  # the pool reconnects on its own after a failed ping
        if context.connection is not None and not context.is_disconnect:
            return  # a statement failed on a live connection: not a reachability problem
        raise DatabaseUnavailableError(masked_url, context.original_exception)

    return handle_error


def _create_private_sqlite_file(database: Optional[str]) -> None:
    """Create a missing SQLite file for its owner alone; SQLite gives its WAL files the same mode."""
    if not database or database == ":memory:" or database.startswith("file:"):
        return
    path = Path(database)
    if path.exists() or not path.parent.is_dir():
        return  # a missing folder is reported by SQLite as the database it is
    try:
        os.close(os.open(str(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    except FileExistsError:
        pass


def _create_engine(url: str) -> Engine:
    parsed = make_url(url)
    # hide_parameters: a failed statement's text would otherwise quote its values, such as
    # the digest that an access token is looked up by.
    kwargs: Dict[str, Any] = {"pool_pre_ping": True, "hide_parameters": True}
    is_sqlite = parsed.get_backend_name() == "sqlite"
    if is_sqlite:
        kwargs["connect_args"] = {"timeout": SQLITE_BUSY_TIMEOUT}
        _create_private_sqlite_file(parsed.database)
    elif parsed.get_backend_name() == "postgresql":
        # A write blocked by another's lock gives up as an SQLite writer does, instead of waiting forever.
        kwargs["connect_args"] = {"options": f"-c lock_timeout={int(SQLITE_BUSY_TIMEOUT * 1000)}"}
    engine = create_engine(parsed, **kwargs)
    if is_sqlite:
        event.listen(engine, "connect", _sqlite_on_connect)
    event.listen(engine, "handle_error", _error_handler(safe_url(url)))
    return engine


def _read_version(connection: Connection) -> Optional[int]:
    if not inspect(connection).has_table(SchemaVersion.__tablename__):
        return None
    return connection.execute(select(SchemaVersion.version).where(SchemaVersion.id == 1)).scalar_one_or_none()


def _init_schema(engine: Engine) -> None:
    masked = safe_url(engine.url)
    with engine.connect() as connection:
        backend = engine.dialect.name
        # Take a write lock first: two processes opening a fresh database must not both create it.
        if backend == "sqlite":
            connection.exec_driver_sql("BEGIN IMMEDIATE")
        elif backend == "postgresql":
            connection.execute(text("SELECT pg_advisory_xact_lock(:key)"), {"key": _PG_INIT_LOCK_KEY})
        version = _read_version(connection)
        if version is not None and version > SCHEMA_VERSION:
            raise SchemaVersionError(
                f"the database {masked} has schema version {version}, newer than version "
                f"{SCHEMA_VERSION} of this package; upgrade the package"
            )
        if version is not None and version < SCHEMA_VERSION:
            for step in range(version, SCHEMA_VERSION):
                if step not in UPGRADES:
                    raise SchemaVersionError(
                        f"the database {masked} has schema version {version} and no upgrade "
                        f"to version {SCHEMA_VERSION} is known"
                    )
                logger.info("upgrading %s from schema version %d to %d", masked, step, step + 1)
                UPGRADES[step](connection)
        Base.metadata.create_all(connection)
        if version is None:
            connection.execute(
                insert(SchemaVersion).values(id=1, version=SCHEMA_VERSION, updated_at=get_current_time())
            )
        elif version != SCHEMA_VERSION:
            connection.execute(
                update(SchemaVersion)
                .where(SchemaVersion.id == 1)
                .values(version=SCHEMA_VERSION, updated_at=get_current_time())
            )
        connection.commit()


def get_engine(url: Optional[str] = None) -> Engine:
    """The engine of this process for ``url`` (default: the configured database), ready to use."""
    if url is None:
        url = settings.database_url()
    pid = os.getpid()
    with _lock:
        cached = _engines.get(url)
        if cached is not None and cached[0] == pid:
            return cached[1]
        if cached is not None:
            # Inherited through fork: its connections belong to the parent, leave them open.
            cached[1].dispose(close=False)
            del _engines[url]
        engine = _create_engine(url)
        try:
            _init_schema(engine)
        except BaseException:
            engine.dispose()
            raise
        _engines[url] = (pid, engine)
        logger.debug("opened database %s", safe_url(url))
        return engine


def _snapshot(row: Log, handled: Optional[BaseException]) -> Dict[str, Any]:
    entry = {name: getattr(row, name) for name in journal.LOG_FIELDS}
    entry["entry_id"] = row.entry_id
    if entry["run_status"] == "failure" and handled is not None:
        # A failure block runs while the job's error is being handled: that is the mail's text.
        entry["mail_error"] = str(handled)
    return entry


def _entry_id(row: Log) -> str:
    if row.entry_id is None:  # Log() gives every new row one; the journal keys its rows by it
        raise ValueError(f"{row!r} has no entry_id")
    return row.entry_id


def _lock_in_steps(connection: Connection) -> Optional[int]:
    """Take SQLite's write lock in short waits; returns the lock wait to put back, in milliseconds.

    SQLite waits for a lock inside one call, during which Python delivers no signal: Ctrl-C
    would wait for the whole wait. In steps it takes effect after the current one. A lock not
    had within the usual wait is left to the write, which then fails at once as "locked".
    """
    raw = connection.connection.dbapi_connection
    if not isinstance(raw, sqlite3.Connection) or raw.in_transaction or raw.isolation_level is None:
        return None  # a transaction that holds or asked for the lock already, or no implicit ones
    cursor = raw.cursor()
    try:
        before = int(cursor.execute("PRAGMA busy_timeout").fetchone()[0])
        cursor.execute(f"PRAGMA busy_timeout = {int(SQLITE_LOCK_STEP * 1000)}")
        deadline = time.monotonic() + before / 1000
        while True:
            try:
                cursor.execute("BEGIN IMMEDIATE")
                break
            except sqlite3.OperationalError as error:
                if "locked" not in str(error) and "busy" not in str(error):
                    break  # for the write itself to meet and report
                if time.monotonic() >= deadline:
                    cursor.execute("PRAGMA busy_timeout = 0")
                    break
        return before
    finally:
        cursor.close()


def _pg_lock_in_steps(connection: Connection) -> Optional[str]:
    """Take the job log's lock on PostgreSQL in short waits; returns the lock wait to put back.

    A statement waiting for a lock waits inside the driver, and a Ctrl-C that comes just before
    that wait begins takes effect only when it ends. In steps it takes effect after the current
    one. The lock an insert takes is held to the end of the transaction, so the write then goes
    on at once; not had within the usual wait, the write meets the lock and fails as "locked".
    """
    before = str(connection.exec_driver_sql("SHOW lock_timeout").scalar())
    deadline = time.monotonic() + SQLITE_BUSY_TIMEOUT
    step = f"SET LOCAL lock_timeout = '{int(SQLITE_LOCK_STEP * 1000)}ms'"
    while True:
        connection.exec_driver_sql("SAVEPOINT kestrove_job_log_lock")
        try:
            connection.exec_driver_sql(step)
            connection.exec_driver_sql(f"LOCK TABLE {Log.__tablename__} IN ROW EXCLUSIVE MODE")
        except OperationalError as error:
            if _interruption(error) is not None:
                # Ctrl-C, which the driver's cancelling of the wait can report as its lock timeout
                raise
            connection.exec_driver_sql("ROLLBACK TO SAVEPOINT kestrove_job_log_lock")
            if getattr(error.orig, "sqlstate", None) != "55P03":
                return None  # for the write itself to meet and report
            if time.monotonic() >= deadline:
                connection.exec_driver_sql("SET LOCAL lock_timeout = '1ms'")
                return before
            continue
        connection.exec_driver_sql("RELEASE SAVEPOINT kestrove_job_log_lock")
        return before


def _restore_wait(connection: Connection, before: Union[int, str]) -> None:
    if connection.invalidated or connection.closed:
        return  # dropped by the pool; asking it for its connection would open a new one now
    try:
        if isinstance(before, str):  # PostgreSQL's, for the rest of the transaction
            if connection.in_transaction():
                connection.exec_driver_sql(f"SET LOCAL lock_timeout = '{before}'")
            return
        dbapi_connection = connection.connection.dbapi_connection
        if dbapi_connection is not None:
            dbapi_connection.execute(f"PRAGMA busy_timeout = {before}")
    except Exception:  # a connection gone bad: the pool opens the next one with the default wait
        pass


def _interruption(error: BaseException) -> Optional[KeyboardInterrupt]:
    """The Ctrl-C behind ``error``: itself, or one that a clean-up turned into another error."""
    seen: Set[int] = set()
    current: Optional[BaseException] = error
    while current is not None and id(current) not in seen:
        if isinstance(current, KeyboardInterrupt):
            return current
        seen.add(id(current))
        current = current.__cause__ or current.__context__
    return None


class JobSession(Session):
    """A session whose job-log rows survive a database that cannot take them.

    When a flush or commit that carries ``Log`` rows fails because the database is locked,
    unreachable or full, the rows go to the local journal (:mod:`.journal`) before the error
    goes on, and the next replay of the journal writes them. A failure row whose user then
    cannot be looked up has its mail kept there too, when the job's failure block gives up and
    closes the session. Ctrl-C during the write keeps them as well, and it is not held up by
    the wait for another writer's lock.
    """

    def __init__(self, bind: Optional[Engine] = None, url: Optional[str] = None, **kwargs: Any) -> None:
        super().__init__(bind=bind, **kwargs)
        self._url = url
        self._unsaved: Dict[str, Dict[str, Any]] = {}  # flushed, not yet committed
        self._kept: Set[str] = set()
        self._committed_failures: List[Tuple[int, Dict[str, Any]]] = []  # stored failure rows
        self._read_error: Optional[BaseException] = None  # the last read the database refused
        self._added: Dict[str, Tuple[Log, Optional[BaseException]]] = {}  # not committed yet

    def get_bind(self, *args: Any, **kwargs: Any) -> Any:
        if self._url is not None:
            # Opened while the database was away: try again on each use.
            self.bind = get_engine(self._url)
            self._url = None
        return super().get_bind(*args, **kwargs)

    def _new_logs(self) -> List[Log]:
        return [row for row in self.new if isinstance(row, Log)]

    def _keep(self, entries: Dict[str, Dict[str, Any]], error: BaseException) -> None:
        fresh = [entry for entry_id, entry in entries.items() if entry_id not in self._kept]
        if not fresh:
            return
        journal.keep_log_entries(fresh, error)
        # Only once written: a write cut short by a second Ctrl-C is done again by close().
        self._kept.update(entry["entry_id"] for entry in fresh)

    def add(self, instance: object, *args: Any, **kwargs: Any) -> None:
        if isinstance(instance, Log):
            # Held until committed: a failed flush's rollback takes the row out of the session.
            # The error handled as it is added is the one a failure row records.
            self._added[_entry_id(instance)] = (instance, sys.exc_info()[1])
        super().add(instance, *args, **kwargs)

    def _pending_logs(self) -> Tuple[List[Log], Dict[str, Dict[str, Any]]]:
        """The rows added and not yet flushed, and each as the journal would keep it."""
        now = sys.exc_info()[1]
        if now is not None and _interruption(now) is not None:
            now = None  # not the error of a failure row
        rows = {_entry_id(row): row for row in self._new_logs()}
        for entry_id, (row, _) in self._added.items():
            if entry_id not in self._unsaved:
                rows.setdefault(entry_id, row)
        entries = {}
        for row in rows.values():
            handled = self._added[row.entry_id][1] if row.entry_id in self._added else now
            if row.run_status == "failure" and row.reason is None and handled is not None:
                row.reason = str(handled)
            entries[_entry_id(row)] = _snapshot(row, handled)
        return list(rows.values()), entries

    def flush(self, objects: Any = None) -> None:
        connection: Optional[Connection] = None
        waited: Union[int, str, None] = None
        rows: List[Log] = []
        new: Dict[str, Dict[str, Any]] = {}
        try:
            rows, new = self._pending_logs()
            backend = self.get_bind().dialect.name if self.new or self.dirty or self.deleted else None
            if backend == "sqlite":
                connection = self.connection()
                waited = _lock_in_steps(connection)
            elif backend == "postgresql" and new:
                connection = self.connection()
                waited = _pg_lock_in_steps(connection)
            super().flush(objects)
        except BaseException as error:
            cause = _interruption(error) or error
            if isinstance(cause, (KeyboardInterrupt, OperationalError)):
                self._keep({**self._unsaved, **new}, cause)
            raise
        finally:
            if waited is not None and connection is not None:
                _restore_wait(connection, waited)
        for row in rows:
            entry_id = _entry_id(row)
            if entry_id in new and inspect(row).persistent:
                new[entry_id]["log_id"] = row.log_id
                self._unsaved[entry_id] = new[entry_id]

    def commit(self) -> None:
        try:
            super().commit()  # flushes through flush() above first
        except BaseException as error:
            # Also when the outcome of COMMIT is unknown: replay finds a row that did arrive by its id.
            interruption = _interruption(error)
            if interruption is not None:
                self._keep({**self._unsaved, **self._pending_logs()[1]}, interruption)
            elif isinstance(error, OperationalError):
                self._keep(self._unsaved, error)
            raise
        unsaved, self._unsaved = self._unsaved, {}
        self._added.clear()
        self._committed_failures.extend(
            (entry["log_id"], entry) for entry in unsaved.values() if "mail_error" in entry
        )

    def rollback(self) -> None:
        self._unsaved.clear()
        self._added.clear()
        super().rollback()

    def execute(self, *args: Any, **kwargs: Any) -> Any:
        try:
            return super().execute(*args, **kwargs)
        except (OperationalError, KeyboardInterrupt) as error:
            self._read_error = error  # for close(): what stopped a failure block's user lookup
            raise

    def close(self) -> None:
        # A job's failure block closes its session while the error that stopped the block is
        # handled. When that is the database refusing a read after the failure row was
        # committed, the owner could not be looked up for the mail: the mail waits in the
        # journal for the replay. An error after the lookup (Ctrl-C as the mail returns, say)
        # keeps nothing, as the mail went its own way.
        #
        # Ctrl-C can land anywhere in a write, also before the write's own handler is reached
        # or while that handler is still writing the journal: closed while it is handled, the
        # session keeps each row that it neither stored nor kept yet.
        stopped = sys.exc_info()[1]
        failures, self._committed_failures = self._committed_failures, []
        refused, self._read_error = self._read_error, None
        try:
            interruption = _interruption(stopped) if stopped is not None else None
            if interruption is not None:
                self._keep({**self._unsaved, **self._pending_logs()[1]}, interruption)
            if failures and stopped is not None and stopped is refused:
                keep_unsent_failure_mail(failures, stopped)
        finally:
            self._unsaved.clear()
            self._added.clear()
            super().close()


def keep_unsent_failure_mail(failures: List[Tuple[int, Dict[str, Any]]], error: BaseException) -> None:
    """Keep the mail of each stored failure row ``(log_id, entry)`` whose owner could not be read."""
    for log_id, entry in failures:
        mail = {
            "user_id": entry["user_id"], "file_name": entry["file_name"], "error": entry["mail_error"],
            "job_type": entry["request_type"], "platform": entry["platform"],
        }  # fmt: skip
        journal.keep_mail_for_log(log_id, mail, error)


def get_db_session() -> Session:
    """A new ORM session on the configured database; the caller commits and closes it.

    A database that is locked or cannot be reached gives a session all the same: it tries
    again when first used, and a job-log row that it still cannot store goes to the local
    journal. Opening a session leaves the journal alone: a job replays it when it starts
    (:func:`replay_at_job_start`), and so does ``kestrove logs --replay``.
    """
    url = settings.database_url()
    try:
        engine = get_engine(url)
    except OperationalError as error:
        logger.debug("database %s not available now: %s", safe_url(url), error)
        return JobSession(url=url)
    return JobSession(bind=engine)


def replay_journal_quietly(level: int = logging.WARNING) -> None:
    """Replay the journal if the database can be opened now; otherwise say so at ``level``
    and leave it for later."""
    if not journal.pending():
        return
    url = settings.database_url()
    try:
        engine = get_engine(url)
    except OperationalError as error:
        logger.log(level, "the journal is not replayed now: %s", error)
        return
    journal.replay_quietly(engine)


def replay_at_job_start() -> None:
    """Write out what the journal kept, as a job starts, unless ``KESTROVE_REPLAY_ON_START`` is 0.

    So a row kept while the database was away reaches it with the next job that can open it.
    A database still away is no news at a job's start: the job's own row is journalled too.
    """
    if settings.get("REPLAY_ON_START", "1") != "0":
        replay_journal_quietly(logging.DEBUG)


def dispose_engine(url: Optional[str] = None) -> None:
    """Close and forget the cached engine of ``url``, or every cached engine when ``url`` is None."""
    with _lock:
        if url is None:
            entries = list(_engines.values())
            _engines.clear()
        else:
            entry = _engines.pop(url, None)
            entries = [entry] if entry is not None else []
    for pid, engine in entries:
        engine.dispose(close=pid == os.getpid())
