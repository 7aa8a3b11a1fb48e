"""What runs on the workers of a Dask cluster: pure functions of their arguments.

Each fits one estimator (or one part of a forest) on one worker thread, on data scattered to
the workers once per search, so a task that is run again elsewhere gives the same result.
"""

from __future__ import annotations

import warnings
from typing import Optional

import numpy as np

from . import budget, cores


def _one_thread(template):
    # A task is the cluster's unit of parallelism: one worker thread, one core.
    from sklearn.base import clone

    estimator = clone(template)
    if estimator.get_params(deep=False).get("n_jobs") is not None:  # set by us
        estimator.set_params(n_jobs=1)
    return estimator


def _own(part):
    # Data that arrived from the scheduler sits in its message buffers, not even aligned to
    # 8 bytes; the vectorised kernels then sum in another order and the last bit of a
    # figure differs from a local search. A copy is aligned as this process's own arrays.
    return part.copy()


def fit_task(template, X_fit, y_fit, X_hold, classes: Optional[int], X_valid=None):
    """The estimator fitted on the fitting part, its hold-out outputs, the fit's seconds, and
    its outputs on the validation part when the search has one (else None)."""
    from sklearn.exceptions import ConvergenceWarning

    from .scoring import outputs

    with warnings.catch_warnings(), cores.limit_to(1):
        warnings.simplefilter("ignore", ConvergenceWarning)
        started = budget.now()
        fitted = _one_thread(template).fit(_own(X_fit), _own(y_fit))
        fit_time = budget.now() - started
        valid = None if X_valid is None else outputs(fitted, _own(X_valid), classes)
        return fitted, outputs(fitted, _own(X_hold), classes), fit_time, valid


def warm_task(templates) -> int:
    """Nothing but what a worker's first task would pay for: the learners' libraries,
    imported as ``templates`` arrive unpickled, the outputs' module, and the thread pools'
    first inspection."""
    from . import scoring  # noqa: F401 - imported here so that the first fit does not

    with cores.limit_to(1):
        return len(templates)


def grow_task(template, start: int, stop: int, X_fit, y_fit):
    """The forest's trees ``start`` to ``stop`` grown on the fitting part, and the seconds."""
    with warnings.catch_warnings(), cores.limit_to(1):
        # (its caution about class weights under a warm start is for data that changed)
        warnings.filterwarnings("ignore", message="class_weight presets", category=UserWarning)
        forest = _one_thread(template).set_params(n_estimators=stop, warm_start=True)
        # A warm start draws the seeds of the trees it already has before it grows more:
        # with placeholders for the trees before this part, it grows the very trees that a
        # whole fit grows at these places.
        forest.estimators_ = [None] * start
        started = budget.now()
        forest.fit(_own(X_fit), _own(y_fit))
        seconds = budget.now() - started
        del forest.estimators_[:start]
        return forest, seconds


def join_task(template, parts, X_hold, classes: Optional[int], X_valid=None):
    """The forest of the grown parts, in their order, with what ``fit_task`` gives."""
    from .scoring import outputs

    forest = parts[0][0]
    forest.estimators_ = [tree for part, _ in parts for tree in part.estimators_]
    forest.set_params(n_estimators=len(forest.estimators_), warm_start=template.warm_start)
    fit_time = sum(seconds for _, seconds in parts)
    with cores.limit_to(1):
        valid = None if X_valid is None else outputs(forest, _own(X_valid), classes)
        return forest, outputs(forest, _own(X_hold), classes), fit_time, valid


def fold_task(template, fold, y_train, classes: Optional[int]) -> np.ndarray:
    """The outputs on one fold's validation rows of the estimator fitted on its training rows."""
    from sklearn.exceptions import ConvergenceWarning

    from .scoring import outputs

    X_train, X_valid = fold
    with warnings.catch_warnings(), cores.limit_to(1):
        warnings.simplefilter("ignore", ConvergenceWarning)
        fitted = _one_thread(template).fit(_own(X_train), _own(y_train))
        return outputs(fitted, _own(X_valid), classes)
