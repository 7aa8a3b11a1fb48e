"""Job runs whose database or mail server fails at each step of the job log, on real servers.

A job is built against a real database with a real token, then its ``get_db_session`` is
wrapped: the wrapper hands out real sessions (behind a thin proxy) and brings the fault
about just before the chosen step runs. Afterwards the fault is lifted and the database is
read from a new engine, so the rows counted are the ones that really reached it.

Faults:

* ``readonly`` (SQLite): the database file and its write-ahead log are made immutable with
  ``chattr +i``, which holds for root too (plain permissions do not) and also stops the
  connections that are already open. The shared-memory index stays writable: SQLite maps
  it, and a write into an immutable mapping kills the process with SIGBUS.
* ``killed`` (PostgreSQL): the server end of every connection to the database is terminated
  with ``pg_terminate_backend``, from a connection of its own.
* ``stopped`` (PostgreSQL): a cluster private to this module is shut down (``pg_ctl stop -m
  fast``) and started again afterwards on the same port.

A proxy session takes a connection before the fault when the step is ``flush``, ``commit``
or ``query``, so the fault hits a connection in use, as it would in the middle of a block;
at ``open`` the fault comes before the session exists and the pool still holds the
construction's connection, and at ``first-open`` the process has no engine yet either.
"""

from __future__ import annotations

import mailbox
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, List, Optional, Tuple

import pandas as pd
import pytest
from testkit import clean_env, make_account
from sqlalchemy import create_engine, select

import Kestrove.Quillon as Q
from Kestrove.bi import database, journal, models, settings
from Kestrove.bi.master import KestroveQuillon

ENGINE_ERROR = "engine broke: column 'y' missing"
RESULT = {
    "model result": {"model_evaluation_results": [{"algorithm": "RF", "accuracy": 0.9}], "model_slug": "slug-1"},
    "score result": {"prediction rules": ["a > 1"], "predicted data": {"p": [1, 0]}},
}


class FastEngine(KestroveQuillon):
    """Stands in for the modelling engine: starts as it does (replaying the journal), then
    answers at once, or raises when told to."""

    fail = False

    def __init__(self, **options):
        super().__init__(**options)
        self.options = options

    def fit(self):
        if FastEngine.fail:
            raise RuntimeError(ENGINE_ERROR)
        return RESULT


@pytest.fixture
def fast_engine(monkeypatch):
    monkeypatch.setattr(Q, "KestroveQuillon", FastEngine)
    monkeypatch.setattr(FastEngine, "fail", False)
    return FastEngine


def stored_rows(url: str) -> List[Tuple[int, str, object]]:
    """(log_id, run_status, request time) of every job-log row, read through an engine of its own."""
    engine = create_engine(url)
    try:
        with engine.connect() as connection:
            query = select(models.Log.log_id, models.Log.run_status, models.Log.request_datetime)
            return [tuple(row) for row in connection.execute(query.order_by(models.Log.log_id))]
    finally:
        engine.dispose()


def outbox_count(home: Path) -> int:
    folder = home / "outbox"
    return len(mailbox.Maildir(str(folder), create=False)) if folder.exists() else 0


# --- faults -----------------------------------------------------------------------------------


class ReadOnlyFile:
    name = "readonly"

    def __init__(self, path: Path):
        self.files: List[Path] = []
        self.path = path

    def inject(self) -> int:
        self.files = [p for p in (self.path, Path(f"{self.path}-wal")) if p.exists()]
        subprocess.run(["chattr", "+i", *map(str, self.files)], check=True)
        return len(self.files)

    def lift(self) -> None:
        if self.files:
            subprocess.run(["chattr", "-i", *map(str, self.files)], check=True)
            self.files = []


class KilledConnections:
    name = "killed"

    def __init__(self, server, url: str):
        from sqlalchemy.engine import make_url

        self.server, self.database = server, make_url(url).database

    def inject(self) -> int:
        import psycopg

        conninfo = f"host=127.0.0.1 port={self.server.port} user=postgres dbname=postgres"
        with psycopg.connect(conninfo, autocommit=True) as admin:
            # The second argument waits until each server process has gone.
            killed = admin.execute(
                "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
                "WHERE datname = %s AND pid <> pg_backend_pid()",
                (self.database,),
            ).fetchone()[0]
        return killed

    def lift(self) -> None:
        pass


class StoppedServer:
    name = "stopped"

    def __init__(self, server):
        self.server, self.halted = server, False

    def inject(self) -> int:
        self.server.halt()
        self.halted = True
        return 1

    def lift(self) -> None:
        if self.halted:
            self.server.resume()
            self.halted = False


