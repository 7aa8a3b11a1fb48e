"""Job runs whose log row or failure mail meets a fault: nothing is lost, nothing is doubled.

Each case runs a real job (a stand-in engine, the real job log, token and mail) on SQLite
and on PostgreSQL, then counts the rows in the database, the mails in the outbox and the
items in the local journal, before and after the journal is replayed.
"""

from __future__ import annotations

import json
import mailbox
import os
import shutil
import signal
import sqlite3
import sys
import threading
import time

import pandas as pd
import pytest
from sqlalchemy import event, select, text
from sqlalchemy.exc import OperationalError
from sqlalchemy.orm import Session
from testkit import make_account

import Kestrove.Quillon as Q
from Kestrove.bi import database, journal, models
from Kestrove.bi.admin import auth
from Kestrove.bi.master import KestroveQuillon
from Kestrove.bi.master_helper import get_current_time

ENGINE_ERROR = "engine broke: column 'y' missing"
RESULT = {"model result": {"model_evaluation_results": [{"accuracy": 0.9}], "model_slug": "slug-1"}}


class StandInEngine(KestroveQuillon):
    """The real engine's start (which replays the journal), then a canned result or error."""

    fail = False

    def __init__(self, **options):
        super().__init__(**options)
        self.options = options

    def fit(self):
        if StandInEngine.fail:
            raise RuntimeError(ENGINE_ERROR)
        return RESULT


@pytest.fixture
def engine_stand_in(monkeypatch):
    monkeypatch.setattr(Q, "KestroveQuillon", StandInEngine)
    monkeypatch.setattr(StandInEngine, "fail", False)
    return StandInEngine


@pytest.fixture
def account(db_url, monkeypatch):
    # Short lock waits, so a locked database gives up quickly; set before the engine exists.
    monkeypatch.setattr(database, "SQLITE_BUSY_TIMEOUT", 0.3)
    made = make_account()
    return made.token, made.user_id


def rows():
    with Session(bind=database.get_engine()) as db:
        return [(r.run_status, r.file_name) for r in db.scalars(select(models.Log).order_by(models.Log.log_id))]


def mails(home):
    folder = home / "outbox"
    if not folder.is_dir():
        return []
    box = mailbox.Maildir(str(folder), create=False)
    return [box.get_message(key) for key in sorted(box.keys())]


def run(token, data, fail, **options):
    StandInEngine.fail = fail
    return Q.train("y", data, token, **options).fit()[-1]["completion status"]


# --- what the job hands its collaborators ----------------------------------------------------------


@pytest.mark.parametrize("fail", [False, True], ids=["success", "failure"])
@pytest.mark.parametrize(
    "case, stored",
    [("undecodable-name", "\\xff-train.csv"), ("number-as-filename", "5")],
)
def test_awkward_file_names_keep_their_row_and_mail(case, stored, fail, account, engine_stand_in, kestrove_home,
                                                    tmp_path, capsys):  # fmt: skip
    token, _ = account
    if case == "undecodable-name":
        path = os.path.join(os.fsdecode(bytes(tmp_path)), os.fsdecode(b"\xff-train.csv"))
        with open(path, "w") as handle:
            handle.write("y\n1\n")
        status = run(token, path, fail)
    else:
        status = run(token, pd.DataFrame({"y": [1, 0]}), fail, platform="azure", filename=5)
    assert status == ("job failed : " + ENGINE_ERROR if fail else "success")
    assert rows() == [("failure" if fail else "success", stored)]
    sent = mails(kestrove_home)
    assert len(sent) == (1 if fail else 0)
    if fail:
        assert f"Input file: {stored}" in sent[0].get_payload(decode=True).decode()
    assert journal.pending() == []


def test_token_of_a_str_subclass_is_refused_when_the_job_is_made(account, engine_stand_in):
    token, _ = account

    class Token(str):
        pass

    with pytest.raises(auth.InvalidTokenError, match="plain str.*Token"):
        Q.train("y", "train.csv", Token(token))
    assert rows() == []


# --- database faults --------------------------------------------------------------------------------


