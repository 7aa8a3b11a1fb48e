"""The job classes of Kestrove.Quillon, run against spy collaborators that record every call."""

import datetime as dt
import inspect
import os
import subprocess
import sys
import textwrap
import traceback
import types

import pandas as pd
import pytest

import Kestrove.Quillon as Q

T0 = dt.datetime(2026, 1, 1, 12, 0, 0)


def fresh(exc):
    """A new exception like `exc`: re-raising one instance would keep growing its traceback."""
    return type(exc)(*exc.args)


class Journal(list):
    def names(self):
        return [event[0] for event in self]


class SpySession:
    def __init__(self, journal, n, fail=None, user=True):
        self.journal, self.n, self.fail, self.user = journal, n, fail or {}, user

    def _step(self, name, *args):
        self.journal.append((name, self.n) + args)
        if name in self.fail:
            raise fresh(self.fail[name])

    def close(self):
        self._step("close")

    def commit(self):
        self._step("commit")

    def query(self, model):
        self._step("query", model)
        return self

    def filter(self, condition):
        self._step("filter", condition)
        return self

    def first(self):
        self._step("first")
        if not self.user:
            return None
        return types.SimpleNamespace(email="ann@example.org", username="ann")


class Column:
    def __eq__(self, other):
        return ("user_id ==", other)


class Harness:
    """Installs spies on the module; `fail` maps a step name to the exception it raises."""

    def __init__(self, monkeypatch):
        self.journal = Journal()
        self.sessions = 0
        self.fail = {}
        self.session_fail = {}
        self.session_fail_for = {}  # session number -> failures of that session only
        self.user_found = True
        self.times = iter(T0 + dt.timedelta(seconds=7 * i) for i in range(1000))
        self.engine_result = None
        self.component_result = None
        h = self

        def get_db_session():
            h.journal.append(("get_db_session",))
            if "get_db_session" in h.fail:
                raise fresh(h.fail["get_db_session"])
            h.sessions += 1
            fail = h.session_fail_for.get(h.sessions, h.session_fail)
            return SpySession(h.journal, h.sessions, fail, h.user_found)

        def verify_token(token, db):
            h.journal.append(("verify_token", token, db.n))
            return types.SimpleNamespace(user_id=7, token_id=11)

        def get_current_time():
            h.journal.append(("get_current_time",))
            return next(h.times)

        class LogCreate:
            def __init__(self, **fields):
                self.fields = fields
                h.journal.append(("LogCreate", fields))

        def add_log(db, token, log):
            h.journal.append(("add_log", db.n, token, log.fields))
            if "add_log" in h.fail:
                raise fresh(h.fail["add_log"])
            return 101

        def mail(*args, **kwargs):
            h.journal.append(("mail", args, kwargs))
            if "mail" in h.fail:
                raise fresh(h.fail["mail"])

        class Engine:
            def __init__(self, *args, **kwargs):
                h.journal.append(("engine", args, list(kwargs.items())))

            def fit(self, *args):
                h.journal.append(("engine.fit", args))
                if "engine" in h.fail:
                    raise fresh(h.fail["engine"])
                return h.engine_result

        class Component:
            def __init__(self, *args, **kwargs):
                h.journal.append(("component", args, list(kwargs.items())))

            def auto_feature_engineering(self):
                if "engine" in h.fail:
                    raise fresh(h.fail["engine"])
                return h.component_result

            def auto_feature_engineering_test(self):
                if "engine" in h.fail:
                    raise fresh(h.fail["engine"])
                return h.component_result

        self.User = types.SimpleNamespace(user_id=Column())
        monkeypatch.setattr(Q, "get_db_session", get_db_session)
        monkeypatch.setattr(Q, "verify_token", verify_token)
        monkeypatch.setattr(Q, "get_current_time", get_current_time)
        monkeypatch.setattr(Q, "schemas", types.SimpleNamespace(LogCreate=LogCreate))
        monkeypatch.setattr(Q, "crud", types.SimpleNamespace(add_log=add_log))
        monkeypatch.setattr(Q, "models", types.SimpleNamespace(User=self.User))
        monkeypatch.setattr(Q, "send_error_notification_mail", mail)
        monkeypatch.setattr(Q, "KestroveQuillon", Engine)
        monkeypatch.setattr(Q, "preprocessing", Component)

    def events(self, name):
        return [e for e in self.journal if e[0] == name]

    def entries(self):
        return [e[1] for e in self.events("LogCreate")]


