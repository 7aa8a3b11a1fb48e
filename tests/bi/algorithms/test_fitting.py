"""Kestrove.bi.algorithms._fitting against a plain-Python statement of the same recursion."""

import array
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from Kestrove.bi.algorithms import _fitting

KERNEL = (_fitting.one_step_sse, lambda *a: _fitting.one_step_sse_gradient(*a)[0])


def reference_run(series, m, alpha, beta, gamma, level, trend, seasonals):
    s = list(seasonals)
    one_step, smoothed = [], []
    for t, y in enumerate(series):
        j = t % m
        one_step.append(level + trend + s[j])
        last = level
        level = alpha * (y - s[j]) + (1 - alpha) * (level + trend)
        trend = beta * (level - last) + (1 - beta) * trend
        s[j] = gamma * (y - level) + (1 - gamma) * s[j]
        smoothed.append(level + trend + s[j])
    return one_step, smoothed, level, trend, s


def reference_sse(series, *args):
    one_step = reference_run(series, *args)[0]
    return sum((y - f) ** 2 for y, f in zip(series, one_step))


values = st.floats(-1e3, 1e3, allow_nan=False)
factor = st.floats(0, 1)


@st.composite
def problems(draw):
    m = draw(st.integers(1, 6))
    series = draw(st.lists(values, max_size=40))
    seasonals = draw(st.lists(values, min_size=m, max_size=m))
    return (series, m, draw(factor), draw(factor), draw(factor), draw(values), draw(values), seasonals)


@settings(max_examples=60, deadline=None)
@given(problems())
def test_kernel_matches_the_reference(problem):
    expected = reference_sse(*problem)
    for kernel in KERNEL:
        assert kernel(*problem) == pytest.approx(expected, rel=1e-12, abs=1e-9)


@settings(max_examples=40, deadline=None)
@given(problems())
def test_run_matches_the_reference_exactly(problem):
    # Same operations in the same order: equal to the last bit.
    assert _fitting.one_step_run(*problem) == reference_run(*problem)


@settings(max_examples=25, deadline=None)
@given(problems())
def test_gradient_matches_central_differences(problem):
    series, m = problem[0], problem[1]
    x = list(problem[2:7]) + list(problem[7])
    _, grad = _fitting.one_step_sse_gradient(*problem)
    assert len(grad) == 5 + m

    def f(p):
        return reference_sse(series, m, *p[:5], p[5:])

    for i in range(len(x)):
        h = 1e-6 * max(1.0, abs(x[i]))
        up, down = list(x), list(x)
        up[i] += h
        down[i] -= h
        numeric = (f(up) - f(down)) / (2 * h)
        assert grad[i] == pytest.approx(numeric, rel=1e-4, abs=1e-3 * (1 + abs(f(x))) ** 0.5)


def test_buffers_and_sequences_give_the_same_error():
    numpy = pytest.importorskip("numpy")
    ys = [float((t * 7) % 11) + t / 3 for t in range(30)]
    args = (4, 0.3, 0.1, 0.2, 1.0, 0.5)
    comps = [0.5, -0.5, 1.0, -1.0]
    expected = reference_sse(ys, *args, comps)
    wide = numpy.array(ys + ys)[::2]  # strided: every other element of a longer buffer
    for series in (ys, tuple(ys), array.array("d", ys), numpy.array(ys), memoryview(array.array("d", ys)),
                   [int(v) if v.is_integer() else v for v in ys]):
        assert _fitting.one_step_sse(series, *args, comps) == pytest.approx(expected, rel=1e-12)
    strided = reference_sse(list(wide), *args, comps)
    assert _fitting.one_step_sse(wide, *args, comps) == pytest.approx(strided, rel=1e-12)
    # A buffer of another type is read as a sequence of its items.
    assert _fitting.one_step_sse(numpy.array([1, 2, 3, 4, 5], dtype=numpy.int64), 2, 0.5, 0.5, 0.5, 0, 0, [0, 0]) == \
        pytest.approx(reference_sse([1, 2, 3, 4, 5], 2, 0.5, 0.5, 0.5, 0, 0, [0, 0]))


def test_nan_propagates_and_empty_series_has_no_error():
    assert math.isnan(_fitting.one_step_sse([1.0, float("nan"), 2.0], 1, 0.5, 0.5, 0.5, 0, 0, [0]))
    assert math.isnan(_fitting.one_step_sse([1.0, 2.0], 1, float("nan"), 0.5, 0.5, 0, 0, [0]))
    assert _fitting.one_step_sse([], 3, 0.5, 0.5, 0.5, 0, 0, [0, 0, 0]) == 0.0
    assert _fitting.one_step_sse_gradient([], 2, 0.5, 0.5, 0.5, 0, 0, [0, 0]) == (0.0, (0.0,) * 7)


class Evil:
    """An item whose conversion empties the list that holds it."""

    def __init__(self, victim):
        self.victim = victim

    def __float__(self):
        self.victim.clear()
        return 1.0


def test_a_conversion_that_changes_the_series_reads_what_was_there():
    series = [1.0, 2.0, 3.0, 4.0]
    series.insert(1, Evil(series))
    expected = reference_sse([1.0, 1.0, 2.0, 3.0, 4.0], 1, 0.5, 0.5, 0.5, 0, 0, [0])
    assert _fitting.one_step_sse(series, 1, 0.5, 0.5, 0.5, 0, 0, [0]) == pytest.approx(expected)


GOOD = ([1.0, 2.0, 3.0], 1, 0.5, 0.5, 0.5, 0.0, 0.0, [0.0])


@pytest.mark.parametrize(
    "position, value, error, message",
    [
        (0, 5, TypeError, "series must be a sequence of real numbers or a buffer of doubles, not int"),
        (0, "abc", TypeError, "series must be a sequence of real numbers or a buffer of doubles, not str"),
        (0, None, TypeError, "not NoneType"),
        (0, [1.0, "x"], TypeError, r"series\[1\] must be a real number, not str"),
        (0, [1.0, 10**400], OverflowError, "too large"),
        (1, 0, ValueError, "season_length must be at least 1, not 0"),
        (1, -3, ValueError, "season_length must be at least 1, not -3"),
        (1, 1.5, TypeError, "integer"),
        (2, "0.5", TypeError, "alpha must be a real number, not str"),
        (6, None, TypeError, "trend must be a real number, not NoneType"),
        (7, [0.0, 0.0], ValueError, "seasonals holds 2 values, but season_length is 1"),
        (7, 3.0, TypeError, "seasonals must be a sequence"),
    ],
)
@pytest.mark.parametrize("kernel", [_fitting.one_step_sse, _fitting.one_step_sse_gradient, _fitting.one_step_run])
def test_bad_arguments_are_refused(kernel, position, value, error, message):
    args = list(GOOD)
    args[position] = value
    with pytest.raises(error, match=message):
        kernel(*args)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _fitting.one_step_sse(*GOOD[:7]), r"one_step_sse\(\) missing 1 required positional argument: 'seasonals'"),
        (lambda: _fitting.one_step_sse(*GOOD, 1), r"one_step_sse\(\) takes 8 positional arguments but 9 were given"),
        (lambda: _fitting.one_step_sse(*GOOD[:7], seasonal=[0.0]), "unexpected keyword argument 'seasonal'"),
    ],
)
def test_argument_binding_speaks_as_a_python_function(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_keywords_bind_like_a_def():
    names = ("series", "season_length", "alpha", "beta", "gamma", "level", "trend", "seasonals")
    assert _fitting.one_step_sse(**dict(zip(names, GOOD))) == reference_sse(*GOOD)