class Locked:
    """Another writer holds the job log's lock for longer than the lock wait."""

    def __init__(self, url):
        self.url, self.holder = url, None

    def inject(self):
        if self.url.startswith("sqlite"):
            self.holder = sqlite3.connect(self.url[len("sqlite:///"):], isolation_level=None)
            self.holder.execute("BEGIN IMMEDIATE")
        else:
            import psycopg

            self.holder = psycopg.connect(self.url.replace("postgresql+psycopg", "postgresql"))
            self.holder.execute("LOCK TABLE job_log IN ACCESS EXCLUSIVE MODE")

    def lift(self):
        if self.holder is not None:
            self.holder.rollback()
            self.holder.close()
            self.holder = None


class DiskFull:
    """SQLite: the file may not grow (max_page_count); PostgreSQL: the commit reports a full disk."""

    def __init__(self, url):
        self.url, self.monkeypatch, self.listener = url, pytest.MonkeyPatch(), None

    def inject(self):
        engine = database.get_engine()
        if self.url.startswith("sqlite"):
            def no_growth(dbapi_connection, record, proxy):
                pages = dbapi_connection.execute("PRAGMA page_count").fetchone()[0]
                dbapi_connection.execute(f"PRAGMA max_page_count = {pages}")

            self.listener = (engine, "checkout", no_growth)
            event.listen(*self.listener)
        else:
            import psycopg

            def full(session):
                raise OperationalError("COMMIT", {}, psycopg.errors.DiskFull("could not extend file: No space left"))

            self.monkeypatch.setattr(Session, "commit", full)

    def lift(self):
        if self.listener is not None:
            event.remove(*self.listener)
            self.listener = None
            database.dispose_engine()  # the connections keep their page limit
        self.monkeypatch.undo()


@pytest.fixture
def fault(request, db_url):
    made = Locked(db_url) if request.param == "locked" else DiskFull(db_url)
    yield made
    made.lift()


@pytest.mark.parametrize("fault", ["locked", "disk-full"], indirect=True)
@pytest.mark.parametrize("fail", [False, True], ids=["success", "failure"])
def test_entry_the_database_cannot_take_is_journaled_and_replayed_once(fault, fail, account, engine_stand_in,
                                                                       kestrove_home, capsys):  # fmt: skip
    token, _ = account
    # A long name needs new pages, which a full disk cannot give.
    job = Q.train("y", pd.DataFrame({"y": [1, 0]}), token, platform="azure", filename="n" * 20000)
    fault.inject()
    try:
        StandInEngine.fail = fail
        status = job.fit()[-1]["completion status"]
    finally:
        fault.lift()
    assert status == ("job failed : " + ENGINE_ERROR if fail else "success")
    err = capsys.readouterr().err
    assert "kestrove: warning:" in err and "kept in the journal" in err
    assert rows() == [] and mails(kestrove_home) == []
    [kept] = journal.pending()

    # A crash after the row was written but before the item was removed: the copy comes back.
    copy = kestrove_home / "copy.json"
    shutil.copy(kept, copy)
    report = journal.replay(database.get_engine())
    assert (report.rows_written, report.mails_queued, report.remaining) == (1, int(fail), 0)
    shutil.copy(copy, kept)
    StandInEngine.fail = False
    assert job.fit()[-1]["completion status"] == "success"  # its start replays the journal first

    status_kept = "failure" if fail else "success"
    assert [status for status, _ in rows()] == [status_kept, "success"]
    assert journal.pending() == []
    sent = mails(kestrove_home)
    assert len(sent) == int(fail)
    if fail:
        body = sent[0].get_payload(decode=True).decode()
        with Session(bind=database.get_engine()) as db:
            failed = db.scalar(select(models.Log.log_id).where(models.Log.run_status == "failure"))
        assert ENGINE_ERROR in body and f"Log entry:  {failed}\n" in body


