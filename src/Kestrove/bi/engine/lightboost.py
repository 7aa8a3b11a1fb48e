"""Leaf-wise gradient boosting (LightGBM) on the "booster" encoding.

Leaf-wise trees with row and column sampling are what wins on tables of 10^5 rows and more:
at the same time they reach a given loss in fewer, better-placed splits than depth-wise
histogram trees. The estimator stores its trees as LightGBM's own model text, so that the
stored model holds data only (no library object to unpickle) and loads at any pointer width.
"""

from __future__ import annotations

import math
from typing import Any, Callable, List, Optional

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.utils.validation import check_is_fitted

from . import budget

# Below this many rows a held-back part is too small to stop on: a fixed number of rounds.
EARLY_STOPPING_ROWS = 1_000
ROUNDS_WITHOUT_STOPPING = 300
# Category codes past this are read as numbers, as the histogram booster reads them.
MAX_CATEGORY_CODE = 255


def available() -> bool:
    import importlib.util

    try:
        return importlib.util.find_spec("lightgbm") is not None
    except (ImportError, ValueError):
        return False


class _Deadline:
    """Stops the rounds once ``seconds`` have passed: a fit never outlives what the time
    budget gave it. It keeps the rounds it has or, when it stops early on held-back rows,
    those up to the round of least loss there, as early stopping itself would."""

    order = 40  # after early stopping's own check

    def __init__(self, seconds: float):
        self.until = budget.now() + seconds
        self.best: Optional[tuple] = None  # (round, loss, results) of the least held-back loss

    def __call__(self, env) -> None:
        import lightgbm

        results = env.evaluation_result_list
        if results:
            loss = results[0][2] * (-1 if results[0][3] else 1)  # the first metric, lower is better
            if self.best is None or loss < self.best[1]:
                self.best = (env.iteration, loss, results)
        if budget.now() > self.until:
            if self.best is not None:
                raise lightgbm.callback.EarlyStopException(self.best[0], self.best[2])
            raise lightgbm.callback.EarlyStopException(env.iteration, results)


