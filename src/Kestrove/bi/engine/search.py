"""Cross-validated evaluation of candidate algorithms and the choice of the best one.

The training frame is split once into a fitting part and a hold-out part. Each candidate is
cross-validated on the fitting part (its encoders fitted on each training fold only), then
fitted on the whole fitting part and measured on the hold-out part. The ensemble is scored
from its members' out-of-fold and hold-out probabilities, which is exactly what refitting
it fold by fold would give, at no extra cost.
"""

from __future__ import annotations

import logging
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import KFold, StratifiedKFold, train_test_split

from . import cores, schedule
from .algorithms import ENSEMBLE, Algorithm, fitted_learner, time_limited
from .budget import Clock
from .schedule import (HEAVY_IMPORT_S, Costs, Step, admit, installed, plan, refused,
                       step_estimator)
from .errors import DataError, EngineError, MissingExtraError, SettingError
from .features import TabularEncoder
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


def ranking_metric(app_type: str, y: Optional[np.ndarray] = None) -> str:
    """The metric that ranks candidates: KESTROVE_METRIC when it names one of the task's;
    else log loss where a class is rare in the class codes ``y``: accuracy then barely tells
    candidates apart (any of them is right on most rows by naming the majority), while a
    metric that weighs the classes equally would trade many right answers for a few."""
    from .. import settings

    given = settings.get("METRIC")
    if given is None:
        if app_type == CLASSIFICATION and y is not None and len(y):
            counts = np.bincount(y)
            share = counts[counts > 0].min() / len(y)
            if share < RARE_CLASS_SHARE:
                logger.info("ranking on log loss: the rarest class holds %.1f%% of the rows "
                            "(KESTROVE_METRIC chooses another metric)", 100 * share)
                return "log_loss"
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
    config: str = "default"  # which of the algorithm's configurations
    template: Any = None  # the unfitted pipeline, for the final fit on every row
    model: Any = None  # the pipeline fitted on the fitting part
    parts: List["Evaluation"] = field(default_factory=list)  # the ensemble's members
    weights: List[float] = field(default_factory=list)  # and their weights
    seconds: float = 0.0  # wall time of the whole evaluation
    # Fitted on every row at once (a budget of one fit): ``model`` is the final model.
    on_every_row: bool = False
    # Fitted on a sample of this many rows (a slow learner on big data); None: every row.
    sample_rows: Optional[int] = None

    def label(self) -> str:
        extras = [self.config] if self.config != "default" else []
        if self.balanced:
            extras.append("class-weighted")
        return self.algorithm + (f" [{', '.join(extras)}]" if extras else "")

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
    # Without cross-validation (no time for it) the hold-out figures rank the candidate.
    value = (evaluation.cv or evaluation.holdout).get(name)
    if value is None:
        return -np.inf
    return -value if name in LOWER_IS_BETTER else value


def better(first: Dict[str, Optional[float]], second: Dict[str, Optional[float]],
           metric: str) -> bool:
    """Whether the scores ``first`` beat ``second`` on ``metric``; a missing figure loses."""
    a, b = first.get(metric), second.get(metric)
    if a is None:
        return False
    if b is None:
        return True
    return a < b if metric in LOWER_IS_BETTER else a > b


def sort_key(evaluation: Evaluation, app_type: str, metric: Optional[str] = None,
             by_cv: bool = False):
    """Best first: evaluated before the rest, then by the ranking metric and the tie-break.

    With ``by_cv`` (some candidate was cross-validated) every candidate is ranked on its
    cross-validated figures: one without them comes after all that have them, however well
    it did on the hold-out part, so that no two candidates are compared on different rows.
    """
    if evaluation.status != "evaluated":
        return (2, 0.0, 0.0)
    group = 1 if by_cv and not evaluation.cv else 0
    primary = _higher_better(evaluation, metric or PRIMARY[app_type])
    return (group, -primary, -_higher_better(evaluation, TIE_BREAK[app_type]))


