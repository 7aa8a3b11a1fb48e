"""Property-based fuzzing of every public interface of the three native modules.

Arbitrary objects go in: wrong types, objects whose methods raise, sequences that change while
they are read, huge and negative numbers, collaborators that raise or return odd objects.
A crash would take pytest down with it; anything else must be what a plain-Python rendering
of the same functions gives: the same value, or the same exception (type, text and the types
along its context chain), after the same calls of the collaborators in the same order.

The cases are derandomised, so every run tries the same inputs.
"""

import builtins
import contextlib
import importlib.util
import itertools
import math
import struct
import sys
import types
from fractions import Fraction
from pathlib import Path

import pytest
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

from Kestrove import Quillon as Q
from Kestrove.bi import crud
from Kestrove.bi.algorithms import seasonix


def fuzz(examples):
    return settings(
        max_examples=examples,
        derandomize=True,
        database=None,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    )


# ---------------------------------------------------------------------------------------------
# Describing outcomes without running the objects' own code (whose methods may raise).


class Hostile:
    """Every attribute read, comparison, conversion, arithmetic and iteration raises."""

    def __getattribute__(self, name):
        raise RuntimeError("hostile attribute " + name)

    def _refuse(self, *args):
        raise RuntimeError("hostile operation")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _refuse
    __hash__ = object.__hash__  # the test tools hash what they draw
    __bool__ = __len__ = __iter__ = __index__ = __int__ = __float__ = _refuse
    __str__ = __getitem__ = __call__ = _refuse
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _refuse
    __truediv__ = __rtruediv__ = __floordiv__ = __rfloordiv__ = __mod__ = __rmod__ = _refuse

    def __repr__(self):
        return "Hostile()"


class SubStr(str):
    """Text whose == raises: exact text comparison must not call it."""

    def __eq__(self, other):
        raise LookupError("SubStr compared")

    __hash__ = str.__hash__


class BadText(Exception):
    """An exception whose text cannot be taken."""

    def __str__(self):
        raise RuntimeError("no text for this error")


class Make:
    """Stands for an object that the test tools must not touch; `real` builds it at use."""

    def __init__(self, factory, name):
        self.factory, self.name = factory, name

    def __repr__(self):
        return self.name


def real(x):
    if type(x) is Make:
        return x.factory()
    if type(x) is list:
        return [real(i) for i in x]
    return x


HOSTILE = Make(Hostile, "Hostile()")


def sub_str(text):
    return Make(lambda: SubStr(text), f"SubStr({text!r})")


def text_of(error):
    try:
        return str(error)
    except BaseException as failure:  # noqa: B036 - the failure is the description
        return f"<str raised {type(failure).__name__}>"


def describe_error(error):
    chain, seen = [], set()
    link = error.__context__
    while link is not None and id(link) not in seen and len(chain) < 6:
        seen.add(id(link))
        chain.append(type(link).__name__)
        link = link.__context__
    return ("raised", type(error).__name__, text_of(error), tuple(chain))


def describe(x, depth=0):
    t = type(x)
    label = getattr(t, "label_of", None)
    if label is not None:
        return label(x)
    if t is Hostile:
        return "<hostile>"
    if x is None or t in (bool, int, float, bytes, Fraction, complex):
        if t is float:
            return ("float", "nan" if x != x else struct.pack("<d", x))
        return (t.__name__, repr(x))
    if isinstance(x, str):
        return (t.__name__, str.__repr__(x))
    if isinstance(x, BaseException):
        return describe_error(x)
    if t in (tuple, list) and depth < 4:
        return (t.__name__,) + tuple(describe(i, depth + 1) for i in x)
    if t is dict and depth < 4:
        return ("dict",) + tuple((describe(k, depth + 1), describe(v, depth + 1)) for k, v in x.items())
    return ("object", t.__name__)


def outcome(call, *args, **kwargs):
    try:
        return ("returned", describe(call(*args, **kwargs)))
    except BaseException as error:  # noqa: B036 - KeyboardInterrupt and SystemExit are outcomes here
        return describe_error(error)


# ---------------------------------------------------------------------------------------------
# Fault plans: a step either runs normally, or raises, or hands back an odd object, on its n-th
# occurrence or on every one.

ERRORS = {
    "ValueError": lambda: ValueError("bad value"),
    "OSError": lambda: OSError(5, "io down"),
    "KeyError": lambda: KeyError("gone"),
    "BadText": lambda: BadText("unprintable"),
    "KeyboardInterrupt": KeyboardInterrupt,
    "SystemExit": lambda: SystemExit(3),
}
ODD = {
    "None": lambda: None,
    "zero": lambda: 0,
    "huge": lambda: -(2**70),
    "text": lambda: "odd text",
    "hostile": Hostile,
    "tuple": lambda: (1, 2),
}
actions = st.one_of(
    st.sampled_from(sorted(ERRORS)).map(lambda n: ("raise", n)),
    st.sampled_from(sorted(ODD)).map(lambda n: ("return", n)),
    st.just(("reraise", None)),  # a bare `raise`: the handled exception, or RuntimeError
)


_rendering_code = set()


