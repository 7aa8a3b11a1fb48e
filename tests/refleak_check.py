"""Reference-leak check of the native modules, for a debug build of CPython.

Every public callable of Kestrove.Quillon, Kestrove.bi.crud, Kestrove.bi.algorithms.seasonix and
Kestrove.bi.algorithms._fitting is called on its success path and on its error paths; the native functions are also weakly
referenced, given attributes, copied and pickled, and fresh module objects are made and dropped.
Each scenario is warmed up, then run for
ROUNDS rounds of CALLS calls; after each round (and a collection) the change of
sys.gettotalrefcount() is that round's drift. Every drift must be 0; the exit status is 1
otherwise.

    python tests/refleak_check.py [--calls N] [--rounds R] [--warmup W]

The collaborators are spies installed as module attributes, as the test suite does, so that only
the native code and these small Python classes run. Sibling or third-party modules that do not
import on this interpreter (pandas and pydantic have no build for a debug ABI) are replaced in
sys.modules by empty stand-ins before the native modules load; the script prints which.

Not collected by pytest (the name does not start with test_).
"""

import argparse
import contextvars
import copy
import gc
import importlib
import importlib.util
import math
import os
import pickle
import sys
import tempfile
import traceback
import types
import weakref
from fractions import Fraction

# What the native modules import while they load.
COLLABORATORS = [
    "sqlalchemy.orm",
    "pandas",
    "Kestrove.bi.models",
    "Kestrove.bi.schemas",
    "Kestrove.bi.database",
    "Kestrove.bi.master",
    "Kestrove.bi.preprocessing",
    "Kestrove.bi.master_helper",
    "Kestrove.bi.admin.auth",
    "Kestrove.bi.scheduler_tasks.subscription_mail",
]
# The attributes the native modules take from them at load time.
STAND_IN_ATTRS = {
    "sqlalchemy.orm": ["Session"],
    "pandas": ["DataFrame"],
    "Kestrove.bi.schemas": ["LogCreate"],
    "Kestrove.bi.database": ["get_db_session"],
    "Kestrove.bi.master": ["KestroveQuillon"],
    "Kestrove.bi.preprocessing": ["preprocessing"],
    "Kestrove.bi.master_helper": ["get_current_time"],
    "Kestrove.bi.admin.auth": ["verify_token", "JOB_USER"],
    "Kestrove.bi.scheduler_tasks.subscription_mail": ["send_error_notification_mail"],
}


def install_stand_ins():
    """Imports each collaborator; one that fails to import is replaced by an empty module."""
    replaced = []
    for name in COLLABORATORS:
        try:
            importlib.import_module(name)
        except ImportError:
            for loaded in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
                del sys.modules[loaded]
            stand_in = types.ModuleType(name)
            for attr in STAND_IN_ATTRS.get(name, []):  # the job's user is a context variable
                setattr(stand_in, attr, contextvars.ContextVar(attr) if attr == "JOB_USER" else type(attr, (), {}))
            sys.modules[name] = stand_in
            parent, _, child = name.rpartition(".")
            if parent in sys.modules:
                setattr(sys.modules[parent], child, stand_in)
            replaced.append(name)
    return replaced


# ---------------------------------------------------------------------------------------------
# Spies. FAULTS names the steps that raise during the current scenario.

FAULTS = {}


def step(name):
    fault = FAULTS.get(name)
    if fault is not None:
        raise fault[0](*fault[1:])  # a new exception each time


class Usage:
    def sum(self):
        return 1234


class Frame(dict):
    """Stands in for pandas.DataFrame: a type to test against, with a deep memory size."""

    def memory_usage(self, deep=False):
        step("memory_usage")
        return Usage()


class Row:
    email = "ann@example.org"
    username = "ann"
    user_id = 7
    token_id = 11


class Query:
    def filter(self, condition):
        step("filter")
        return self

    def first(self):
        step("first")
        return None if "no_user" in FAULTS else Row()