def ranked_by_cv(evaluations: List[Evaluation]) -> bool:
    """Whether the ranking is on cross-validated figures: when any candidate has them."""
    return any(e.status == "evaluated" and e.cv for e in evaluations)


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
def outputs(estimator, X, classes: Optional[int]) -> np.ndarray:
    """Predictions of a regressor, or a classifier's probabilities over all ``classes``."""
    if classes is None:
        return np.asarray(estimator.predict(X), dtype=np.float64)
    proba = np.asarray(estimator.predict_proba(X), dtype=np.float64)
    if proba.shape[1] != classes:  # a fold that lacked a class: put columns where they belong
        full = np.zeros((len(proba), classes))
        full[:, np.asarray(estimator.classes_, dtype=int)] = proba
        proba = full
    return proba


def _row_scores(metric: str, y: np.ndarray, proba: np.ndarray,
                weights: Optional[np.ndarray] = None) -> np.ndarray:
    """Row by row, higher better, what accuracy, balanced accuracy (with ``weights``, by
    default ``_row_weights(y)``) or log loss (negated) average over the rows."""
    if metric == "log_loss":
        return np.log(np.clip(proba[np.arange(len(y)), y], 1e-15, 1.0))
    right = (np.argmax(proba, axis=1) == y).astype(float)
    if metric == "balanced_accuracy":
        return right * (_row_weights(y) if weights is None else weights)
    return right


def _row_weights(y: np.ndarray) -> np.ndarray:
    """Weights that make the mean over rows of being right the balanced accuracy."""
    counts = np.bincount(y)
    present = np.count_nonzero(counts)
    return len(y) / (present * counts[y])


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
            np.bincount(task.y, minlength=len(task.classes)).min() < RARE_CLASS_SHARE * n)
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

    def _fit_part(self, kind: str):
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

    def _validation_part(self, kind: str):
        return self._fitted[kind][3]

    def _encodings(self, kind: str):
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
        return outputs(estimator, X, len(self.task.classes) if self.classify else None)

    def _scores(self, y, outputs):
        if self.classify:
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
        width = len(self.task.classes) if self.classify else None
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

        started = time.perf_counter()
        y = self.task.y
        # As the final fit will be.
        estimator = step_estimator(self, Step(algorithm, config, balanced, 0.0, sample_rows))
        if np.isfinite(allowance):  # a leaf-wise booster stops its rounds at what is left
            estimator = time_limited(estimator, allowance)
        X_fit, X_hold, _ = self._fit_part(algorithm.encoding)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            fit_started = time.perf_counter()
            with cores.limit_to(cores.for_rows(len(self.fit_index))):
                fitted = clone(estimator).fit(X_fit, y[self.fit_index])
                fit_time = time.perf_counter() - fit_started
                hold = self._outputs(fitted, X_hold)
                oof = None
                if self.validation:
                    oof = self._outputs(fitted, self._validation_part(algorithm.encoding))
            if oof is None and fit_time * self.cv_share() <= allowance - (time.perf_counter() - started):
                oof = self._cross_validate(estimator, self._encodings(algorithm.encoding))
        return self.evaluation(algorithm, balanced, config, estimator, fitted, fit_time, hold, oof,
                               started, sample_rows)

    def evaluation(self, algorithm: Algorithm, balanced: bool, config: int, estimator, fitted,
                   fit_time: float, hold: np.ndarray, oof: Optional[np.ndarray],
                   started: float, sample_rows: Optional[int] = None) -> Evaluation:
        """The scored record of one configuration, from its fitted model and its outputs; its
        ``seconds`` count from ``started`` to the end of the scoring."""
        from sklearn.pipeline import Pipeline

        y = self.task.y
        encoder = self._fit_part(algorithm.encoding)[2]
        label = algorithm.configs()[config].label
        notes = ["class-weighted"] if balanced else []
        if sample_rows is not None:
            notes.append(f"fitted on a sample of {sample_rows} rows: on every row it would take "
                         "more than its share of the time budget")
        if oof is None:
            notes.append("not cross-validated: the time budget left no room; ranked on the hold-out part")
        return Evaluation(
            algorithm.name, "evaluated",
            cv=self._scores(y[self.cv_index], oof) if oof is not None else {},
            holdout=self._scores(y[self.hold_index], hold),
            fit_time=round(fit_time, 4), oof=oof, hold=hold, balanced=balanced,
            note="; ".join(notes), config=label,
            template=Pipeline([("encode", self._encoder(algorithm.encoding)), ("model", estimator)]),
            model=Pipeline([("encode", encoder), ("model", fitted)]),
            seconds=time.perf_counter() - started, sample_rows=sample_rows,
        )

    def evaluate_configurations(self, algorithm: Algorithm) -> Evaluation:
        """The algorithm's better configuration: plain, or class-weighted when a class is rare."""
        tried = [self.evaluate(algorithm)]
        if self.rare_class and algorithm.balance is not None:
            tried.append(self.evaluate(algorithm, balanced=True))
        return best_of(tried, self.task.app_type, self.metric)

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
        weights = _row_weights(y)
        fast = {name: (lambda out, name=name: float(np.mean(_row_scores(name, y, out, weights))))
                for name in ("accuracy", "balanced_accuracy", "log_loss")}
        primary = fast.get(self.metric)
        if primary is None:
            def primary(out):
                value = self._scores(y, out).get(self.metric)
                if value is None:
                    return -np.inf
                return -value if self.metric in LOWER_IS_BETTER else value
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
        chosen = np.flatnonzero(best_counts)
        weights = best_counts[chosen] / best_counts.sum()
        parts = [candidates[i] for i in chosen]
        oof = np.tensordot(weights, np.asarray([p.oof for p in parts]), axes=1)
        hold = np.tensordot(weights, np.asarray([p.hold for p in parts]), axes=1)
        y = self.task.y
        return Evaluation(
            ENSEMBLE, "evaluated",
            cv=self._scores(y[self.cv_index], oof),
            holdout=self._scores(y[self.hold_index], hold),
            fit_time=round(sum(p.fit_time for p in parts), 4),
            note="weighted ensemble of " + ", ".join(
                f"{p.label()} {w:.2f}" for p, w in zip(parts, weights)),
            oof=oof, hold=hold, members=[p.algorithm for p in parts],
            member_balanced=[p.balanced for p in parts], parts=parts,
            weights=[float(w) for w in weights],
        )