def frames_of(tb):
    """The functions along a traceback, leaving out the frames of the plain-Python rendering of
    the job classes: native code adds no frame of its own."""
    if not _rendering_code:
        todo = [python_job_class.__code__]
        while todo:
            code = todo.pop()
            _rendering_code.add(code)
            todo += [c for c in code.co_consts if isinstance(c, types.CodeType)]
    names = []
    while tb is not None:
        if tb.tb_frame.f_code not in _rendering_code:
            names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return ("traceback",) + tuple(names)


class Plan:
    def __init__(self, faults, journal):
        self.faults = faults
        self.journal = journal
        self.seen = {}
        self.errors = []  # exceptions raised or seen handled, in order of first sight

    def handled(self):
        """What sys.exc_info() shows here: which exception (by first sight), described, whether
        its type comes with it, and the frames of its traceback."""
        exc_type, value, tb = sys.exc_info()
        if value is None:
            return None if exc_type is None else ("type without value", exc_type.__name__)
        return (self.number(value), describe_error(value), exc_type is type(value), frames_of(tb))

    def number(self, error):
        for i, known in enumerate(self.errors):
            if known is error:
                return i
        self.errors.append(error)
        return len(self.errors) - 1

    def at(self, step, *logged, default=None):
        """Records the step and the handled exception, then runs it: its normal value, or the
        planned fault."""
        self.journal.append((step,) + tuple(describe(x) for x in logged) + (self.handled(),))
        n = self.seen.get(step, 0)
        self.seen[step] = n + 1
        fault = self.faults.get(step)
        if fault is None or fault[0] not in (None, n):
            return default
        kind, name = fault[1]
        if kind == "reraise":
            raise  # noqa: PLE0704 - re-raises what the caller is handling, as a collaborator may
        if kind == "raise":
            error = ERRORS[name]()
            self.number(error)
            raise error
        return ODD[name]()


def plans(steps, size=3):
    return st.dictionaries(st.sampled_from(steps), st.tuples(st.sampled_from([None, 0, 1]), actions), max_size=size)


@contextlib.contextmanager
def attributes(owner, values):
    """Sets attributes for the duration; restores (or removes) them afterwards."""
    missing = object()
    saved = {name: owner.__dict__.get(name, missing) for name in values}
    try:
        for name, value in values.items():
            setattr(owner, name, value)
        yield
    finally:
        for name, value in saved.items():
            if value is missing:
                delattr(owner, name)
            else:
                setattr(owner, name, value)


def labelled(cls):
    cls.label_of = staticmethod(lambda x: x.label)
    return cls


# ---------------------------------------------------------------------------------------------
# crud


FIELDS = ("request_type", "units", "request_datetime", "response_datetime", "file_name", "file_size",
          "token_id", "user_id", "platform", "run_status")
USER_MESSAGES = {
    key: f"Invalid datapoint. Use 'all' to query User table by {key}." for key in ("email", "username", "user_id")
}


def py_add_log(module, db, token, log):
    if token is not None and type(token) is not str:
        raise TypeError(f"Argument 'token' has incorrect type (expected str, got {type(token).__name__})")
    Log = module.models.Log
    db_log = Log(**{field: getattr(log, field) for field in FIELDS})
    db.add(db_log)
    db.flush()
    return db_log.log_id


def py_user_table_query(module, db, **kwargs):
    for key in ("email", "username", "user_id"):
        if {key, "datapoint"} <= kwargs.keys():
            value, datapoint = kwargs[key], kwargs["datapoint"]
            if datapoint == "all":
                User = module.models.User
                return db.query(User).filter(getattr(User, key) == value).first()
            raise Exception(datapoint, USER_MESSAGES[key])
    raise ValueError("Invalid arguments for User table queries.")


def py_get_active_outlook_refresh_token_record(module, db):
    try:
        Token = module.models.OutlookRefreshToken
        return db.query(Token).filter(Token.is_active.is_(True)).first()
    except Exception:
        return None


CRUD_STEPS = ["Log", "add", "flush", "log_id", "query", "filter", "first", "column ==", "is_", "read"]


class CrudWorld:
    """Spy session, query, models and job-log entry, all reporting to one plan."""

    def __init__(self, faults):
        self.journal = []
        plan = self.plan = Plan(faults, self.journal)

        @labelled
        class Row:
            def __init__(self, **fields):
                plan.at("Log", tuple(fields.items()))
                self.label = ("row",)

            @property
            def log_id(self):
                return plan.at("log_id", default=101)

        @labelled
        class Query:
            label = ("query",)

            def filter(self, condition):
                return plan.at("filter", condition, default=self)

            def first(self):
                return plan.at("first", default=("user row",))

        @labelled
        class Session:
            label = ("session",)

            def add(self, row):
                return plan.at("add", row)

            def flush(self):
                return plan.at("flush")

            def query(self, model):
                return plan.at("query", model, default=Query())

        @labelled
        class Column:
            def __init__(self, name):
                self.label = ("column", name)

            def __eq__(self, other):
                return plan.at("column ==", self, other, default=("condition", self.label[1]))

            def is_(self, other):
                return plan.at("is_", self, other, default=("active condition",))

            __hash__ = object.__hash__

        @labelled
        class User:
            label = ("User",)
            email, username, user_id = Column("email"), Column("username"), Column("user_id")

        @labelled
        class Token:
            label = ("OutlookRefreshToken",)
            is_active = Column("is_active")

        @labelled
        class Entry:
            label = ("entry",)

            def __init__(self, values):
                object.__setattr__(self, "values", values)

            def __getattr__(self, name):
                value = plan.at("read", name, default=self.values.get(name, self))
                if value is self:
                    raise AttributeError(name)
                return value

        self.models = types.SimpleNamespace(Log=Row, User=User, OutlookRefreshToken=Token)
        self.Session, self.Entry = Session, Entry


