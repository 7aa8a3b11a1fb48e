"""Fixtures shared by every test module: a private home folder and real databases.

``db_url`` runs a test once on a fresh SQLite file and once on a fresh database of a
throwaway PostgreSQL cluster (started here, on loopback, for the whole test session).
Without a PostgreSQL installation the PostgreSQL runs are skipped with the reason; under
CI (``CI=true``) they fail instead, so CI never passes by skipping them.
"""

from __future__ import annotations

import glob
import itertools
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import TYPE_CHECKING, Dict, Iterator, List, Optional

import pytest

if TYPE_CHECKING:
    from sqlalchemy.orm import Session

_IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")

# Threads per test process. On a shared machine a native pool of one thread per installed core
# only makes the pools wait on each other, and a search given a budget in seconds then tries
# fewer learners than it would. Set before the numeric libraries load (they read these once);
# KESTROVE_N_JOBS carries the same limit to the engine, which sets the pools to it per fit.
# Values already in the environment win, and tests of the thread budget unset them themselves.
# Waiting OpenMP threads sleep instead of spinning: two test processes' teams spinning at their
# barriers against each other (and against other load) made a 0.5 s fit take minutes.
TEST_THREADS = os.environ.get("KESTROVE_N_JOBS") or "2"
for _name in ("KESTROVE_N_JOBS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
              "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS", "TF_NUM_INTRAOP_THREADS", "TF_NUM_INTEROP_THREADS"):
    os.environ.setdefault(_name, TEST_THREADS)
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")


def free_port() -> int:
    """A TCP port on loopback that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Pace:
    """How many times slower than a quiet machine this one runs right now.

    Bounds in seconds on work of the machine's own (interpreter start, imports, fits) hold
    on a busy machine when scaled by ``factor()``, measured just after the timed work; the
    bounds that a program sets itself (a time-out, a budget) are kept as they are.
    """

    # The reference work below on a quiet machine of the kind the bounds were set on.
    QUIET_S = 0.09

    @staticmethod
    def _reference() -> float:
        started = time.perf_counter()
        total = 0
        for i in range(1_000_000):
            total += i * i
        return time.perf_counter() - started

    def factor(self) -> float:
        """At least 1: the median of three timings of the reference work over its quiet time."""
        return max(1.0, sorted(self._reference() for _ in range(3))[1] / self.QUIET_S)

    def allow(self, seconds: float) -> float:
        """``seconds`` of a quiet machine, as this machine runs now."""
        return seconds * self.factor()


@pytest.fixture(scope="session")
def pace() -> Pace:
    """The machine's present speed, for bounds in seconds (see ``Pace``)."""
    return Pace()


@pytest.fixture
def unused_port() -> int:
    """A loopback TCP port with nothing listening on it."""
    return free_port()


def _reset_engines() -> None:
    from Kestrove.bi import database

    database.dispose_engine()


@pytest.fixture
def kestrove_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """A private KESTROVE_HOME, with no configured database or SMTP server."""
    home = tmp_path / "kestrove-home"
    home.mkdir()
    monkeypatch.setenv("KESTROVE_HOME", str(home))
    for name in list(os.environ):
        if name.startswith(("KESTROVE_DATABASE_URL", "KESTROVE_SMTP_", "KESTROVE_SECRET_KEY", "KESTROVE_TOKEN")):
            monkeypatch.delenv(name)
    _reset_engines()
    yield home
    _reset_engines()


@pytest.fixture
def sqlite_url(tmp_path: Path) -> str:
    """URL of a new, empty SQLite file."""
    return "sqlite:///" + (tmp_path / "kestrove-test.db").as_posix()


