"""A candidate is cross-validated only when all its folds fit in what its allowance leaves.

Time is the engine's fake clock here, which only a fit moves, by one second: what the search
decides depends on its rule alone, not on this machine's speed.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.naive_bayes import GaussianNB

from Kestrove.bi.engine import search
from Kestrove.bi.engine.algorithms import Algorithm
from Kestrove.bi.engine.task import build_task

FIT_SECONDS = 1.0


class TimedBayes(ClassifierMixin, BaseEstimator):
    """Naive Bayes whose every fit takes FIT_SECONDS on the fake clock."""

    clock = None  # the fake clock, set by the test

    def fit(self, X, y):
        type(self).clock.spend(FIT_SECONDS)
        self.model_ = GaussianNB().fit(X, y)
        self.classes_ = self.model_.classes_
        return self

    def predict_proba(self, X):
        return self.model_.predict_proba(X)

    def predict(self, X):
        return self.model_.predict(X)


def frame(n=200):
    rng = np.random.default_rng(1)
    data = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    data["label"] = np.where(data["a"] + rng.normal(scale=0.5, size=n) > 0, "yes", "no")
    return data


@pytest.mark.parametrize("room, cross_validated", [
    (0.5, False),   # half of the folds' cost left: more than one fit, fewer than all the folds
    (0.99, False),
    (1.01, True),
    (3.0, True),
])
def test_cross_validation_starts_only_when_all_its_folds_fit(monkeypatch, fake_time, room,
                                                           cross_validated):
    clock = fake_time
    monkeypatch.setattr(TimedBayes, "clock", clock)
    learner = Algorithm("Timed Bayes", "classification", "linear", lambda seed, rows: TimedBayes())
    found = search.Search(build_task(frame(), "label", "classification", None), seed=0)
    share = found.cv_share()
    assert share > 2  # the folds together cost several fits: the case where scaling matters
    # The fit itself takes FIT_SECONDS of the allowance; what is left must cover every fold.
    allowance = FIT_SECONDS + room * share * FIT_SECONDS
    fits_before = clock.time
    evaluation = found.evaluate(learner, allowance=allowance)
    assert evaluation.status == "evaluated" and evaluation.hold is not None
    folds = len(found.folds)
    if cross_validated:
        assert evaluation.oof is not None and evaluation.cv
        assert clock.time - fits_before == FIT_SECONDS * (1 + folds)
    else:
        assert evaluation.oof is None and not any(v is not None for v in evaluation.cv.values())
        assert clock.time - fits_before == FIT_SECONDS
