"""Guards of the native modules: Ctrl-C answered during the fitting gradient, and function types
that Python code cannot change."""

import signal
import sys
import time

import numpy as np
import pytest

from Kestrove import Quillon
from Kestrove.bi import crud
from Kestrove.bi.algorithms import _fitting, seasonix


class Interrupted(Exception):
    pass


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no interval timers on this system")
def test_the_gradient_answers_a_signal_during_its_setup():
    # The state tape of 5e6 points (120 MB) once took longer to zero-fill than the handler waited.
    n = 5 * 10**6
    series = np.sin(np.arange(n) * 0.1) + 1e-3 * np.arange(n)
    args = (series, 12, 0.3, 0.1, 0.2, 0.0, 0.0, [0.0] * 12)
    # In this process's CPU time, which the timer counts too: other work on the machine
    # stretches the wall time of one call and not the other's.
    start = time.process_time()
    _fitting.one_step_sse_gradient(*args)
    whole = time.process_time() - start

    handled = []

    def interrupt(signum, frame):
        handled.append(time.process_time())
        raise Interrupted

    delay = 0.005
    previous = signal.signal(signal.SIGPROF, interrupt)
    try:
        start = time.process_time()
        signal.setitimer(signal.ITIMER_PROF, delay)
        with pytest.raises(Interrupted):
            _fitting.one_step_sse_gradient(*args)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    waited = handled[0] - start - delay
    assert waited < whole / 10, (waited, whole)


NATIVE_FUNCTIONS = {
    "seasonix": vars(seasonix.TimeSeriesAnalysis)["initial_trend"],
    "_fitting": _fitting.one_step_sse,
    "crud": crud.add_log,
    "Quillon": vars(Quillon.quillon)["fit"],
}


@pytest.mark.skipif(sys.version_info < (3, 10), reason="heap types can be made immutable from 3.10")
@pytest.mark.parametrize("module", sorted(NATIVE_FUNCTIONS))
@pytest.mark.parametrize("name", ["__repr__", "__call__", "extra"])
def test_the_native_function_type_cannot_be_changed(module, name):
    function = NATIVE_FUNCTIONS[module]
    kind = type(function)
    before = repr(function)
    with pytest.raises(TypeError):
        setattr(kind, name, lambda *args: "replaced")
    with pytest.raises((TypeError, AttributeError)):
        delattr(kind, "__repr__")
    assert repr(function) == before
    # The functions themselves keep their writable attributes, as a def's do.
    function.note = "kept"
    assert function.note == "kept"
    del function.note