@pytest.fixture
def h(monkeypatch):
    return Harness(monkeypatch)


FRAME = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
DEEP = str(FRAME.memory_usage(deep=True).sum()) + " bytes"
EVAL = [{"algorithm": "RF", "accuracy": 0.9}]
RESULT = {
    "model result": {"model_evaluation_results": EVAL, "model_slug": "slug-1"},
    "score result": {"prediction rules": ["if a > 1"], "predicted data": {"p": [1, 0]}},
}

# One row per class: its required arguments (by keyword), request type, kept platforms,
# the success result's leading length and the engine keywords when built with `required` only.
CLASSES = {
    "quillon": dict(
        required=dict(target="y", train_data=FRAME, test_data="t.csv", token="tok"),
        request_type="quillon-train-test",
        kept=("azure", "aws"),
        leading=3,
        status_keys=["completion status", "completion time", "model_evaluation_metrics"],
        engine=[
            ("target", "y"), ("training_slug", None), ("label_level", None),
            ("app_type", None), ("prediction_algorithm", None), ("train_data", FRAME),
            ("test_data", "t.csv"), ("platform", "pypi"), ("model_directory", None),
        ],
    ),
    "train": dict(
        required=dict(target="y", train_data=FRAME, token="tok"),
        request_type="quillon-train",
        kept=("azure", "aws", "databricks"),
        leading=1,
        status_keys=["completion status", "completion time", "model_evaluation_metrics"],
        engine=[
            ("target", "y"), ("training_slug", None), ("label_level", None),
            ("app_type", None), ("prediction_algorithm", None), ("train_data", FRAME),
            ("test_data", None), ("platform", "pypi"), ("model_directory", None),
        ],
    ),
    "score": dict(
        required=dict(test_data=FRAME, training_slug="slug-1", token="tok"),
        request_type="quillon-score",
        kept=("azure", "aws"),
        leading=2,
        status_keys=["completion status", "completion time"],
        engine=[
            ("training_slug", "slug-1"), ("prediction_algorithm", None), ("test_data", FRAME),
            ("platform", "pypi"), ("model_directory", None),
        ],
    ),
    "AutoFE": dict(
        required=dict(target="y", train_df=FRAME, token="tok"),
        request_type="auto-fe-train",
        kept=("azure", "aws"),
        leading=3,
        status_keys=["completion status", "completion time"],
        engine=[
            ("df", FRAME), ("target", "y"), ("app_type", None), ("platform", "pypi"),
            ("model_directory", None),
        ],
    ),
    "AutoFE_Test": dict(
        required=dict(test_df=FRAME, fe_slug="fe-1", token="tok"),
        request_type="auto-fe-test",
        kept=("azure", "aws"),
        leading=2,
        status_keys=["completion status", "completion time"],
        engine=[("df", FRAME), ("fe_slug", "fe-1"), ("platform", "pypi"), ("model_directory", None)],
    ),
}
ALL = list(CLASSES)


def make(h, name, **extra):
    row = CLASSES[name]
    h.engine_result = RESULT
    h.component_result = ("lin", "tree", "fe-slug")[: row["leading"]]
    return getattr(Q, name)(**row["required"], **extra)


def same(a, b):
    if isinstance(a, pd.DataFrame) or isinstance(b, pd.DataFrame):
        return a is b
    return a == b


# --- loading and classes ---------------------------------------------------------------------


def test_module_names_bound_in_order():
    names = [n for n in vars(Q) if not n.startswith("__")]
    assert names == [
        "models", "schemas", "crud", "get_db_session", "KestroveQuillon", "preprocessing",
        "get_current_time", "verify_token", "send_error_notification_mail", "pd", "os",
        "quillon", "train", "score", "AutoFE", "AutoFE_Test",
    ]
    assert Q.pd is pd and Q.os is os


SIGNATURES = {
    "quillon": "(target, train_data, test_data, token, label_level=None, app_type=None, "
    "prediction_algorithm=None, platform=None, filename=None, model_directory=None)",
    "train": "(target, train_data, token, label_level=None, app_type=None, platform=None, "
    "filename=None, model_directory=None)",
    "score": "(test_data, training_slug, token, prediction_algorithm=None, platform=None, "
    "filename=None, model_directory=None)",
    "AutoFE": "(target, train_df, token, app_type=None, platform=None, filename=None, "
    "model_directory=None)",
    "AutoFE_Test": "(test_df, fe_slug, token, platform=None, filename=None, model_directory=None)",
}


