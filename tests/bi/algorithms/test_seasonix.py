"""Kestrove.bi.algorithms.seasonix against its pure-Python twin in oracle_seasonix.py.

Both are run on the same input and must agree on values, types, signs of zero, NaN positions,
exception types and messages, the calls made to their collaborators, and what they leave in
the objects they were given.
"""

import contextlib
import gc
import importlib.util
import inspect
import io
import math
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time
import tracemalloc
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from past.utils import old_div

from Kestrove.bi.algorithms import seasonix


def _load_oracle():
    path = Path(__file__).with_name("oracle_seasonix.py")
    spec = importlib.util.spec_from_file_location("oracle_seasonix", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


oracle = _load_oracle()
IMPLS = {"native": seasonix, "oracle": oracle}


def quietly(factory):
    with contextlib.redirect_stdout(io.StringIO()):
        return factory()


NATIVE = quietly(seasonix.TimeSeriesAnalysis)
ORACLE = quietly(oracle.TimeSeriesAnalysis)


# --- comparing outcomes -----------------------------------------------------------------------


def same(a, b):
    """Equal values of the same types; floats bit for bit (signed zeros), NaN where NaN is.

    The sign and payload of a NaN made from two NaNs depend on which operand the compiler put
    first, in the interpreter's own build as much as in ours, so they are not compared.
    """
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (a != a and b != b) or struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return same(list(a), list(b)) and all(same(a[k], b[k]) for k in a)
    return a == b


def outcome(call, *args):
    try:
        return ("returned", call(*args))
    except Exception as error:  # the comparison is the point
        return ("raised", type(error), str(error))


def assert_same(got, expected):
    assert same(got, expected), f"\nnative: {got!r}\noracle: {expected!r}"


def run_all_methods(impl_self, series, slen, alpha, beta, gamma, n_preds):
    copy = type(series)(series) if isinstance(series, (list, tuple)) else series
    return (
        outcome(impl_self.initial_trend, copy, slen),
        outcome(impl_self.initial_seasonal_components, copy, slen),
        outcome(impl_self.triple_exponential_smoothing, copy, slen, alpha, beta, gamma, n_preds),
    )


# --- input generation -------------------------------------------------------------------------

EDGE_FLOATS = [0.0, -0.0, 0.5, -1.5, 1e308, -1e308, 5e-324, math.inf, -math.inf, math.nan]
EDGE_INTS = [0, 1, -1, 2**53, 2**53 + 1, -(2**53) - 1, 2**62, 2**63 - 1, -(2**63), 2**63, 2**64 + 3, 10**400]

# Moderate values with long binary fractions, where the order of roundings shows in the result,
# and extreme ones.
moderate = st.integers(-(10**6), 10**6).map(lambda k: k / 997)
floats = st.one_of(moderate, moderate, st.floats(allow_nan=True, allow_infinity=True), st.sampled_from(EDGE_FLOATS))
ints = st.one_of(st.integers(-1000, 1000), st.integers(-(2**70), 2**70), st.sampled_from(EDGE_INTS))
others = st.sampled_from([Fraction(1, 3), Fraction(-7, 2), np.float64(0.25), np.float64(-3.0), True])
elements = st.one_of(floats, floats, ints, ints, others)
plain_elements = st.one_of(floats, st.integers(-(2**53), 2**53), st.integers(-100, 100))


@st.composite
def smoothing_cases(draw, element=elements, min_size=0, long_seasons=False):
    series = draw(st.lists(element, min_size=min_size, max_size=40))
    n = len(series)
    if long_seasons:
        slen = draw(st.one_of(st.integers(1, 4), st.sampled_from([max(n // 3, 1), n - 1, n, n + 1])))
    else:
        slen = draw(
            st.one_of(
                st.integers(1, 6),
                st.integers(1, 6),
                st.sampled_from([max(n // 2, 1), n - 1, n, n + 1, 0, -1, -3]),
                st.sampled_from([2.0, True, Fraction(2), None]),
            )
        )
    n_preds = draw(
        st.one_of(
            st.integers(-3, 12),
            st.sampled_from([0, -n, -n + 1, -n - 1, -(10**30)]),
            st.sampled_from([2.0, None, True]),
        )
    )
    # 2**60 + 384: an int factor whose 1 - x rounds differently from 1.0 - float(x); 1 - x for
    # -(2**63) + 1 is beyond 64 bits.
    big = [2**60, 2**60 + 384, -(2**55) - 3, -(2**63) + 1]
    factors = st.one_of(
        st.floats(0, 1), floats, st.integers(-3, 3), st.sampled_from(big + [Fraction(1, 2), np.float64(0.3)])
    )
    alpha, beta, gamma = draw(factors), draw(factors), draw(factors)
    if draw(st.booleans()):
        series = tuple(series)
    return series, slen, alpha, beta, gamma, n_preds


# --- the differential tests -------------------------------------------------------------------


@settings(max_examples=600, deadline=None)
@given(smoothing_cases())
@example(([1, 3, 2, 4, 3, 5], 2, 0.5, 0.5, 0.5, 2))
@example(([2**53 + 1, 1, -(2**53) - 1, 3, 5, 2**63], 2, 0.5, 2, 0.25, 3))
@example(([-0.0, -0.0, -0.0, -0.0], 2, 0.0, -0.0, 1, 1))
@example(([math.nan, 1.0, math.inf, 2.0, -math.inf], 2, 0.5, 0.5, 0.5, 2))
@example(([1.0, 2.0, Fraction(1, 3), 4.0, 5.0, 6.0, 7.0], 3, 0.5, 0.5, 0.5, 4))
@example(([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], 2, -(2**63) + 1, 0.5, 0.5, 1))
def test_agrees_with_the_oracle(case):
    assert_same(run_all_methods(NATIVE, *case), run_all_methods(ORACLE, *case))


@settings(max_examples=300, deadline=None)
@given(smoothing_cases(element=st.one_of(moderate, moderate, plain_elements), min_size=12, long_seasons=True))
def test_agrees_with_the_oracle_on_plain_numbers(case):
    # Exact floats and ints only, several seasons long: the inputs the unboxed loops take whole.
    assert_same(run_all_methods(NATIVE, *case), run_all_methods(ORACLE, *case))


class Sequence:
    """A read-only sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        got = self.items[index]
        return Sequence(got) if isinstance(index, slice) else got


@settings(max_examples=200, deadline=None)
@given(smoothing_cases())
def test_other_sequences_agree_with_the_oracle(case):
    series, rest = case[0], case[1:]
    assert_same(
        run_all_methods(NATIVE, Sequence(series), *rest),
        run_all_methods(ORACLE, Sequence(series), *rest),
    )


class Defaulting(dict):
    def __missing__(self, key):
        return 0.25


def overriding(base, seasonals, trend):
    """A subclass whose initialisers return the given start values (fresh copies each call)."""

    class Overriding(base):
        def __init__(self):
            self.returned = []

        def initial_seasonal_components(self, series, slen):
            value = type(seasonals)(seasonals) if seasonals is not None else None
            self.returned.append(value)
            return value

        def initial_trend(self, series, slen):
            return trend

    return Overriding()


start_values = st.one_of(plain_elements, ints, others, st.sampled_from(["x", None]))
seasonal_values = st.one_of(
    st.dictionaries(st.integers(-1, 5), start_values, max_size=7),
    st.dictionaries(st.integers(0, 5), plain_elements, min_size=6, max_size=6),
    st.dictionaries(st.integers(0, 5), st.integers(-(2**40), 2**40), min_size=6, max_size=6),
    st.dictionaries(st.integers(0, 5), plain_elements, max_size=6).map(Defaulting),
    st.lists(plain_elements, max_size=6),
    st.none(),
)


@settings(max_examples=400, deadline=None)
@given(smoothing_cases(), seasonal_values, start_values)
@example(([1.0, 2.0, 3.0, 4.0], 2, 0.5, 0.5, 0.5, 2), {0: 1, 1: 2}, 3)
@example(([1.0, 2.0, 3.0, 4.0], 2, 2, 3, 4, 40), {0: 1, 1: 2}, 3)
@example(([1.0, 2.0, 3.0, 4.0], 2, 0.5, 0.5, 0.5, 2), {1: 0.5}, 0.0)
def test_overriding_initialisers_agree_with_the_oracle(case, seasonals, trend):
    native, python = overriding(seasonix.TimeSeriesAnalysis, seasonals, trend), overriding(
        oracle.TimeSeriesAnalysis, seasonals, trend
    )
    series, slen, alpha, beta, gamma, n_preds = case
    assert_same(
        outcome(native.triple_exponential_smoothing, series, slen, alpha, beta, gamma, n_preds),
        outcome(python.triple_exponential_smoothing, series, slen, alpha, beta, gamma, n_preds),
    )
    # The start values are updated in place in the object the initialiser returned.
    assert_same(native.returned, python.returned)


def spied(module, monkeypatch, log):
    """Replace the module's collaborators by recording wrappers around the real ones."""
    real = {"range": range, "sum": sum, "float": float, "int": int, "len": len, "old_div": old_div}
    for name, function in real.items():

        def spy(*args, _name=name, _function=function):
            log.append((_name, args))
            return _function(*args)

        monkeypatch.setattr(module, name, spy, raising=False)


@settings(max_examples=150, deadline=None)
@given(smoothing_cases())
def test_collaborators_are_looked_up_and_called_as_written(case):
    logs = {}
    outcomes = {}
    for name, module in IMPLS.items():
        logs[name] = []
        with pytest.MonkeyPatch.context() as monkeypatch:
            spied(module, monkeypatch, logs[name])
            outcomes[name] = run_all_methods(NATIVE if name == "native" else ORACLE, *case)
    assert_same(outcomes["native"], outcomes["oracle"])
    assert same(logs["native"], logs["oracle"])


def test_old_div_is_called_through_the_module_attribute(monkeypatch):
    calls = []

    def halving(a, b):
        calls.append((a, b))
        return old_div(a, b) / 2 if isinstance(a, float) else old_div(a, b)

    series = [1.0, 3.0, 2.0, 4.0, 3.0, 5.0]
    expected = NATIVE.triple_exponential_smoothing(series, 2, 0.5, 0.5, 0.5, 2)
    monkeypatch.setattr(seasonix, "old_div", halving)
    changed = NATIVE.triple_exponential_smoothing(series, 2, 0.5, 0.5, 0.5, 2)
    # n_seasons, one call per seasonal component, then the trend.
    assert [b for _, b in calls] == [2, 3, 3, 2]
    assert changed != expected
    monkeypatch.setattr(oracle, "old_div", halving)
    assert_same(changed, ORACLE.triple_exponential_smoothing(series, 2, 0.5, 0.5, 0.5, 2))


# --- worked examples and the failures the algorithm produces ----------------------------------

WORKED = [
    ("triple_exponential_smoothing", ([1, 3, 2, 4, 3, 5], 2, 0.5, 0.5, 0.5, 2),
     [1, 3.5, 2.625, 4.78125, 3.6328125, 5.642578125, 3.94287109375, 6.17431640625]),
    ("initial_seasonal_components", ([1, 3, 2, 4, 3, 5], 2), {0: -1.0, 1: 1.0}),
    ("initial_trend", ([1, 3, 2, 4, 3, 5], 2), 0.5),
    ("initial_trend", ([10, 20, 30], 2), 20.0),
    ("initial_trend", ([10, 20, 30, 40], 2), 10.0),
    ("initial_seasonal_components", ([1, 3, 2, 4, 100], 2), {0: -1.0, 1: 1.0}),
    ("triple_exponential_smoothing", ([2, 4, 6, 8], 2, 0.5, 0.5, 0.5, 0), [2, 6.0, 7.75, 10.1875]),
    ("triple_exponential_smoothing", ((2.0, 4.0, 6.0, 8.0), 2, 0.5, 0.5, 0.5, -4), []),
    ("triple_exponential_smoothing", ([2.0, 4.0, 6.0, 8.0], 2, 0.5, 0.5, 0.5, -3), [2.0]),
]  # fmt: skip


@pytest.mark.parametrize("impl", ["native", "oracle"])
@pytest.mark.parametrize("method, args, expected", WORKED)
def test_worked_examples(impl, method, args, expected):
    instance = NATIVE if impl == "native" else ORACLE
    assert same(getattr(instance, method)(*args), expected)


class NoFloat:
    def __sub__(self, other):
        return 1j

    __rsub__ = __sub__


FAILURES = [
    # series shorter than a season, empty, exactly one season, slen 0
    ("triple_exponential_smoothing", ([1.0, 2.0], 3, 0.5, 0.5, 0.5, 2), ZeroDivisionError),
    ("triple_exponential_smoothing", ([], 2, 0.5, 0.5, 0.5, 2), ZeroDivisionError),
    ("triple_exponential_smoothing", ([1.0, 2.0], 3, 0.5, 0.5, 0.5, -5), ZeroDivisionError),
    ("triple_exponential_smoothing", ([1.0, 2.0, 3.0], 3, 0.5, 0.5, 0.5, 2), ZeroDivisionError),
    ("triple_exponential_smoothing", ([1.0, 2.0, 3.0], 0, 0.5, 0.5, 0.5, 2), ZeroDivisionError),
    ("initial_trend", ([1.0, 2.0], 2), ZeroDivisionError),
    # season lengths beyond any series: no complete season
    ("triple_exponential_smoothing", ([1.0] * 6, 2**60, 0.5, 0.5, 0.5, 2), ZeroDivisionError),
    ("initial_seasonal_components", ([1.0] * 6, 2**62), ZeroDivisionError),
    # non-integer slen or n_preds
    ("triple_exponential_smoothing", ([1.0] * 6, 2.0, 0.5, 0.5, 0.5, 2), TypeError),
    ("triple_exponential_smoothing", ([1.0] * 6, 2, 0.5, 0.5, 0.5, 2.0), TypeError),
    ("triple_exponential_smoothing", ([1.0] * 6, "2", 0.5, 0.5, 0.5, 2), TypeError),
    ("initial_trend", ([1.0] * 6, None), TypeError),
    # elements without subtraction, or whose difference has no float()
    ("triple_exponential_smoothing", (["a", "b", "c", "d"], 2, 0.5, 0.5, 0.5, 2), TypeError),
    ("initial_trend", ([NoFloat()] * 4, 2), TypeError),
    ("initial_trend", ([10**400, 0, 0, 0], 2), OverflowError),
    ("triple_exponential_smoothing", ([1.0] * 6, 2, "a", 0.5, 0.5, 2), TypeError),
]  # fmt: skip


@pytest.mark.parametrize("method, args, error", FAILURES)
def test_failures_match_python(method, args, error):
    got = outcome(getattr(NATIVE, method), *args)
    assert got[:2] == ("raised", error)
    assert_same(got, outcome(getattr(ORACLE, method), *args))


@pytest.mark.parametrize("n_preds", [2**62, 2**63, 2**80])
def test_forecasts_that_cannot_fit_in_memory_fail_at_once(n_preds):
    # Python appends forecasts until memory runs out; nothing else can fail on the way here.
    with pytest.raises(MemoryError):
        NATIVE.triple_exponential_smoothing([1.0, 3.0, 2.0, 4.0, 3.0, 5.0], 2, 0.5, 0.5, 0.5, n_preds)


class Alarm(Exception):
    pass


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no interval timers on this system")
def test_a_signal_handler_runs_during_a_long_call():
    # Eight million one-item seasons: the native loop must let the handler in long before its
    # end. In CPU time, as the timer counts it: load on the machine stretches wall time only.
    series = [float(v) for v in range(7)] * (8 * 10**6 // 7)
    start = time.process_time()
    NATIVE.initial_seasonal_components(series, 1)
    whole = time.process_time() - start

    def ring(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGPROF, ring)
    try:
        start = time.process_time()
        signal.setitimer(signal.ITIMER_PROF, whole / 10)
        with pytest.raises(Alarm):
            NATIVE.initial_seasonal_components(series, 1)
        interrupted = time.process_time() - start
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert interrupted < whole / 2, (interrupted, whole)


# --- the class, the module and the printed line -----------------------------------------------

METHODS = ["__init__", "initial_trend", "initial_seasonal_components", "triple_exponential_smoothing"]


def test_class_is_plain_and_without_docstrings():
    cls = seasonix.TimeSeriesAnalysis
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__) == ("Kestrove.bi.algorithms.seasonix", "TimeSeriesAnalysis")
    assert cls.__doc__ is None
    assert sorted(k for k in vars(cls) if k in METHODS or not k.startswith("__")) == sorted(METHODS)
    for name in METHODS:
        method = vars(cls)[name]
        assert method.__doc__ is None
        assert method.__qualname__ == "TimeSeriesAnalysis." + name
        assert inspect.signature(method) == inspect.signature(getattr(oracle.TimeSeriesAnalysis, name))
    instance = quietly(cls)
    instance.triple_exponential_smoothing([1.0, 2.0, 3.0], 1, 0.5, 0.5, 0.5, 1)
    assert vars(instance) == {}


def test_module_binds_its_collaborators():
    import builtins

    assert seasonix.range is builtins.range
    assert seasonix.object is builtins.object
    assert seasonix.old_div is old_div


BAD_CALLS = [
    ("initial_trend", ([1.0],), {}),
    ("initial_trend", ([1.0], 1, 2), {}),
    ("initial_trend", ([1.0],), {"slen": 1, "width": 2}),
    ("initial_seasonal_components", ([1.0],), {"series": [1.0]}),
    ("triple_exponential_smoothing", (), {}),
    ("__init__", (1,), {}),
]


@pytest.mark.parametrize("method, args, kwargs", BAD_CALLS)
def test_argument_errors_match_python(method, args, kwargs):
    native = outcome(lambda: getattr(NATIVE, method)(*args, **kwargs))
    python = outcome(lambda: getattr(ORACLE, method)(*args, **kwargs))
    assert native[:2] == ("raised", TypeError)
    assert_same(native, python)


def test_keyword_arguments_bind_like_python():
    kwargs = dict(n_preds=2, gamma=0.5, beta=0.5, alpha=0.5, slen=2, series=[1, 3, 2, 4, 3, 5])
    assert_same(NATIVE.triple_exponential_smoothing(**kwargs), ORACLE.triple_exponential_smoothing(**kwargs))


def test_creating_prints_one_line(capsys):
    seasonix.TimeSeriesAnalysis()
    assert capsys.readouterr().out == "TIME SERIES INITIALIZATION DONE\n"


def test_print_is_looked_up_when_used(monkeypatch):
    lines = []
    monkeypatch.setattr(seasonix, "print", lambda *args: lines.append(args), raising=False)
    seasonix.TimeSeriesAnalysis()
    assert lines == [("TIME SERIES INITIALIZATION DONE",)]


def test_subclass_overrides_reach_the_smoothing():
    calls = []

    class Logged(seasonix.TimeSeriesAnalysis):
        def initial_trend(self, series, slen):
            calls.append("trend")
            return 1.0

        def initial_seasonal_components(self, series, slen):
            calls.append("seasonal")
            return {0: 0.0, 1: 0.0}

    # The seasonal initialiser runs even when the loop does not, and before it.
    assert quietly(Logged).triple_exponential_smoothing([5.0, 6.0, 7.0], 2, 1, 0, 0, -3) == []
    assert calls == ["seasonal"]
    assert quietly(Logged).triple_exponential_smoothing([5.0, 6.0, 7.0], 2, 1, 0, 0, 1)[-1] == 8.0
    assert calls == ["seasonal", "seasonal", "trend"]


def _python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )


def test_import_prefers_the_package_then_falls_back_and_fails_without_python_future():
    # A module planted at Kestrove.bi.algorithms.past.utils wins over python-future's.
    planted = _python(
        """
        import sys, types
        for name in ("Kestrove.bi.algorithms.past", "Kestrove.bi.algorithms.past.utils"):
            sys.modules[name] = types.ModuleType(name)
        sys.modules["Kestrove.bi.algorithms.past.utils"].old_div = "planted"
        from Kestrove.bi.algorithms import seasonix
        print(seasonix.old_div)
        """
    )
    assert planted.stdout.strip() == "planted", planted.stderr
    # Without python-future the load fails, its error chained as the same fallback in Python
    # chains it: importlib's own errors first, then the failed relative import.
    missing = _python(
        """
        import sys
        sys.modules["past"] = None

        def chain(error):
            names = []
            while error is not None:
                names.append(type(error).__name__)
                error = error.__context__
            return names

        try:
            from Kestrove.bi.algorithms import seasonix
        except ImportError as error:
            print(chain(error))
        try:
            try:
                from Kestrove.bi.algorithms.past.utils import old_div
            except ImportError:
                from past.utils import old_div
        except ImportError as error:
            print(chain(error))
        """
    )
    native, python = missing.stdout.splitlines()
    assert native == python, missing.stderr
    assert native.startswith("['ModuleNotFoundError'") and native.endswith("'ModuleNotFoundError']")


# --- bad input: Python exceptions, never a crash ----------------------------------------------


class Hook:
    """A number that runs `action` inside its arithmetic."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def _run(self):
        self.action()
        return self.value

    def __sub__(self, other):
        return self._run() - other

    def __rsub__(self, other):
        return other - self._run()

    def __add__(self, other):
        return self._run() + other

    def __radd__(self, other):
        return other + self._run()

    def __float__(self):
        return float(self._run())


class Raising:
    def __init__(self, items, fail_at=None, length=None):
        self.items, self.fail_at, self.length = items, fail_at, length

    def __len__(self):
        return self.length(self) if callable(self.length) else len(self.items)

    def __getitem__(self, index):
        if self.fail_at is not None and not isinstance(index, slice) and index == self.fail_at:
            raise RuntimeError("no item %d" % index)
        return self.items[index]


def _boom():
    raise ArithmeticError("element failed")


def _growing_length():
    calls = []

    def length(self):
        calls.append(1)
        return 8 + len(calls)

    return length


def hostile_cases():
    base = [1.0, 3.0, 2.0, 4.0, 3.0, 5.0, 4.0, 6.0]

    def with_hook(position, action_for):
        series = list(base)
        series[position] = Hook(series[position], action_for(series))
        return series

    return {
        "getitem raises": lambda: (Raising(base, fail_at=5), None),
        "getitem raises at 0": lambda: (Raising(base, fail_at=0), None),
        "len too long": lambda: (Raising(base, length=lambda self: 12), None),
        "len too short": lambda: (Raising(base, length=lambda self: 3), None),
        "len grows per call": lambda: (Raising(base, length=_growing_length()), None),
        "len negative": lambda: (Raising(base, length=lambda self: -1), None),
        "len huge": lambda: (Raising(base, length=lambda self: 2**70), None),
        "arithmetic raises": lambda: (with_hook(5, lambda s: _boom), None),
        "arithmetic clears the list": lambda: (with_hook(5, lambda s: s.clear), None),
        "arithmetic clears during the seasons": lambda: (with_hook(1, lambda s: s.clear), None),
        "arithmetic grows the list": lambda: (with_hook(6, lambda s: lambda: s.append(9.0)), None),
        "arithmetic refills the list": lambda: (
            with_hook(3, lambda s: lambda: s.__setitem__(slice(None), [Fraction(1, 2)] * 5)),
            None,
        ),
        "missing seasonal key": lambda: (list(base), ({0: 1.0}, 0.5)),
        "seasonals not a mapping": lambda: (list(base), (None, 0.5)),
        "trend not a number": lambda: (list(base), ({0: 1.0, 1: 2.0}, "up")),
        "trend an int, components ints": lambda: (list(base), ({0: 1, 1: -1}, 2)),
    }


HOSTILE = hostile_cases()


def _plain(series):
    items = series.items if isinstance(series, Raising) else series
    return [("hook", x.value) if isinstance(x, Hook) else x for x in items]


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_input_raises_or_agrees_like_python(name):
    results = {}
    for impl, module in IMPLS.items():
        series, start = HOSTILE[name]()
        instance = overriding(module.TimeSeriesAnalysis, *start) if start else (NATIVE if impl == "native" else ORACLE)
        results[impl] = (
            outcome(instance.triple_exponential_smoothing, series, 2, 0.5, 0.5, 0.5, 3),
            _plain(series),
            getattr(instance, "returned", None),
        )
    assert_same(results["native"], results["oracle"])


def test_initialisers_that_mutate_the_series():
    class Shrinking:
        def __init__(self, base):
            class Sub(base):
                def initial_trend(self, series, slen):
                    value = super().initial_trend(series, slen)
                    series.clear()
                    return value

                def initial_seasonal_components(self, series, slen):
                    value = super().initial_seasonal_components(series, slen)
                    series.extend([7, 8.5])
                    return value

            self.instance = quietly(Sub)

    got = [
        outcome(Shrinking(module.TimeSeriesAnalysis).instance.triple_exponential_smoothing, [1.0, 2.0, 3.0, 5.0], 2, 0.5, 0.5, 0.5, 2)
        for module in (seasonix, oracle)
    ]
    assert got[0][:2] == ("raised", IndexError)
    assert_same(got[0], got[1])


def test_odd_ranges_take_the_general_route(monkeypatch):
    # A range that yields 0, then the other positions backwards, then 0 again.
    def odd_range(n):
        return [0] + list(range(n - 1, 0, -1)) + [0] if n > 0 else []

    results = []
    for module, instance in ((seasonix, NATIVE), (oracle, ORACLE)):
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(module, "range", odd_range)
            results.append(run_all_methods(instance, [1.0, 3.0, 2.0, 4.0, 3.0, 5.0], 2, 0.5, 0.5, 0.5, 2))
            results.append(run_all_methods(instance, [1.0, 3.0, 2.0, 4.0, 3.0, 5.0], 2, 0.5, 0.5, 0.5, 0))
            patch.setattr(module, "range", lambda n: [1] if n > 5 else range(n))
            results.append(run_all_methods(instance, [1.0, 3.0, 2.0, 4.0, 3.0, 5.0], 2, 0.5, 0.5, 0.5, 2))
    assert results[2][2][:2] == ("raised", UnboundLocalError)
    assert_same(results[:3], results[3:])


@pytest.mark.parametrize("name", ["sum", "float"])
def test_names_rebound_during_a_call_are_seen(name):
    # A range whose iteration rebinds the module's `sum` or `float` after the first season.
    results = []
    for module, instance in ((seasonix, NATIVE), (oracle, ORACLE)):
        def rebinding(n, _module=module):
            for j in range(n):
                yield j
                setattr(_module, name, lambda *args: 7)

        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(module, "range", rebinding)
            try:
                results.append(outcome(instance.initial_seasonal_components, [1.0, 3.0, 2.0, 4.0, 3.0, 5.0], 2))
            finally:
                vars(module).pop(name, None)
    assert_same(results[0], results[1])


def test_unbound_level_is_raised_after_what_python_evaluates_first(monkeypatch):
    # range yields 1 first: series[1] is read (and raises) before `smooth` is found unbound.
    results = []
    for module, instance in ((seasonix, NATIVE), (oracle, ORACLE)):
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(module, "range", lambda n: [1] if n > 5 else range(n))
            results.append(outcome(instance.triple_exponential_smoothing, Raising([1.0, 3.0, 2.0, 4.0, 3.0, 5.0], fail_at=1), 2, 0.5, 0.5, 0.5, 2))
    assert results[0][:2] == ("raised", RuntimeError)
    assert_same(results[0], results[1])


# --- no leaks ---------------------------------------------------------------------------------


@pytest.mark.slow
def test_no_leaks_over_many_calls():
    series = [float(x % 7) + 0.25 * x for x in range(24)]
    mixed = series[:10] + [Fraction(1, 2)] + series[11:]
    alpha, beta, gamma = 0.31, 0.12, 0.77
    keyless = overriding(seasonix.TimeSeriesAnalysis, {0: 1.0}, 0.5)
    smooth = NATIVE.triple_exponential_smoothing
    # (calls, method, arguments, error): 10**5 calls over the success and the error paths.
    calls = [
        (25_000, smooth, (series, 2, alpha, beta, gamma, 6), None),
        (25_000, smooth, (tuple(series), 2, alpha, beta, gamma, 6), None),
        (10_000, smooth, (mixed, 2, alpha, beta, gamma, 2), None),
        (15_000, smooth, (series[:1], 2, alpha, beta, gamma, 6), ZeroDivisionError),
        (10_000, smooth, (series, 2, alpha, beta, gamma, 6.0), TypeError),
        (5_000, smooth, (series + ["x"], 2, alpha, beta, gamma, 1), TypeError),
        (10_000, keyless.triple_exponential_smoothing, (series, 2, alpha, beta, gamma, 6), KeyError),
    ]
    watched = [series, mixed, alpha, beta, gamma, series[5], keyless, NATIVE]

    def run(scale):
        for count, call, args, error in calls:
            for _ in range(max(count // scale, 1)):
                try:
                    call(*args)
                except Exception as raised:
                    assert type(raised) is error
                else:
                    assert error is None

    run(500)
    keyless.returned.clear()
    gc.collect()
    refs = [sys.getrefcount(x) for x in watched]
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        run(1)
        keyless.returned.clear()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(x) for x in watched] == refs
    assert grown < 64 * 1024, f"{grown} bytes still allocated after the calls"


# --- Python code that changes what a call is working on ---------------------------------------

# Each script runs in a fresh interpreter against IMPL (the native module or its Python twin)
# and prints what it saw, so that a crash is a failed test and not the end of the run. The debug
# allocator overwrites freed memory, so that reading through a stale pointer crashes for sure; a
# fixed hash seed gives both runs the same dict layout, and so the same order of comparisons.
REENTRANT = {
    # An element's arithmetic finds the half-built result through the collector and shrinks it.
    "mutation through gc": """
        import gc

        class Shrinking(float):
            def __sub__(self, other):
                for found in gc.get_objects():
                    if type(found) is list and found and found[0] is series[0] and found is not series:
                        found.clear()
                return float(self) - other

            def __rsub__(self, other):
                return other - float(self)

        series = [1.0, 3.0, 2.0, 4.0, 3.0, 5.0, 4.0, 6.0] * 4
        series[20] = Shrinking(4.5)
        print(T.triple_exponential_smoothing(series, 4, 0.5, 0.5, 0.5, 5))
    """,
    # A key of the module's dict hashes like `old_div` and, compared at the lookup that follows
    # the first division (the first seasonal component's), empties the series.
    "hash collision": """
        import sys

        divisions = []

        def watch(frame, event, arg, code=IMPL.old_div.__code__):
            if event == "call" and frame.f_code is code:
                divisions.append(frame.f_locals["b"])

        class Colliding:
            def __hash__(self):
                return hash("old_div")

            def __eq__(self, other):
                if len(divisions) == 1:
                    series.clear()
                return False

        series = []
        old_div = IMPL.old_div
        del IMPL.old_div
        vars(IMPL)[Colliding()] = None
        IMPL.old_div = old_div
        for series in ([1.0, 3.0, 2.0, 4.0, 3.0, 5.0] * 3000, [1.0, 3.0, 2.0, 4.0, 3.0, 5.0]):
            divisions.clear()
            sys.setprofile(watch)
            try:
                print(T.triple_exponential_smoothing(series, 2, 0.5, 0.5, 0.5, 2))
            except Exception as error:
                print(type(error).__name__, error)
            finally:
                sys.setprofile(None)
    """,
    # An element whose arithmetic calls the smoothing again, without end.
    "recursion": """
        import os, sys, threading
        sys.setrecursionlimit(4000)

        class Deep(float):
            def __sub__(self, other):
                return T.triple_exponential_smoothing([Deep(1.0), 2.0, 3.0, 4.0], 2, 0.5, 0.5, 0.5, 1)[0]

        def deep():
            try:
                T.triple_exponential_smoothing([Deep(1.0), 2.0, 3.0, 4.0], 2, 0.5, 0.5, 0.5, 1)
            except RecursionError:
                print("RecursionError")

        # Instrumented native frames are several times larger: give them the stack they need.
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            threading.stack_size(512 << 20)
        runner = threading.Thread(target=deep)
        runner.start()
        runner.join()
    """,
}


def _run_as(impl, script):
    prelude = f"""
        import contextlib, importlib.util, io, sys
        if {impl == "oracle"}:
            spec = importlib.util.spec_from_file_location("oracle_seasonix", {str(Path(__file__).with_name("oracle_seasonix.py"))!r})
            IMPL = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(IMPL)
        else:
            from Kestrove.bi.algorithms import seasonix as IMPL
        with contextlib.redirect_stdout(io.StringIO()):
            T = IMPL.TimeSeriesAnalysis()
    """
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(prelude) + textwrap.dedent(script)],
        capture_output=True, text=True, timeout=120, env={**os.environ, "PYTHONMALLOC": "debug", "PYTHONHASHSEED": "0"},
    )
    assert done.returncode == 0, f"{impl} exited with {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout


@pytest.mark.parametrize("name", sorted(REENTRANT))
def test_python_code_changing_the_call_gives_what_python_gives(name):
    native = _run_as("native", REENTRANT[name])
    assert native.strip()
    assert native == _run_as("oracle", REENTRANT[name])


def test_a_finalizer_emptying_the_series_gives_a_python_error():
    # The first loop of the call leaves a cycle whose finalizer empties the series, for the
    # collector to find at the next allocation of a container; with the list free list drained,
    # that is the first one the call makes. Python's own rendering cannot serve as the reference
    # here: on 3.8 to 3.11 the interpreter's list slicing crashes the same way.
    script = """
        import builtins, gc
        series = [float(x % 12) + 0.25 * x for x in range(40000)]
        held = []

        class Finalized:
            def __del__(self):
                series.clear()

        def arming_range(*args):
            IMPL.range = builtins.range
            held.extend([] for _ in range(200))
            garbage = Finalized()
            garbage.me = garbage
            del garbage
            gc.set_threshold(1)
            return builtins.range(*args)

        IMPL.range = arming_range
        try:
            T.triple_exponential_smoothing(series, 12, 0.5, 0.5, 0.5, 3)
        except (IndexError, ZeroDivisionError) as error:
            print(type(error).__name__, len(series))
    """
    assert _run_as("native", script) in ("IndexError 0\n", "ZeroDivisionError 0\n")