class FaultySession:
    """A real session whose ``step`` is preceded by the fault; remembers what each call raised."""

    def __init__(self, real, step: Optional[str], bring_fault: Callable[[], None], journal: list):
        self.real, self.step, self.bring_fault, self.journal = real, step, bring_fault, journal

    def _call(self, name, *args):
        if name == self.step:
            self.real.connection()  # the fault must hit a connection in use
            self.bring_fault()
        try:
            result = getattr(self.real, name)(*args)
        except Exception as error:
            self.journal.append((name, type(error).__name__))
            raise
        self.journal.append((name, "ok"))
        return result

    def add(self, row):
        return self._call("add", row)

    def flush(self):
        return self._call("flush")

    def commit(self):
        return self._call("commit")

    def query(self, *entities):
        return self._call("query", *entities)

    def close(self):
        return self._call("close")


class Injector:
    """Wraps the job facade's ``get_db_session`` so that the fault comes at ``step`` of the next block."""

    def __init__(self, fault, step: str, monkeypatch):
        self.fault, self.step, self.journal = fault, step, []
        self.fired: List[int] = []
        real = database.get_db_session

        def get_db_session():
            if self.step in ("open", "first-open") and not self.fired:
                if self.step == "first-open":
                    database.dispose_engine()  # as in a process that has not opened the database yet
                self.bring_fault()
            try:
                session = real()
            except Exception as error:
                self.journal.append(("get_db_session", type(error).__name__))
                raise
            self.journal.append(("get_db_session", "ok"))
            step = None if self.fired else self.step
            return FaultySession(session, step, self.bring_fault, self.journal)

        monkeypatch.setattr(Q, "get_db_session", get_db_session)

    def bring_fault(self) -> None:
        self.fired.append(self.fault.inject())

    def calls(self, name: str) -> List[str]:
        return [outcome for called, outcome in self.journal if called == name]


# --- the fault table ------------------------------------------------------------------------------

# fault, step, run, run statuses of the rows stored while the fault lasts, mails sent meanwhile.
# Reads still work on a read-only file, so the failure block finds the user and mails.
# A killed idle connection is replaced by the pool's ping before the block uses it.
CASES = [
    ("readonly", "first-open", "success", [], 0),
    ("readonly", "first-open", "failure", [], 0),
    ("readonly", "open", "success", [], 0),
    ("readonly", "open", "failure", [], 0),
    ("readonly", "flush", "success", [], 0),
    ("readonly", "flush", "failure", [], 0),
    ("readonly", "commit", "success", [], 0),
    ("readonly", "commit", "failure", [], 0),
    ("readonly", "query", "failure", ["failure"], 1),
    ("killed", "open", "success", ["success"], 0),
    ("killed", "open", "failure", ["failure"], 1),
    ("killed", "flush", "success", [], 0),
    ("killed", "flush", "failure", [], 0),
    ("killed", "commit", "success", [], 0),
    ("killed", "commit", "failure", [], 0),
    ("killed", "query", "failure", ["failure"], 0),
    ("stopped", "first-open", "success", [], 0),
    ("stopped", "first-open", "failure", [], 0),
    ("stopped", "open", "success", [], 0),
    ("stopped", "open", "failure", [], 0),
    ("stopped", "flush", "success", [], 0),
    ("stopped", "flush", "failure", [], 0),
    ("stopped", "commit", "success", [], 0),
    ("stopped", "commit", "failure", [], 0),
    ("stopped", "query", "failure", ["failure"], 0),
]


def _immutable_supported(folder: Path) -> Optional[str]:
    """None when ``chattr +i`` works on files in ``folder``, else why not."""
    if shutil.which("chattr") is None:
        return "chattr is not installed"
    probe = folder / "chattr-probe"
    probe.write_bytes(b"")
    try:
        done = subprocess.run(["chattr", "+i", str(probe)], capture_output=True, text=True)
        if done.returncode != 0:
            return f"chattr +i refused: {done.stderr.strip()}"
        subprocess.run(["chattr", "-i", str(probe)], check=True)
        return None
    finally:
        probe.unlink()


