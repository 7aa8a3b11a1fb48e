"""Cross-validated evaluation of candidate algorithms and the choice of the best one.

The training frame is split once into a fitting part and a hold-out part. Each candidate is
cross-validated on the fitting part (its encoders fitted on each training fold only), then
fitted on the whole fitting part and measured on the hold-out part. The ensemble is scored
from its members' out-of-fold and hold-out probabilities, which is exactly what refitting
it fold by fold would give, at no extra cost.
"""

from __future__ import annotations

import logging
import sys
import time
import warnings
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import KFold, StratifiedKFold, train_test_split

from .algorithms import ENSEMBLE, ENSEMBLE_SIZE, Algorithm
from .errors import DataError, EngineError, MissingExtraError, SettingError
from .features import TabularEncoder
from .task import CLASSIFICATION, Task

logger = logging.getLogger(__name__)

HOLDOUT_SHARE = 0.2
HOLDOUT_MAX_ROWS = 10_000
CV_MAX_ROWS = 10_000  # bigger data is cross-validated on a sample of this size
TINY_DATA_ROWS = 300  # below this 5 folds (noisy estimates, cheap fits), from here 3
HOLDOUT_RELIABLE_ROWS = 30  # fewer hold-out rows than this give figures too noisy to trust
# A class rarer than this share of the rows adds each learner's class-weighted configuration.
RARE_CLASS_SHARE = 0.10

# precision, recall, f1 and roc_auc describe the label level; the macro ones average over
# every class, so that a minority the model never predicts shows.
CLASSIFICATION_METRICS = ("accuracy", "precision", "recall", "f1", "roc_auc",
                          "balanced_accuracy", "macro_precision", "macro_recall", "macro_f1",
                          "log_loss")
REGRESSION_METRICS = ("r2", "rmse", "mae")
METRICS = {"classification": CLASSIFICATION_METRICS, "regression": REGRESSION_METRICS}
PRIMARY = {"classification": "accuracy", "regression": "r2"}
# Ties on the primary metric go to the better of these.
TIE_BREAK = {"classification": "roc_auc", "regression": "rmse"}
LOWER_IS_BETTER = {"rmse", "mae", "log_loss"}


def ranking_metric(app_type: str) -> str:
    """The metric that ranks candidates: KESTROVE_METRIC when it names one of the task's."""
    from .. import settings

    given = settings.get("METRIC")
    if given is None:
        return PRIMARY[app_type]
    name = given.strip().lower()
    if name in METRICS[app_type]:
        return name
    other = next(kind for kind in METRICS if kind != app_type)
    if name in METRICS[other]:
        logger.warning("KESTROVE_METRIC %s is a %s metric; ranking this %s task on %s",
                       name, other, app_type, PRIMARY[app_type])
        return PRIMARY[app_type]
    raise SettingError(
        f"KESTROVE_METRIC {given!r} is not a metric; for classification use "
        f"{', '.join(CLASSIFICATION_METRICS)}; for regression use {', '.join(REGRESSION_METRICS)}"
    )


@dataclass
class Evaluation:
    algorithm: str
    status: str  # "evaluated", "skipped" or "failed"
    cv: Dict[str, Optional[float]] = field(default_factory=dict)
    holdout: Dict[str, Optional[float]] = field(default_factory=dict)
    fit_time: Optional[float] = None
    note: str = ""
    oof: Optional[np.ndarray] = None  # out-of-fold probabilities or predictions
    hold: Optional[np.ndarray] = None  # hold-out probabilities or predictions
    members: List[str] = field(default_factory=list)  # the ensemble's algorithms
    balanced: bool = False  # the class-weighted configuration
    member_balanced: List[bool] = field(default_factory=list)  # the same, for each member

    def record(self, app_type: str, selected: bool) -> Dict[str, object]:
        names = CLASSIFICATION_METRICS if app_type == CLASSIFICATION else REGRESSION_METRICS
        row: Dict[str, object] = {
            "algorithm": self.algorithm,
            "status": "selected" if selected else self.status,
        }
        for name in names:
            row[f"cv_{name}"] = self.cv.get(name)
        for name in names:
            row[f"holdout_{name}"] = self.holdout.get(name)
        row["fit_time_s"] = self.fit_time
        row["note"] = self.note
        return row


def _finite(value: float) -> Optional[float]:
    value = float(value)
    return value if np.isfinite(value) else None


def _normalised(proba: np.ndarray) -> np.ndarray:
    # Single-precision learners' rows sum to one only roughly; log loss wants them exact.
    clipped = np.clip(proba, 1e-15, 1.0)
    return clipped / clipped.sum(axis=1, keepdims=True)