class Session:
    def add(self, row):
        step("add")

    def flush(self):
        step("flush")

    def commit(self):
        step("commit")

    def close(self):
        step("close")
        if "close_reraise" in FAULTS:
            raise  # what the caller is handling, as a collaborator may

    def query(self, model):
        step("query")
        return Query()


SESSION = Session()


class Column:
    def __eq__(self, other):
        step("column_eq")
        return True

    def is_(self, other):
        step("is_")
        return True

    __hash__ = object.__hash__


class Log:
    def __init__(self, **fields):
        step("Log")
        self.log_id = 101


class User:
    email = Column()
    username = Column()
    user_id = Column()


class OutlookRefreshToken:
    is_active = Column()


MODELS = types.SimpleNamespace(Log=Log, User=User, OutlookRefreshToken=OutlookRefreshToken)


class Entry:
    request_type = "quillon-train"
    units = 1
    request_datetime = 0
    response_datetime = 7
    file_name = "f.csv"
    file_size = "9 bytes"
    token_id = 11
    user_id = 7
    platform = "pypi"
    run_status = "success"


class BrokenEntry(Entry):
    @property
    def run_status(self):
        raise LookupError("no status")


class Moment:
    """A date-time stand-in: the difference of two has `seconds`."""

    def __init__(self, t):
        self.t = t

    def __sub__(self, other):
        step("time_sub")
        return types.SimpleNamespace(seconds=self.t - other.t)


NOW = Moment(5)


def get_current_time():
    step("get_current_time")
    return NOW


def get_db_session():
    step("get_db_session")
    return SESSION


TOKEN_RECORD = types.SimpleNamespace(user_id=7, token_id=11)


def verify_token(token, db):
    step("verify_token")
    return TOKEN_RECORD


class LogCreate:
    def __init__(self, **fields):
        step("LogCreate")
        self.__dict__.update(fields)


def send_error_notification_mail(*args, **kwargs):
    step("mail")
    if "mail_reraise" in FAULTS:
        traceback.format_exc()
        raise  # the engine's error, which the job handles while it mails


def handling(fn, *args, **kwargs):
    """Calls fn inside an `except` block of the caller's own."""
    try:
        raise LookupError("the caller's")
    except LookupError:
        return fn(*args, **kwargs)


RESULT = {
    "model result": {"model_evaluation_results": {"accuracy": [0.9]}, "model_slug": "slug"},
    "score result": {"prediction rules": ["r"], "predicted data": {"p": [1]}},
}


class Engine:
    def __init__(self, **kwargs):
        step("engine_init")

    def fit(self):
        step("engine")
        return ENGINE_RESULT["value"]


ENGINE_RESULT = {"value": RESULT}
COMPONENT_ITEMS = {"value": ("a", "b", "c")}


class Component:
    def __init__(self, **kwargs):
        step("engine_init")

    def auto_feature_engineering(self):
        step("engine")
        return COMPONENT_ITEMS["value"]

    def auto_feature_engineering_test(self):
        step("engine")
        return COMPONENT_ITEMS["value"][:2]


def quiet(*args):
    pass


# ---------------------------------------------------------------------------------------------
# Scenarios: (label, faults, call). A call that is expected to raise catches the exception.