@pytest.fixture
def target(request, kestrove_home, monkeypatch):
    """(fault, URL) for the case's fault: a fresh SQLite file, or a fresh database on the private cluster."""
    kind = request.param
    if kind == "readonly":
        reason = _immutable_supported(kestrove_home)
        if reason is not None:
            message = f"the read-only file fault needs an immutable flag: {reason}"
            if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
                pytest.fail(message, pytrace=False)  # CI must not pass by skipping
            pytest.skip(message)
        path = kestrove_home / "faults.db"
        url = "sqlite:///" + path.as_posix()
        fault = ReadOnlyFile(path)
        server = None
    else:
        server = request.getfixturevalue("private_postgres_server")
        url = server.create_database()
        fault = KilledConnections(server, url) if kind == "killed" else StoppedServer(server)
    monkeypatch.setenv("KESTROVE_DATABASE_URL", url)
    try:
        yield fault, url
    finally:
        fault.lift()
        database.dispose_engine()
        if server is not None:
            server.drop_database(url)


def _case_param(fault, step, run, rows, mails):
    marks = [pytest.mark.postgres] if fault != "readonly" else []
    return pytest.param(fault, step, run, rows, mails, id=f"{fault}-{step}-{run}", marks=marks)


@pytest.mark.parametrize("target, step, run, rows, mails", [_case_param(*c) for c in CASES], indirect=["target"])
def test_database_lost_at_each_job_log_step(target, step, run, rows, mails, fast_engine, kestrove_home, monkeypatch, capsys):
    fault, url = target
    token, user_id, token_id = make_account()
    job = Q.train("y", "no/such/train.csv", token, model_directory=str(kestrove_home / "models"))
    injector = Injector(fault, step, monkeypatch)
    FastEngine.fail = run == "failure"
    before = stored_rows(url)

    try:
        result = job.fit()
    finally:
        fault.lift()

    assert injector.fired and injector.fired[0] >= 1, "the fault was never brought about"
    if run == "success":
        assert result == ("slug-1", {"completion status": "success", "completion time": "0 Seconds",
                                     "model_evaluation_metrics": RESULT["model result"]["model_evaluation_results"]})
        assert capsys.readouterr().out == str(pd.DataFrame(RESULT["model result"]["model_evaluation_results"])) + "\n"
    else:
        assert result == (None, {"completion status": "job failed : " + ENGINE_ERROR})
        assert capsys.readouterr().out.splitlines() == [ENGINE_ERROR]
    # Every session the block opened was closed, and the close itself never failed.
    assert injector.calls("close") == ["ok"] * injector.calls("get_db_session").count("ok")
    if rows:
        assert injector.calls("commit") == ["ok"]
    else:
        assert "ok" not in injector.calls("commit")
        assert any(outcome != "ok" for _, outcome in injector.journal), injector.journal
    assert outbox_count(kestrove_home) == mails

    found = stored_rows(url)
    assert before == []
    assert [status for _, status, _ in found] == rows

    # What the database did not take waits in the journal: the entry, or the mail of a stored row.
    assert len(journal.pending()) == (0 if rows and mails == (run == "failure") else 1)

    # Once the fault is gone the same job logs again, exactly once, on the engine it already has;
    # its start writes out the journal first, so no run is lost and none is doubled.
    monkeypatch.setattr(Q, "get_db_session", database.get_db_session)
    FastEngine.fail = False
    assert job.fit()[-1]["completion status"] == "success"
    after = stored_rows(url)
    assert [status for _, status, _ in after] == [run, "success"]
    assert after[: len(found)] == found
    assert len({request for _, _, request in after}) == len(after)
    assert journal.pending() == []
    assert outbox_count(kestrove_home) == (1 if run == "failure" else 0)


# --- mail server faults ---------------------------------------------------------------------------


class ScriptedSMTP:
    """A loopback server whose every connection is handled by ``behaviour``; counts connections."""

    def __init__(self, behaviour: str):
        self.behaviour, self.connections = behaviour, 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.held: List[socket.socket] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        self.listener.settimeout(0.05)
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            if self.behaviour == "refuses":
                conn.sendall(b"554 5.3.2 no mail service here\r\n")
                conn.close()
            elif self.behaviour == "busy":
                conn.sendall(b"421 4.3.2 too busy, try later\r\n")
                conn.close()
            elif self.behaviour == "hangs":
                self.held.append(conn)  # says nothing, closes nothing
            elif self.behaviour == "drops":
                conn.sendall(b"220 kestrove.test ESMTP\r\n")
                conn.recv(1024)  # the greeting of the client
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()  # a reset, mid-conversation

    def stop(self) -> None:
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()
        for conn in self.held:
            conn.close()


SLACK = 2.0  # the job's own work, on a quiet machine