def _interrupt_once_in_the_write(main, done):
    """Send Ctrl-C to the main thread once it is inside a job-log write (flush or commit)."""
    codes = {database.JobSession.flush.__code__, database.JobSession.commit.__code__}
    while not done.is_set():
        frame = sys._current_frames().get(main)
        while frame is not None and frame.f_code not in codes:
            frame = frame.f_back
        if frame is not None:
            signal.pthread_kill(main, signal.SIGINT)
            return
        time.sleep(0.005)  # polling for where the main thread is, not a wait for the outcome


@pytest.mark.parametrize("fail", [False, True], ids=["success", "failure"])
def test_ctrl_c_while_the_job_log_waits_for_a_lock_keeps_the_entry_and_its_mail(fail, account, engine_stand_in,
                                                                               kestrove_home, capsys, monkeypatch):
    if threading.current_thread() is not threading.main_thread() or not hasattr(signal, "pthread_kill"):
        pytest.skip("Ctrl-C reaches the main thread only, sent by pthread_kill")
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        pytest.skip("SIGINT is ignored in this process (started under nohup or as a background job)")
    token, _ = account
    # The usual lock wait, long enough that a Ctrl-C held up until its end is told apart.
    monkeypatch.setattr(database, "SQLITE_BUSY_TIMEOUT", 30.0)
    database.dispose_engine()
    job = Q.train("y", pd.DataFrame({"y": [1, 0]}), token)
    locked, done = Locked(os.environ["KESTROVE_DATABASE_URL"]), threading.Event()
    sender = threading.Thread(target=_interrupt_once_in_the_write, args=(threading.main_thread().ident, done))
    locked.inject()
    interrupted = False
    try:
        StandInEngine.fail = fail
        sender.start()
        try:
            job.fit()
        except KeyboardInterrupt:
            interrupted = True  # either way it is the job's to report; what it kept is checked below
    finally:
        done.set()
        sender.join()
        locked.lift()
    assert rows() == [] and mails(kestrove_home) == [], interrupted
    [kept] = journal.pending()
    record = json.loads(kept.read_text())
    assert record["reason"] == "interrupted (Ctrl-C) while it was being written"
    assert (record["entry"].get("mail_error") == ENGINE_ERROR) == fail
    report = journal.replay(database.get_engine())
    assert (report.rows_written, report.mails_queued, report.remaining) == (1, int(fail), 0)
    assert [status for status, _ in rows()] == ["failure" if fail else "success"]
    assert len(mails(kestrove_home)) == int(fail)


class CtrlC:
    """Ctrl-C at a chosen point of the job-log write, the same point on every run.

    ``at_flush``: as the write starts, before it has taken anything; ``at_ping``: as the pool
    checks the connection it hands to the write; ``twice``: at the ping, then again while the
    entry is being written to the journal.
    """

    def __init__(self, where):
        self.where, self.monkeypatch, self.armed = where, pytest.MonkeyPatch(), {"ping": 1, "journal": 0}

    def inject(self):
        if self.where == "at_flush":
            self._at_first_line_of(database.JobSession.flush)
            return
        if self.where == "twice":
            self.armed["journal"] = 1
        dialect = database.get_engine().dialect
        ping, write = dialect.do_ping, journal._write

        def do_ping(dbapi_connection):
            return ping(dbapi_connection) and self._fire("ping")

        def interrupted_write(record, stem):
            self._fire("journal")
            return write(record, stem)

        self.monkeypatch.setattr(dialect, "do_ping", do_ping)
        self.monkeypatch.setattr(journal, "_write", interrupted_write)

    def _fire(self, point):
        if self.armed[point]:
            self.armed[point] -= 1
            raise KeyboardInterrupt
        return True

    def _at_first_line_of(self, function):
        # What the interpreter does when a signal is pending: raise at the next line it runs.
        def local(frame, event, arg):
            sys.settrace(None)
            raise KeyboardInterrupt

        def tracer(frame, event, arg):
            return local if frame.f_code is function.__code__ else None

        sys.settrace(tracer)

    def lift(self):
        sys.settrace(None)
        self.monkeypatch.undo()