def sessions(world, recipe):
    return {"session": world.Session, "None": lambda: None, "hostile": Hostile, "object": object}[recipe]()


db_recipes = st.sampled_from(["session"] * 6 + ["None", "hostile", "object"])
tokens = st.one_of(
    st.sampled_from([None, "tok"]),
    st.sampled_from(["", sub_str("tok"), 5, b"tok", HOSTILE, 2**100, -1.5, ["tok"]]),
)
MISSING = "<missing>"
field_values = st.sampled_from([None, 1, "success", -(2**64), HOSTILE, 2.5, sub_str("aws"), MISSING])


@fuzz(400)
@given(
    db=db_recipes,
    token=tokens,
    fields=st.dictionaries(st.sampled_from(FIELDS), field_values),
    entry_kind=st.sampled_from(["entry"] * 5 + ["None", "hostile"]),
    faults=plans(CRUD_STEPS),
)
def test_add_log_agrees_with_python(db, token, fields, entry_kind, faults):
    results = []
    for impl in (crud.add_log, lambda *a: py_add_log(crud, *a)):
        world = CrudWorld(faults)
        values = {f: real(fields.get(f, f)) for f in FIELDS if fields.get(f) is not MISSING}
        log = {"entry": lambda: world.Entry(values), "None": lambda: None, "hostile": Hostile}[entry_kind]()
        with attributes(crud, {"models": world.models}):
            got = outcome(impl, sessions(world, db), real(token), log)
        results.append((got, world.journal))
    assert results[0] == results[1]


keys = st.sampled_from(["email", "username", "user_id", "datapoint", "datapoint", "extra"])


class EqWeird:
    """== gives an object whose truth cannot be taken."""

    def __eq__(self, other):
        return Hostile()

    __hash__ = object.__hash__


query_values = st.sampled_from(
    ["all", "all", "all", "ALL", sub_str("all"), "ann@example.org", None, 7, -(2**70), HOSTILE,
     Make(EqWeird, "EqWeird()"), 1.5]
)


@fuzz(400)
@given(
    db=db_recipes,
    kwargs=st.one_of(
        st.dictionaries(keys, query_values, max_size=4),
        # one lookup key and a datapoint, mostly "all", in either order, maybe with more keys
        st.tuples(st.sampled_from(["email", "username", "user_id"]), query_values,
                  st.one_of(st.just("all"), query_values), st.dictionaries(keys, query_values, max_size=2),
                  st.booleans()).map(
            lambda t: dict([(t[0], t[1]), ("datapoint", t[2])][:: -1 if t[4] else 1], **t[3])),
    ),
    faults=plans(CRUD_STEPS),
)
def test_user_table_query_agrees_with_python(db, kwargs, faults):
    results = []
    for impl in (crud.user_table_query, lambda *a, **k: py_user_table_query(crud, *a, **k)):
        world = CrudWorld(faults)
        with attributes(crud, {"models": world.models}):
            got = outcome(impl, sessions(world, db), **{k: real(v) for k, v in kwargs.items()})
        results.append((got, world.journal))
    assert results[0] == results[1]


@fuzz(250)
@given(db=db_recipes, faults=plans(CRUD_STEPS, size=4))
def test_get_active_token_record_agrees_with_python(db, faults):
    results = []
    for impl in (crud.get_active_outlook_refresh_token_record,
                 lambda *a: py_get_active_outlook_refresh_token_record(crud, *a)):
        world = CrudWorld(faults)
        with attributes(crud, {"models": world.models}):
            got = outcome(impl, sessions(world, db))
        results.append((got, world.journal))
    assert results[0] == results[1]


# ---------------------------------------------------------------------------------------------
# seasonix, against the pure-Python twin that its own tests use


