"""Scoring and ranking of evaluated candidates: the metrics, what one evaluation holds, and
the order in which the search ranks them.
"""

from __future__ import annotations

import logging
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

import numpy as np

from .errors import SettingError
from .task import CLASSIFICATION

logger = logging.getLogger(__name__)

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
# A class rarer than this share of the rows adds each learner's class-weighted configuration.
RARE_CLASS_SHARE = 0.10


def ranking_metric(app_type: str, y: Optional[np.ndarray] = None,
                   notes: Optional[List[str]] = None) -> str:
    """The metric that ranks candidates: KESTROVE_METRIC when it names one of the task's;
    else log loss where a class is rare in the class codes ``y``: accuracy then barely tells
    candidates apart (any of them is right on most rows by naming the majority), while a
    metric that weighs the classes equally would trade many right answers for a few. Why log
    loss was chosen goes to ``notes``."""
    from .. import settings

    given = settings.get("METRIC")
    if given is None:
        if app_type == CLASSIFICATION and y is not None and len(y):
            counts = np.bincount(y)
            share = counts[counts > 0].min() / len(y)
            if share < RARE_CLASS_SHARE:
                note = (f"ranked on log loss, not accuracy: the rarest class holds {share:.1%} of "
                        f"the rows, under {RARE_CLASS_SHARE:.0%}, where accuracy barely tells "
                        f"candidates apart (KESTROVE_METRIC or --metric chooses another metric)")
                logger.info("%s", note)
                if notes is not None:
                    notes.append(note)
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
    predict_time: Optional[float] = None  # seconds to predict the hold-out part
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


def normalised_proba(proba: np.ndarray) -> np.ndarray:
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
        "log_loss": _finite(log_loss(y, normalised_proba(proba), labels=labels)),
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


def row_scores(metric: str, y: np.ndarray, proba: np.ndarray,
                weights: Optional[np.ndarray] = None) -> np.ndarray:
    """Row by row, higher better, what accuracy, balanced accuracy (with ``weights``, by
    default ``balanced_row_weights(y)``) or log loss (negated) average over the rows."""
    if metric == "log_loss":
        return np.log(np.clip(proba[np.arange(len(y)), y], 1e-15, 1.0))
    right = (np.argmax(proba, axis=1) == y).astype(float)
    if metric == "balanced_accuracy":
        return right * (balanced_row_weights(y) if weights is None else weights)
    return right


def balanced_row_weights(y: np.ndarray) -> np.ndarray:
    """Weights that make the mean over rows of being right the balanced accuracy."""
    counts = np.bincount(y)
    present = np.count_nonzero(counts)
    return len(y) / (present * counts[y])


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