@pytest.mark.parametrize("where", ["at_flush", "at_ping", "twice"])
@pytest.mark.parametrize("fail", [False, True], ids=["success", "failure"])
def test_ctrl_c_anywhere_in_the_job_log_write_keeps_the_entry(where, fail, account, engine_stand_in, kestrove_home):
    token, _ = account
    job = Q.train("y", pd.DataFrame({"y": [1, 0]}), token)
    StandInEngine.fail = fail
    ctrl_c = CtrlC(where)
    ctrl_c.inject()
    try:
        job.fit()  # the job's log block ends the interruption there; either way its entry is kept
    except KeyboardInterrupt:
        pass
    finally:
        ctrl_c.lift()
    assert rows() == [] and mails(kestrove_home) == []
    [kept] = journal.pending()
    record = json.loads(kept.read_text())
    assert record["reason"] == "interrupted (Ctrl-C) while it was being written"
    assert record["entry"]["run_status"] == ("failure" if fail else "success")
    assert (record["entry"].get("mail_error") == ENGINE_ERROR) == fail
    report = journal.replay(database.get_engine())
    assert (report.rows_written, report.mails_queued, report.remaining) == (1, int(fail), 0)
    assert len(rows()) == 1 and len(mails(kestrove_home)) == int(fail)


def test_unwritable_journal_still_reports_the_entry(account, engine_stand_in, kestrove_home, capsys, monkeypatch):
    token, _ = account
    job = Q.train("y", "train.csv", token)
    (kestrove_home / "journal").write_text("not a folder")
    locked = Locked(os.environ["KESTROVE_DATABASE_URL"])
    locked.inject()
    try:
        assert job.fit()[-1]["completion status"] == "success"
    finally:
        locked.lift()
    err = capsys.readouterr().err
    assert "cannot be kept in the journal either" in err and '"request_type": "quillon-train"' in err


def test_database_file_is_private_to_its_owner(tmp_path, monkeypatch):
    home = tmp_path / "fresh-home"
    monkeypatch.setenv("KESTROVE_HOME", str(home))
    monkeypatch.delenv("KESTROVE_DATABASE_URL", raising=False)
    database.dispose_engine()
    try:
        with database.get_db_session() as db:
            db.execute(text("SELECT 1"))
        assert (home.stat().st_mode & 0o777, (home / "kestrove.db").stat().st_mode & 0o777) == (0o700, 0o600)
    finally:
        database.dispose_engine()


def _kept_entry(request_type="quillon-train"):
    entry = {name: None for name in journal.LOG_FIELDS}
    entry.update(request_type=request_type, units=1, request_datetime=get_current_time(),
                 response_datetime=get_current_time(), platform="pypi", run_status="success", entry_id="e" * 32)
    [path] = journal.keep_log_entries([entry], OSError("database is locked"))
    return path


@pytest.mark.parametrize("replay_on_start, replayed", [(None, True), ("1", True), ("0", False)])
def test_a_job_start_replays_the_journal_and_a_session_does_not(replay_on_start, replayed, account, db_url,
                                                                 kestrove_home, monkeypatch):  # fmt: skip
    token, user_id = account
    path = _kept_entry()
    with database.get_db_session() as db:
        assert db.get(models.User, user_id).username == "ann"  # the session reads and writes as ever
        db.commit()
    assert journal.pending() == [path] and rows() == []
    if replay_on_start is not None:
        monkeypatch.setenv("KESTROVE_REPLAY_ON_START", replay_on_start)

    # The real engine, scoring with a model that does not exist: its start, then a failed run.
    status = Q.score(test_data=pd.DataFrame({"x": [1.0]}), training_slug="no-such-model", token=token).fit()[-1]
    assert status["completion status"].startswith("job failed : ")
    assert [status for status, _ in rows()] == (["success", "failure"] if replayed else ["failure"])
    assert journal.pending() == ([] if replayed else [path])


# --- mail faults ------------------------------------------------------------------------------------


class Deliveries:
    async def handle_DATA(self, server, session, envelope):
        self.received.append(list(envelope.rcpt_tos))
        return "250 OK"

    def __init__(self):
        self.received = []