# The retried cases have time for all three attempts (the pauses add up to 1.25 s).
@pytest.mark.parametrize(
    "behaviour, timeout, attempts",
    [
        ("absent", 3.0, None),  # nothing listens: connection refused, retried
        ("refuses", 3.0, 1),  # a permanent refusal in the greeting is not retried
        ("busy", 3.0, 3),  # a temporary one is
        ("hangs", 1.5, 1),  # the single attempt uses up the whole timeout
        ("drops", 3.0, 3),  # a connection reset mid-conversation is temporary: retried
    ],
)
def test_mail_server_faults_leave_the_failure_tuple_in_time(
    behaviour, timeout, attempts, fast_engine, kestrove_home, monkeypatch, capsys, unused_port, pace
):
    server = None if behaviour == "absent" else ScriptedSMTP(behaviour)
    monkeypatch.setenv("KESTROVE_SMTP_HOST", "127.0.0.1")
    monkeypatch.setenv("KESTROVE_SMTP_PORT", str(server.port if server else unused_port))
    monkeypatch.setenv("KESTROVE_SMTP_SECURITY", "none")
    monkeypatch.setenv("KESTROVE_SMTP_TIMEOUT", str(timeout))
    try:
        token, user_id, _ = make_account()
        job = Q.train("y", "train.csv", token)
        FastEngine.fail = True
        started = time.monotonic()
        result = job.fit()
        elapsed = time.monotonic() - started
    finally:
        if server is not None:
            server.stop()

    assert result == (None, {"completion status": "job failed : " + ENGINE_ERROR})
    assert capsys.readouterr().out.splitlines() == [ENGINE_ERROR]
    assert elapsed < timeout + pace.allow(SLACK), elapsed
    if behaviour == "hangs":
        assert elapsed >= timeout * 0.9, elapsed
    if attempts is not None:
        assert server.connections == attempts
    # The failure row stays stored, and the undelivered notice is kept in the outbox.
    assert [status for _, status, _ in stored_rows(settings.database_url())] == ["failure"]
    assert outbox_count(kestrove_home) == 1


# ---------------------------------------------------------------------------------------------
# Ctrl-C in the job-log block, which drops every exception: the command still stops

INTERRUPTED_JOB = """
import os, signal, sys
import Kestrove.Quillon as Q

class Engine:
    def __init__(self, **options):
        pass

    def fit(self):
        if FAIL:
            raise RuntimeError("engine broke")
        return {"model result": {"model_evaluation_results": [], "model_slug": "model-20261221-000000-aaaaaa"}}

def interrupting(real):
    def step(*args, **kwargs):
        done = real(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C lands as the step returns
        return done
    return step

class Crud:
    add_log = staticmethod(interrupting(Q.crud.add_log))

FAIL = sys.argv[1] == "fail"
Q.KestroveQuillon = Engine
if FAIL:
    Q.send_error_notification_mail = interrupting(Q.send_error_notification_mail)
else:
    Q.crud = Crud
from Kestrove.cli import main
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize(
    "outcome, stored",
    [
        # before the commit: the job returns success, and its entry is not in the database
        ("succeed", "the train job had finished (model-20261221-000000-aaaaaa stored) when it was interrupted; "
                    "its job-log entry was not stored"),
        # in the failure mail, after the commit: the entry is stored
        ("fail", "the train job had failed when it was interrupted; its job-log entry is stored (id 1)"),
    ],
)
def test_ctrl_c_in_the_job_log_block_ends_the_command_with_130(outcome, stored, tmp_path):
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        # The command inherits it, and Python keeps an ignored SIGINT: no Ctrl-C can land.
        pytest.skip("SIGINT is ignored in this test run (started under nohup or in the "
                    "background), so the command cannot be interrupted")
    env = clean_env(tmp_path / "home")

    def kestrove(*args: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", INTERRUPTED_JOB, outcome, *args], env=env, cwd=str(tmp_path),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)

    assert kestrove("user", "add", "ann@example.org", "ann").returncode == 0
    env["KESTROVE_TOKEN"] = kestrove("token", "new", "ann").stdout.strip()
    (tmp_path / "train.csv").write_text("x,y\n1,0\n2,1\n")
    done = kestrove("train", "train.csv", "--target", "y")
    assert done.returncode == 130, done.stderr
    assert done.stderr.splitlines()[-1] == f"kestrove: interrupted: {stored}"
    assert "model slug" not in done.stdout  # nothing more is shown after the interrupt