@pytest.mark.parametrize("name", ALL)
def test_plain_class_with_two_methods(name):
    cls = getattr(Q, name)
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == "Kestrove.Quillon" and cls.__qualname__ == name
    assert [k for k in vars(cls) if k not in ("__module__", "__doc__", "__dict__", "__weakref__")] == [
        "__init__",
        "fit",
    ]
    assert str(inspect.signature(cls)) == SIGNATURES[name]


@pytest.mark.parametrize("name", ALL)
def test_constructor_argument_errors_match_a_python_class(name):
    ns = {}
    exec(f"class {name}:\n    def __init__(self, {SIGNATURES[name][1:-1]}): pass", ns)
    twin = ns[name]
    native = getattr(Q, name)
    too_many = (None,) * (len(inspect.signature(native).parameters) + 1)
    for args, kwargs in [((), {}), (too_many, {}), ((1,), {"nope": 2}), ((1,), {"token": 1, "zz": 2})]:
        with pytest.raises(TypeError) as expected:
            twin(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            native(*args, **kwargs)
        assert str(got.value) == str(expected.value)


def _doc(blank, entries):
    out = "\n    Parameters\n    ----------\n" + ("\n" if blank else "")
    for name_line, lines in entries:
        out += "    " + name_line + "\n"
        for line in lines:
            out += ("    " + line if line else "") + "\n"
        out += "\n"
    return out + "    "


D = {
    "target:": ["Variable that needs to be predicted by Quillon. It can be a discrete for "
                "classification or it can be continuous for regression."],
    "train_data:": ["Data set to be used for training Quillon models, must have a target column.",
                    "Provide path to the train data or pass the data-frame itself."],
    "test_data:": ["Data set for which model has to do the prediction, target variable should "
                   "not be present.", "Provide path to the test data or pass the data-frame itself."],
    "label_level:": ["Target variable sub-level to calculate model evaluation metrics, not "
                     "required in case of regression. Sub-level with maximum number of occurance "
                     "is selected by default value."],
    "app_type:": ['Whether it is a "classification" or "regression" problem. Quillon '
                  "automatically tags the app_type in case of no user input."],
    "prediction_algorithm:": [
        "algorithm to be used for prediction. Best algorithm in selected by default.",
        'for "classification" use,',
        "'Random Forest', 'Logistic Regression', 'XGBoost', 'Naive Bayes', 'Neural Network "
        "(Sklearn)', 'Neural Network (TensorFlow)', 'Neural Network (PyTorch)', 'Adaboost' or "
        "'Ensemble'",
        "",
        'for "regression" use,',
        "'Linear Regression', 'GBT Regression', 'DTREE Regression' or 'RF Regression'",
    ],
    "training_slug:": ["Training slug is the unique name given to the model while training. "
                       "Provide training slug if running score alone."],
    "train_df:": ["train dataframe to be used."],
    "test_df:": ["test dataframe to be used."],
    "fe-slug:": ["    Unique slug value received from train data feature engineering"],
    "platform:": ["internal reference variable"],
    "filename:": ["dataset name"],
    "model_directory:": ["base directory where you need save all the models and dependent files"],
}
DOC_ENTRIES = {
    "quillon": (True, ["target:", "train_data:", "test_data:", "label_level:", "app_type:",
                       "prediction_algorithm:", "token:", "platform:", "filename:", "model_directory:"]),
    "train": (True, ["target:", "train_data:", "label_level:", "app_type:", "token:", "platform:",
                     "filename:", "model_directory:"]),
    "score": (True, ["test_data:", "prediction_algorithm:", "training_slug:", "token:",
                     "platform:", "filename:", "model_directory:"]),
    "AutoFE": (False, ["target:", "train_df:", "app_type:", "token:", "platform:", "filename:",
                       "model_directory:"]),
    "AutoFE_Test": (False, ["test_df:", "fe-slug:", "token:", "platform:", "filename:",
                            "model_directory:"]),
}


@pytest.mark.parametrize("name", ALL)
def test_class_documentation_text(name):
    doc = getattr(Q, name).__doc__
    # The token line is ours to word: take it from the text, check its shape, compare the rest.
    token_line = doc.split("    token:\n    ", 1)[1].split("\n", 1)[0]
    assert token_line and "token" in token_line.lower()
    blank, entries = DOC_ENTRIES[name]
    D["token:"] = [token_line]
    assert doc == _doc(blank, [(e, D[e]) for e in entries])


# --- construction ----------------------------------------------------------------------------


STORE_ORDER = {
    "quillon": ["label_level", "target", "app_type", "prediction_algorithm", "test_data", "train_data", "token"],
    "train": ["label_level", "target", "app_type", "train_data", "token"],
    "score": ["prediction_algorithm", "test_data", "training_slug", "token"],
    "AutoFE": ["target", "app_type", "df", "token"],
    "AutoFE_Test": ["df", "fe_slug", "token"],
}


@pytest.mark.parametrize("name", ALL)
def test_construction_stores_in_order_and_resolves_the_token(h, name):
    job = make(h, name, filename="f.csv", model_directory="/m")
    assert list(vars(job)) == STORE_ORDER[name] + [
        "platform", "filename", "model_directory", "db", "user_id", "token_id"]
    assert (job.platform, job.filename, job.model_directory) == ("pypi", "f.csv", "/m")
    assert (job.user_id, job.token_id) == (7, 11)
    assert h.journal == [("get_db_session",), ("verify_token", "tok", 1), ("close", 1)]
    assert job.db.n == 1


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize(
    "platform", [None, "azure", "aws", "databricks", "Azure", "AWS", "pypi", "gcp", 3, b"aws"]
)
def test_platform_normalisation(h, name, platform):
    job = make(h, name, platform=platform)
    expected = platform if platform in CLASSES[name]["kept"] and isinstance(platform, str) else "pypi"
    assert job.platform == expected


def test_constructor_lets_token_errors_through(h, monkeypatch):
    def refuse(token, db):
        raise PermissionError("unknown token")

    monkeypatch.setattr(Q, "verify_token", refuse)
    with pytest.raises(PermissionError, match="unknown token"):
        make(h, "train")
    assert h.journal == [("get_db_session",), ("close", 1)]  # the session is given back


# --- the run frame, for all five classes -----------------------------------------------------


@pytest.mark.parametrize("name", ALL)
def test_successful_run(h, name, capsys):
    job = make(h, name)
    h.journal.clear()
    out = job.fit()
    row = CLASSES[name]
    assert isinstance(out, tuple) and len(out) == row["leading"] + 1
    status = out[-1]
    assert list(status) == row["status_keys"]
    assert status["completion status"] == "success"
    assert status["completion time"] == "7 Seconds"
    if "model_evaluation_metrics" in status:
        assert status["model_evaluation_metrics"] is EVAL
    # engine call: keywords only, in order
    engine_events = h.events("engine") + h.events("component")
    assert len(engine_events) == 1 and engine_events[0][1] == ()
    assert all(same(a[1], b[1]) and a[0] == b[0] for a, b in zip(engine_events[0][2], row["engine"]))
    assert [k for k, _ in engine_events[0][2]] == [k for k, _ in row["engine"]]
    # one job-log block: open, entry, add_log, commit, close
    assert h.journal.names()[-5:] == ["get_db_session", "LogCreate", "add_log", "commit", "close"]
    (entry,) = h.entries()
    assert list(entry) == [
        "request_type", "units", "request_datetime", "response_datetime", "file_name",
        "file_size", "token_id", "user_id", "platform", "run_status"]
    assert entry == dict(
        request_type=row["request_type"], units=1, request_datetime=T0,
        response_datetime=T0 + dt.timedelta(seconds=7), file_name="Not available",
        file_size=DEEP, token_id=11, user_id=7, platform="pypi", run_status="success")
    assert h.events("add_log")[0][1:3] == (2, "tok")
    assert h.events("mail") == []
    printed = capsys.readouterr().out
    if name in ("quillon", "train"):
        assert printed == str(pd.DataFrame(EVAL)) + "\n"
    else:
        assert printed == ""


def test_quillon_result_items(h):
    slug, rules, data, _ = make(h, "quillon").fit()
    assert slug == "slug-1"
    assert rules is RESULT["score result"]["prediction rules"]
    assert isinstance(data, pd.DataFrame) and data.to_dict("list") == {"p": [1, 0]}


def test_score_and_fe_result_items(h):
    rules, data, _ = make(h, "score").fit()
    assert rules is RESULT["score result"]["prediction rules"] and isinstance(data, pd.DataFrame)
    assert make(h, "AutoFE").fit()[:3] == ("lin", "tree", "fe-slug")
    assert make(h, "AutoFE_Test").fit()[:2] == ("lin", "tree")


@pytest.mark.parametrize("name", ALL)
def test_engine_failure_logs_mails_prints_and_returns(h, name, capsys):
    job = make(h, name)
    h.journal.clear()
    h.fail["engine"] = RuntimeError("boom")
    out = job.fit()
    assert out == (None,) * CLASSES[name]["leading"] + ({"completion status": "job failed : boom"},)
    (entry,) = h.entries()
    assert entry["run_status"] == "failure"
    assert entry["response_datetime"] == T0 + dt.timedelta(seconds=7)
    assert h.journal.names()[-10:] == [
        "get_current_time", "get_db_session", "LogCreate", "add_log", "commit", "query",
        "filter", "first", "mail", "close"]
    assert h.events("query")[0][2] is h.User
    assert h.events("filter")[0][2] == ("user_id ==", 7)
    (mail,) = h.events("mail")
    assert mail[1] == ("ann@example.org", "ann", "Not available", 101, "boom")
    assert mail[2] == {"job_type": CLASSES[name]["request_type"], "platform": "pypi"}
    assert capsys.readouterr().out.endswith("boom\n")
    if name in ("quillon", "train", "score"):
        assert not hasattr(job, "response")


@pytest.mark.parametrize("outer", [False, True], ids=["plain", "inside except"])
def test_mail_runs_with_the_engine_error_handled(h, monkeypatch, outer):
    seen = []

    def mail(*args, **kwargs):
        seen.append((sys.exc_info(), traceback.format_exc()))
        raise  # the block drops what the mail raises: here the engine's error, re-raised

    monkeypatch.setattr(Q, "send_error_notification_mail", mail)
    job = make(h, "train")
    h.fail["engine"] = RuntimeError("boom")

    def run():
        before = sys.exc_info()
        out = job.fit()
        return before, out, sys.exc_info()

    if outer:
        try:
            raise LookupError("the caller's")
        except LookupError:
            before, out, after = run()
        assert type(before[1]) is LookupError
    else:
        before, out, after = run()
    assert out == (None, {"completion status": "job failed : boom"})
    assert after == before  # the caller's handled exception (or none) is back
    ((exc_type, value, tb), text), = seen
    assert exc_type is RuntimeError and value.args == ("boom",) and tb is value.__traceback__
    assert (value.__context__ is before[1]) if outer else value.__context__ is None
    # the engine's frame and the raising line, then the error itself
    assert text.startswith("Traceback (most recent call last):\n")
    assert 'raise fresh(h.fail["engine"])' in text and text.endswith("RuntimeError: boom\n")


def test_failed_fit_in_a_generator_leaves_the_generator_nothing_handled(h):
    # The generator's own slot is empty while its caller handles an error; it must stay empty.
    # A path, not a DataFrame: pandas itself writes the caller's error into that slot.
    job = Q.score(test_data="no/such.csv", training_slug="slug-1", token="tok")
    h.fail["engine"] = RuntimeError("boom")

    def steps():
        yield job.fit()
        yield sys.exc_info()

    gen = steps()
    try:
        raise LookupError("the caller's")
    except LookupError as outer:
        assert next(gen)[-1] == {"completion status": "job failed : boom"}
        assert sys.exc_info()[1] is outer
    assert next(gen) == (None, None, None)


# The session's close in each clean-up runs while the failure that led there is handled.
@pytest.mark.parametrize("where", ["constructor", "success block", "failure block"])
def test_cleanup_close_runs_with_the_failure_handled(h, monkeypatch, where):
    seen = []
    monkeypatch.setattr(SpySession, "close", lambda self: seen.append(sys.exc_info()[1]))
    if where == "constructor":

        def refuse(token, db):
            raise PermissionError("unknown token")

        monkeypatch.setattr(Q, "verify_token", refuse)
        with pytest.raises(PermissionError):
            make(h, "train")
        (handled,) = seen
        assert type(handled) is PermissionError and handled.args == ("unknown token",)
    else:
        job = make(h, "train")
        seen.clear()
        h.session_fail["commit"] = OSError("commit")
        if where == "failure block":
            h.fail["engine"] = RuntimeError("boom")
        job.fit()
        (handled,) = seen
        assert type(handled) is OSError and handled.args == ("commit",)
        context = handled.__context__
        if where == "failure block":  # raised while the engine's error was handled
            assert type(context) is RuntimeError and context.args == ("boom",)
        else:
            assert context is None
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize(
    "broken, expected",
    [
        ({"score result": RESULT["score result"]}, "'model result'"),
        ({"model result": {"model_evaluation_results": EVAL}}, "'model_slug'"),
    ],
)
def test_missing_result_key_is_a_failure(h, broken, expected, capsys):
    job = make(h, "train")
    h.engine_result = broken
    slug, status = job.fit()
    assert slug is None and status == {"completion status": "job failed : " + expected}
    assert job.response is broken  # set before the failing read
    printed = capsys.readouterr().out
    assert printed.endswith(expected + "\n")
    assert ("model_slug" in expected) == printed.startswith(str(pd.DataFrame(EVAL)))


@pytest.mark.parametrize(
    "name, items, message",
    [
        ("AutoFE", ("a", "b"), "need more than 2 values to unpack"),
        ("AutoFE", ("a", "b", "c", "d"), "too many values to unpack (expected 3)"),
        ("AutoFE", ("a",), "need more than 1 value to unpack"),
        ("AutoFE_Test", ("a", "b", "c"), "too many values to unpack (expected 2)"),
        ("AutoFE_Test", (), "need more than 0 values to unpack"),
        ("AutoFE_Test", iter(["a"]), "need more than 1 value to unpack"),
        ("AutoFE_Test", 5, "'int' object is not iterable"),
    ],
)
def test_unpacking_errors(h, name, items, message):
    job = make(h, name)
    h.component_result = items
    out = job.fit()
    assert out[-1] == {"completion status": "job failed : " + message}
    assert out[:-1] == (None,) * CLASSES[name]["leading"]


# The failure matrix: where the fault is, what the caller gets, and what was stored.
@pytest.mark.parametrize(
    "fault, outcome, committed, mailed",
    [
        ({"get_db_session": OSError("db down")}, "success", 0, False),
        ({"add_log": OSError("insert")}, "success", 0, False),
        ({"commit": OSError("commit")}, "success", 0, False),
        ({"engine": ValueError("e"), "get_db_session": OSError("db down")}, "failure", 0, False),
        ({"engine": ValueError("e"), "query": OSError("q")}, "failure", 1, False),
        ({"engine": ValueError("e"), "mail": OSError("smtp")}, "failure", 1, True),
        ({"engine": ValueError("e"), "user": None}, "failure", 1, False),
    ],
)
def test_failures_inside_job_log_blocks_are_dropped(h, fault, outcome, committed, mailed, capsys):
    job = make(h, "train")
    h.journal.clear()
    for step, exc in fault.items():
        if step == "user":
            h.user_found = False
        elif step in ("commit", "query"):
            h.session_fail[step] = exc
        else:
            h.fail[step] = exc
    out = job.fit()
    status = out[-1]["completion status"]
    assert status == "success" if outcome == "success" else status == "job failed : e"
    commits = 0 if "commit" in h.session_fail else len(h.events("commit"))
    assert commits == committed
    assert bool(h.events("mail")) == mailed
    # every session opened by the run is closed exactly once
    assert len(h.events("close")) == h.sessions - 1
    if outcome == "failure":
        assert capsys.readouterr().out.endswith("e\n")


def test_close_failing_in_success_guard_starts_failure_path(h):
    job = make(h, "score")
    h.session_fail_for[2] = {"commit": OSError("commit"), "close": OSError("close broke")}
    h.journal.clear()
    rules, data, status = job.fit()
    assert (rules, data) == (None, None)
    assert status == {"completion status": "job failed : close broke"}
    assert [e["run_status"] for e in h.entries()] == ["success", "failure"]
    assert len(h.events("mail")) == 1


def test_close_failing_in_failure_guard_leaves_fit(h):
    job = make(h, "score")
    h.fail["engine"] = RuntimeError("boom")
    h.session_fail["close"] = OSError("close broke")
    with pytest.raises(OSError, match="close broke") as info:
        job.fit()
    assert isinstance(info.value.__context__, (OSError, RuntimeError))


def test_completion_time_failure_after_success_entry_logs_second_entry(h):
    job = make(h, "AutoFE")
    # The response time is stored by the success block but cannot be subtracted.
    h.times = iter([T0, "not a time", T0 + dt.timedelta(seconds=2)])
    out = job.fit()
    assert out[-1]["completion status"].startswith("job failed : ")
    assert [e["run_status"] for e in h.entries()] == ["success", "failure"]


@pytest.mark.parametrize(
    "delta, text", [(dt.timedelta(days=1, seconds=5), "5 Seconds"), (dt.timedelta(microseconds=10), "0 Seconds")]
)
def test_completion_time_uses_seconds_attribute(h, delta, text):
    job = make(h, "AutoFE_Test")
    h.times = iter([T0, T0 + delta])
    assert job.fit()[-1]["completion time"] == text


def test_keyboard_interrupt_passes_without_log(h):
    job = make(h, "quillon")
    h.journal.clear()
    h.fail["engine"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        job.fit()
    assert h.entries() == []


def test_two_runs_two_entries_and_response_replaced(h):
    job = make(h, "train")
    job.fit()
    second = dict(RESULT, **{"model result": {"model_evaluation_results": [], "model_slug": "s2"}})
    h.engine_result = second
    assert job.fit()[0] == "s2"
    assert job.response is second
    first, again = h.entries()
    assert first["request_datetime"] != again["request_datetime"]


def test_collaborators_are_looked_up_at_use(h, monkeypatch):
    job = make(h, "score")
    calls = []
    monkeypatch.setattr(Q, "get_current_time", lambda: calls.append(1) or T0)
    job.fit()
    assert len(calls) == 2


# --- the input summary -----------------------------------------------------------------------


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data" / "sales.csv"
    path.parent.mkdir()
    path.write_text("a,b\n1,2\n")
    return path


@pytest.mark.parametrize("name", ["quillon", "train", "score"])
def test_three_way_summary(h, name, data_file, tmp_path):
    attr = "test_data" if name == "score" else "train_data"
    cases = [
        (dict(platform="azure", filename="given.csv"), FRAME, ("given.csv", DEEP)),
        (dict(platform="azure"), FRAME, (None, DEEP)),
        (dict(platform="aws", filename="given.csv"), FRAME, ("Not available", DEEP)),
        (dict(), str(data_file), ("sales.csv", f"{data_file.stat().st_size} bytes")),
        (dict(), "no\\such\\file.csv", ("Not available", "Not available")),
        (dict(), str(tmp_path / "missing.csv"), ("Not available", "Not available")),
        (dict(platform="azure"), str(data_file), ("Not available", "Not available")),
        (dict(), 42, ("Not available", "Not available")),
    ]
    for extra, data, expected in cases:
        h.journal.clear()
        args = dict(CLASSES[name]["required"], **{attr: data})
        h.engine_result = RESULT
        job = getattr(Q, name)(**args, **extra)
        job.fit()
        entry = h.entries()[-1]
        assert (entry["file_name"], entry["file_size"]) == expected, (extra, data)


def test_backslash_path_is_its_own_name(h, tmp_path, monkeypatch):
    monkeypatch.setattr(Q.os.path, "getsize", lambda p: 12)
    job = Q.train("y", "C:\\data\\sales.csv", "tok")
    h.engine_result = RESULT
    job.fit()
    assert h.entries()[-1]["file_name"] == "C:\\data\\sales.csv"
    assert h.entries()[-1]["file_size"] == "12 bytes"


@pytest.mark.parametrize("name", ["AutoFE", "AutoFE_Test"])
@pytest.mark.parametrize(
    "extra, df, expected",
    [
        (dict(platform="azure", filename="f"), FRAME, ("f", DEEP)),
        (dict(platform="azure"), FRAME, (None, DEEP)),
        (dict(platform="aws", filename="f"), FRAME, ("Not available", DEEP)),
        (dict(platform="databricks", filename="f"), FRAME, ("Not available", DEEP)),
        (dict(platform="azure", filename="f"), "path.csv", ("Not available", "Not available")),
    ],
)
def test_two_way_summary(h, name, extra, df, expected):
    key = "train_df" if name == "AutoFE" else "test_df"
    job = getattr(Q, name)(**dict(CLASSES[name]["required"], **{key: df}), **extra)
    h.component_result = ("a", "b", "c")[: CLASSES[name]["leading"]]
    job.fit()
    entry = h.entries()[-1]
    assert (entry["file_name"], entry["file_size"]) == expected
    assert h.events("component")[-1][2][0] == ("df", df)


def test_summary_swallows_any_exception(h):
    class Exploding(pd.DataFrame):
        def memory_usage(self, *a, **k):
            raise KeyboardInterrupt

    job = make(h, "AutoFE")
    job.df = Exploding(FRAME)
    job.fit()
    assert h.entries()[-1]["file_size"] == "Not available"


# --- loading in a fresh interpreter ----------------------------------------------------------


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_load_order_in_a_fresh_interpreter():
    proc = _run(
        """
        import sys, importlib.abc
        seen = []
        class Watch(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                seen.append(name)
        sys.meta_path.insert(0, Watch())
        import Kestrove.Quillon
        print(seen)
        """
    )
    assert proc.returncode == 0, proc.stderr
    seen = eval(proc.stdout.strip().splitlines()[-1])
    # pandas and os are tried relative to the package first, after the last sibling module.
    mail = seen.index("Kestrove.bi.scheduler_tasks.subscription_mail")
    assert mail < seen.index("Kestrove.pandas") < seen.index("Kestrove.os")


def test_loaded_outside_its_package_falls_back_to_absolute_imports():
    proc = _run(
        """
        import importlib.util, Kestrove.Quillon as Q
        spec = importlib.util.spec_from_file_location("Quillon", Q.__file__)
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        print(m.crud is Q.crud, m.quillon is not Q.quillon, m.quillon.__module__)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "True", "Quillon"]


def test_failing_import_fails_the_load_and_leaves_no_module():
    proc = _run(
        """
        import sys
        sys.modules["Kestrove.bi.master"] = None   # makes the import raise ImportError
        try:
            import Kestrove.Quillon
        except ImportError as e:
            print(type(e).__name__, "Kestrove.Quillon" in sys.modules, type(e.__context__).__name__)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ModuleNotFoundError", "False", "ModuleNotFoundError"]


# --- resources -------------------------------------------------------------------------------


class TinyFrame(dict):
    pass


@pytest.mark.parametrize("name", ALL)
def test_repeated_runs_leak_nothing(h, name, monkeypatch):
    import gc
    import tracemalloc

    # Cheap stand-ins keep 10^4 runs quick; the module-level print shadows the built-in.
    monkeypatch.setattr(Q, "pd", types.SimpleNamespace(DataFrame=TinyFrame))
    monkeypatch.setattr(Q, "print", lambda *a: None, raising=False)

    def own(text):  # a str object of its own, so that its reference count is ours alone
        return "".join([text[:1], text[1:]])

    message = own("engine broke")
    args = {k: own(v) if isinstance(v, str) else TinyFrame() for k, v in CLASSES[name]["required"].items()}
    job = getattr(Q, name)(**args, platform=own("aws"), filename=own("f"))
    h.engine_result = {k: dict(v) for k, v in RESULT.items()}
    h.component_result = tuple(TinyFrame() for _ in range(CLASSES[name]["leading"]))
    h.times = iter(lambda: T0, None)  # endless, constant
    tracked = dict(vars(job), message=message, result=h.engine_result, items=h.component_result)
    tracked = {k: v for k, v in tracked.items() if isinstance(v, (str, dict, tuple))}

    def runs(n, fail):
        h.fail = {"engine": RuntimeError(message)} if fail else {}
        for _ in range(n):
            job.fit()
            h.journal.clear()
        h.fail = {}

    runs(200, False)  # warm-up: caches, interned texts, `response` in place
    before_counts = {k: sys.getrefcount(v) for k, v in tracked.items()}
    for fail in (False, True):
        runs(200, fail)
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        runs(10_000, fail)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        assert grown < 64 * 1024, (fail, grown)
    assert {k: sys.getrefcount(v) for k, v in tracked.items()} == before_counts
