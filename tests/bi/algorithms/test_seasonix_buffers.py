"""seasonix on buffers of doubles: array.array and numpy arrays agree with the pure-Python twin."""

import array
import contextlib
import importlib.util
import io
import math
import struct
import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import example, given, settings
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
    st.tuples(st.floats(0, 1), st.floats(0, 1), st.floats(0, 1))
    | st.just((0.5, 0.25, 2))
    # ints that numpy turns into doubles itself, large enough to overflow the state
    | st.tuples(*[st.sampled_from([0.5, 3, -1, 2**60 + 384, -(2**63) + 2])] * 3),
    st.integers(-3, 30),
)


# The same doubles in every container the native loops read: what each gives, element types
# included, is what the items' own arithmetic gives (numpy's float64 for a numpy array).
CONTAINERS = {
    "list": list,
    "tuple": tuple,
    "array('d')": lambda xs: array.array("d", xs),
    "numpy": lambda xs: np.array(xs, dtype=np.float64),
    "numpy strided": lambda xs: np.array(xs + xs, dtype=np.float64)[::2],
    "numpy reversed": lambda xs: np.array(xs + xs, dtype=np.float64)[::-1][::2],
    "numpy.float64 items": lambda xs: [np.float64(x) for x in xs],
}


@pytest.mark.parametrize("container", CONTAINERS)
@settings(max_examples=300, deadline=None)
@given(cases, st.sampled_from(["ignore", "warn", "raise"]))
@example(([1.5, 2.25, 3.0, 0.5, 4.0, 2.0, 1.0], 2, (0.5, 0.25, 0.75), 3), "raise")
@example(([1e308, -1e308, 1e308, 2.0, 1e308, -1e308], 2, (0.5, 0.25, 2), 4), "raise")
@example(([1.0, 2.0, math.inf, 4.0, 5.0, 6.0], 2, (0.5, 0.25, 0.75), 2), "warn")
# The state overflows some steps into the loop on doubles, and then is nan.
@example(([float(k) for k in range(1, 60)], 3, (2**60 + 384, 0.5, 0.5), 4), "raise")
@example(([float(k) for k in range(1, 60)], 3, (2**60 + 384, 0.5, 0.5), 4), "warn")
@example(([float(k) for k in range(1, 60)], 3, (2**60 + 384, 0.5, 0.5), 4), "ignore")
def test_doubles_match_python_in_values_and_types(container, case, numpy_errors):
    series, slen, factors, n_preds = case
    make = CONTAINERS[container]
    # numpy warns of overflow and invalid operations where Python's floats give inf and nan
    # quietly (the warning an error under the test settings), or raises: the same in both.
    with np.errstate(over=numpy_errors, invalid=numpy_errors):
        expected = run(ORACLE, make(series), slen, factors, n_preds)
        got = run(NATIVE, make(series), slen, factors, n_preds)
    assert [types(o) for o in got] == [types(o) for o in expected]
    assert [values(o) for o in got] == [values(o) for o in expected]


SWAPPED = ">f8" if sys.byteorder == "little" else "<f8"


@pytest.mark.parametrize("make", [
    lambda xs: np.array(xs, dtype=np.float32),
    lambda xs: np.array(xs, dtype=np.int64),
    lambda xs: np.array(xs, dtype=SWAPPED),  # float64 items, in another byte order
    lambda xs: array.array("f", xs),
    lambda xs: array.array("q", map(int, xs)),
], ids=["numpy float32", "numpy int64", "numpy swapped float64", "array('f')", "array('q')"])
def test_other_buffers_match_python_in_values_and_types(make):
    data = make([float(k % 7) for k in range(30)])
    got = NATIVE.triple_exponential_smoothing(data, 4, 0.5, 0.25, 0.75, 3)
    expected = ORACLE.triple_exponential_smoothing(data, 4, 0.5, 0.25, 0.75, 3)
    assert [type(v) for v in got] == [type(v) for v in expected]
    assert [values(("returned", v))[1] for v in map(float, got)] == [bits(float(v)) for v in expected]
