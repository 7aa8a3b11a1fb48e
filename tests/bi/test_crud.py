"""Kestrove.bi.crud on real SQLite and PostgreSQL databases, and on spy sessions where the
calls themselves are the point."""

import inspect
import json
import os
import socket
import subprocess
import sys
import textwrap
import types
from datetime import datetime, timedelta, timezone

import pytest
from sqlalchemy import create_engine, select
from sqlalchemy.exc import IntegrityError, OperationalError
from sqlalchemy.orm import Session

from Kestrove.bi import crud, master_helper, models, schemas
from Kestrove.bi.database import get_db_session

FIELDS = (
    "request_type",
    "units",
    "request_datetime",
    "response_datetime",
    "file_name",
    "file_size",
    "token_id",
    "user_id",
    "platform",
    "run_status",
)

START = datetime(2024, 3, 1, 12, 30, 15, 123456, tzinfo=timezone.utc)


def entry(**changes):
    values = dict(
        request_type="quillon-train-test",
        units=1,
        request_datetime=START,
        response_datetime=START + timedelta(seconds=42, microseconds=500),
        file_name="train.csv",
        file_size="1.25 MB",
        token_id=7,
        user_id=3,
        platform="pypi",
        run_status="success",
    )
    values.update(changes)
    return schemas.LogCreate(**values)


def stored_logs():
    """Every job-log row as another session sees it: {log_id: {field: value}}."""
    with get_db_session() as other:
        return {row.log_id: {f: getattr(row, f) for f in FIELDS} for row in other.scalars(select(models.Log))}