def _point_at(monkeypatch, port):
    for name, value in [("HOST", "127.0.0.1"), ("PORT", str(port)), ("SECURITY", "none"), ("TIMEOUT", "3"),
                        ("SENDER", "jobs@kestrove.example")]:  # fmt: skip
        monkeypatch.setenv("KESTROVE_SMTP_" + name, value)


def _set_email(user_id, email):
    with Session(bind=database.get_engine()) as db:
        db.get(models.User, user_id).email = email
        db.commit()


@pytest.mark.parametrize("trigger", ["malformed-sender", "malformed-recipient", "server-away", "outbox-unwritable"])
def test_failure_mail_that_cannot_go_now_is_sent_once_later(trigger, account, engine_stand_in, kestrove_home,
                                                           monkeypatch, unused_port, capsys):  # fmt: skip
    from aiosmtpd.controller import Controller

    from Kestrove.bi.scheduler_tasks.subscription_mail import retry_kept_mail

    token, user_id = account
    job = Q.train("y", "train.csv", token)
    _point_at(monkeypatch, unused_port)  # nothing listens there yet
    if trigger == "malformed-sender":
        monkeypatch.setenv("KESTROVE_SMTP_SENDER", "jobs at kestrove")
    elif trigger == "malformed-recipient":
        _set_email(user_id, "ann@")
    elif trigger == "outbox-unwritable":
        for name in ("HOST", "PORT", "SECURITY", "TIMEOUT", "SENDER"):
            monkeypatch.delenv("KESTROVE_SMTP_" + name)
        (kestrove_home / "outbox").write_text("in the way")
    StandInEngine.fail = True
    assert job.fit()[-1]["completion status"] == "job failed : " + ENGINE_ERROR
    assert [status for status, _ in rows()] == ["failure"]

    if trigger == "outbox-unwritable":
        assert "the mail is kept in the journal" in capsys.readouterr().err
        (kestrove_home / "outbox").unlink()
        assert journal.replay(database.get_engine()).messages_moved == 1
        assert journal.replay(database.get_engine()).messages_moved == 0
        [mail] = mails(kestrove_home)
        assert mail["To"] == "ann@example.org" and ENGINE_ERROR in mail.get_payload(decode=True).decode()
        return

    [kept] = mails(kestrove_home)
    assert kept["X-Kestrove-Outbox-State"] == "pending" and kept["X-Kestrove-Outbox-Reason"]
    if trigger == "malformed-sender":
        monkeypatch.setenv("KESTROVE_SMTP_SENDER", "jobs@kestrove.example")
    elif trigger == "malformed-recipient":
        _set_email(user_id, "ann@example.org")
    handler = Deliveries()
    controller = Controller(handler, hostname="127.0.0.1", port=unused_port)
    controller.start()
    try:
        assert retry_kept_mail().sent == 1
        assert retry_kept_mail().sent == 0
    finally:
        controller.stop()
    assert handler.received == [["ann@example.org"]]
    assert [status for status, _ in rows()] == ["failure"]


def test_mail_whose_connection_broke_after_the_data_is_delivered_once(account, engine_stand_in, kestrove_home,
                                                                      monkeypatch, drops_after_data):  # fmt: skip
    from Kestrove.bi.scheduler_tasks.subscription_mail import retry_kept_mail

    token, _ = account
    _point_at(monkeypatch, drops_after_data.port)
    assert run(token, "train.csv", fail=True) == "job failed : " + ENGINE_ERROR
    assert [status for status, _ in rows()] == ["failure"]
    [kept] = mails(kestrove_home)
    assert kept["X-Kestrove-Outbox-State"] == "may-have-been-delivered"
    assert retry_kept_mail().sent == 0
    assert drops_after_data.received == 1


# --- the journal's items: written whole, replayed in order, the unusable set aside --------------------


def entry(name, **changes):
    now = "2026-03-01T08:00:00+00:00"
    values = dict(request_type="quillon-train", units=1, request_datetime=now, response_datetime=now,
                  file_name=name, file_size="10 bytes", token_id=None, user_id=None, platform="pypi",
                  run_status="success", entry_id=models.new_entry_id())  # fmt: skip
    values.update(changes)
    return values