def raises(exc_type, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{fn!r} did not raise {exc_type.__name__}")


def returns(expected, fn, *args, **kwargs):
    got = fn(*args, **kwargs)
    if got != expected:
        raise AssertionError(f"{fn!r} returned {got!r}, expected {expected!r}")


def status_is(text, fn, *args):
    got = fn(*args)[-1]["completion status"]
    if got != text:
        raise AssertionError(f"{fn!r}: completion status {got!r}, expected {text!r}")


class Raising:
    """An operand whose arithmetic raises."""

    def __sub__(self, other):
        raise ArithmeticError("no subtraction")

    __rsub__ = __add__ = __radd__ = __sub__


class Shrinking(list):
    """A sequence that drops its last item each time one is read."""

    def __getitem__(self, i):
        value = list.__getitem__(self, i)
        if len(self) > 1:
            self.pop()
        return value


def crud_scenarios(crud):
    entry, broken = Entry(), BrokenEntry()
    ok = [
        ("add_log", {}, lambda: returns(101, crud.add_log, SESSION, "tok", entry)),
        ("add_log token None, keywords", {}, lambda: crud.add_log(db=SESSION, token=None, log=entry)),
        ("user_table_query email", {}, lambda: crud.user_table_query(SESSION, email="a", datapoint="all")),
        ("user_table_query username", {}, lambda: crud.user_table_query(SESSION, username="a", datapoint="all")),
        ("user_table_query user_id", {}, lambda: crud.user_table_query(SESSION, user_id=3, datapoint="all", x=1)),
        ("get_active_outlook_refresh_token_record", {}, lambda: crud.get_active_outlook_refresh_token_record(SESSION)),
    ]
    errors = [
        ("add_log token of the wrong type", {}, lambda: raises(TypeError, crud.add_log, SESSION, 5, entry)),
        ("add_log entry without a field", {}, lambda: raises(LookupError, crud.add_log, SESSION, "t", broken)),
        ("add_log Log raises", {"Log": (ValueError, "bad row")}, lambda: raises(ValueError, crud.add_log, SESSION, "t", entry)),
        ("add_log add raises", {"add": (OSError, "gone")}, lambda: raises(OSError, crud.add_log, SESSION, "t", entry)),
        ("add_log flush raises", {"flush": (OSError, "gone")}, lambda: raises(OSError, crud.add_log, SESSION, "t", entry)),
        ("add_log argument count", {}, lambda: raises(TypeError, crud.add_log, SESSION, "t")),
        ("add_log unknown keyword", {}, lambda: raises(TypeError, crud.add_log, SESSION, "t", entry, extra=1)),
        ("add_log duplicate argument", {}, lambda: raises(TypeError, crud.add_log, SESSION, "t", entry, db=1)),
        ("user_table_query bad datapoint", {}, lambda: raises(Exception, crud.user_table_query, SESSION, email="a", datapoint="x")),
        ("user_table_query no key", {}, lambda: raises(ValueError, crud.user_table_query, SESSION, name="a")),
        ("user_table_query query raises", {"query": (OSError, "gone")}, lambda: raises(OSError, crud.user_table_query, SESSION, email="a", datapoint="all")),
        ("user_table_query comparison raises", {"column_eq": (TypeError, "cmp")}, lambda: raises(TypeError, crud.user_table_query, SESSION, email="a", datapoint="all")),
        ("get_active query fails: None", {"first": (OSError, "gone")}, lambda: returns(None, crud.get_active_outlook_refresh_token_record, SESSION)),
        ("get_active interrupt passes", {"is_": (KeyboardInterrupt,)}, lambda: raises(KeyboardInterrupt, crud.get_active_outlook_refresh_token_record, SESSION)),
        ("get_active no session argument", {}, lambda: raises(TypeError, crud.get_active_outlook_refresh_token_record)),
    ]
    return ok + errors


def function_scenarios(crud, Q):
    """What the native function type and module definition offer besides calls."""
    entry, f, method = Entry(), crud.add_log, Q.train.fit

    def weak_reference():
        assert weakref.ref(f)() is f

    def attributes():
        f.marker = object()
        del f.marker

    def annotations():
        saved = f.__annotations__
        del f.__annotations__
        f.__annotations__ = None
        f.__annotations__["x"] = 1
        f.__annotations__ = saved

    def by_name():
        assert copy.copy(f) is f and pickle.loads(pickle.dumps(method)) is method

    def name_error():
        saved = crud.models
        del crud.models
        try:
            raises(NameError, crud.add_log, SESSION, "t", entry)
        finally:
            crud.models = saved

    def fresh_module(name):
        # State built in exec, traversed, cleared and destroyed with the module object.
        spec = importlib.util.find_spec(name)
        spec.loader.exec_module(importlib.util.module_from_spec(spec))

    # The interpreter's own bookkeeping of module objects settles over the first few thousand
    # (a small negative drift, seen with every module definition): warm up beyond that first.
    for _ in range(5000):
        fresh_module("Kestrove.Quillon")
    return [
        ("weak reference", {}, weak_reference),
        ("attribute set and deleted", {}, attributes),
        ("annotations deleted and replaced", {}, annotations),
        ("copy and pickle by name", {}, by_name),
        ("missing global: NameError", {}, name_error),
        ("misspelt keyword", {}, lambda: raises(TypeError, crud.add_log, SESSION, "t", entry, tokn=1)),
        ("fresh Quillon module object", {}, lambda: fresh_module("Kestrove.Quillon")),
    ]


def seasonix_scenarios(sx):
    import array

    tsa = sx.TimeSeriesAnalysis()
    floats = [float(v % 7) + 0.5 for v in range(24)]
    ints = [v * 3 % 11 for v in range(24)]
    mixed = [v if v % 2 else v + 0.25 for v in range(24)]
    big = [2**62 + v for v in range(24)]  # sums overflow 64 bits: Python ints take over
    fractions = [Fraction(v, 3) for v in range(12)]
    interrupted = floats[:10] + [Fraction(1, 2)] + floats[11:]  # the unboxed stretch stops there
    ok = [
        ("TimeSeriesAnalysis()", {}, sx.TimeSeriesAnalysis),
        ("initial_trend floats", {}, lambda: tsa.initial_trend(floats, 4)),
        ("initial_trend short series", {}, lambda: tsa.initial_trend(ints[:6], 4)),
        ("initial_trend big ints", {}, lambda: tsa.initial_trend(big, 5)),
        ("initial_trend slen 2**80", {}, lambda: tsa.initial_trend(floats, 2**80)),
        ("initial_seasonal_components ints", {}, lambda: tsa.initial_seasonal_components(ints, 4)),
        ("initial_seasonal_components fractions tuple", {}, lambda: tsa.initial_seasonal_components(tuple(fractions), 3)),
        ("triple_exponential_smoothing floats", {}, lambda: tsa.triple_exponential_smoothing(floats, 4, 0.5, 0.1, 0.3, 6)),
        ("triple_exponential_smoothing mixed, keywords", {}, lambda: tsa.triple_exponential_smoothing(
            series=mixed, slen=6, alpha=0.2, beta=0.4, gamma=0.1, n_preds=3)),
        ("triple_exponential_smoothing big ints", {}, lambda: tsa.triple_exponential_smoothing(big, 4, 1, 0, 1, 2)),
        ("triple_exponential_smoothing fractions", {}, lambda: tsa.triple_exponential_smoothing(fractions, 3, Fraction(1, 2), 0.5, 1, 2)),
        ("triple_exponential_smoothing forecasts over two stretches", {}, lambda: tsa.triple_exponential_smoothing(floats, 4, 0.5, 0.1, 0.3, 40000)),
        ("triple_exponential_smoothing array('d')", {}, lambda: tsa.triple_exponential_smoothing(array.array("d", floats), 4, 0.5, 0.1, 0.3, 6)),
        ("initial_seasonal_components array('d')", {}, lambda: tsa.initial_seasonal_components(array.array("d", floats), 4)),
        ("triple_exponential_smoothing interrupted floats", {}, lambda: tsa.triple_exponential_smoothing(interrupted, 4, 0.5, 0.1, 0.3, 5)),
        ("triple_exponential_smoothing shrinking series", {}, lambda: raises(IndexError, tsa.triple_exponential_smoothing, Shrinking(ints), 4, 0.5, 0.5, 0.5, 2)),
    ]
    errors = [
        ("initial_trend slen 0", {}, lambda: raises(ZeroDivisionError, tsa.initial_trend, floats, 0)),
        ("initial_trend slen not a number", {}, lambda: raises(TypeError, tsa.initial_trend, floats, "4")),
        ("initial_trend series None", {}, lambda: raises(TypeError, tsa.initial_trend, None, 4)),
        ("initial_trend raising items", {}, lambda: raises(ArithmeticError, tsa.initial_trend, [Raising()] * 8, 2)),
        ("initial_seasonal_components slen 0", {}, lambda: raises(ZeroDivisionError, tsa.initial_seasonal_components, ints, 0)),
        ("initial_seasonal_components text items", {}, lambda: raises(TypeError, tsa.initial_seasonal_components, ["a"] * 8, 2)),
        ("triple_exponential_smoothing empty", {}, lambda: raises(ZeroDivisionError, tsa.triple_exponential_smoothing, [], 2, 0.5, 0.5, 0.5, 1)),
        ("triple_exponential_smoothing n_preds text", {}, lambda: raises(TypeError, tsa.triple_exponential_smoothing, floats, 4, 0.5, 0.5, 0.5, "3")),
        ("triple_exponential_smoothing alpha text", {}, lambda: raises(TypeError, tsa.triple_exponential_smoothing, floats, 4, "a", 0.5, 0.5, 3)),
        ("triple_exponential_smoothing n_preds -2**80", {}, lambda: returns([], tsa.triple_exponential_smoothing, floats, 4, 0.5, 0.5, 0.5, -(2**80))),
        ("triple_exponential_smoothing n_preds 2**63", {}, lambda: raises(MemoryError, tsa.triple_exponential_smoothing, floats, 4, 0.5, 0.5, 0.5, 2**63)),
        ("triple_exponential_smoothing argument count", {}, lambda: raises(TypeError, tsa.triple_exponential_smoothing, floats, 4)),
        ("TimeSeriesAnalysis() print raises", {"print": (OSError, "closed")}, lambda: raises(OSError, sx.TimeSeriesAnalysis)),
    ]
    return ok + errors


def fitting_scenarios(fk):
    import array

    ys = [float(v % 5) + v / 7 for v in range(40)]
    comps = [0.5, -0.5, 1.0, -1.0]
    args = (4, 0.3, 0.2, 0.4, 1.0, 0.1)
    buffer = array.array("d", ys)
    evil_list = ys[:5] + [Fraction(3, 2)] + ys[6:]

    class NoFloat:
        def __float__(self):
            raise ArithmeticError("no float")

    def fresh_module(name):
        spec = importlib.util.find_spec(name)
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    return [
        ("one_step_sse list", {}, lambda: fk.one_step_sse(ys, *args, comps)),
        ("one_step_sse buffer, keywords", {}, lambda: fk.one_step_sse(
            series=buffer, season_length=4, alpha=0.3, beta=0.2, gamma=0.4, level=1.0, trend=0.1, seasonals=tuple(comps))),
        ("one_step_sse strided memoryview", {}, lambda: fk.one_step_sse(memoryview(buffer)[::3], *args, comps)),
        ("one_step_sse int buffer as a sequence", {}, lambda: fk.one_step_sse(array.array("i", range(12)), *args, comps)),
        ("one_step_sse fractions", {}, lambda: fk.one_step_sse(evil_list, *args, comps)),
        ("one_step_sse_gradient list", {}, lambda: fk.one_step_sse_gradient(ys, *args, comps)),
        ("one_step_sse_gradient buffer", {}, lambda: fk.one_step_sse_gradient(buffer, *args, buffer[:4])),
        ("one_step_run list", {}, lambda: fk.one_step_run(ys, *args, comps)),
        ("one_step_run empty buffer", {}, lambda: fk.one_step_run(buffer[:0], *args, comps)),
        ("one_step_run seasonals length", {}, lambda: raises(ValueError, fk.one_step_run, ys, *args, comps[:1])),
        ("one_step_sse text item", {}, lambda: raises(TypeError, fk.one_step_sse, ys[:3] + ["x"], *args, comps)),
        ("one_step_sse raising item", {}, lambda: raises(ArithmeticError, fk.one_step_sse_gradient, [NoFloat()], *args, comps)),
        ("one_step_sse not a sequence", {}, lambda: raises(TypeError, fk.one_step_sse, 3, *args, comps)),
        ("one_step_sse season 0", {}, lambda: raises(ValueError, fk.one_step_sse, ys, 0, 0.3, 0.2, 0.4, 1.0, 0.1, comps)),
        ("one_step_sse season 2**80", {}, lambda: raises(OverflowError, fk.one_step_sse, ys, 2**80, 0.3, 0.2, 0.4, 1.0, 0.1, comps)),
        ("one_step_sse seasonals length", {}, lambda: raises(ValueError, fk.one_step_sse_gradient, ys, *args, comps[:3])),
        ("one_step_sse alpha text", {}, lambda: raises(TypeError, fk.one_step_sse, ys, 4, "a", 0.2, 0.4, 1.0, 0.1, comps)),
        ("one_step_sse argument count", {}, lambda: raises(TypeError, fk.one_step_sse, ys, 4)),
        ("fresh _fitting module object", {}, lambda: fresh_module("Kestrove.bi.algorithms._fitting")),
    ] + family_scenarios(fk, ys, comps, buffer, NoFloat)


def family_scenarios(fk, ys, comps, buffer, NoFloat):
    import array
    positive = [v + 1.0 for v in ys]
    ratios = [1.1, 0.9, 1.2, 0.8]
    add = (4, False, 0.3, 0.2, 0.4, 0.9, 1.0, 0.1)
    mul = (4, True, 0.3, 0.2, 0.4, 0.9, 3.0, 0.1)
    start = [0.5, 0.1, 0.5, 0.95, 3.0, 0.0, 1.0, 1.0, 1.0]
    lower = [0, 0, 0, 0.8] + [-math.inf] * 5
    upper = [1, 1, 1, 1] + [math.inf] * 5
    errors = array.array("d", [0.1 * (i % 7 - 3) for i in range(60)])
    return [
        ("family_sse list", {}, lambda: fk.family_sse(ys, *add, comps)),
        ("family_sse buffer, multiplicative", {}, lambda: fk.family_sse(array.array("d", positive), *mul, ratios)),
        ("family_sse_gradient list", {}, lambda: fk.family_sse_gradient(ys, *add, comps)),
        ("family_sse_gradient multiplicative", {}, lambda: fk.family_sse_gradient(positive, *mul, tuple(ratios))),
        ("family_run list", {}, lambda: fk.family_run(positive, *mul, ratios)),
        ("family_run empty buffer", {}, lambda: fk.family_run(buffer[:0], *add, comps)),
        ("family_simulate", {}, lambda: fk.family_simulate(errors, *mul, ratios, 12)),
        ("family_minimise", {}, lambda: fk.family_minimise(positive, 4, True, 4.0, start, lower, upper, 30, 1e-12)),
        ("family_minimise no steps", {}, lambda: fk.family_minimise(positive, 4, True, 4.0, start, lower, upper, 0, 1e-12)),
        ("family_sse seasonals length", {}, lambda: raises(ValueError, fk.family_sse, ys, *add, comps[:2])),
        ("family_sse raising item", {}, lambda: raises(ArithmeticError, fk.family_sse_gradient, [NoFloat()], *add, comps)),
        ("family_sse phi text", {}, lambda: raises(TypeError, fk.family_sse, ys, 4, False, 0.3, 0.2, 0.4, "p", 1.0, 0.1, comps)),
        ("family_sse raising truth", {}, lambda: raises(ArithmeticError, fk.family_sse, ys, 4, NoBool(), 0.3, 0.2, 0.4, 0.9, 1.0, 0.1, comps)),
        ("family_simulate horizon", {}, lambda: raises(ValueError, fk.family_simulate, errors, *mul, ratios, 7)),
        ("family_minimise start length", {}, lambda: raises(ValueError, fk.family_minimise, positive, 4, True, 4.0, start[:3], lower, upper, 5, 1e-12)),
        ("family_minimise crossed bounds", {}, lambda: raises(ValueError, fk.family_minimise, positive, 4, True, 4.0, start, upper, lower, 5, 1e-12)),
        ("family_minimise iterations text", {}, lambda: raises(TypeError, fk.family_minimise, positive, 4, True, 4.0, start, lower, upper, "5", 1e-12)),
    ]


class NoBool:
    def __bool__(self):
        raise ArithmeticError("no truth")


def quillon_scenarios(Q, data_path):
    classes = {
        "quillon": dict(target="y", train_data=Frame(), test_data=Frame(), token="tok"),
        "train": dict(target="y", train_data=data_path, token="tok", platform="databricks"),
        "score": dict(test_data=Frame(), training_slug="s", token="tok", platform="azure", filename="f"),
        "AutoFE": dict(target="y", train_df=Frame(), token="tok"),
        "AutoFE_Test": dict(test_df=Frame(), fe_slug="fe", token="tok", platform="aws"),
    }
    out = []
    for name, kwargs in classes.items():
        cls = getattr(Q, name)
        job = cls(**kwargs)
        out += [
            (f"{name}()", {}, lambda cls=cls, kw=kwargs: cls(**kw)),
            (f"{name}() verify_token raises", {"verify_token": (PermissionError, "no")}, lambda cls=cls, kw=kwargs: raises(PermissionError, cls, **kw)),
            (f"{name}() argument error", {}, lambda cls=cls: raises(TypeError, cls, 1)),
            (f"{name}.fit", {}, lambda job=job: status_is("success", job.fit)),
            (f"{name}.fit engine raises", {"engine": (RuntimeError, "boom")}, lambda job=job: status_is("job failed : boom", job.fit)),
            (f"{name}.fit summary and log block fail", {"memory_usage": (OSError, "m"), "get_db_session": (OSError, "db")}, lambda job=job: status_is("success", job.fit)),
            (f"{name}.fit engine raises, no user", {"engine": (RuntimeError, "boom"), "no_user": ()}, lambda job=job: status_is("job failed : boom", job.fit)),
            (f"{name}.fit engine raises, mail fails", {"engine": (RuntimeError, "boom"), "mail": (OSError, "smtp")}, lambda job=job: status_is("job failed : boom", job.fit)),
            (f"{name}.fit close fails in failure block", {"engine": (RuntimeError, "boom"), "close": (OSError, "close")}, lambda job=job: raises(OSError, job.fit)),
            (f"{name}.fit engine raises, mail re-raises it", {"engine": (RuntimeError, "boom"), "mail_reraise": ()}, lambda job=job: status_is("job failed : boom", job.fit)),
            (f"{name}.fit engine raises inside an except", {"engine": (RuntimeError, "boom"), "commit": (OSError, "c")}, lambda job=job: handling(status_is, "job failed : boom", job.fit)),
            (f"{name}() verify_token raises, close re-raises", {"verify_token": (PermissionError, "no"), "close_reraise": ()}, lambda cls=cls, kw=kwargs: raises(PermissionError, handling, cls, **kw)),
            (f"{name}.fit interrupt", {"engine": (KeyboardInterrupt,)}, lambda job=job: raises(KeyboardInterrupt, job.fit)),
            (f"{name}.fit completion time fails", {"time_sub": (TypeError, "t")}, lambda job=job: status_is("job failed : t", job.fit)),
            (f"{name}.fit argument error", {}, lambda job=job: raises(TypeError, job.fit, 1)),
        ]
    fe = Q.AutoFE(**classes["AutoFE"])

    def unpack(items, fe=fe):
        COMPONENT_ITEMS["value"] = items
        try:
            return fe.fit()
        finally:
            COMPONENT_ITEMS["value"] = ("a", "b", "c")

    out += [
        ("AutoFE.fit too few items", {}, lambda: status_is("job failed : need more than 1 value to unpack", unpack, ("a",))),
        ("AutoFE.fit too many items", {}, lambda: status_is("job failed : too many values to unpack (expected 3)", unpack, ("a", "b", "c", "d"))),
        ("AutoFE.fit not iterable", {}, lambda: status_is("job failed : 'int' object is not iterable", unpack, 5)),
        ("AutoFE.fit iterator", {}, lambda: status_is("success", unpack, iter(["a", "b", "c"]))),
    ]
    broken = Q.train(target="y", train_data=Frame(), token="tok")

    def without_slug():
        ENGINE_RESULT["value"] = {"model result": {"model_evaluation_results": []}}
        try:
            return broken.fit()
        finally:
            ENGINE_RESULT["value"] = RESULT

    out.append(("train.fit result without model_slug", {}, lambda: status_is("job failed : 'model_slug'", without_slug)))
    return out


def install_spies(Q, crud, sx):
    for name, value in dict(
        models=MODELS, schemas=types.SimpleNamespace(LogCreate=LogCreate), crud=crud,
        get_db_session=get_db_session, KestroveQuillon=Engine, preprocessing=Component,
        get_current_time=get_current_time, verify_token=verify_token,
        send_error_notification_mail=send_error_notification_mail,
        pd=types.SimpleNamespace(DataFrame=Frame), print=quiet,
    ).items():
        setattr(Q, name, value)
    crud.models = MODELS

    def print_spy(*args):
        step("print")

    sx.print = print_spy


# ---------------------------------------------------------------------------------------------


def measure(call, faults, calls, rounds, warmup):
    """Drift of the total reference count over each round.

    Every reading is taken at the same point of the same loop, so that the loop's own objects
    are the same at each one: reading 0 follows the warm-up, reading r follows round r.
    """
    FAULTS.clear()
    FAULTS.update(faults)
    try:
        readings = [0] * (rounds + 1)
        for r in range(rounds + 1):
            for _ in range(calls if r else warmup):
                call()
            gc.collect()
            readings[r] = sys.gettotalrefcount()
        return [after - before for before, after in zip(readings, readings[1:])]
    finally:
        FAULTS.clear()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=1_000)
    args = parser.parse_args(argv)
    if not hasattr(sys, "gettotalrefcount"):
        print("sys.gettotalrefcount is missing: this needs a debug build of CPython", file=sys.stderr)
        return 2

    replaced = install_stand_ins()
    print("stand-ins for modules that do not import here:", ", ".join(replaced) or "none")
    from Kestrove import Quillon as Q
    from Kestrove.bi import crud
    from Kestrove.bi.algorithms import _fitting as fk
    from Kestrove.bi.algorithms import seasonix as sx

    install_spies(Q, crud, sx)
    # The control leaks one reference per call: the measurement must see exactly that.
    import ctypes

    leaked = object()
    control = measure(lambda: ctypes.pythonapi.Py_IncRef(ctypes.py_object(leaked)), {},
                      args.calls, args.rounds, args.warmup)
    print(f"control (one reference leaked per call): drift per round {control}")
    if control != [args.calls] * args.rounds:
        print("the measurement does not see a known leak", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        data_path = os.path.join(tmp, "sub", "data.csv")
        os.makedirs(os.path.dirname(data_path))
        with open(data_path, "w") as f:
            f.write("a,b\n1,2\n")
        scenarios = [("crud",) + s for s in crud_scenarios(crud)]
        scenarios += [("seasonix",) + s for s in seasonix_scenarios(sx)]
        scenarios += [("_fitting",) + s for s in fitting_scenarios(fk)]
        scenarios += [("Quillon",) + s for s in quillon_scenarios(Q, data_path)]
        scenarios += [("functions",) + s for s in function_scenarios(crud, Q)]

        gc.collect()
        gc.freeze()  # what is loaded by now is not traversed again by every collection
        totals = [0] * args.rounds
        leaking = []
        print(f"{len(scenarios)} scenarios, warm-up {args.warmup} calls, then "
              f"{args.rounds} rounds of {args.calls} calls each")
        for module, label, faults, call in scenarios:
            deltas = measure(call, faults, args.calls, args.rounds, args.warmup)
            totals = [t + d for t, d in zip(totals, deltas)]
            if any(deltas):
                leaking.append((module, label, deltas))
    calls = len(scenarios) * (args.warmup + args.rounds * args.calls)
    for module, label, deltas in leaking:
        print(f"  LEAK {module}: {label}: drift per round {deltas}")
    for r, total in enumerate(totals, 1):
        print(f"round {r}: total refcount drift {total:+d}")
    print(f"{calls} calls in all; scenarios with drift: {len(leaking)}")
    return 1 if leaking else 0


if __name__ == "__main__":
    sys.exit(main())