def classification_scores(y: np.ndarray, proba: np.ndarray, positive: int) -> Dict[str, Optional[float]]:
    from sklearn.metrics import (
        accuracy_score,
        balanced_accuracy_score,
        log_loss,
        precision_recall_fscore_support,
        roc_auc_score,
    )

    predicted = np.argmax(proba, axis=1)
    truth, guess = y == positive, predicted == positive
    precision, recall, f1, _ = precision_recall_fscore_support(
        truth, guess, average="binary", zero_division=0
    )
    labels = np.arange(proba.shape[1])
    macro = precision_recall_fscore_support(y, predicted, labels=labels, average="macro",
                                            zero_division=0)
    auc = roc_auc_score(truth, proba[:, positive]) if 0 < truth.sum() < len(truth) else np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a class absent from this part of y
        balanced = balanced_accuracy_score(y, predicted)
    return {
        "accuracy": _finite(accuracy_score(y, predicted)),
        "precision": _finite(precision),
        "recall": _finite(recall),
        "f1": _finite(f1),
        "roc_auc": _finite(auc),
        "balanced_accuracy": _finite(balanced),
        "macro_precision": _finite(macro[0]),
        "macro_recall": _finite(macro[1]),
        "macro_f1": _finite(macro[2]),
        "log_loss": _finite(log_loss(y, _normalised(proba), labels=labels)),
    }


def regression_scores(y: np.ndarray, predicted: np.ndarray) -> Dict[str, Optional[float]]:
    from sklearn.metrics import mean_absolute_error, mean_squared_error, r2_score

    return {
        "r2": _finite(r2_score(y, predicted)),
        "rmse": _finite(np.sqrt(mean_squared_error(y, predicted))),
        "mae": _finite(mean_absolute_error(y, predicted)),
    }


def _higher_better(evaluation: Evaluation, name: str) -> float:
    value = evaluation.cv.get(name)
    if value is None:
        return -np.inf
    return -value if name in LOWER_IS_BETTER else value


def sort_key(evaluation: Evaluation, app_type: str, metric: Optional[str] = None):
    """Best first: evaluated before the rest, then by the ranking metric and the tie-break."""
    if evaluation.status != "evaluated":
        return (1, 0.0, 0.0)
    primary = _higher_better(evaluation, metric or PRIMARY[app_type])
    return (0, -primary, -_higher_better(evaluation, TIE_BREAK[app_type]))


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


class Search:
    """Evaluate candidates on one task with shared splits and cached encodings."""

    def __init__(self, task: Task, seed: int, metric: Optional[str] = None):
        self.task = task
        self.seed = seed
        self.metric = metric or PRIMARY[task.app_type]
        self.classify = task.app_type == CLASSIFICATION
        n = len(task.X)
        test_size = min(HOLDOUT_SHARE, HOLDOUT_MAX_ROWS / n)
        stratify = task.y if self.classify else None
        self.fit_index, self.hold_index = train_test_split(
            np.arange(n), test_size=test_size, random_state=seed, stratify=stratify
        )
        task.holdout_index = self.hold_index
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
        self.rare_class = self.classify and (
            np.bincount(task.y, minlength=len(task.classes)).min() < RARE_CLASS_SHARE * n)
        self._encoded: Dict[str, list] = {}
        logger.info("search on %d rows: %d-fold CV on %d rows, hold-out %d rows",
                    n, folds, len(self.cv_index), len(self.hold_index))
        if len(self.hold_index) < HOLDOUT_RELIABLE_ROWS:
            note = (f"the hold-out part has only {len(self.hold_index)} rows: its figures are "
                    "unreliable; judge by the cross-validated ones")
            logger.warning("%s", note)
            task.notes.append(note)

    # -- encodings, fitted on training parts only ---------------------------------------

    def _encodings(self, kind: str):
        if kind not in self._encoded:
            X = self.task.X
            parts = []
            for train, valid in self.folds:
                rows_train, rows_valid = self.cv_index[train], self.cv_index[valid]
                encoder = TabularEncoder(kind=kind).fit(X.iloc[rows_train])
                parts.append((encoder.transform(X.iloc[rows_train]),
                              encoder.transform(X.iloc[rows_valid])))
            encoder = TabularEncoder(kind=kind).fit(X.iloc[self.fit_index])
            parts.append((encoder.transform(X.iloc[self.fit_index]),
                          encoder.transform(X.iloc[self.hold_index])))
            self._encoded[kind] = parts
        return self._encoded[kind]

    def _outputs(self, estimator, X) -> np.ndarray:
        if not self.classify:
            return np.asarray(estimator.predict(X), dtype=np.float64)
        proba = np.asarray(estimator.predict_proba(X), dtype=np.float64)
        k = len(self.task.classes)
        if proba.shape[1] != k:  # a fold that lacked a class: put columns where they belong
            full = np.zeros((len(proba), k))
            full[:, np.asarray(estimator.classes_, dtype=int)] = proba
            proba = full
        return proba

    def _scores(self, y, outputs):
        if self.classify:
            return classification_scores(y, outputs, self.task.label_index)
        return regression_scores(y, outputs)

    # -- candidates ---------------------------------------------------------------------

    def evaluate(self, algorithm: Algorithm, balanced: bool = False) -> Evaluation:
        from sklearn.base import clone

        y = self.task.y
        encoded = self._encodings(algorithm.encoding)
        # As the final fit will be.
        template = algorithm.estimator(self.seed, len(self.task.X),
                                       len(self.task.classes) if balanced else None)
        width = len(self.task.classes) if self.classify else None
        oof = np.zeros((len(self.cv_index), width)) if width else np.zeros(len(self.cv_index))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            for (train, valid), (X_train, X_valid) in zip(self.folds, encoded[:-1]):
                estimator = clone(template).fit(X_train, y[self.cv_index[train]])
                oof[valid] = self._outputs(estimator, X_valid)
            X_fit, X_hold = encoded[-1]
            started = time.perf_counter()
            estimator = clone(template).fit(X_fit, y[self.fit_index])
            fit_time = time.perf_counter() - started
            hold = self._outputs(estimator, X_hold)
        return Evaluation(
            algorithm.name, "evaluated",
            cv=self._scores(y[self.cv_index], oof),
            holdout=self._scores(y[self.hold_index], hold),
            fit_time=round(fit_time, 4), oof=oof, hold=hold, balanced=balanced,
            note="class-weighted" if balanced else "",
        )

    def evaluate_configurations(self, algorithm: Algorithm) -> Evaluation:
        """The algorithm's better configuration: plain, or class-weighted when a class is rare."""
        plain = self.evaluate(algorithm)
        if not (self.rare_class and algorithm.balance is not None):
            return plain
        weighted = self.evaluate(algorithm, balanced=True)
        app_type = self.task.app_type
        if sort_key(weighted, app_type, self.metric) < sort_key(plain, app_type, self.metric):
            return weighted
        plain.note = f"unweighted; its class-weighted configuration ranked lower on {self.metric}"
        return plain

    def ensemble(self, evaluations: List[Evaluation]) -> Evaluation:
        ranked = sorted((e for e in evaluations if e.status == "evaluated"),
                        key=lambda e: sort_key(e, self.task.app_type, self.metric))
        members = ranked[:ENSEMBLE_SIZE]
        if len(members) < 2:
            return Evaluation(ENSEMBLE, "skipped",
                              note="needs at least two evaluated algorithms to combine")
        oof = np.mean([m.oof for m in members], axis=0)
        hold = np.mean([m.hold for m in members], axis=0)
        y = self.task.y
        return Evaluation(
            ENSEMBLE, "evaluated",
            cv=self._scores(y[self.cv_index], oof),
            holdout=self._scores(y[self.hold_index], hold),
            fit_time=round(sum(m.fit_time for m in members), 4),
            note="soft vote of " + ", ".join(
                m.algorithm + (" (class-weighted)" if m.balanced else "") for m in members),
            oof=oof, hold=hold, members=[m.algorithm for m in members],
            member_balanced=[m.balanced for m in members],
        )