def keep(*names):
    from datetime import datetime

    kept = []
    for name in names:
        values = entry(name)
        for field in ("request_datetime", "response_datetime"):
            values[field] = datetime.fromisoformat(values[field])
        [path] = journal.keep_log_entries([values], OSError("database is locked"))
        kept.append(path)
    return kept


def test_item_is_staged_synced_and_then_renamed_into_place(kestrove_home, monkeypatch):
    events, opened = [], {}
    real_open, real_fsync, real_replace = os.open, os.fsync, os.replace

    def spy_open(path, *args, **kwargs):
        fd = real_open(path, *args, **kwargs)
        opened[fd] = str(path)
        return fd

    def spy_fsync(fd):
        events.append(("fsync", opened.get(fd)))
        return real_fsync(fd)

    def spy_replace(source, target):
        events.append(("replace", str(source), str(target)))
        return real_replace(source, target)

    monkeypatch.setattr(os, "open", spy_open)
    monkeypatch.setattr(os, "fsync", spy_fsync)
    monkeypatch.setattr(os, "replace", spy_replace)
    [path] = keep("a.csv")
    staged = str(kestrove_home / "journal" / "tmp" / path.name)
    assert events.index(("fsync", staged)) < events.index(("replace", staged, str(path)))
    assert list((kestrove_home / "journal" / "tmp").iterdir()) == []
    assert '"file_name": "a.csv"' in path.read_text()


def stored_names():
    with Session(bind=database.get_engine()) as db:
        return list(db.scalars(select(models.Log.file_name).order_by(models.Log.log_id)))


def test_replay_writes_oldest_first_and_stops_where_the_database_refuses(db_url, kestrove_home, monkeypatch):
    engine = database.get_engine()
    keep("a.csv", "b.csv", "c.csv")
    locked, store, calls = Locked(db_url), journal._store_entry, []

    def lock_on_the_second(*args):
        calls.append(args)
        if len(calls) == 2:
            locked.inject()
        return store(*args)

    monkeypatch.setattr(journal, "_store_entry", lock_on_the_second)
    try:
        report = journal.replay(engine)
    finally:
        locked.lift()
    assert stored_names() == ["a.csv"]
    assert (report.rows_written, report.remaining, len(report.problems)) == (1, 2, 1)
    assert ['"b.csv"' in p.read_text() for p in journal.pending()] == [True, False]
    monkeypatch.setattr(journal, "_store_entry", store)
    assert journal.replay(engine).rows_written == 2
    assert stored_names() == ["a.csv", "b.csv", "c.csv"]


UNUSABLE = {
    "not-json": b"{\"kind\": \"log\", ",
    "not-ascii": "{\"kind\": \"log\", \"entry\": \"\u00e9\"}".encode("utf-8"),
    "list": b"[]",
    "null": b"null",
    "no-kind": b"{}",
    "no-entry": b"{\"kind\": \"log\"}",
    "missing-key": {"kind": "log", "entry": {k: v for k, v in entry("x").items() if k != "request_type"}},
    "time-as-number": {"kind": "log", "entry": entry("x", request_datetime=5)},
    "time-not-iso": {"kind": "log", "entry": entry("x", response_datetime="yesterday")},
    "units-as-text": {"kind": "log", "entry": entry("x", units="1")},
    "units-too-big": {"kind": "log", "entry": entry("x", units=2**70)},
    "entry-id-path": {"kind": "log", "entry": entry("x", entry_id="../../x")},
    "deep": b"[" * 200_000 + b"]" * 200_000,
    "message-key-path": {"kind": "message", "key": "../../../../x", "message": "Subject: hi\n\nbody\n"},
    "mail-without-log-id": {"kind": "mail-for-log", "mail": {}},
    "unknown-kind": {"kind": "recipe"},
}