def _load_oracle():
    path = Path(__file__).parent / "bi" / "algorithms" / "oracle_seasonix.py"
    spec = importlib.util.spec_from_file_location("fuzz_oracle_seasonix", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


oracle_seasonix = _load_oracle()


class OddInt(int):
    """An int whose arithmetic is its own: a fast path that takes it for an int is wrong."""

    def __add__(self, other):
        return int(self) + other + 1

    def __radd__(self, other):
        return other + int(self) + 1

    def __mul__(self, other):
        return int(self) * other * 2

    __rmul__ = __mul__


class OddFloat(float):
    def __sub__(self, other):
        return float(self) - other - 0.5

    def __rsub__(self, other):
        return other - float(self) + 0.5


class Shrinking(list):
    """Drops its last item each time an item is read."""

    def __getitem__(self, i):
        value = list.__getitem__(self, i)
        if len(self) > 1:
            self.pop()
        return value


class Growing(list):
    """Appends a copy of the item read, each time one is read."""

    def __getitem__(self, i):
        value = list.__getitem__(self, i)
        if len(self) < 64:
            self.append(value)
        return value


class Clearing(list):
    """Empties itself when it is measured the second time."""

    def __len__(self):
        self.measured = getattr(self, "measured", 0) + 1
        if self.measured == 2:
            self.clear()
        return list.__len__(self)


class FailingAt:
    """A sequence whose item `at` raises."""

    def __init__(self, items, at):
        self.items, self.at = items, at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.at:
            raise LookupError(f"item {i} unavailable")
        return self.items[i]


class BadLength(list):
    def __len__(self):
        return -1


class RaisingLength(list):
    def __len__(self):
        raise OverflowError("too long to tell")


numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-1000, 1000),
    st.sampled_from([2**63, -(2**63) - 1, 2**80, -(2**100), True, Fraction(7, 3), OddInt(3), OddFloat(0.25)]),
)
items = st.one_of(*[numbers] * 6, st.sampled_from([None, "x", HOSTILE, b"a", (1,)]))
CONTAINERS = {
    "list": list, "tuple": tuple, "shrinking": Shrinking, "growing": Growing, "clearing": Clearing,
    "bad length": BadLength, "raising length": RaisingLength,
    "failing at 2": lambda xs: FailingAt(list(xs), 2), "range": lambda xs: range(len(xs)),
    "text": lambda xs: "abcdefghij"[: len(xs)], "bytes": lambda xs: bytes(range(len(xs))),
    "dict": lambda xs: dict(enumerate(xs)), "generator": lambda xs: (x for x in xs),
    "None": lambda xs: None, "hostile": lambda xs: Hostile(),
}
series_recipes = st.tuples(
    st.sampled_from(sorted(CONTAINERS) + ["list"] * 12 + ["tuple"] * 4),
    st.one_of(st.lists(items, min_size=8, max_size=16), st.lists(items, max_size=8)),
)
slens = st.one_of(
    st.integers(1, 6),
    st.integers(1, 6),
    st.integers(-3, 8),
    st.sampled_from([0, 2**63, -(2**63), 2**80, True, 2.0, None, "2", Fraction(2), OddInt(2), HOSTILE]),
)
factors = st.one_of(
    st.floats(0, 1),
    st.floats(0, 1),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0, 1, -1, 2**70, Fraction(1, 2), None, "0.5", complex(0.5, 1), OddFloat(0.5), OddInt(1), HOSTILE]),
)
# A huge positive n_preds makes the Python twin grow its list without end too: not tried.
n_preds_values = st.one_of(
    st.integers(0, 8),
    st.integers(0, 8),
    st.integers(-5, 10),
    st.sampled_from([-(2**80), -(2**63), True, 2.0, None, "3", OddInt(2), HOSTILE]),
)


def quiet_print(*args):
    pass


def raising(exc):
    def collaborator(*args):
        raise exc

    return collaborator


# Replacements for the module-level names the methods look up at each use.
SEASONIX_COLLABORATORS = {
    "none": {},
    "old_div raises": {"old_div": raising(ArithmeticError("no division"))},
    "old_div gives text": {"old_div": lambda a, b: "quotient"},
    "old_div true division": {"old_div": lambda a, b: a / b},
    "sum gives None": {"sum": lambda xs: None},
    "sum of a generator": {"sum": lambda xs: builtins.sum(x for x in xs)},
    "range gives floats": {"range": lambda *a: [float(i) for i in builtins.range(*a)]},
    "range refuses": {"range": raising(TypeError("no range"))},
    "float is Fraction": {"float": Fraction},
    "int raises": {"int": raising(OverflowError("no int"))},
    "print raises": {"print": raising(OSError("stdout closed"))},
}


def run_seasonix(module, recipe, slen, alpha, beta, gamma, n_preds, replaced):
    container, values = recipe
    slen, alpha, beta, gamma, n_preds = (real(x) for x in (slen, alpha, beta, gamma, n_preds))
    out = []
    with attributes(module, dict({"print": quiet_print}, **SEASONIX_COLLABORATORS[replaced])):
        made = outcome(module.TimeSeriesAnalysis)
        out.append(made)
        try:
            tsa = module.TimeSeriesAnalysis()
        except BaseException:  # noqa: B036 - the refusal is already in `made`
            with attributes(module, {"print": quiet_print}):
                tsa = module.TimeSeriesAnalysis()
        for method, args in [
            ("initial_trend", (slen,)),
            ("initial_seasonal_components", (slen,)),
            ("triple_exponential_smoothing", (slen, alpha, beta, gamma, n_preds)),
        ]:
            series = CONTAINERS[container](real(values))
            out.append(outcome(getattr(tsa, method), series, *args))
            # What reading it left in the sequence counts as well.
            if issubclass(type(series), list):
                out.append(describe(list(list.__iter__(series))))
    return out


@fuzz(600)
@given(series_recipes, slens, factors, factors, factors, n_preds_values,
       st.sampled_from(sorted(SEASONIX_COLLABORATORS) + ["none"] * 20))
