import os
import subprocess
import sys
import textwrap

import pytest
from sqlalchemy import func, select, text
from sqlalchemy.exc import IntegrityError, OperationalError
from sqlalchemy.orm import Session

from Kestrove.bi import database, models
from Kestrove.bi.master_helper import get_current_time
from Kestrove.bi.database import DatabaseUnavailableError, SchemaVersionError, get_db_session, get_engine


def stored_version(url):
    with get_engine(url).connect() as connection:
        return connection.execute(text("SELECT version FROM kestrove_schema_version")).scalar_one()


def test_sessions_are_new_and_share_one_engine(db_url):
    first, second = get_db_session(), get_db_session()
    try:
        assert first is not second
        assert first.get_bind() is second.get_bind() is get_engine(db_url)
        assert first.get_bind().pool._pre_ping
    finally:
        first.close()
        second.close()
    database.dispose_engine()
    with get_db_session() as third:
        assert third.get_bind() is not first.get_bind()


def test_default_database_is_an_sqlite_file_in_home_with_wal(kestrove_home):
    with get_db_session() as db:
        assert db.get_bind().url.database == (kestrove_home / "kestrove.db").as_posix()
        assert db.execute(text("PRAGMA journal_mode")).scalar() == "wal"
        assert db.execute(text("PRAGMA busy_timeout")).scalar() >= 1000
        assert db.scalar(select(func.count()).select_from(models.Log)) == 0
    assert (kestrove_home / "kestrove.db").is_file()
    assert stored_version(None) == models.SCHEMA_VERSION


def test_uncommitted_row_is_invisible_to_other_sessions(session):
    session.add(models.User(email="u@example.org", username="u"))
    session.flush()
    with get_db_session() as other:
        assert other.scalar(select(func.count()).select_from(models.User)) == 0
    session.rollback()
    session.add(models.User(email="v@example.org", username="v"))
    session.commit()
    with get_db_session() as other:
        assert other.scalars(select(models.User.username)).all() == ["v"]


class TestSchemaVersion:
    def set_version(self, url, version):
        with get_engine(url).begin() as connection:
            connection.execute(text("UPDATE kestrove_schema_version SET version = :v"), {"v": version})
        database.dispose_engine()

    def test_reopening_keeps_the_version(self, db_url):
        get_engine(db_url)
        database.dispose_engine()
        assert stored_version(db_url) == models.SCHEMA_VERSION

    def test_newer_database_is_refused(self, db_url):
        self.set_version(db_url, models.SCHEMA_VERSION + 1)
        with pytest.raises(SchemaVersionError, match="newer than version"):
            get_db_session()

    def test_older_database_without_upgrade_is_refused(self, db_url):
        self.set_version(db_url, 0)
        with pytest.raises(SchemaVersionError, match="no upgrade"):
            get_db_session()

    def test_older_database_is_upgraded(self, db_url, monkeypatch):
        self.set_version(db_url, models.SCHEMA_VERSION - 1)
        ran = []
        monkeypatch.setitem(database.UPGRADES, models.SCHEMA_VERSION - 1, lambda connection: ran.append(connection))
        get_db_session().close()
        assert len(ran) == 1
        assert stored_version(db_url) == models.SCHEMA_VERSION

    def test_version_1_job_log_gains_unique_entry_ids(self, db_url):
        with get_engine(db_url).begin() as connection:
            connection.execute(text("DROP INDEX ux_job_log_entry_id"))
            connection.execute(text("ALTER TABLE job_log DROP COLUMN entry_id"))
        self.set_version(db_url, 1)
        with get_db_session() as db:
            now = get_current_time()
            fields = dict(request_type="t", units=1, request_datetime=now, response_datetime=now, file_name=None,
                          file_size=None, token_id=None, user_id=None, platform="pypi", run_status="success")
            db.add(models.Log(**fields, entry_id="same"))
            db.commit()
            db.add(models.Log(**fields, entry_id="same"))
            with pytest.raises(IntegrityError):
                db.commit()
        assert stored_version(db_url) == models.SCHEMA_VERSION