def test_items_that_cannot_be_used_are_set_aside_and_the_rest_replayed(db_url, kestrove_home, capsys):
    engine = database.get_engine()
    folder = kestrove_home / "journal"
    keep("first.csv")
    for number, (case, item) in enumerate(UNUSABLE.items()):
        data = item if isinstance(item, bytes) else json.dumps(item).encode()
        (folder / f"{journal.pending()[-1].name[:20]}-{number:03d}-{case}.json").write_bytes(data)
    keep("last.csv")
    capsys.readouterr()

    report = journal.replay(engine)
    assert stored_names() == ["first.csv", "last.csv"]
    assert (report.rows_written, report.remaining, report.problems) == (2, 0, [])
    assert journal.pending() == []
    aside = folder / "unreadable"
    names = sorted(p.name for p in aside.glob("*.json"))
    assert [name.split("-", 2)[2][:-5] for name in names] == list(UNUSABLE)
    err = capsys.readouterr().err
    for name in names:
        assert f"journal item {name} cannot be replayed (" in err
        assert (aside / (name + ".reason")).read_text().strip()
    assert not (kestrove_home.parent.parent / "x").exists()  # the kept message's key was not used as a path
    assert not list(kestrove_home.glob("outbox/new/*"))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the memory limit is set with setrlimit")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory cannot be reserved under the address-space limit")