def test_seasonix_agrees_with_python(recipe, slen, alpha, beta, gamma, n_preds, replaced):
    # A replaced old_div or range may take away the division by zero that ends a loop over a
    # huge season length: both would then run until memory runs out.
    assume(replaced == "none" or not (type(slen) is int and abs(slen) > 64))
    native = run_seasonix(seasonix, recipe, slen, alpha, beta, gamma, n_preds, replaced)
    python = run_seasonix(oracle_seasonix, recipe, slen, alpha, beta, gamma, n_preds, replaced)
    assert native == python


class Plain:
    """A sequence that is neither list nor tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


# Numbers only, long enough for whole seasons: the runs get through the smoothing loops, where
# sequences that change under them and number types with arithmetic of their own are met.
MUTATING = {
    "list": list, "tuple": tuple, "plain": Plain, "shrinking": Shrinking, "growing": Growing,
    "clearing": Clearing, "failing late": lambda xs: FailingAt(xs, len(xs) - 1),
}
deep_numbers = st.one_of(
    st.floats(-1e6, 1e6), st.integers(-(2**40), 2**40),
    st.sampled_from([2**63, -(2**64), Fraction(7, 3), OddInt(3), OddInt(-2), OddFloat(0.25), True, math.nan]),
)


@fuzz(400)
@given(
    container=st.sampled_from(sorted(MUTATING)),
    slen=st.integers(1, 5),
    values=st.lists(deep_numbers, min_size=10, max_size=18),
    factors=st.tuples(*[st.one_of(st.floats(0, 1), st.sampled_from([OddFloat(0.5), OddInt(1), Fraction(1, 4)]))] * 3),
    n_preds=st.integers(0, 6),
)
def test_seasonix_deep_runs_agree_with_python(container, slen, values, factors, n_preds):
    runs = []
    for module in (seasonix, oracle_seasonix):
        with attributes(module, {"print": quiet_print}):
            tsa = module.TimeSeriesAnalysis()
        run = []
        for method, args in [("initial_trend", (slen,)), ("initial_seasonal_components", (slen,)),
                             ("triple_exponential_smoothing", (slen,) + factors + (n_preds,))]:
            series = MUTATING[container](list(values))
            run.append(outcome(getattr(tsa, method), series, *args))
            run.append(describe(list(list.__iter__(series))) if isinstance(series, list) else None)
        runs.append(run)
    assert runs[0] == runs[1]


@pytest.mark.parametrize(
    "method, args",
    [
        ("initial_trend", ()),
        ("initial_seasonal_components", ([1.0], 1, 2)),
        ("triple_exponential_smoothing", ([1.0], 1, 0.5, 0.5, 0.5)),
    ],
)
def test_seasonix_argument_errors_agree_with_python(method, args):
    native, python = seasonix.TimeSeriesAnalysis.__dict__[method], oracle_seasonix.TimeSeriesAnalysis.__dict__[method]
    for call_args, call_kwargs in [(args, {}), ((None,) + args, {}), ((None,) * 9, {}), ((None,), {"nope": 1})]:
        assert outcome(native, *call_args, **call_kwargs) == outcome(python, *call_args, **call_kwargs)


# ---------------------------------------------------------------------------------------------
# Quillon: the five job classes against a Python rendering of the same frame.

MODEL_READS = {"quillon": ["print", "model_slug", "rules", "predicted"], "train": ["print", "model_slug"],
               "score": ["rules", "predicted"]}
JOBS = {
    "quillon": dict(
        required=["target", "train_data", "test_data", "token"],
        optional=["label_level", "app_type", "prediction_algorithm", "platform", "filename", "model_directory"],
        stores=[("label_level", "label_level"), ("target", "target"), ("app_type", "app_type"),
                ("prediction_algorithm", "prediction_algorithm"), ("test_data", "test_data"),
                ("train_data", "train_data"), ("token", "token")],
        kept=("azure", "aws"), request_type="quillon-train-test", summary=("three", "train_data"),
        engine=("KestroveQuillon", "fit"), leading=3, metrics=True,
        engine_args=[("target", "target"), ("training_slug", None), ("label_level", "label_level"),
                     ("app_type", "app_type"), ("prediction_algorithm", "prediction_algorithm"),
                     ("train_data", "train_data"), ("test_data", "test_data"), ("platform", "platform"),
                     ("model_directory", "model_directory")],
    ),
    "train": dict(
        required=["target", "train_data", "token"],
        optional=["label_level", "app_type", "platform", "filename", "model_directory"],
        stores=[("label_level", "label_level"), ("target", "target"), ("app_type", "app_type"),
                ("train_data", "train_data"), ("token", "token")],
        kept=("azure", "aws", "databricks"), request_type="quillon-train", summary=("three", "train_data"),
        engine=("KestroveQuillon", "fit"), leading=1, metrics=True,
        engine_args=[("target", "target"), ("training_slug", None), ("label_level", "label_level"),
                     ("app_type", "app_type"), ("prediction_algorithm", None), ("train_data", "train_data"),
                     ("test_data", None), ("platform", "platform"), ("model_directory", "model_directory")],
    ),
    "score": dict(
        required=["test_data", "training_slug", "token"],
        optional=["prediction_algorithm", "platform", "filename", "model_directory"],
        stores=[("prediction_algorithm", "prediction_algorithm"), ("test_data", "test_data"),
                ("training_slug", "training_slug"), ("token", "token")],
        kept=("azure", "aws"), request_type="quillon-score", summary=("three", "test_data"),
        engine=("KestroveQuillon", "fit"), leading=2, metrics=False,
        engine_args=[("training_slug", "training_slug"), ("prediction_algorithm", "prediction_algorithm"),
                     ("test_data", "test_data"), ("platform", "platform"), ("model_directory", "model_directory")],
    ),
    "AutoFE": dict(
        required=["target", "train_df", "token"],
        optional=["app_type", "platform", "filename", "model_directory"],
        stores=[("target", "target"), ("app_type", "app_type"), ("df", "train_df"), ("token", "token")],
        kept=("azure", "aws"), request_type="auto-fe-train", summary=("two", "df"),
        engine=("preprocessing", "auto_feature_engineering"), leading=3, metrics=False,
        engine_args=[("df", "df"), ("target", "target"), ("app_type", "app_type"), ("platform", "platform"),
                     ("model_directory", "model_directory")],
    ),
    "AutoFE_Test": dict(
        required=["test_df", "fe_slug", "token"],
        optional=["platform", "filename", "model_directory"],
        stores=[("df", "test_df"), ("fe_slug", "fe_slug"), ("token", "token")],
        kept=("azure", "aws"), request_type="auto-fe-test", summary=("two", "df"),
        engine=("preprocessing", "auto_feature_engineering_test"), leading=2, metrics=False,
        engine_args=[("df", "df"), ("fe_slug", "fe_slug"), ("platform", "platform"),
                     ("model_directory", "model_directory")],
    ),
}

NOT_AVAILABLE = "Not available"


def python_job_class(module, name):
    """The job class as plain Python, reading its collaborators from `module` at each use."""
    job = JOBS[name]

    def summary(self):
        kind, attr = job["summary"]
        if kind == "two":
            platform = self.platform
            file_name = self.filename if platform == "azure" else NOT_AVAILABLE
            return file_name, deep_size(self.df)
        x = getattr(self, attr)
        if self.platform == "azure":
            return self.filename, deep_size(x)
        if isinstance(x, module.pd.DataFrame):
            return NOT_AVAILABLE, deep_size(x)
        file_name = x.split("/")[-1]
        return file_name, str(module.os.path.getsize(x)) + " bytes"

    def deep_size(x):
        return str(x.memory_usage(deep=True).sum()) + " bytes"

    def engine_work(self):
        callee_name, method = job["engine"]
        callee = getattr(module, callee_name)
        kwargs = {}
        for keyword, attr in job["engine_args"]:
            kwargs[keyword] = None if attr is None else getattr(self, attr)
        result = getattr(callee(**kwargs), method)()
        if callee_name == "preprocessing":
            return unpack(result, job["leading"])
        self.response = result
        leading = []
        for read in MODEL_READS[name]:
            if read == "print":
                module.print(module.pd.DataFrame(self.response["model result"]["model_evaluation_results"]))
            elif read == "model_slug":
                leading.append(self.response["model result"]["model_slug"])
            elif read == "rules":
                leading.append(self.response["score result"]["prediction rules"])
            else:
                leading.append(module.pd.DataFrame(self.response["score result"]["predicted data"]))
        return leading

    def unpack(result, n):
        it = iter(result)
        end = object()
        values = []
        for i in range(n):
            values.append(next(it, end))
            if values[-1] is end:
                raise ValueError(f"need more than {i} value{'' if i == 1 else 's'} to unpack")
        if next(it, end) is not end:
            raise ValueError(f"too many values to unpack (expected {n})")
        return values

    no_session = object()

    def log_block(self, run, run_status, response_time, error=None):
        session = no_session
        try:
            session = module.get_db_session()
            entry = module.schemas.LogCreate(
                request_type=job["request_type"], units=1, request_datetime=run["request_time"],
                response_datetime=response_time, file_name=run["file_name"], file_size=run["file_size"],
                token_id=self.token_id, user_id=self.user_id, platform=self.platform, run_status=run_status)
            log_key = module.crud.add_log(session, self.token, entry)
            session.commit()
            if error is not None:
                user = session.query(module.models.User).filter(module.models.User.user_id == self.user_id).first()
                module.send_error_notification_mail(
                    user.email, user.username, run["file_name"], log_key, str(error),
                    job_type=job["request_type"], platform=self.platform)
            session.close()
        except BaseException:  # noqa: B036 - a failing job-log block never changes the run
            if session is not no_session:
                session.close()

    class Job:
        def __init__(self, **arguments):
            for attr, param in job["stores"]:
                setattr(self, attr, arguments[param])
            platform = arguments["platform"]
            # Text by its type alone: isinstance() would ask the object for its __class__.
            kept = issubclass(type(platform), str) and any(str.__eq__(platform, k) for k in job["kept"])
            self.platform = platform if kept else "pypi"
            self.filename = arguments["filename"]
            self.model_directory = arguments["model_directory"]
            db = module.get_db_session()
            self.db = db
            try:
                record = module.verify_token(self.token, self.db)
                user_id = record.user_id
                token_id = record.token_id
                self.user_id = user_id
                self.token_id = token_id
            except BaseException:  # noqa: B036 - the session goes back before any error goes on
                db.close()
                raise
            self.db.close()

        def fit(self):
            run = {"request_time": module.get_current_time()}
            try:
                run["file_name"], run["file_size"] = summary(self)
            except BaseException:  # noqa: B036 - any failure of the summary is "Not available"
                run["file_name"] = run["file_size"] = NOT_AVAILABLE
            try:
                leading = engine_work(self)
                response_time = module.get_current_time()
                log_block(self, run, "success", response_time)
                completion = str((response_time - run["request_time"]).seconds) + " Seconds"
                status = {"completion status": "success", "completion time": completion}
                if job["metrics"]:
                    status["model_evaluation_metrics"] = self.response["model result"]["model_evaluation_results"]
                return tuple(leading) + (status,)
            except Exception as e:
                response_time = module.get_current_time()
                log_block(self, run, "failure", response_time, e)
                module.print(e)
                return (None,) * job["leading"] + ({"completion status": "job failed : " + str(e)},)

    return Job


QUILLON_STEPS = [
    "get_db_session", "verify_token", "record.user_id", "record.token_id", "close", "commit", "query",
    "filter", "first", "user_id ==", "get_current_time", "time -", "memory_usage", "sum", "getsize",
    "DataFrame", "engine", "engine run", "LogCreate", "add_log", "mail", "print", "result[]",
]


class QuillonWorld:
    """Every collaborator of the job classes, as spies reporting to one plan."""

    def __init__(self, faults, result_kind):
        self.journal = []
        plan = self.plan = Plan(faults, self.journal)
        counter = itertools.count(1)

        @labelled
        class Moment:
            def __init__(self, t):
                self.t, self.label = t, ("time", t)

            def __sub__(self, other):
                default = types.SimpleNamespace(seconds=self.t - getattr(other, "t", 0))
                return plan.at("time -", self, other, default=default)

        @labelled
        class Query:
            label = ("query",)

            def filter(self, condition):
                return plan.at("filter", condition, default=self)

            def first(self):
                return plan.at("first", default=types.SimpleNamespace(email="ann@example.org", username="ann"))

        @labelled
        class Session:
            def __init__(self):
                self.label = ("session", next(counter))

            def close(self):
                return plan.at("close", self)

            def commit(self):
                return plan.at("commit", self)

            def query(self, model):
                return plan.at("query", self, model, default=Query())

        @labelled
        class Column:
            label = ("User.user_id",)

            def __eq__(self, other):
                return plan.at("user_id ==", other, default=("condition",))

            __hash__ = object.__hash__

        @labelled
        class Frame:
            def __init__(self, data):
                plan.at("DataFrame", data)
                self.label = ("frame", next(counter))

            @classmethod
            def given(cls):
                frame = cls.__new__(cls)
                frame.label = ("frame", "given")
                return frame

            def memory_usage(self, deep=False):
                usage = types.SimpleNamespace(sum=lambda: plan.at("sum", default=4321))
                return plan.at("memory_usage", deep, default=usage)

        @labelled
        class Result(dict):
            """The engine's result: every key read is a step."""

            def __init__(self, items):
                super().__init__(items)
                self.label = ("result", next(counter))

            def __getitem__(self, key):
                plan.at("result[]", key)
                return dict.__getitem__(self, key)

        @labelled
        class Record:
            label = ("record",)

            @property
            def user_id(self):
                return plan.at("record.user_id", default=7)

            @property
            def token_id(self):
                return plan.at("record.token_id", default=11)

        def component_items(n):
            def failing():
                yield "first"
                raise ValueError("component broke midway")

            return {
                "exact": lambda: tuple(f"item{i}" for i in range(n)),
                "short": lambda: ["item"] * (n - 1),
                "long": lambda: ["item"] * (n + 1),
                "none": lambda: [],
                "iterator": lambda: iter(["a", "b", "c"][:n]),
                "failing": failing,
                "hostile": Hostile,
                "number": lambda: 5,
            }[result_kind]()

        def model_result():
            full = Result({
                "model result": Result({"model_evaluation_results": {"acc": [0.9]}, "model_slug": "slug-1"}),
                "score result": Result({"prediction rules": ["rule"], "predicted data": {"p": [1]}}),
            })
            if result_kind in ("exact", "iterator"):
                return full
            if result_kind == "short":
                del full["score result"]
                return full
            if result_kind == "long":
                dict.__delitem__(dict.__getitem__(full, "model result"), "model_slug")
                return full
            return {"none": lambda: {}, "failing": lambda: [1], "hostile": Hostile, "number": lambda: 5}[result_kind]()

        class Engine:
            label_of = staticmethod(lambda x: ("engine",))

            def __init__(self, n, **kwargs):
                self.n = n
                plan.at("engine", tuple(kwargs.items()))

            def fit(self):
                return plan.at("engine run", default=model_result())

            def auto_feature_engineering(self):
                return plan.at("engine run", default=component_items(3))

            def auto_feature_engineering_test(self):
                return plan.at("engine run", default=component_items(2))

        def make_engine(**kwargs):
            return Engine(0, **kwargs)

        times = itertools.count(0, 7)
        self.Frame = Frame
        self.values = dict(
            get_db_session=lambda: plan.at("get_db_session", default=Session()),
            verify_token=lambda token, db: plan.at("verify_token", token, db, default=Record()),
            get_current_time=lambda: plan.at("get_current_time", default=Moment(next(times))),
            schemas=types.SimpleNamespace(
                LogCreate=lambda **fields: plan.at("LogCreate", tuple(fields.items()), default=("entry",))),
            crud=types.SimpleNamespace(
                add_log=lambda db, token, log: plan.at("add_log", db, token, log, default=101)),
            models=types.SimpleNamespace(User=types.SimpleNamespace(user_id=Column())),
            send_error_notification_mail=lambda *a, **k: plan.at("mail", a, tuple(k.items())),
            KestroveQuillon=make_engine,
            preprocessing=make_engine,
            pd=types.SimpleNamespace(DataFrame=Frame),
            os=types.SimpleNamespace(path=types.SimpleNamespace(getsize=lambda p: plan.at("getsize", p, default=42))),
            print=lambda *a: plan.at("print", a),
        )