class LeafBooster(BaseEstimator):
    """LightGBM boosting with early stopping on a held-back share of the fitting rows.

    Columns that the encoding names as category codes are split as categories. ``n_iter_``
    is the number of rounds kept: the best on the held-back rows when stopping early.
    """

    def __init__(self, classify: bool = False, num_leaves: int = 31, learning_rate: float = 0.05,
                 min_child_samples: int = 20, max_rounds: int = 2000, subsample: float = 0.8,
                 colsample: float = 0.8, reg_lambda: float = 0.0, objective: Optional[str] = None,
                 early_stopping: bool = True, validation_fraction: float = 0.1,
                 patience: int = 50, class_weight: Optional[str] = None, n_jobs: int = 1,
                 time_limit: Optional[float] = None, random_state: int = 0):
        self.classify = classify
        self.num_leaves = num_leaves
        self.learning_rate = learning_rate
        self.min_child_samples = min_child_samples
        self.max_rounds = max_rounds
        self.subsample = subsample
        self.colsample = colsample
        self.reg_lambda = reg_lambda
        self.objective = objective
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.patience = patience
        self.class_weight = class_weight
        self.n_jobs = n_jobs
        self.time_limit = time_limit
        self.random_state = random_state

    def _params(self, classes: int) -> dict:
        if self.classify:
            objective = "binary" if classes <= 2 else "multiclass"
        else:
            objective = self.objective or "regression"
        params = dict(
            objective=objective, learning_rate=self.learning_rate, num_leaves=self.num_leaves,
            min_data_in_leaf=self.min_child_samples, feature_fraction=self.colsample,
            lambda_l2=self.reg_lambda, num_threads=max(1, int(self.n_jobs or 1)),
            seed=self.random_state, verbosity=-1, deterministic=True, force_col_wise=True,
            max_cat_to_onehot=4, cat_smooth=10.0, cat_l2=10.0,
        )
        if self.subsample < 1.0:
            params.update(bagging_fraction=self.subsample, bagging_freq=1)
        if objective == "multiclass":
            params["num_class"] = classes
        return params

    def _weights(self, codes: np.ndarray, classes: int) -> Optional[np.ndarray]:
        if not (self.classify and self.class_weight == "balanced"):
            return None
        counts = np.bincount(codes, minlength=classes).astype(np.float64)
        per_class = len(codes) / (classes * np.maximum(counts, 1.0))
        return per_class[codes]

    def fit(self, X, y):
        import lightgbm

        from .features import CATEGORY_PREFIX

        names = [str(c) for c in getattr(X, "columns", range(np.shape(X)[1]))]
        # Single precision halves the copy; the trees split on at most 255 bins of it anyway,
        # and prediction reads its rows the same way.
        values = np.asarray(X, dtype=np.float32)
        categories = [i for i, name in enumerate(names) if name.startswith(CATEGORY_PREFIX)
                      and np.nanmax(values[:, i], initial=0) <= MAX_CATEGORY_CODE]
        y = np.asarray(y)
        if self.classify:
            self.classes_, target = np.unique(y, return_inverse=True)
            classes = len(self.classes_)
        else:
            target, classes = y.astype(np.float64), 1
        weights = self._weights(target, classes) if self.classify else None
        params = self._params(classes)
        rows = len(target)
        early = self.early_stopping and rows >= EARLY_STOPPING_ROWS
        callbacks: List[Callable[..., Any]] = []
        if self.time_limit is not None:
            callbacks.append(_Deadline(float(self.time_limit)))
        if early:
            fit_rows, stop_rows = self._split(target, rows)
            train = lightgbm.Dataset(values[fit_rows], target[fit_rows],
                                     weight=None if weights is None else weights[fit_rows],
                                     categorical_feature=categories, free_raw_data=True)
            valid = lightgbm.Dataset(values[stop_rows], target[stop_rows],
                                     weight=None if weights is None else weights[stop_rows],
                                     reference=train)
            callbacks.append(lightgbm.early_stopping(self.patience, verbose=False))
            booster = lightgbm.train(params, train, num_boost_round=self.max_rounds,
                                     valid_sets=[valid], callbacks=callbacks)
            kept = booster.best_iteration or booster.current_iteration()
        else:
            rounds = self.max_rounds if not self.early_stopping else min(self.max_rounds,
                                                                         ROUNDS_WITHOUT_STOPPING)
            train = lightgbm.Dataset(values, target, weight=weights,
                                     categorical_feature=categories, free_raw_data=True)
            booster = lightgbm.train(params, train, num_boost_round=rounds, callbacks=callbacks)
            kept = booster.current_iteration()
        self.n_iter_ = int(max(1, kept))
        self.stopped_early_ = bool(early)
        self.n_features_in_ = values.shape[1]
        self.model_text_ = booster.model_to_string(num_iteration=self.n_iter_)
        self._booster = booster
        return self

    def _split(self, target: np.ndarray, rows: int):
        from sklearn.model_selection import train_test_split

        share = self.validation_fraction
        index = np.arange(rows)
        try:
            fit, stop = train_test_split(index, test_size=share, random_state=self.random_state,
                                         stratify=target if self.classify else None)
        except ValueError:  # a class of one row cannot be stratified
            fit, stop = train_test_split(index, test_size=share, random_state=self.random_state)
        return np.sort(fit), np.sort(stop)

    def refit_rounds(self, share: float) -> int:
        """Rounds for a fit on every row, without a part held back: the rounds kept here,
        scaled by ``share`` for the rows that fit now has."""
        check_is_fitted(self, "model_text_")
        return max(1, math.ceil(share * self.n_iter_))

    def check_text(self) -> None:
        """Refuse (``CorruptModelError``) a model text that this estimator did not write:
        LightGBM would read it unchecked, and a damaged one can end the process."""
        from .treetext import check_model_text

        text = self.__dict__.get("model_text_")
        try:
            facts = (int(self.n_features_in_), len(self.classes_) if self.classify else 1,
                     int(self.num_leaves), int(self.n_iter_))
        except (AttributeError, TypeError, ValueError, OverflowError):
            from .errors import CorruptModelError

            raise CorruptModelError("the booster lacks the facts its model text is checked "
                                    "against (features, classes, leaves, rounds)") from None
        checked = self.__dict__.get("_checked")
        if checked is not None and checked[0] is text and checked[1] == facts:
            return
        features, classes, leaves, rounds = facts
        check_model_text(text, features, classes, max_leaves=leaves, max_rounds=rounds)
        self._checked = (text, facts)

    def _model(self):
        booster = getattr(self, "_booster", None)
        if booster is None:
            import lightgbm

            self.check_text()
            booster = lightgbm.Booster(model_str=self.model_text_)
            self._booster = booster
        return booster

    def _raw(self, X) -> np.ndarray:
        check_is_fitted(self, "model_text_")
        values = np.asarray(X, dtype=np.float32)
        if values.ndim != 2 or values.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {values.shape[-1] if values.ndim else 0} features, "
                             f"the booster expects {self.n_features_in_}")
        return np.asarray(self._model().predict(values, num_threads=max(1, int(self.n_jobs or 1))))

    def predict(self, X):
        out = self._raw(X)
        if not self.classify:
            return out.astype(np.float64)
        return self.classes_[np.argmax(self._proba(out), axis=1)]

    def predict_proba(self, X):
        if not self.classify:
            raise AttributeError("a regressor has no class probabilities")
        return self._proba(self._raw(X))

    def _proba(self, out: np.ndarray) -> np.ndarray:
        out = np.asarray(out, dtype=np.float64)
        if out.ndim == 1:
            return np.column_stack([1.0 - out, out])
        return out

    # The library's booster is rebuilt from the model text on first use; the text is
    # checked as it is loaded, so a damaged store is refused at load, not at predict.
    def __getstate__(self):
        state = dict(super().__getstate__())
        state.pop("_booster", None)
        state.pop("_checked", None)
        return state

    def __setstate__(self, state: Any):
        state = dict(state)
        state.pop("_booster", None)
        state.pop("_checked", None)
        super().__setstate__(state)
        if "model_text_" in state:
            self.check_text()