def best_of(tried: List[Evaluation], app_type: str, metric: str,
            by_cv: Optional[bool] = None) -> Evaluation:
    """The best of an algorithm's evaluated configurations, with a note on the others."""
    if by_cv is None:
        by_cv = ranked_by_cv(tried)
    ranked = sorted(tried, key=lambda e: sort_key(e, app_type, metric, by_cv))
    best = ranked[0]
    if any(e.balanced for e in tried) and not best.balanced:
        best.note = "; ".join(
            [f"unweighted; its class-weighted configuration ranked lower on {metric}"]
            + ([best.note] if best.note else []))
    if best.config != "default":
        best.note = "; ".join([f"configuration: {best.config}"] + ([best.note] if best.note else []))
    return best


def _progress(total: int):
    from .progress import Steps

    return Steps(total)


# Below this budget the search first checks that it covers an evaluation and a refit.
TIGHT_BUDGET_S = 20.0
PILOT_ROUNDS = 10  # boosting rounds of the fit that measures what a whole one costs
PILOT_ROWS = 20_000  # and the rows it is measured on
WARM_UP_ROWS = 500


def _single_fit(search: Search, step: Step, clock: Clock) -> Optional[Evaluation]:
    """When the budget cannot cover fitting the first configuration on the fitting part and
    again on every row, that configuration fitted once on every row, with nothing held out
    to measure it: the model is then as good as the budget allows. None otherwise."""
    from sklearn.base import clone

    algorithm, task = step.algorithm, search.task
    rows = len(task.X)
    if clock.seconds > TIGHT_BUDGET_S or algorithm.encoding != "booster" or step.config:
        return None
    # What a fit costs per row, measured on a sample: the encoding, and a few boosting
    # rounds scaled to the configuration's own.
    fit_rows = search.fit_index
    sample = fit_rows
    if len(sample) > PILOT_ROWS:
        sample = np.random.default_rng(search.seed).choice(fit_rows, PILOT_ROWS, replace=False)
    pipeline = algorithm.pipeline(search.seed, rows)
    rounds = pipeline.get_params()["model__booster__max_iter"]
    pilot = clone(pipeline).set_params(model__booster__max_iter=min(rounds, PILOT_ROUNDS))
    encoder, model = pilot.steps[0][1], pilot.steps[1][1]
    with warnings.catch_warnings(), cores.limit_to(cores.for_rows(len(fit_rows))):
        warnings.simplefilter("ignore", ConvergenceWarning)
        began = time.perf_counter()
        encoded = encoder.fit_transform(task.X.iloc[sample], task.y[sample])
        encoded_at = time.perf_counter()
        one_round = clone(model).set_params(booster__max_iter=1)
        try:  # a first fit pays for starting threads and loading code, once: untimed
            head = encoded.iloc[:WARM_UP_ROWS] if hasattr(encoded, "iloc") else encoded[:WARM_UP_ROWS]
            clone(one_round).fit(head, task.y[sample[:WARM_UP_ROWS]])
        except ValueError:  # a single class in those rows
            pass
        warm_at = time.perf_counter()
        # One round times what every fit pays once (binning the columns); the pilot's
        # further rounds time a round, which the whole fit pays ``rounds`` times.
        one_round.fit(encoded, task.y[sample])
        one_at = time.perf_counter()
        model.fit(encoded, task.y[sample])
        pilot_at = time.perf_counter()
    encoding, fixed = encoded_at - began, one_at - warm_at
    per_round = max(0.0, (pilot_at - one_at) - fixed) / max(1, min(rounds, PILOT_ROUNDS) - 1)
    per_row = (encoding + fixed + per_round * rounds) / len(sample)
    if per_row * (len(fit_rows) + rows) <= clock.left():
        return None
    # As many rounds as the budget leaves room for, after what follows the search; at
    # most halved, as a pilot of a few rounds on a busy machine can time them far too slow.
    scale = rows / len(sample)
    room = clock.left() - schedule.reserve(clock) - (encoding + fixed) * scale
    affordable = int(room / (per_round * scale)) if per_round > 0 else rounds
    kept = max(PILOT_ROUNDS, rounds // 2, min(rounds, affordable))
    started = time.perf_counter()
    with warnings.catch_warnings(), cores.limit_to(cores.for_rows(rows)):
        warnings.simplefilter("ignore", ConvergenceWarning)
        fitted = clone(pipeline).set_params(model__booster__max_iter=kept).fit(task.X, task.y)
    seconds = time.perf_counter() - started
    note = (f"fitted once on all {rows} rows: the time budget of {clock.seconds:g} s covers "
            "one fit, not a fit to measure and another on every row, so nothing was held out "
            "and it has no figures")
    if kept < rounds:
        note += f"; boosting rounds cut from {rounds} to {kept} to keep within it"
    logger.warning("%s", note)
    if search.holdout_note in task.notes:  # there is no hold-out part any more
        task.notes.remove(search.holdout_note)
    task.notes.append(note)
    task.holdout_index = None
    return Evaluation(algorithm.name, "evaluated", fit_time=round(seconds, 4), template=pipeline,
                      model=fitted, seconds=seconds, on_every_row=True)


def run(task: Task, candidates: List[Algorithm], seed: int, with_ensemble: bool,
        strict: bool, metric: Optional[str] = None,
        clock: Optional[Clock] = None) -> Tuple[List[Evaluation], Search]:
    """Evaluate ``candidates`` (and the ensemble) within the clock's budget; best first.

    With ``strict`` (an algorithm asked for by name) a missing library or a failure raises;
    otherwise the algorithm is noted as skipped or failed and the search goes on. One row
    comes back per candidate that a caller may name: its best configuration.
    """
    search = Search(task, seed, metric, clock)
    search.refit_factor = schedule.ENSEMBLE_REFIT_FACTOR if with_ensemble else 1.0
    from . import cluster

    address = cluster.scheduler_address()
    if address is not None:
        return cluster.run(address, search, candidates, with_ensemble, strict, clock)
    steps = plan(search, candidates)
    tried: Dict[str, List[Evaluation]] = {a.name: [] for a in candidates}
    trouble: Dict[str, Evaluation] = {}
    unaffordable: Dict[str, str] = {}
    if clock is not None and with_ensemble and steps:
        try:
            single = _single_fit(search, steps[0], clock)
        except (DataError, MemoryError):
            raise
        except Exception as exc:  # the search below tries it again, with the others
            logger.warning("a single fit of %s failed: %s", steps[0].algorithm.name, exc)
            single = None
        if single is not None:
            tried[single.algorithm].append(single)
            with _progress(1) as bar:
                return outcome(search, candidates, tried, trouble, unaffordable, True, bar), search
    costs = Costs(cores.for_rows(len(search.fit_index)))
    best: Optional[Evaluation] = None
    app_type = task.app_type
    with _progress(len(steps) + int(with_ensemble)) as bar:
        for number, step in enumerate(steps):
            algorithm = step.algorithm
            bar.set_postfix_str(algorithm.name)
            bar.update()
            if algorithm.name in trouble:
                continue
            admission = admit(search, step, number == 0, costs, clock, best)
            if not admission.run:
                refused(step, admission, unaffordable)
                continue
            step, allowance = admission.step, admission.allowance
            try:
                if algorithm.extra in HEAVY_IMPORT_S and not installed(algorithm.extra):
                    raise MissingExtraError(f"{algorithm.extra} is not installed")
                algorithm.require()
                evaluation = search.evaluate(algorithm, step.balanced, step.config, allowance,
                                             step.sample_rows)
            except MissingExtraError as exc:
                if strict:
                    raise
                logger.info("skipping %s: %s", algorithm.name, exc)
                trouble[algorithm.name] = Evaluation(
                    algorithm.name, "skipped",
                    note=f"not installed: pip install \"Kestrove[{algorithm.extra}]\"")
                continue
            except (DataError, MemoryError):
                raise
            except Exception as exc:
                if strict:
                    raise
                logger.warning("%s failed: %s", algorithm.name, exc, exc_info=True)
                if not tried[algorithm.name]:
                    trouble[algorithm.name] = Evaluation(algorithm.name, "failed",
                                                         note=f"{type(exc).__name__}: {exc}")
                continue
            logger.info("%s evaluated in %.2f s", evaluation.label(), evaluation.seconds)
            tried[algorithm.name].append(evaluation)
            costs.measured(step, evaluation.seconds, len(search.fit_index))
            if best is None or sort_key(evaluation, app_type, search.metric) < sort_key(best, app_type, search.metric):
                best = evaluation
            bar.evaluated(evaluation, best)
        rows = outcome(search, candidates, tried, trouble, unaffordable, with_ensemble, bar)
    return rows, search


# Metrics that are a mean over rows, so that the noise of a difference between two candidates
# can be told from the rows they were judged on.
PER_ROW = {"accuracy", "balanced_accuracy", "log_loss", "r2", "rmse", "mae"}


def _row_gains(search: Search, first: Evaluation, second: Evaluation) -> Optional[np.ndarray]:
    """Row by row, how much better ``first`` did than ``second`` on the rows that rank
    them (the out-of-fold or validation rows, else the hold-out part); None when the
    metric is not a mean over rows or either lacks those outputs."""
    by_cv = bool(first.cv) and bool(second.cv)
    a, b = (first.oof, second.oof) if by_cv else (first.hold, second.hold)
    if a is None or b is None or search.metric not in PER_ROW:
        return None
    y = search.task.y[search.cv_index if by_cv else search.hold_index]
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if search.classify:
        if search.metric == "log_loss":
            a, b = _normalised(a), _normalised(b)
        return _row_scores(search.metric, y, a) - _row_scores(search.metric, y, b)
    y = y.astype(np.float64)
    if search.metric == "mae":
        return np.abs(b - y) - np.abs(a - y)
    return (b - y) ** 2 - (a - y) ** 2


def within_noise(search: Search, top: Evaluation, reference: Evaluation) -> Optional[str]:
    """Why ``top`` should not replace ``reference``: its gain on the rows that rank them is
    within one standard error of the row-by-row differences. None when the gain is clear,
    or cannot be told."""
    gains = _row_gains(search, top, reference)
    if gains is None or len(gains) < 2:
        return None
    mean, error = float(gains.mean()), float(gains.std(ddof=1) / np.sqrt(len(gains)))
    if mean > error:
        return None
    return (f"{top.label()} ranked above it by a margin within noise "
            f"({mean:+.4g} per row, standard error {error:.2g})")


def _first_booster(search: Search, candidates: List[Algorithm],
                   tried: Dict[str, List[Evaluation]]) -> Optional[Evaluation]:
    """The evaluation of the plan's first step (the booster with its defaults), if made."""
    steps = plan(search, candidates)
    if not steps:
        return None
    first = steps[0]
    return next((e for e in tried.get(first.algorithm.name, ())
                 if e.status == "evaluated" and e.config == "default" and not e.balanced), None)


def outcome(search: Search, candidates: List[Algorithm], tried: Dict[str, List[Evaluation]],
            trouble: Dict[str, Evaluation], unaffordable: Dict[str, str], with_ensemble: bool,
            bar) -> List[Evaluation]:
    """One row per named candidate (its best configuration) and the ensemble; best first."""
    app_type = search.task.app_type
    pool = [e for runs in tried.values() for e in runs]
    by_cv = ranked_by_cv(pool)
    rows: List[Evaluation] = []
    for algorithm in candidates:
        # A learner that callers cannot name (the classification booster) is listed when it
        # was evaluated, so that the table holds everything the search measured.
        if not algorithm.named and not tried[algorithm.name]:
            continue
        if tried[algorithm.name]:
            rows.append(best_of(tried[algorithm.name], app_type, search.metric, by_cv))
        elif algorithm.name in trouble:
            rows.append(trouble[algorithm.name])
        else:
            rows.append(Evaluation(algorithm.name, "skipped", note=unaffordable.get(
                algorithm.name, "not tried: the time budget ran out first")))
    if with_ensemble:
        bar.set_postfix_str(ENSEMBLE)
        rows.append(search.ensemble(pool))
        bar.update()
    by_cv = ranked_by_cv(rows)
    rows.sort(key=lambda e: sort_key(e, app_type, search.metric, by_cv))
    if not any(e.status == "evaluated" for e in rows):
        notes = "; ".join(f"{e.algorithm}: {e.note}" for e in rows)
        raise EngineError(f"no algorithm could be evaluated ({notes})")
    # On small data (cross-validated, no validation part) the best of many candidates wins
    # partly by luck: the first booster, with its defaults, stays the choice unless the
    # winner beats it by more than noise.
    reference = None if search.validation else _first_booster(search, candidates, tried)
    if (reference is not None and rows[0] is not reference
            and bool(reference.cv) == bool(rows[0].cv)):
        reason = within_noise(search, rows[0], reference)
        if reason is not None:
            logger.info("keeping the first booster's defaults: %s", reason)
            reference.note = "; ".join(([reference.note] if reference.note else []) + [reason])
            rows = [reference] + [e for e in rows if e.algorithm != reference.algorithm]
    return rows
