"""The engine's clock made to move by fixed amounts, for tests of what the engine decides
from time: a budget spent, a fit too slow for it, a deadline reached."""

from __future__ import annotations

import functools
import threading
from typing import Callable

import pytest

from Kestrove.bi.engine import budget


class FakeTime(budget.Timer):
    """Each reading moves the clock on by ``tick`` seconds, and the fits that ``charge``
    names move it on by their given cost: the same time passes on any machine."""

    def __init__(self, tick: float = 0.0):
        self.tick = tick
        self.time = 1000.0
        self._lock = threading.Lock()  # folds fit side by side on threads

    def now(self) -> float:
        with self._lock:
            self.time += self.tick
            return self.time

    def spend(self, seconds: float) -> None:
        with self._lock:
            self.time += seconds

    def charge(self, monkeypatch: pytest.MonkeyPatch, cls: type,
               cost: Callable[..., float]) -> None:
        """Every ``cls.fit(X, y)`` spends ``cost(estimator, X)`` seconds before it fits."""
        real = cls.fit

        @functools.wraps(real)
        def fit(estimator, X, y, *args, **kwargs):
            self.spend(cost(estimator, X))
            return real(estimator, X, y, *args, **kwargs)

        monkeypatch.setattr(cls, "fit", fit)


@pytest.fixture
def fake_time(monkeypatch: pytest.MonkeyPatch) -> FakeTime:
    """The engine's clock for this test: still until the test or a charged fit moves it."""
    fake = FakeTime()
    monkeypatch.setattr(budget, "timer", fake)
    return fake