def _progress(total: int):
    from tqdm.auto import tqdm

    return tqdm(total=total, desc="Evaluating algorithms", unit="alg", file=sys.stderr,
                disable=not getattr(sys.stderr, "isatty", lambda: False)(), leave=False)


def run(task: Task, candidates: List[Algorithm], seed: int, with_ensemble: bool,
        strict: bool, metric: Optional[str] = None) -> List[Evaluation]:
    """Evaluate ``candidates`` (and the ensemble); best first.

    With ``strict`` (an algorithm asked for by name) a missing library or a failure raises;
    otherwise the algorithm is noted as skipped or failed and the search goes on.
    """
    search = Search(task, seed, metric)
    evaluations: List[Evaluation] = []
    with _progress(len(candidates) + int(with_ensemble)) as bar:
        for algorithm in candidates:
            bar.set_postfix_str(algorithm.name)
            started = time.perf_counter()
            try:
                algorithm.require()
                evaluations.append(search.evaluate_configurations(algorithm))
                logger.info("%s evaluated in %.2f s", algorithm.name, time.perf_counter() - started)
            except MissingExtraError as exc:
                if strict:
                    raise
                logger.info("skipping %s: %s", algorithm.name, exc)
                evaluations.append(Evaluation(
                    algorithm.name, "skipped",
                    note=f"not installed: pip install \"Kestrove[{algorithm.extra}]\""))
            except (DataError, MemoryError):
                raise
            except Exception as exc:
                if strict:
                    raise
                logger.warning("%s failed: %s", algorithm.name, exc, exc_info=True)
                evaluations.append(Evaluation(algorithm.name, "failed",
                                              note=f"{type(exc).__name__}: {exc}"))
            bar.update()
        if with_ensemble:
            bar.set_postfix_str(ENSEMBLE)
            evaluations.append(search.ensemble(evaluations))
            bar.update()
    evaluations.sort(key=lambda e: sort_key(e, task.app_type, search.metric))
    if not any(e.status == "evaluated" for e in evaluations):
        notes = "; ".join(f"{e.algorithm}: {e.note}" for e in evaluations)
        raise EngineError(f"no algorithm could be evaluated ({notes})")
    return evaluations
