"""Python code that the native modules call back into, and that calls into them again without
end, stops with RecursionError as plain Python does, instead of overflowing the C stack."""

import contextlib
import io
import sys
import types

import pytest

import Kestrove.Quillon as Q
from Kestrove.bi import crud
from Kestrove.bi.algorithms import _fitting as F
from Kestrove.bi.algorithms import seasonix

# A limit that users raise for deep recursion of their own, and one far past what any thread's
# stack holds, where only the native frames' own check of the stack stops the recursion.
LIMIT = 10000
LIMITS = [LIMIT, 10**6]


def deeply(run, limit=LIMIT):
    """run() under the recursion limit `limit`, on this thread's stack; what it raised, or None."""
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        run()
    except BaseException as error:  # noqa: B036 - handed to the test
        return error
    finally:
        sys.setrecursionlimit(saved)
    return None


class Again:
    """Each conversion calls `function` again with `arguments`, itself at `position`: one
    Python frame a level, as a __float__ that calls the kernel itself. With `depth`, only that
    many times, and then it converts as `value`."""

    def __init__(self, function, arguments, position, depth=None, value=1):
        self.function, self.arguments, self.position = function, arguments, position
        self.depth, self.value = depth, value

    def __float__(self):
        if self.depth is None or self.depth > 0:
            self.depth = None if self.depth is None else self.depth - 1
            self.function(*self.arguments[:self.position], self, *self.arguments[self.position + 1:])
        return float(self.value)

    def __index__(self):
        if self.depth is None or self.depth > 0:
            self.depth = None if self.depth is None else self.depth - 1
            self.function(*self.arguments[:self.position], self, *self.arguments[self.position + 1:])
        return int(self.value)

    def __bool__(self):
        if self.depth is None or self.depth > 0:
            self.depth = None if self.depth is None else self.depth - 1
            self.function(*self.arguments[:self.position], self, *self.arguments[self.position + 1:])
        return bool(self.value)


class AgainSeries(Again):
    """A sequence of one value (not a buffer) whose iteration calls the kernel again."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        if self.depth is None or self.depth > 0:
            self.depth = None if self.depth is None else self.depth - 1
            self.function(*self.arguments[:self.position], self, *self.arguments[self.position + 1:])
        return float(self.value)


SERIES = [1.0, 3.0, 2.0, 4.0]
# Positional arguments of each kernel, in order.
ADDITIVE = (SERIES, 1, 0.5, 0.1, 0.1, 1.0, 0.0, [0.0])
FAMILY = (SERIES, 1, False, 0.5, 0.1, 0.1, 0.9, 1.0, 0.0, [1.0])
SIMULATE = ([0.1, 0.2],) + FAMILY[1:] + (1,)
MINIMISE = (SERIES, 1, False, 0.0, [0.5, 0.1, 0.1, 0.9, 1.0, 0.0], [0, 0, 0, 0.8, -10, -10],
            [1, 1, 1, 1, 10, 10], 5, 1e-10)

# Each kernel entry point, with an argument that converts through Python code.
CASES = {
    "one_step_sse, alpha": (F.one_step_sse, ADDITIVE, 2, Again),
    "one_step_sse, season_length": (F.one_step_sse, ADDITIVE, 1, Again),
    "one_step_sse, series": (F.one_step_sse, ADDITIVE, 0, AgainSeries),
    "one_step_sse_gradient, level": (F.one_step_sse_gradient, ADDITIVE, 5, Again),
    "one_step_run, seasonals": (F.one_step_run, ADDITIVE, 7, AgainSeries),
    "family_sse, phi": (F.family_sse, FAMILY, 6, Again),
    "family_sse_gradient, multiplicative": (F.family_sse_gradient, FAMILY, 2, Again),
    "family_run, seasonals": (F.family_run, FAMILY, 9, AgainSeries),
    "family_simulate, horizon": (F.family_simulate, SIMULATE, 10, Again),
    "family_minimise, total": (F.family_minimise, MINIMISE, 3, Again),
    "family_minimise, max_iterations": (F.family_minimise, MINIMISE, 7, Again),
}


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("function, arguments, position, kind", CASES.values(), ids=CASES)
def test_endless_recursion_through_a_kernel_is_a_recursion_error(function, arguments, position, kind, limit):
    def call(x):
        return function(*arguments[:position], x, *arguments[position + 1:])

    error = deeply(lambda: call(kind(function, arguments, position)), limit)
    assert isinstance(error, RecursionError), error
    # Every level gave its count back: a call that converts alone still runs, many times over.
    for _ in range(sys.getrecursionlimit() + 100):
        call(kind(function, arguments, position, depth=0))


@pytest.mark.parametrize("depth", [1, 50])
def test_bounded_recursion_through_a_kernel_gives_the_plain_result(depth):
    alpha = Again(F.one_step_sse, ADDITIVE, 2, depth, 0.25)
    assert F.one_step_sse(SERIES, 1, alpha, *ADDITIVE[3:]) == F.one_step_sse(SERIES, 1, 0.25, *ADDITIVE[3:])


class ReenteringSession:
    """A session whose query asks the same module again."""

    def __init__(self, again):
        self.again = again

    def query(self, model):
        return self.again(self)


@pytest.mark.parametrize("limit", LIMITS)
def test_endless_recursion_through_crud_is_a_recursion_error(limit):
    error = deeply(lambda: crud.user_table_query(
        ReenteringSession(lambda db: crud.user_table_query(db, email="a@b", datapoint="all")),
        email="a@b", datapoint="all"), limit)
    assert isinstance(error, RecursionError), error

    class Entry:
        def __getattr__(self, name):
            return crud.add_log(None, None, Entry())

    assert isinstance(deeply(lambda: crud.add_log(None, None, Entry()), limit), RecursionError)
    # A query that fails, by recursion as by anything else, finds no token.
    found = []
    again = ReenteringSession(lambda db: found.append(crud.get_active_outlook_refresh_token_record(db)))
    assert deeply(lambda: found.append(crud.get_active_outlook_refresh_token_record(again)), limit) is None
    assert found and found[-1] is None


@pytest.mark.parametrize("limit", LIMITS)
def test_endless_recursion_through_a_job_is_a_recursion_error(monkeypatch, limit):
    class Session:
        def close(self):
            pass

    monkeypatch.setattr(Q, "get_db_session", Session)
    monkeypatch.setattr(Q, "verify_token", lambda token, db: types.SimpleNamespace(user_id=1, token_id=2))
    job = Q.train("y", "data.csv", "tok")
    monkeypatch.setattr(Q, "get_current_time", lambda: job.fit())
    assert isinstance(deeply(job.fit, limit), RecursionError)

    monkeypatch.setattr(Q, "get_db_session", lambda: Q.train("y", "data.csv", "tok"))
    assert isinstance(deeply(lambda: Q.train("y", "data.csv", "tok"), limit), RecursionError)


@pytest.mark.parametrize("limit", LIMITS)
def test_endless_recursion_through_the_smoothing_is_a_recursion_error(limit):
    with contextlib.redirect_stdout(io.StringIO()):
        smoothing = seasonix.TimeSeriesAnalysis()

    class Deep(float):
        def __sub__(self, other):
            return smoothing.triple_exponential_smoothing([Deep(1.0), 2.0, 3.0, 4.0], 2, 0.5, 0.5, 0.5, 1)[0]

    error = deeply(lambda: smoothing.triple_exponential_smoothing([Deep(1.0), 2.0, 3.0, 4.0], 2, 0.5, 0.5, 0.5, 1),
                   limit)
    assert isinstance(error, RecursionError), error