class PostgresServer:
    """A PostgreSQL cluster in a temporary folder, listening on loopback only."""

    def __init__(self) -> None:
        self.bindir = self._find_bindir()
        self.root = Path(tempfile.mkdtemp(prefix="kestrove-pg-"))
        self.datadir = self.root / "data"
        self.port = 0
        self._names = itertools.count(1)
        self._as_postgres: List[str] = []
        if getattr(os, "geteuid", lambda: -1)() == 0:  # no such call, and no root, on Windows
            # The server refuses to run as root; run it as the packaged system user.
            if shutil.which("runuser") is None:
                raise RuntimeError("running as root and runuser is not available")
            try:
                import pwd

                account = pwd.getpwnam("postgres")
            except KeyError:
                raise RuntimeError("running as root and there is no 'postgres' system user") from None
            os.chown(self.root, account.pw_uid, account.pw_gid)
            self._as_postgres = ["runuser", "-u", "postgres", "--"]

    @staticmethod
    def _find_bindir() -> Path:
        candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), reverse=True)
        on_path = shutil.which("initdb")
        if on_path:
            candidates.insert(0, on_path)
        if not candidates:
            raise RuntimeError("no PostgreSQL installation found (initdb neither on PATH nor in /usr/lib/postgresql)")
        return Path(candidates[0]).parent

    def _run(self, *args: str) -> None:
        result = subprocess.run(
            [*self._as_postgres, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120
        )
        if result.returncode != 0:
            raise RuntimeError(f"{Path(args[0]).name} failed: {result.stdout.strip()[-2000:]}")

    def start(self) -> None:
        self._run(
            str(self.bindir / "initdb"),
            "-D", str(self.datadir),
            "-U", "postgres",
            "--auth=trust",
            "--encoding=UTF8",
            "--no-sync",
        )  # fmt: skip
        last_error: Optional[Exception] = None
        for _ in range(3):  # the port may be taken between probing and binding
            self.port = free_port()
            try:
                self._pg_ctl_start()
                return
            except RuntimeError as error:
                last_error = error
        raise RuntimeError(f"the PostgreSQL server did not start: {last_error}")

    def halt(self) -> None:
        """Stop the server as an administrator would, ending every session, keeping its data.

        Not ``-m immediate``: with ``synchronous_commit=off`` a crash may lose commits that
        were already acknowledged, and the tests count the rows that were committed.
        """
        self._run(str(self.bindir / "pg_ctl"), "stop", "-D", str(self.datadir), "-m", "fast", "-w")

    def resume(self) -> None:
        """Start a halted server again on the same port."""
        self._pg_ctl_start()

    def _pg_ctl_start(self) -> None:
        options = (
            f"-c listen_addresses=127.0.0.1 -c port={self.port} "
            f"-c unix_socket_directories={self.root} "
            "-c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=100"
        )
        self._run(
            str(self.bindir / "pg_ctl"), "start", "-w", "-t", "60",
            "-D", str(self.datadir), "-l", str(self.root / "server.log"), "-o", options,
        )  # fmt: skip

    def stop(self) -> None:
        try:
            if self.datadir.exists():
                self._run(str(self.bindir / "pg_ctl"), "stop", "-D", str(self.datadir), "-m", "immediate", "-w")
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def url(self, database: str = "postgres") -> str:
        return f"postgresql+psycopg://postgres@127.0.0.1:{self.port}/{database}"

    def create_database(self) -> str:
        """Create a new empty database and return its URL."""
        name = f"kestrove_test_{next(self._names)}"
        self._admin(f'CREATE DATABASE "{name}"')
        return self.url(name)

    def drop_database(self, url: str) -> None:
        from sqlalchemy.engine import make_url

        self._admin(f'DROP DATABASE IF EXISTS "{make_url(url).database}" WITH (FORCE)')

    def _admin(self, statement: str) -> None:
        import psycopg

        conninfo = f"host=127.0.0.1 port={self.port} user=postgres dbname=postgres"
        with psycopg.connect(conninfo, autocommit=True) as conn:
            conn.execute(statement)


def _unavailable(reason: str) -> None:
    message = f"PostgreSQL tests need a server: {reason}"
    if _IN_CI:
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


def _started_server() -> Iterator[PostgresServer]:
    try:
        import psycopg  # noqa: F401
    except ImportError as error:
        _unavailable(f"the psycopg driver is not installed ({error})")
    try:
        server = PostgresServer()
    except RuntimeError as error:
        _unavailable(str(error))
    try:
        server.start()
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        server.stop()
        _unavailable(str(error))
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def postgres_server() -> Iterator[PostgresServer]:
    """The throwaway PostgreSQL cluster of this test session."""
    yield from _started_server()


@pytest.fixture(scope="module")
def private_postgres_server() -> Iterator[PostgresServer]:
    """A cluster of the calling test module alone, for tests that halt or crash the server."""
    yield from _started_server()


@pytest.fixture(scope="session")
def postgres_url(postgres_server: PostgresServer) -> str:
    """URL of one PostgreSQL database kept for the whole test session."""
    return postgres_server.create_database()


@pytest.fixture(params=["sqlite", pytest.param("postgres", marks=pytest.mark.postgres)])
def db_url(request: pytest.FixtureRequest, kestrove_home: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """URL of a new, empty database, SQLite or PostgreSQL, configured as the package's database."""
    server: Optional[PostgresServer] = None
    if request.param == "sqlite":
        url = "sqlite:///" + (kestrove_home / "test.db").as_posix()
    else:
        server = request.getfixturevalue("postgres_server")
        url = server.create_database()
    monkeypatch.setenv("KESTROVE_DATABASE_URL", url)
    try:
        yield url
    finally:
        _reset_engines()
        if server is not None:
            server.drop_database(url)


@pytest.fixture
def session(db_url: str) -> Iterator[Session]:
    """A session from ``get_db_session()`` on a fresh ``db_url`` database; closed afterwards."""
    from Kestrove.bi.database import get_db_session

    db = get_db_session()
    try:
        yield db
    finally:
        db.close()


class DropsAfterData:
    """A loopback server that takes the whole message, then breaks the connection unanswered."""

    def __init__(self):
        self.received = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                reader = conn.makefile("rb")
                conn.sendall(b"220 test ESMTP\r\n")
                for line in reader:
                    verb = line[:4].upper()
                    if verb == b"EHLO":
                        conn.sendall(b"250 test\r\n")
                    elif verb == b"DATA":
                        conn.sendall(b"354 go on\r\n")
                        for body_line in reader:
                            if body_line == b".\r\n":
                                break
                        self.received += 1
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        break  # closed with a reset, no reply to the data
                    else:
                        conn.sendall(b"250 OK\r\n")

    def stop(self):
        self.listener.close()
        self.thread.join(5)


@pytest.fixture
def drops_after_data() -> Iterator[DropsAfterData]:
    """An SMTP server on loopback that breaks each connection once it has the message."""
    server = DropsAfterData()
    yield server
    server.stop()


# ---------------------------------------------------------------------------------------------
# The ``kestrove`` command in this process

# The warning filters of a fresh interpreter: the command runs as it would for a user, not
# under the suite's warnings-as-errors.
_INTERPRETER_WARNING_FILTERS = (
    ("default", DeprecationWarning, "__main__"),
    ("ignore", DeprecationWarning, None),
    ("ignore", PendingDeprecationWarning, None),
    ("ignore", ImportWarning, None),
    ("ignore", ResourceWarning, None),
)


def run_cli(*args: str, env: Optional[Dict[str, str]] = None, cwd: Optional[Path] = None,
            stdin: str = "") -> "subprocess.CompletedProcess[str]":
    """Run ``kestrove ARGS`` through ``main(argv)`` here, as a new process would run it.

    ``env`` replaces the whole environment for the call (None: keep it) and ``cwd`` the
    working folder. Standard output and error are captured as text; the result has the
    fields of ``subprocess.run``'s. Everything the command changes in this process is put
    back afterwards: the environment, the folder, the logging set-up, warning capture and
    filters, the command's output mode and the database engine.
    """
    import contextlib
    import io
    import logging
    import sys
    import warnings

    from Kestrove.cli import main, output

    root = logging.getLogger()
    saved_handlers = list(root.handlers)
    saved_levels = {name: logging.getLogger(name).level
                    for name in ("", "Kestrove", "Kestrove.bi.engine", "py.warnings")}
    saved_environ = dict(os.environ)
    saved_cwd = os.getcwd()
    saved_stdin = sys.stdin
    out, err = io.StringIO(), io.StringIO()
    if env is not None:
        os.environ.clear()
        os.environ.update(env)
    try:
        _reset_engines()  # the database of the command's own environment
        if cwd is not None:
            os.chdir(str(cwd))
        sys.stdin = io.StringIO(stdin)
        with warnings.catch_warnings(), contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            warnings.resetwarnings()
            for action, category, module in reversed(_INTERPRETER_WARNING_FILTERS):
                warnings.filterwarnings(action, category=category, module=module or "")
            try:
                code = main(list(args))
            except SystemExit as stop:  # argparse on a malformed command line, --help, --version
                code = stop.code if isinstance(stop.code, int) else (0 if stop.code is None else 1)
                if stop.code is not None and not isinstance(stop.code, int):
                    print(stop.code, file=sys.stderr)
    finally:
        logging.captureWarnings(False)
        for handler in root.handlers[:]:
            if handler not in saved_handlers:
                root.removeHandler(handler)
                handler.close()
        for name, level in saved_levels.items():
            logging.getLogger(name).setLevel(level)
        output.configure()
        sys.stdin = saved_stdin
        os.chdir(saved_cwd)
        _reset_engines()
        os.environ.clear()
        os.environ.update(saved_environ)
    return subprocess.CompletedProcess(["kestrove", *args], code, out.getvalue(), err.getvalue())


@pytest.fixture(scope="session")
def cli():
    """``cli(*args, env=..., cwd=...)``: the ``kestrove`` command run in this process (see ``run_cli``)."""
    return run_cli


# ---------------------------------------------------------------------------------------------
# Which tests reach the native modules: the ``native`` mark, and ``--native-audit`` that checks it
#
# The sanitizer pass and the newer interpreters run the tests marked ``native``. With
# ``--native-audit`` every function and method of the native modules is wrapped while an
# unmarked test runs, and an unmarked test that calls one, or that starts an interpreter
# running the package (what runs there is not seen from here), fails: its file or name
# belongs in NATIVE_TESTS.

NATIVE_MODULES = ("Kestrove.Quillon", "Kestrove.bi.crud", "Kestrove.bi.algorithms._fitting",
                  "Kestrove.bi.algorithms.seasonix", "Kestrove._support_check")
# Test files whose tests reach native code (a whole file where most of its tests do), and
# single tests ("file::name", every parameter set) of other files.
NATIVE_TESTS = frozenset({
    "tests/bi/algorithms/test_ets.py",
    "tests/bi/algorithms/test_families.py",
    "tests/bi/algorithms/test_fitting.py",
    "tests/bi/algorithms/test_forecast_edges.py",
    "tests/bi/algorithms/test_forecast_variance.py",
    "tests/bi/algorithms/test_forecasting.py",
    "tests/bi/algorithms/test_forecasting_api.py",
    "tests/bi/algorithms/test_many_series.py",
    "tests/bi/algorithms/test_seasonix.py",
    "tests/bi/algorithms/test_seasonix_buffers.py",
    "tests/bi/test_crud.py",
    "tests/test_cli.py",
    "tests/test_cli_evaluate.py",
    "tests/test_cli_forecast.py",
    "tests/test_cli_limits.py",
    "tests/test_cli_mail.py",
    "tests/test_cli_ux.py",
    "tests/test_cli_views.py",
    "tests/test_faults.py",
    "tests/test_fuzz.py",
    "tests/test_interpreters.py",
    "tests/test_journal.py",
    "tests/test_load.py",
    "tests/test_native_calls.py",
    "tests/test_quillon.py",
    "tests/test_quillon_e2e.py",
    "tests/test_security.py",
    "tests/test_support.py",
    "tests/bi/algorithms/test_native_recursion.py",
    "tests/bi/algorithms/test_native_guards.py::test_the_gradient_answers_a_signal_during_its_setup",
    "tests/bi/test_automl.py::test_importing_the_package_and_its_settings_context_stays_light",
    "tests/bi/test_automl.py::test_with_logging_left_unset_verbose_lines_go_to_standard_error",
    "tests/bi/test_cluster.py::test_a_local_search_does_not_import_distributed",
    "tests/bi/test_cluster.py::test_dask_on_the_command_line_reaches_the_engine_and_its_failure_is_logged",
    "tests/bi/test_database.py::test_concurrent_processes_lose_and_duplicate_no_row",
    "tests/bi/test_spread.py::test_the_commands_train_and_score_a_dataset_on_the_cluster",
    "tests/bi/test_master.py::test_importing_the_engine_stays_light",
    "tests/bi/test_storage_s3.py::test_a_killed_save_leaves_nothing_a_reader_accepts",
    "tests/bi/test_storage_s3.py::test_another_process_scores_what_was_stored",
    "tests/bi/test_storage_s3.py::test_concurrent_scorers_of_one_slug_agree",
    "tests/bi/test_storage_s3.py::test_the_models_command_on_a_bucket",
    "tests/test_inputs.py::test_a_device_or_fifo_is_refused_before_anything_reads_it",
    "tests/test_inputs.py::test_command_line_refuses_too_large_a_file_through_the_job",
    "tests/test_inputs.py::test_too_large_a_file_fails_the_job_with_its_row_and_mail",
})


def _is_native(item: pytest.Item) -> bool:
    path = item.nodeid.split("::", 1)[0]
    return path in NATIVE_TESTS or item.nodeid.split("[", 1)[0] in NATIVE_TESTS


class _NativeAudit:
    """Wrappers for every callable of the native modules, put in place around unmarked tests."""

    def __init__(self) -> None:
        import functools
        import importlib
        import sys

        self.reached: Dict[str, set] = {}
        self.current: Optional[str] = None
        self.swaps: List[tuple] = []  # (owner, name, original, wrapper)

        def wrapped(function, name):
            @functools.wraps(function)
            def call(*args, **kwargs):
                self.note(name)
                return function(*args, **kwargs)
            return call

        for module_name in NATIVE_MODULES:
            module = importlib.import_module(module_name)
            for name, value in list(vars(module).items()):
                if type(value).__name__ == "native_function":
                    self.swaps.append((module, name, value, wrapped(value, f"{module_name}.{name}")))
                elif isinstance(value, type) and value.__module__ == module_name:
                    for attr, member in list(vars(value).items()):
                        if type(member).__name__ == "native_function":
                            self.swaps.append((value, attr, member, wrapped(member, f"{module_name}.{name}.{attr}")))

        real_init = subprocess.Popen.__init__
        audit = self

        def popen_init(popen, args, *rest, **kwargs):
            words = [str(a) for a in (args if isinstance(args, (list, tuple)) else [args])]
            starts_python = words and os.path.basename(words[0]).startswith(
                ("python", "kestrove", os.path.basename(sys.executable)))
            if starts_python and any("kestrove" in w.lower() for w in words):
                audit.note("an interpreter running Kestrove")
            return real_init(popen, args, *rest, **kwargs)

        subprocess.Popen.__init__ = popen_init

    def note(self, what: str) -> None:
        if self.current is not None:
            self.reached.setdefault(self.current, set()).add(what)

    def start(self, nodeid: str) -> None:
        self.current = nodeid
        for owner, name, _, wrapper in self.swaps:
            setattr(owner, name, wrapper)

    def stop(self) -> None:
        self.current = None
        for owner, name, original, _ in self.swaps:
            setattr(owner, name, original)


_audit: List[_NativeAudit] = []


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--native-audit", action="store_true", default=False,
                     help="fail every test that reaches the native modules without the 'native' mark")
    parser.addoption("--all-variants", action="store_true", default=False,
                     help="also run the further variants of long tests (marked 'variant')")


def pytest_collection_modifyitems(config: pytest.Config, items: List[pytest.Item]) -> None:
    for item in items:
        if _is_native(item):
            item.add_marker(pytest.mark.native)
    if not config.getoption("--all-variants"):
        left_out = pytest.mark.skip(reason="a further variant of a long test: run with --all-variants (CI does)")
        for item in items:
            if item.get_closest_marker("variant"):
                item.add_marker(left_out)


def pytest_configure(config: pytest.Config) -> None:
    if config.getoption("--native-audit"):
        _audit.append(_NativeAudit())


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item: pytest.Item, nextitem: Optional[pytest.Item]):
    audit = _audit[0] if _audit and item.get_closest_marker("native") is None else None
    if audit is not None:
        audit.start(item.nodeid)
    try:
        yield
    finally:
        if audit is not None:
            audit.stop()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo):
    outcome = yield
    if call.when != "teardown" or not _audit:
        return
    reached = _audit[0].reached.get(item.nodeid)
    if reached:
        report = outcome.get_result()
        report.outcome = "failed"
        report.longrepr = (f"{item.nodeid} reaches the native modules ({', '.join(sorted(reached))}) "
                           "but is not marked 'native', so the sanitizer pass would leave it out: "
                           "add it to NATIVE_TESTS in tests/conftest.py")