ARGUMENTS = {
    "None": lambda w: None,
    "frame": lambda w: w.Frame.given(),
    "path": lambda w: "data/sales.csv",
    "backslashes": lambda w: "C:\\data\\sales.csv",
    "trailing slash": lambda w: "data/",
    "SubStr path": lambda w: SubStr("a/b.csv"),
    "huge": lambda w: -(2**100),
    "float": lambda w: math.inf,
    "bytes": lambda w: b"a/b",
    "hostile": lambda w: Hostile(),
    "list": lambda w: ["a/b"],
    "azure": lambda w: "azure",
    "aws": lambda w: "aws",
    "databricks": lambda w: "databricks",
    "AZURE": lambda w: "AZURE",
    "SubStr azure": lambda w: SubStr("azure"),
    "SubStr aws": lambda w: SubStr("aws"),
}
argument_recipes = st.sampled_from(sorted(ARGUMENTS))
platform_recipes = st.sampled_from(["None", "azure", "aws", "databricks", "AZURE", "SubStr azure",
                                    "SubStr aws", "hostile", "bytes", "huge"])
result_kinds = st.sampled_from(["exact"] * 4 + ["short", "long", "none", "iterator", "failing", "hostile", "number"])


def run_job(cls, world, recipes, outer):
    """Constructs a job from argument recipes and runs fit() twice: outcomes, the job's state and
    the handled exception after each call; all of it inside an `except` block when `outer`."""
    if not outer:
        return run_job_steps(cls, world, recipes)
    try:
        raise LookupError("handled by the caller")
    except LookupError as error:
        world.plan.number(error)
        return run_job_steps(cls, world, recipes)