class Spy:
    """Stands in for a session or a query: records every attribute it is asked for and every
    call; a call returns the spy itself, or what `results` names, or raises what `raises` names."""

    def __init__(self, results=None, raises=None):
        self.touched = []
        self.calls = []
        self.results = results or {}
        self.raises = raises or {}

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self.touched.append(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.raises:
                raise self.raises[name]
            return self.results.get(name, self)

        return method


class RecordingEntry:
    """A job-log entry that records which attributes are read, in order."""

    def __init__(self, values):
        self.values = values
        self.read = []

    def __getattr__(self, name):
        self.read.append(name)
        try:
            return self.values[name]
        except KeyError:
            raise AttributeError(name) from None


class FakeModels:
    """A `models` module whose Log records how it was constructed."""

    def __init__(self, fail=None):
        self.made = []
        fake = self

        class Log:
            def __init__(self, *args, **kwargs):
                if fail is not None:
                    raise fail
                fake.made.append((self, args, kwargs))
                self.log_id = 99

        self.Log = Log


# ---------------------------------------------------------------------------------------------
# add_log


def test_row_is_pending_until_commit_and_rollback_discards_it(db_url):
    db = get_db_session()
    try:
        first = crud.add_log(db, None, entry(file_name="kept-1.csv"))
        second = crud.add_log(db, "token-text", entry(file_name="kept-2.csv", run_status="failure"))
        assert isinstance(first, int) and isinstance(second, int) and first != second
        assert db.get(models.Log, second).run_status == "failure"
        assert stored_logs() == {}
        db.commit()
        assert {k: v["file_name"] for k, v in stored_logs().items()} == {first: "kept-1.csv", second: "kept-2.csv"}

        dropped = crud.add_log(db, None, entry(file_name="dropped.csv"))
        assert dropped not in (first, second)
        db.rollback()
        assert set(stored_logs()) == {first, second}
        assert db.get(models.Log, dropped) is None
    finally:
        db.close()


@pytest.mark.parametrize(
    "changes",
    [
        {},
        # Optional fields empty, a time in another zone, text that is not ASCII.
        dict(
            request_type="AutoFE_Test",
            request_datetime=datetime(2023, 12, 31, 23, 59, 59, 999999, tzinfo=timezone(timedelta(hours=5, minutes=30))),
            response_datetime=datetime(2024, 1, 1, 0, 0, 1, tzinfo=timezone(timedelta(hours=-8))),
            file_name=None,
            file_size=None,
            token_id=None,
            user_id=None,
            platform="azure",
            run_status="failure",
        ),
        dict(file_name="données ✓ 'quoted'; DROP TABLE job_log;--.csv", file_size="Not available", platform="aws"),
    ],
)
def test_ten_fields_are_stored_unchanged(db_url, changes):
    log = entry(**changes)
    with get_db_session() as db:
        key = crud.add_log(db, None, log)
        db.commit()
    assert stored_logs() == {key: {f: getattr(log, f) for f in FIELDS}}


@pytest.mark.parametrize("token", [None, "", "token-text"])
def test_add_log_reads_the_fields_in_order_and_passes_them_as_keywords(monkeypatch, token):
    fake = FakeModels()
    monkeypatch.setattr(crud, "models", fake)  # looked up at each call, not bound at import
    values = {name: object() for name in FIELDS}
    log = RecordingEntry(values)
    db = Spy()

    assert crud.add_log(db=db, token=token, log=log) == 99

    assert log.read == list(FIELDS)
    [(row, args, kwargs)] = fake.made
    assert args == ()
    assert list(kwargs) == list(FIELDS)
    assert all(kwargs[name] is values[name] for name in FIELDS)
    assert [(name, args) for name, args, _ in db.calls] == [("add", (row,)), ("flush", ())]


class Text(str):
    pass


@pytest.mark.parametrize("token", [42, b"token", 1.5, ["token"], Text("token")])
def test_token_of_another_type_is_refused_before_anything_is_touched(monkeypatch, token):
    fake = FakeModels()
    monkeypatch.setattr(crud, "models", fake)
    db = Spy()
    log = RecordingEntry({name: 1 for name in FIELDS})
    with pytest.raises(TypeError) as info:
        crud.add_log(db, token, log)
    assert str(info.value) == (
        f"Argument 'token' has incorrect type (expected str, got {type(token).__name__})"
    )
    assert db.touched == [] and log.read == [] and fake.made == []


BOOM = RuntimeError("boom")


@pytest.mark.parametrize(
    "missing, log_error, session_raises, expected_calls",
    [
        ("platform", None, {}, []),
        (None, BOOM, {}, []),
        (None, None, {"add": BOOM}, ["add"]),
        (None, None, {"flush": BOOM}, ["add", "flush"]),
    ],
    ids=["missing-field", "log-constructor", "add", "flush"],
)
def test_add_log_failures_propagate_unchanged_without_rollback(
    monkeypatch, missing, log_error, session_raises, expected_calls
):
    monkeypatch.setattr(crud, "models", FakeModels(fail=log_error))
    values = {name: 1 for name in FIELDS if name != missing}
    db = Spy(raises=session_raises)
    with pytest.raises((AttributeError, RuntimeError)) as info:
        crud.add_log(db, None, RecordingEntry(values))
    if missing:
        assert info.type is AttributeError and info.value.args == (missing,)
    else:
        assert info.value is BOOM
    assert [name for name, _, _ in db.calls] == expected_calls


def test_rejected_row_leaves_the_rollback_to_the_caller(db_url):
    # Any object with the ten attributes is accepted; the database's own check refuses this one.
    bad = types.SimpleNamespace(**dict(entry().model_dump(), run_status="maybe"))
    db = get_db_session()
    try:
        with pytest.raises(IntegrityError):
            crud.add_log(db, None, bad)
        assert not db.is_active  # the failed flush awaits the caller's rollback
        db.rollback()
        assert stored_logs() == {}
    finally:
        db.close()


def test_missing_models_name_is_a_name_error(monkeypatch):
    monkeypatch.delattr(crud, "models")
    with pytest.raises(NameError, match="name 'models' is not defined"):
        crud.add_log(Spy(), None, RecordingEntry({}))


# ---------------------------------------------------------------------------------------------
# user_table_query


@pytest.fixture
def user_ids(db_url):
    with get_db_session() as db:
        db.add_all(
            [
                models.User(email="ann@example.org", username="ann"),
                models.User(email="bob@example.org", username="bob"),
            ]
        )
        db.commit()
        return {u.username: u.user_id for u in db.scalars(select(models.User))}


# (keyword arguments, who is found); "<name>" stands for that user's id.
LOOKUPS = [
    ({"email": "ann@example.org", "datapoint": "all"}, "ann"),
    ({"username": "bob", "datapoint": "all"}, "bob"),
    ({"user_id": "<bob>", "datapoint": "all"}, "bob"),
    ({"email": "ann@example.org", "username": "bob", "user_id": "<bob>", "datapoint": "all"}, "ann"),
    ({"username": "bob", "user_id": "<ann>", "datapoint": "all"}, "bob"),
    ({"user_id": "<ann>", "datapoint": "all", "extra": 1, "email_address": "bob@example.org"}, "ann"),
    ({"email": "nobody@example.org", "datapoint": "all"}, None),
    ({"email": "' OR '1'='1", "datapoint": "all"}, None),
    ({"email": "ANN@example.org", "datapoint": "all"}, None),
    ({"user_id": "<ann>", "datapoint": "all", "username": "nobody"}, None),
]


@pytest.mark.parametrize("kwargs, found", LOOKUPS)
def test_user_lookup_uses_the_first_key_pair_present(user_ids, kwargs, found):
    kwargs = {k: user_ids[v[1:-1]] if isinstance(v, str) and v.startswith("<") else v for k, v in kwargs.items()}
    with get_db_session() as db:
        user = crud.user_table_query(db, **kwargs)
        if found is None:
            assert user is None
        else:
            assert isinstance(user, models.User)
            assert (user.username, user.user_id) == (found, user_ids[found])


def test_user_lookup_builds_one_equality_filter():
    class AlwaysEqual:
        def __eq__(self, other):
            return True

    db = Spy()
    result = crud.user_table_query(db=db, username="bob", datapoint=AlwaysEqual())
    assert result is db
    [(q, q_args, _), (f, (criterion,), _), (first, (), _)] = db.calls
    assert (q, q_args, f, first) == ("query", (models.User,), "filter", "first")
    assert criterion.compare(models.User.username == "bob")


def message(column):
    return f"Invalid datapoint. Use 'all' to query User table by {column}."


INVALID = [
    ({}, ValueError, ("Invalid arguments for User table queries.",)),
    ({"email": "ann@example.org"}, ValueError, ("Invalid arguments for User table queries.",)),
    ({"datapoint": "all"}, ValueError, ("Invalid arguments for User table queries.",)),
    ({"mail": "a", "name": "b", "id": 1, "datapoint": "all"}, ValueError, ("Invalid arguments for User table queries.",)),
    ({"email": "a", "datapoint": "All"}, Exception, ("All", message("email"))),
    ({"username": "bob", "datapoint": None}, Exception, (None, message("username"))),
    ({"user_id": 1, "datapoint": ["all"]}, Exception, (["all"], message("user_id"))),
    ({"email": "a", "username": "b", "datapoint": "any"}, Exception, ("any", message("email"))),
]


@pytest.mark.parametrize("kwargs, kind, args", INVALID)
def test_user_lookup_errors_run_no_query(kwargs, kind, args):
    db = Spy()
    with pytest.raises(kind) as info:
        crud.user_table_query(db, **kwargs)
    assert type(info.value) is kind and info.value.args == args
    assert db.touched == []


# ---------------------------------------------------------------------------------------------
# get_active_outlook_refresh_token_record


@pytest.fixture
def secret_key(monkeypatch):
    from cryptography.fernet import Fernet

    monkeypatch.setenv("KESTROVE_SECRET_KEY", Fernet.generate_key().decode())


@pytest.mark.parametrize(
    "active_flags, found",
    [((), None), ((False, False), None), ((False, True, False), "token-1")],
)
def test_active_token_record(db_url, secret_key, active_flags, found):
    with get_db_session() as db:
        for i, active in enumerate(active_flags):
            db.add(models.OutlookRefreshToken(refresh_token=f"token-{i}", is_active=active))
        db.commit()
        record = crud.get_active_outlook_refresh_token_record(db)
        assert (record.refresh_token if record is not None else None) == found


def test_active_token_filter_is_an_identity_test():
    db = Spy()
    assert crud.get_active_outlook_refresh_token_record(db) is db
    [(_, q_args, _), (_, (criterion,), _), _] = db.calls
    assert q_args == (models.OutlookRefreshToken,)
    assert criterion.compare(models.OutlookRefreshToken.is_active.is_(True))
    assert not criterion.compare(models.OutlookRefreshToken.is_active == True)  # noqa: E712
    assert " IS " in str(criterion)


class Custom(Exception):
    pass


class Shutdown(BaseException):
    pass


@pytest.mark.parametrize("stage", ["query", "filter", "first"])
@pytest.mark.parametrize(
    "error, swallowed",
    [
        (ValueError("v"), True),
        (Custom("c"), True),
        (OperationalError("SELECT 1", {}, Exception("gone")), True),
        (KeyboardInterrupt(), False),
        (SystemExit(3), False),
        (GeneratorExit(), False),
        (Shutdown(), False),
    ],
)
def test_active_token_swallows_exceptions_only(stage, error, swallowed):
    db = Spy(raises={stage: error})
    if swallowed:
        assert crud.get_active_outlook_refresh_token_record(db) is None
    else:
        with pytest.raises(BaseException) as info:
            crud.get_active_outlook_refresh_token_record(db)
        assert info.value is error


def test_active_token_without_models_name_is_none(monkeypatch):
    monkeypatch.delattr(crud, "models")
    assert crud.get_active_outlook_refresh_token_record(Spy()) is None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(params=["sqlite", "postgres"])
def unreachable(request, tmp_path):
    """A session on a database that cannot be opened: a missing folder, a closed port."""
    if request.param == "sqlite":
        url = "sqlite:///" + (tmp_path / "no" / "such" / "folder" / "x.db").as_posix()
    else:
        url = f"postgresql+psycopg://kestrove:secret@127.0.0.1:{free_port()}/kestrove?connect_timeout=5"
    engine = create_engine(url)
    db = Session(bind=engine)
    yield db
    db.close()
    engine.dispose()


def test_unreachable_database(unreachable):
    assert crud.get_active_outlook_refresh_token_record(unreachable) is None
    # The user lookup lets the same failure through.
    with pytest.raises(OperationalError):
        crud.user_table_query(unreachable, email="ann@example.org", datapoint="all")


# ---------------------------------------------------------------------------------------------
# The module's surface: bindings, signatures, argument errors, imports


def test_module_binds_its_collaborators():
    assert crud.Session is Session
    assert crud.timedelta is timedelta
    assert crud.models is models and crud.schemas is schemas
    assert crud.get_current_time is master_helper.get_current_time
    for f in (crud.add_log, crud.user_table_query, crud.get_active_outlook_refresh_token_record):
        assert (f.__module__, f.__qualname__) == ("Kestrove.bi.crud", f.__name__)


# Python twins of the three functions: the interpreter's own binding and messages.
def add_log(db: Session, token: "str", log: schemas.LogCreate):
    pass


def user_table_query(db: Session, **kwargs):
    pass


def get_active_outlook_refresh_token_record(db: Session):
    pass


TWINS = {f.__name__: f for f in (add_log, user_table_query, get_active_outlook_refresh_token_record)}


def test_annotations_and_signatures():
    assert crud.add_log.__annotations__ == {"db": Session, "token": "str", "log": schemas.LogCreate}
    assert crud.user_table_query.__annotations__ == {"db": Session}
    assert crud.get_active_outlook_refresh_token_record.__annotations__ == {"db": Session}
    for name, twin in TWINS.items():
        assert inspect.signature(getattr(crud, name)) == inspect.signature(twin)


BAD_CALLS = [
    ("add_log", (), {}),
    ("add_log", (1,), {}),
    ("add_log", (1, 2), {}),
    ("add_log", (), {"log": 3}),
    ("add_log", (1, 2, 3, 4), {}),
    ("add_log", (1, 2, 3), {"entry": 4}),
    ("add_log", (1, 2), {"db": 3}),
    ("add_log", (1, 2, 3), {"token": None}),
    ("user_table_query", (), {}),
    ("user_table_query", (), {"email": "a", "datapoint": "all"}),
    ("user_table_query", (1, 2), {}),
    ("user_table_query", (1,), {"db": 2}),
    ("get_active_outlook_refresh_token_record", (), {}),
    ("get_active_outlook_refresh_token_record", (1, 2), {}),
    ("get_active_outlook_refresh_token_record", (), {"session": 1}),
    ("get_active_outlook_refresh_token_record", (1,), {"db": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_argument_errors_match_a_python_def(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        TWINS[name](*args, **kwargs)
    db = Spy()
    with pytest.raises(TypeError) as got:
        getattr(crud, name)(*(db if a == 1 else a for a in args), **kwargs)
    assert str(got.value) == str(expected.value)
    assert db.touched == []


IMPORT_PROBE = textwrap.dedent(
    r"""
    import importlib, json, sys, types
    import datetime, sqlalchemy.orm
    import Kestrove.bi as bi
    from Kestrove.bi import master_helper, models, schemas

    # The collaborators in the order the module imports them.
    ORDER = ["sqlalchemy.orm", "datetime", "Kestrove.bi.models", "Kestrove.bi.schemas",
             "Kestrove.bi.master_helper"]

    def load():
        sys.modules.pop("Kestrove.bi.crud", None)
        try:
            module = importlib.import_module("Kestrove.bi.crud")
        except ImportError as error:
            return {"error": str(error), "registered": "Kestrove.bi.crud" in sys.modules}
        return {"timedelta": repr(module.timedelta)}

    results = {}
    for k, first_blocked in enumerate(ORDER):
        saved = {}
        for name in ORDER[k:]:
            saved[name] = sys.modules[name]
            sys.modules[name] = None
            if name.startswith("Kestrove.bi."):
                delattr(bi, name.rsplit(".", 1)[1])
        results[first_blocked] = load()
        for name, module in saved.items():
            sys.modules[name] = module
            if name.startswith("Kestrove.bi."):
                setattr(bi, name.rsplit(".", 1)[1], module)

    # A module of the home package wins over the absolute one of the same name.
    local = types.ModuleType("Kestrove.bi.datetime")
    local.timedelta = "local timedelta"
    sys.modules["Kestrove.bi.datetime"] = local
    results["relative"] = load()
    print(json.dumps(results))
    """
)


def test_imports_run_in_order_relative_first_and_failures_fail_the_import(kestrove_home):
    done = subprocess.run(
        [sys.executable, "-c", IMPORT_PROBE], capture_output=True, text=True, timeout=120, check=True
    )
    results = json.loads(done.stdout)
    for name in ["sqlalchemy.orm", "datetime", "Kestrove.bi.models", "Kestrove.bi.schemas", "Kestrove.bi.master_helper"]:
        assert results[name] == {"error": f"import of {name} halted; None in sys.modules", "registered": False}
    assert results["relative"] == {"timedelta": "'local timedelta'"}


# ---------------------------------------------------------------------------------------------
# Several processes writing the job log at once

WRITER = textwrap.dedent(
    """
    import os, sys, time
    from datetime import datetime, timezone
    from Kestrove.bi import crud, schemas
    from Kestrove.bi.database import get_db_session

    worker, rows, go = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    while not os.path.exists(go):
        time.sleep(0.005)
    for i in range(rows):
        now = datetime.now(timezone.utc)
        db = get_db_session()
        try:
            crud.add_log(db, None, schemas.LogCreate(
                request_type="concurrency", units=1, request_datetime=now, response_datetime=now,
                file_name=f"w{worker}-r{i}", file_size=None, token_id=None, user_id=worker,
                platform="pypi", run_status="success"))
            db.commit()
        finally:
            db.close()
    """
)


@pytest.mark.slow
def test_concurrent_writers_lose_and_duplicate_nothing(db_url, tmp_path):
    workers, rows = 4, 25
    get_db_session().close()  # the tables exist before the writers start
    go = tmp_path / "go"
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(w), str(rows), str(go)],
            env=os.environ.copy(),
            stderr=subprocess.PIPE,
            text=True,
        )
        for w in range(workers)
    ]
    go.touch()
    outcomes = [(p.communicate(timeout=180)[1], p.returncode) for p in procs]
    assert [err for err, rc in outcomes if rc != 0] == []
    names = sorted(v["file_name"] for v in stored_logs().values())
    assert names == sorted(f"w{w}-r{i}" for w in range(workers) for i in range(rows))
