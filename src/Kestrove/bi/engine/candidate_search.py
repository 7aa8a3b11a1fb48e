"""The search's candidates evaluated on one task: shared splits, cached encodings, the ensemble.

The training frame is split once into a fitting part and a hold-out part. Each candidate is
cross-validated on the fitting part (its encoders fitted on each training fold only), then
fitted on the whole fitting part and measured on the hold-out part. The ensemble is scored
from its members' out-of-fold and hold-out probabilities, which is exactly what refitting
it fold by fold would give, at no extra cost.
"""

from __future__ import annotations

import logging
import warnings
from typing import Callable, Dict, Iterable, List, Optional, Tuple

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import KFold, StratifiedKFold, train_test_split

from . import budget, cores
from .algorithms import ENSEMBLE, Algorithm, fitted_learner, time_limited
from .budget import Clock
from .features import TabularEncoder
from .schedule import Step, step_estimator
from .scoring import (LOWER_IS_BETTER, PRIMARY, RARE_CLASS_SHARE, Evaluation, row_scores,
                      balanced_row_weights, classification_scores, outputs, regression_scores,
                      sort_key)
from .task import CLASSIFICATION, Task

logger = logging.getLogger(__name__)

HOLDOUT_SHARE = 0.2
HOLDOUT_MAX_ROWS = 10_000
CV_MAX_ROWS = 10_000  # bigger data is cross-validated on a sample of this size
# From this many fitting rows on, a sample's fold models learn from too few rows to rank
# learners as they behave on all of them: each candidate is then fitted once on the fitting
# part less a validation part of at most CV_MAX_ROWS, which its predictions are judged on.
VALIDATION_FROM_ROWS = 20_000
VALIDATION_SHARE = 0.2
TINY_DATA_ROWS = 300  # below this 5 folds (noisy estimates, cheap fits), from here 3
HOLDOUT_RELIABLE_ROWS = 30  # fewer hold-out rows than this give figures too noisy to trust


def _with_rare_rows(sample: np.ndarray, pool: np.ndarray, y: np.ndarray, rows: int = 3) -> np.ndarray:
    """``sample`` plus rows of ``pool`` until each class has ``rows`` (or all it has in ``pool``).

    Stratified sampling rounds a class of a few rows down to one or none, and then some
    folds would never see it.
    """
    extra = []
    for code in np.unique(y[pool]):
        have = np.count_nonzero(y[sample] == code)
        if have < rows:
            missing = np.setdiff1d(pool[y[pool] == code], sample)
            extra.append(missing[: rows - have])
    return np.concatenate([sample] + extra) if extra else sample


# Rounds of greedy ensemble selection; each adds one configuration (again, if it helps most).
ENSEMBLE_ROUNDS = 25