def run_job_steps(cls, world, recipes):
    arguments = {name: ARGUMENTS[recipe](world) for name, recipe in recipes.items()}
    out = []
    with attributes(Q, world.values):
        try:
            job = cls(**arguments)
        except BaseException as error:  # noqa: B036 - a refused construction is the outcome
            return [describe_error(error), world.plan.handled()], world.journal
        out.append(describe(tuple(vars(job).items())))
        for _ in range(2):
            out.append(outcome(job.fit))
            out.append(world.plan.handled())
            out.append(describe(tuple(vars(job).items())))
    return out, world.journal


def job_cases(name):
    job = JOBS[name]
    recipes = {p: argument_recipes for p in job["required"]}
    recipes.update({p: platform_recipes if p == "platform" else argument_recipes for p in job["optional"]})
    return st.fixed_dictionaries(recipes).map(lambda r: (name, r))


TRAIN_DEFAULTS = dict(target="None", train_data="frame", token="None", label_level="None", app_type="None",
                      platform="None", filename="None", model_directory="None")


@fuzz(900)
@given(
    case=st.sampled_from(sorted(JOBS)).flatmap(job_cases),
    faults=plans(QUILLON_STEPS),
    result_kind=result_kinds,
    outer=st.booleans(),
)
# Closing fails after the mail failed: the escaping error leads to the mail's, then the engine's.
@example(case=("train", TRAIN_DEFAULTS), result_kind="exact", outer=False,
         faults={"engine run": (None, ("raise", "ValueError")), "mail": (None, ("raise", "OSError")),
                 "close": (1, ("raise", "KeyError"))})
# The user query gives None: query.filter fails before its condition is built.
@example(case=("train", TRAIN_DEFAULTS), result_kind="short", outer=False,
         faults={"query": (None, ("return", "None"))})
# The mail re-raises the engine's error; the block's close then runs while that error is handled.
@example(case=("train", TRAIN_DEFAULTS), result_kind="exact", outer=True,
         faults={"engine run": (None, ("raise", "OSError")), "mail": (None, ("reraise", None)),
                 "close": (1, ("raise", "KeyError"))})
# The token does not resolve: the session is closed while that refusal is handled.
@example(case=("train", TRAIN_DEFAULTS), result_kind="exact", outer=True,
         faults={"verify_token": (None, ("raise", "ValueError")), "close": (None, ("reraise", None))})
def test_job_classes_agree_with_python(case, faults, result_kind, outer):
    name, recipes = case
    native = run_job(getattr(Q, name), QuillonWorld(faults, result_kind), recipes, outer)
    python = run_job(python_job_class(Q, name), QuillonWorld(faults, result_kind), recipes, outer)
    assert native[0] == python[0]
    assert native[1] == python[1]
