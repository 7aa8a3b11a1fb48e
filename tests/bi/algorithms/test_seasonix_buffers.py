"""seasonix on buffers of doubles: array.array and numpy arrays agree with the pure-Python twin."""

import array
import contextlib
import importlib.util
import io
import math
import struct
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from Kestrove.bi.algorithms import seasonix


def _load_oracle():
    path = Path(__file__).with_name("oracle_seasonix.py")
    spec = importlib.util.spec_from_file_location("oracle_seasonix_buffers", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


with contextlib.redirect_stdout(io.StringIO()):
    NATIVE = seasonix.TimeSeriesAnalysis()
    ORACLE = _load_oracle().TimeSeriesAnalysis()


def bits(x):
    return "nan" if x != x else struct.pack("<d", x)


def values(outcome):
    """An outcome with its floats as bits: numpy floats and floats of equal bits compare equal."""
    if outcome[0] == "raised":
        return outcome
    kind, value = outcome
    if isinstance(value, dict):
        return kind, {k: bits(v) for k, v in value.items()}
    if isinstance(value, list):
        return kind, [bits(v) for v in value]
    return kind, bits(value)


def types(outcome):
    value = outcome[-1]
    inner = value.values() if isinstance(value, dict) else value if isinstance(value, list) else []
    return type(value), [type(v) for v in inner]


def outcome(call, *args):
    try:
        return ("returned", call(*args))
    except Exception as error:  # the comparison is the point
        return ("raised", type(error), str(error))


def run(instance, series, slen, factors, n_preds):
    return [
        outcome(instance.initial_trend, series, slen),
        outcome(instance.initial_seasonal_components, series, slen),
        outcome(instance.triple_exponential_smoothing, series, slen, *factors, n_preds),
    ]


# Long binary fractions and large magnitudes, where the order of roundings and a compensated sum
# show in the last bits; and the edge values.
moderate = st.integers(-(10**6), 10**6).map(lambda k: k / 997)
wide = st.floats(-1e12, 1e12, allow_nan=False) | st.sampled_from([1e16, -1e16, 3.0, 1e-300])
edges = st.sampled_from([0.0, -0.0, math.inf, -math.inf, math.nan, 1e308])
items = moderate | wide | edges
cases = st.tuples(
    st.lists(items, min_size=0, max_size=60),
    st.integers(1, 7),
    st.tuples(st.floats(0, 1), st.floats(0, 1), st.floats(0, 1)) | st.just((0.5, 0.25, 2)),
    st.integers(-3, 30),
)


@settings(max_examples=300, deadline=None)
@given(cases)
def test_array_of_doubles_matches_python_exactly(case):
    series, slen, factors, n_preds = case
    got = run(NATIVE, array.array("d", series), slen, factors, n_preds)
    expected = run(ORACLE, array.array("d", series), slen, factors, n_preds)
    # Python floats come out of an array.array: the types match too.
    assert [types(o) for o in got] == [types(o) for o in expected]
    assert [values(o) for o in got] == [values(o) for o in expected]


@settings(max_examples=300, deadline=None)
@given(cases, st.sampled_from(["contiguous", "strided", "reversed"]))
def test_numpy_doubles_give_python_values(case, layout):
    series, slen, factors, n_preds = case
    data = np.array(series + series, dtype=np.float64)
    data = {"contiguous": data[: len(series)], "strided": data[::2], "reversed": data[::-1][::2]}[layout]
    # numpy warns where Python floats give inf and nan quietly; so does the native module where it
    # runs Python's operations (under a trace function, say).
    with np.errstate(all="ignore"):
        expected = run(ORACLE, data, slen, factors, n_preds)
        got = run(NATIVE, data, slen, factors, n_preds)
    assert [values(o) for o in got] == [values(o) for o in expected]


@pytest.mark.parametrize("dtype", [np.float32, np.int64])
def test_other_numpy_types_take_the_general_route(dtype):
    data = np.arange(30, dtype=dtype) % 7
    got = NATIVE.triple_exponential_smoothing(data, 4, 0.5, 0.25, 0.75, 3)
    expected = ORACLE.triple_exponential_smoothing(data, 4, 0.5, 0.25, 0.75, 3)
    assert [type(v) for v in got] == [type(v) for v in expected]
    assert [values(("returned", v))[1] for v in map(float, got)] == [bits(float(v)) for v in expected]