@pytest.mark.parametrize(
    "url, shown",
    [
        ("postgresql+psycopg://kestrove:s3cr3t-pw@127.0.0.1:{port}/kestrove", "kestrove:***@127.0.0.1:{port}"),
        ("sqlite:///{missing}/kestrove.db", "{missing}/kestrove.db"),
    ],
    ids=["postgres-closed-port", "sqlite-missing-folder"],
)
def test_unreachable_database_names_url_without_password(kestrove_home, monkeypatch, unused_port, url, shown):
    values = {"port": unused_port, "missing": (kestrove_home / "no" / "such" / "folder").as_posix()}
    monkeypatch.setenv("KESTROVE_DATABASE_URL", url.format(**values))
    # The session comes all the same, so a job's log entry can still be kept; its first use fails.
    db = get_db_session()
    with pytest.raises(OperationalError) as caught:
        db.execute(text("SELECT 1"))
    db.close()
    assert isinstance(caught.value, DatabaseUnavailableError)
    assert shown.format(**values) in str(caught.value)
    assert "s3cr3t-pw" not in str(caught.value)
    # Nothing half-made is kept: the next call tries again.
    assert url.format(**values) not in database._engines


@pytest.mark.postgres
def test_lost_postgres_database_is_reported_with_its_url(postgres_server, kestrove_home, monkeypatch):
    url = postgres_server.create_database()
    monkeypatch.setenv("KESTROVE_DATABASE_URL", url)
    get_db_session().close()
    postgres_server.drop_database(url)
    with pytest.raises(DatabaseUnavailableError, match="cannot connect to the database postgresql"):
        with get_db_session() as db:
            db.execute(text("SELECT 1"))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_gets_its_own_engine(db_url):
    parent_engine = get_engine()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        try:
            with get_db_session() as db:
                ok = db.get_bind() is not parent_engine and db.execute(text("SELECT 1")).scalar() == 1
            os.write(write, b"1" if ok else b"0")
        finally:
            os._exit(0)
    os.close(write)
    answer = os.read(read, 1)
    os.waitpid(pid, 0)
    os.close(read)
    assert answer == b"1"
    with get_db_session() as db:  # the parent's pool still works
        assert db.execute(text("SELECT 1")).scalar() == 1


WRITER = textwrap.dedent(
    """
    import sys
    from Kestrove.bi.database import get_db_session
    from Kestrove.bi.master_helper import get_current_time
    from Kestrove.bi.models import Log

    worker, rows = int(sys.argv[1]), int(sys.argv[2])
    for row in range(rows):
        db = get_db_session()
        try:
            now = get_current_time()
            db.add(Log(request_type="concurrency", units=1, request_datetime=now, response_datetime=now,
                       file_name=f"{worker}-{row}", file_size="0 bytes", token_id=worker, user_id=row,
                       platform="pypi", run_status="success"))
            db.commit()
        finally:
            db.close()
    """
)


def test_concurrent_processes_lose_and_duplicate_no_row(db_url):
    workers, rows = 4, 15
    # Each writer opens the fresh database itself, so they also race on creating the tables.
    processes = [
        subprocess.Popen([sys.executable, "-c", WRITER, str(w), str(rows)], stderr=subprocess.PIPE, text=True)
        for w in range(workers)
    ]
    errors = [process.communicate(timeout=120)[1] for process in processes]
    assert [process.returncode for process in processes] == [0] * workers, errors
    with get_db_session() as db:
        names = db.scalars(select(models.Log.file_name)).all()
        keys = db.scalars(select(models.Log.log_id)).all()
    assert sorted(names) == sorted(f"{w}-{r}" for w in range(workers) for r in range(rows))
    assert len(set(keys)) == workers * rows


def test_connection_to_a_replaced_sqlite_file_is_dropped(kestrove_home, sqlite_url, tmp_path):
    """SQLite reports a write to a file replaced under the connection with an extended read-only
    code (SQLITE_READONLY_DBMOVED, 8 | 4 << 8). That connection must leave the pool, or every later
    write through it fails the same way."""
    import shutil

    engine = get_engine(sqlite_url)
    path = tmp_path / "kestrove-test.db"
    with engine.connect() as connection:
        # Rollback-journal mode, as where WAL cannot be used: there a moved file is detected.
        assert connection.exec_driver_sql("PRAGMA journal_mode = DELETE").scalar() == "delete"
    shutil.copy(path, tmp_path / "copy.db")
    os.replace(tmp_path / "copy.db", path)
    with Session(bind=engine) as db:
        db.add(models.User(email="lost@example.org", username="lost"))
        with pytest.raises(DatabaseUnavailableError, match="readonly database") as caught:
            db.commit()
    if sys.version_info >= (3, 11):
        assert caught.value.orig.sqlite_errorcode == 1032
    with Session(bind=engine) as db:
        db.add(models.User(email="kept@example.org", username="kept"))
        db.commit()
    database.dispose_engine()
    with get_engine(sqlite_url).connect() as connection:
        assert connection.execute(select(models.User.username)).scalars().all() == ["kept"]