def test_an_item_too_large_to_read_is_set_aside_unread_and_the_next_replayed(db_url, kestrove_home):
    import resource
    import subprocess

    database.get_engine()
    keep("after.csv")
    huge = kestrove_home / "journal" / "00000000000000000000-huge.json"  # sorts first
    with open(huge, "wb") as handle:
        handle.truncate(3 << 30)  # sparse: takes no disk, and no memory unless it is read

    def memory_limit():
        resource.setrlimit(resource.RLIMIT_AS, (5 << 29, 5 << 29))  # 2.5 GB

    done = subprocess.run([sys.executable, "-m", "Kestrove", "logs", "--replay"], preexec_fn=memory_limit,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("1 job-log entry written") and "1 item(s) that cannot be used" in done.stdout
    assert stored_names() == ["after.csv"] and journal.pending() == []
    aside = kestrove_home / "journal" / "unreadable"
    assert (aside / huge.name).stat().st_size == 3 << 30
    reason = (aside / (huge.name + ".reason")).read_text()
    assert f"{3 << 30} bytes, more than the {journal.MAX_ITEM_BYTES} bytes" in reason
    assert f"journal item {huge.name} cannot be replayed ({3 << 30} bytes" in done.stderr


@pytest.mark.parametrize(
    "log_id, user_id, replayed",
    [
        (7, "me", True),
        ("7", "me", False),
        (True, "me", False),
        (False, "me", False),
        (7.0, "me", False),
        (None, "me", False),
        (7, "1", False),
        (7, True, False),
    ],
)
def test_a_failure_mail_is_replayed_only_with_a_numeric_log_id_and_user_id(db_url, kestrove_home, capsys, log_id,
                                                                           user_id, replayed):  # fmt: skip
    with database.get_db_session() as db:
        user = auth.create_user(db, "ann@example.org", "ann")
        db.commit()
        me = user.user_id
    mail = {"user_id": me if user_id == "me" else user_id, "file_name": "a.csv", "error": "boom",
            "job_type": "quillon-train", "platform": "pypi"}  # fmt: skip
    [path] = [journal.keep_mail_for_log(log_id, mail, OSError("database is locked"))]
    capsys.readouterr()

    report = journal.replay(database.get_engine())
    assert journal.pending() == []
    assert (report.mails_queued, len(report.set_aside)) == ((1, 0) if replayed else (0, 1))
    assert len(mails(kestrove_home)) == report.mails_queued
    if not replayed:
        assert (kestrove_home / "journal" / "unreadable" / path.name).is_file()
        assert f"journal item {path.name} cannot be replayed (" in capsys.readouterr().err


def read_only(engine, url):
    """The database refuses every write: a file opened read-only, a server in read-only mode."""
    statement = "PRAGMA query_only = ON" if url.startswith("sqlite") else "SET default_transaction_read_only = on"

    def refuse_writes(dbapi_connection, record):
        cursor = dbapi_connection.cursor()
        cursor.execute(statement)
        cursor.close()
        if not url.startswith("sqlite"):
            dbapi_connection.commit()

    refusing = database._create_engine(url)
    event.listen(refusing, "connect", refuse_writes)
    return refusing


def test_replay_stops_at_an_item_the_database_refuses_and_keeps_the_rest_in_order(db_url, kestrove_home):
    engine = database.get_engine()
    keep("a.csv", "b.csv", "c.csv")
    kept = journal.pending()
    refusing = read_only(engine, db_url)
    try:
        report = journal.replay(refusing)
    finally:
        refusing.dispose()
    assert (report.rows_written, report.remaining, report.set_aside) == (0, 3, [])
    [problem] = report.problems
    assert problem.startswith(kept[0].name) and "read" in problem.lower()
    assert journal.pending() == kept
    assert journal.replay(engine).rows_written == 3
    assert stored_names() == ["a.csv", "b.csv", "c.csv"]


def test_replay_stops_at_a_mail_the_outbox_cannot_take_now_and_keeps_the_rest_in_order(db_url, kestrove_home):
    with database.get_db_session() as db:
        user = auth.create_user(db, "ann@example.org", "ann")
        db.commit()
        mail = {"user_id": user.user_id, "file_name": "a.csv", "error": "boom", "job_type": "quillon-train",
                "platform": "pypi"}  # fmt: skip
    journal.keep_mail_for_log(7, mail, OSError("database is locked"))
    keep("b.csv")
    kept = journal.pending()
    (kestrove_home / "outbox").write_text("in the way")  # the outbox folder cannot be made
    report = journal.replay(database.get_engine())
    assert (report.rows_written, report.mails_queued, report.remaining, report.set_aside) == (0, 0, 2, [])
    [problem] = report.problems
    assert problem.startswith(kept[0].name)
    assert journal.pending() == kept and stored_names() == []
    (kestrove_home / "outbox").unlink()
    report = journal.replay(database.get_engine())
    assert (report.rows_written, report.mails_queued, report.remaining) == (1, 1, 0)
    assert stored_names() == ["b.csv"] and len(mails(kestrove_home)) == 1


@pytest.mark.parametrize("fault, kept", [
    ("database away for the owner's lookup", 1),
    ("Ctrl-C as the mail returns", 0),  # the mail went to the outbox: nothing to keep
])
def test_failure_mail_whose_owner_cannot_be_read_waits_in_the_journal(fault, kept, account, engine_stand_in,
                                                                      kestrove_home, monkeypatch):  # fmt: skip
    token, _ = account
    job = Q.train("y", "train.csv", token)
    engine = database.get_engine()

    def owner_unreadable(conn, cursor, statement, parameters, context, executemany):
        if "FROM users" in statement:
            raise OperationalError(statement, {}, sqlite3.OperationalError("unable to open database file"))

    def interrupted(real):
        def send(*args, **kwargs):
            real(*args, **kwargs)
            raise KeyboardInterrupt

        return send

    if kept:
        event.listen(engine, "before_cursor_execute", owner_unreadable)
    else:
        monkeypatch.setattr(Q, "send_error_notification_mail", interrupted(Q.send_error_notification_mail))
    StandInEngine.fail = True
    try:
        assert job.fit()[-1]["completion status"] == "job failed : " + ENGINE_ERROR
    finally:
        if kept:
            event.remove(engine, "before_cursor_execute", owner_unreadable)
    assert [status for status, _ in rows()] == ["failure"]
    assert len(journal.pending()) == kept and len(mails(kestrove_home)) == 1 - kept

    report = journal.replay(engine)
    assert (report.rows_written, report.mails_queued, report.remaining) == (0, kept, 0)
    [mail] = mails(kestrove_home)
    with Session(bind=engine) as db:
        failed = db.scalar(select(models.Log.log_id))
    body = mail.get_payload(decode=True).decode()
    assert mail["To"] == "ann@example.org" and ENGINE_ERROR in body and f"Log entry:  {failed}\n" in body