class Search:
    """Evaluate candidates on one task with shared splits and cached encodings."""

    def __init__(self, task: Task, seed: int, metric: Optional[str] = None,
                 clock: Optional[Clock] = None):
        self.task = task
        self.seed = seed
        self.metric = metric or PRIMARY[task.app_type]
        self.clock = clock
        self.classify = task.app_type == CLASSIFICATION
        n = len(task.X)
        test_size = min(HOLDOUT_SHARE, HOLDOUT_MAX_ROWS / n)
        stratify = task.y if self.classify else None
        self.fit_index, self.hold_index = train_test_split(
            np.arange(n), test_size=test_size, random_state=seed, stratify=stratify
        )
        task.holdout_index = self.hold_index
        self.rare_class = self.classify and (
            np.bincount(task.y, minlength=task.class_count).min() < RARE_CLASS_SHARE * n)
        # The refit kept room for: the best configuration's, twice over where an ensemble
        # of several may be chosen instead.
        self.refit_factor = 1.0
        self._fitted: Dict[str, tuple] = {}
        self._cv_parts: Dict[str, list] = {}
        # With a validation part, fit_index is what candidates fit on and cv_index what they
        # are judged on; there are no folds.
        self.validation = len(self.fit_index) >= VALIDATION_FROM_ROWS
        if self.validation:
            self._split_validation(seed)
        else:
            self._split_folds(seed)
        self.holdout_note: Optional[str] = None
        if len(self.hold_index) < HOLDOUT_RELIABLE_ROWS:
            self.holdout_note = (f"the hold-out part has only {len(self.hold_index)} rows: its "
                                 "figures are unreliable; judge by the cross-validated ones")
            logger.warning("%s", self.holdout_note)
            task.notes.append(self.holdout_note)

    def _split_folds(self, seed: int) -> None:
        task = self.task
        cv_index = self.fit_index
        if len(cv_index) > CV_MAX_ROWS:
            strat = task.y[cv_index] if self.classify else None
            cv_index, _ = train_test_split(cv_index, train_size=CV_MAX_ROWS,
                                           random_state=seed, stratify=strat)
            if self.classify:
                cv_index = _with_rare_rows(cv_index, self.fit_index, task.y)
        self.cv_index = np.sort(cv_index)
        folds = 5 if len(self.cv_index) < TINY_DATA_ROWS else 3
        y_cv = task.y[self.cv_index]
        if self.classify:
            folds = max(2, min(folds, int(np.bincount(y_cv).min())))
            splitter = StratifiedKFold(folds, shuffle=True, random_state=seed)
        else:
            splitter = KFold(folds, shuffle=True, random_state=seed)
        self.folds = list(splitter.split(self.cv_index, y_cv))
        logger.info("search on %d rows: %d-fold CV on %d rows, hold-out %d rows",
                    len(task.X), folds, len(self.cv_index), len(self.hold_index))

    def _split_validation(self, seed: int) -> None:
        task = self.task
        size = min(CV_MAX_ROWS, int(VALIDATION_SHARE * len(self.fit_index)))
        strat = task.y[self.fit_index] if self.classify else None
        try:
            fit, valid = train_test_split(self.fit_index, test_size=size, random_state=seed,
                                          stratify=strat)
        except ValueError:  # a class of one row in the fitting part cannot be stratified
            fit, valid = train_test_split(self.fit_index, test_size=size, random_state=seed)
        self.fit_index, self.cv_index = np.sort(fit), np.sort(valid)
        self.folds = []
        note = (f"with {len(task.X)} rows, each candidate was fitted once on "
                f"{len(self.fit_index)} rows and judged on a validation part of "
                f"{len(self.cv_index)} rows (the cv_ figures) instead of cross-validated")
        logger.info("search on %d rows: %s; hold-out %d rows", len(task.X), note,
                    len(self.hold_index))
        task.notes.append(note)

    # -- encodings, fitted on training parts only ---------------------------------------

    def _encoder(self, kind: str) -> TabularEncoder:
        return TabularEncoder(kind=kind, target=self.task.app_type)

    def fit_part(self, kind: str):
        """The fitting part and the hold-out part encoded, and the encoder fitted on the first."""
        if kind not in self._fitted:
            X, y = self.task.X, self.task.y
            encoder = self._encoder(kind)
            X_fit = encoder.fit_transform(X.iloc[self.fit_index], y[self.fit_index])
            X_valid = encoder.transform(X.iloc[self.cv_index]) if self.validation else None
            self._fitted[kind] = (X_fit, encoder.transform(X.iloc[self.hold_index]), encoder,
                                  X_valid)
        return self._fitted[kind][:3]

    def release(self) -> None:
        """Drop the cached encodings once the search is over: the final fit needs the room."""
        self._fitted.clear()
        self._cv_parts.clear()

    def validation_part(self, kind: str):
        return self._fitted[kind][3]

    def fold_encodings(self, kind: str):
        """Each fold's training and validation rows, encoded by an encoder of that fold's own."""
        if kind not in self._cv_parts:
            X, y = self.task.X, self.task.y
            parts = []
            for train, valid in self.folds:
                rows_train, rows_valid = self.cv_index[train], self.cv_index[valid]
                encoder = self._encoder(kind)
                parts.append((encoder.fit_transform(X.iloc[rows_train], y[rows_train]),
                              encoder.transform(X.iloc[rows_valid])))
            self._cv_parts[kind] = parts
        return self._cv_parts[kind]

    def _outputs(self, estimator, X) -> np.ndarray:
        return outputs(estimator, X, self.task.class_count if self.classify else None)

    def scores_of(self, y, outputs):
        if self.classify:
            assert self.task.label_index is not None  # every classification task has one
            return classification_scores(y, outputs, self.task.label_index)
        return regression_scores(y, outputs)

    def cv_share(self) -> float:
        """What cross-validation costs next to one fit on the fitting part."""
        if self.validation:
            return 0.0
        rows = sum(len(train) for train, _ in self.folds)
        return rows / max(1, len(self.fit_index))

    # -- candidates ---------------------------------------------------------------------

    def _cross_validate(self, template, encoded) -> np.ndarray:
        from joblib import Parallel, delayed
        from sklearn.base import clone

        y = self.task.y
        width = self.task.class_count if self.classify else None
        oof = np.zeros((len(self.cv_index), width)) if width else np.zeros(len(self.cv_index))
        threads = cores.available()
        # Folds side by side on threads (most learners release the GIL), each with its share
        # of the cores, so that the total stays within the budget. A thread's native pools
        # start unlimited, so each fold sets its own limit.
        side_by_side = getattr(fitted_learner(template), "folds_side_by_side", True)
        jobs = min(len(self.folds), threads) if side_by_side else 1
        inner = max(1, min(cores.for_rows(len(self.folds[0][0])), threads // jobs))

        def fold(train, X_train, X_valid):
            estimator = clone(template)
            if estimator.get_params(deep=False).get("n_jobs") is not None:  # set by us
                estimator.set_params(n_jobs=inner)
            with cores.limit_to(inner):
                return self._outputs(estimator.fit(X_train, y[self.cv_index[train]]), X_valid)

        pairs = list(zip(self.folds, encoded))
        if jobs > 1:
            outputs = Parallel(n_jobs=jobs, backend="threading")(
                delayed(fold)(train, X_train, X_valid) for (train, _), (X_train, X_valid) in pairs)
        else:
            outputs = [fold(train, X_train, X_valid) for (train, _), (X_train, X_valid) in pairs]
        for ((_, valid), _), out in zip(pairs, outputs):
            oof[valid] = out
        return oof

    def evaluate(self, algorithm: Algorithm, balanced: bool = False, config: int = 0,
                 allowance: float = np.inf, sample_rows: Optional[int] = None) -> Evaluation:
        """Fit on the fitting part (or a sample of ``sample_rows`` of it) and score the
        hold-out part, then cross-validate when the ``allowance`` of seconds is likely to
        cover it."""
        from sklearn.base import clone

        started = budget.now()
        y = self.task.y
        # As the final fit will be.
        estimator = step_estimator(self, Step(algorithm, config, balanced, 0.0, sample_rows))
        if np.isfinite(allowance):  # a leaf-wise booster stops its rounds at what is left
            estimator = time_limited(estimator, allowance)
        X_fit, X_hold, _ = self.fit_part(algorithm.encoder_kind)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            fit_started = budget.now()
            with cores.limit_to(cores.for_rows(len(self.fit_index))):
                fitted = clone(estimator).fit(X_fit, y[self.fit_index])
                fit_time = budget.now() - fit_started
                hold = self._outputs(fitted, X_hold)
                predict_time = budget.now() - fit_started - fit_time
                oof = None
                if self.validation:
                    oof = self._outputs(fitted, self.validation_part(algorithm.encoder_kind))
            if oof is None and fit_time * self.cv_share() <= allowance - (budget.now() - started):
                oof = self._cross_validate(estimator, self.fold_encodings(algorithm.encoder_kind))
        return self.evaluation(algorithm, balanced, config, estimator, fitted, fit_time, hold, oof,
                               started, sample_rows, predict_time)

    def evaluation(self, algorithm: Algorithm, balanced: bool, config: int, estimator, fitted,
                   fit_time: float, hold: np.ndarray, oof: Optional[np.ndarray],
                   started: float, sample_rows: Optional[int] = None,
                   predict_time: Optional[float] = None) -> Evaluation:
        """The scored record of one configuration, from its fitted model and its outputs; its
        ``seconds`` count from ``started`` to the end of the scoring."""
        from sklearn.pipeline import Pipeline

        y = self.task.y
        encoder = self.fit_part(algorithm.encoder_kind)[2]
        label = algorithm.configs()[config].label
        notes = ["class-weighted"] if balanced else []
        if sample_rows is not None:
            notes.append(f"fitted on a sample of {sample_rows} rows: on every row it would take "
                         "more than its share of the time budget")
        if oof is None:
            notes.append("not cross-validated: the time budget left no room; ranked on the hold-out part")
        return Evaluation(
            algorithm.name, "evaluated",
            cv=self.scores_of(y[self.cv_index], oof) if oof is not None else {},
            holdout=self.scores_of(y[self.hold_index], hold),
            fit_time=round(fit_time, 4), oof=oof, hold=hold, balanced=balanced,
            predict_time=None if predict_time is None else round(predict_time, 4),
            note="; ".join(notes), config=label,
            template=Pipeline([("encode", self._encoder(algorithm.encoder_kind)), ("model", estimator)]),
            model=Pipeline([("encode", encoder), ("model", fitted)]),
            seconds=budget.now() - started, sample_rows=sample_rows,
        )

    # -- the ensemble -------------------------------------------------------------------

    def _objective(self) -> Callable[[np.ndarray], Tuple[float, float]]:
        """Higher is better: the ranking metric, then the tie-break, on out-of-fold outputs."""
        y = self.task.y[self.cv_index]
        if not self.classify:
            def regression(out):
                rmse = float(np.sqrt(np.mean((y - out) ** 2)))
                if self.metric == "mae":
                    return (-float(np.mean(np.abs(y - out))), -rmse)
                return (-rmse, -rmse)  # r2 orders as rmse does on fixed rows
            return regression
        weights = balanced_row_weights(y)
        fast = {name: (lambda out, name=name: float(np.mean(row_scores(name, y, out, weights))))
                for name in ("accuracy", "balanced_accuracy", "log_loss")}
        def by_scores(out):
            value = self.scores_of(y, out).get(self.metric)
            if value is None:
                return -np.inf
            return -value if self.metric in LOWER_IS_BETTER else value

        primary: Callable[[np.ndarray], float] = fast.get(self.metric, by_scores)
        tie = fast["accuracy"] if self.metric == "log_loss" else fast["log_loss"]
        return lambda out: (primary(out), tie(out))

    def ensemble(self, pool: List[Evaluation]) -> Evaluation:
        """Greedy selection with replacement over every cross-validated configuration."""
        candidates = [e for e in pool if e.status == "evaluated" and e.oof is not None]
        candidates.sort(key=lambda e: sort_key(e, self.task.app_type, self.metric))
        if not candidates:
            fitted = sorted((e for e in pool if e.status == "evaluated"),
                            key=lambda e: sort_key(e, self.task.app_type, self.metric))
            if not fitted:
                return Evaluation(ENSEMBLE, "skipped",
                                  note="needs cross-validated configurations to combine")
            # No time to cross-validate: the best configuration on the hold-out part alone.
            only = fitted[0]
            return Evaluation(
                ENSEMBLE, "evaluated", holdout=dict(only.holdout), fit_time=only.fit_time,
                predict_time=only.predict_time,
                note=f"{only.label()} alone: the time budget left no room to cross-validate "
                     "and combine configurations",
                hold=only.hold, members=[only.algorithm], member_balanced=[only.balanced],
                parts=[only], weights=[1.0], on_every_row=only.on_every_row)
        objective = self._objective()
        counts = np.zeros(len(candidates), dtype=int)
        total = np.zeros_like(candidates[0].oof)
        best_score, best_counts = None, None
        for size in range(1, ENSEMBLE_ROUNDS + 1):
            scored = [objective((total + c.oof) / size) for c in candidates]
            pick = max(range(len(candidates)), key=lambda i: (scored[i], -i))
            counts[pick] += 1
            total += candidates[pick].oof
            if best_score is None or scored[pick] > best_score:
                best_score, best_counts = scored[pick], counts.copy()
        assert best_counts is not None  # set in the first round
        chosen = np.flatnonzero(best_counts)
        weights = best_counts[chosen] / best_counts.sum()
        parts = [candidates[i] for i in chosen]
        oof = np.tensordot(weights, np.asarray([p.oof for p in parts]), axes=1)
        hold = np.tensordot(weights, np.asarray([p.hold for p in parts]), axes=1)
        y = self.task.y
        return Evaluation(
            ENSEMBLE, "evaluated",
            cv=self.scores_of(y[self.cv_index], oof),
            holdout=self.scores_of(y[self.hold_index], hold),
            fit_time=_total(p.fit_time for p in parts),
            predict_time=_total(p.predict_time for p in parts),
            note="weighted ensemble of " + ", ".join(
                f"{p.label()} {w:.2f}" for p, w in zip(parts, weights)),
            oof=oof, hold=hold, members=[p.algorithm for p in parts],
            member_balanced=[p.balanced for p in parts], parts=parts,
            weights=[float(w) for w in weights],
        )


def _total(seconds: Iterable[Optional[float]]) -> Optional[float]:
    """The sum, or None when a part's time is not known."""
    given = list(seconds)
    known = [s for s in given if s is not None]
    return round(sum(known), 4) if len(known) == len(given) else None
