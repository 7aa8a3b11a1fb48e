"""What a model's report shows beyond its evaluation table, measured on the search's hold-out rows.

The figures are small on purpose (curves thinned to a few hundred points, a sample of the
predictions) so that they travel in the model's metadata.
"""

from __future__ import annotations

import logging
import warnings
from typing import Any, Dict, List, Optional

import numpy as np

from . import budget

logger = logging.getLogger(__name__)

CURVE_POINTS = 200  # points kept of a ROC or precision-recall curve
SCATTER_POINTS = 500  # hold-out rows kept for the regression plots
IMPORTANCE_ROWS = 2_000  # hold-out rows it permutes
IMPORTANCE_REPEATS = 3
IMPORTANCE_COLUMNS = 25


def _thin(*arrays: np.ndarray, points: int = CURVE_POINTS) -> List[List[float]]:
    n = len(arrays[0])
    keep = np.unique(np.linspace(0, n - 1, min(n, points)).round().astype(int)) if n else np.arange(0)
    return [[round(float(v), 5) for v in a[keep]] for a in arrays]


def _classification(y: np.ndarray, proba: np.ndarray, classes: List[Any], positive: int) -> Dict[str, Any]:
    from sklearn.metrics import average_precision_score, confusion_matrix, precision_recall_curve, roc_auc_score, roc_curve

    predicted = np.argmax(proba, axis=1)
    matrix = confusion_matrix(y, predicted, labels=list(range(len(classes))))
    out: Dict[str, Any] = {
        "classes": [str(c) for c in classes],
        "confusion_matrix": matrix.tolist(),  # rows: actual class, columns: predicted class
        "positive_class": str(classes[positive]),
    }
    truth = (y == positive).astype(int)
    if 0 < truth.sum() < len(truth):
        score = proba[:, positive]
        fpr, tpr, _ = roc_curve(truth, score)
        precision, recall, _ = precision_recall_curve(truth, score)
        out["roc"] = dict(zip(("fpr", "tpr"), _thin(fpr, tpr)), auc=round(float(roc_auc_score(truth, score)), 5))
        out["precision_recall"] = dict(zip(("recall", "precision"), _thin(recall[::-1], precision[::-1])),
                                       average_precision=round(float(average_precision_score(truth, score)), 5),
                                       base_rate=round(float(truth.mean()), 5))
    return out


def _regression(y: np.ndarray, predicted: np.ndarray, seed: int) -> Dict[str, Any]:
    rows = np.arange(len(y))
    if len(rows) > SCATTER_POINTS:
        rows = np.sort(np.random.default_rng(seed).choice(rows, SCATTER_POINTS, replace=False))
    return {
        "actual": [float(v) for v in y[rows]],
        "predicted": [float(v) for v in predicted[rows]],
        "sampled_rows": int(len(rows)),
    }


def _importance(model: Any, task: Any, hold_rows: np.ndarray, seed: int,
                seconds_left: float = np.inf) -> Dict[str, Any]:
    """Permutation importance of the raw columns, for the chosen model as fitted without the hold-out rows.

    Skipped, with the reason, when one prediction per permutation would overrun ``seconds_left``.
    """
    from sklearn.exceptions import ConvergenceWarning

    from . import cores

    hold_rows = importance_rows(hold_rows, seed)
    X = task.X
    if np.isfinite(seconds_left):
        with warnings.catch_warnings(), cores.limit_to(cores.for_rows(len(hold_rows))):
            warnings.simplefilter("ignore", ConvergenceWarning)
            started = budget.now()
            model.predict(X.iloc[hold_rows])
            needed = (budget.now() - started) * X.shape[1] * IMPORTANCE_REPEATS
        if needed > seconds_left:
            return {"skipped": f"it would take about {needed:.1f} s, and the time budget "
                               f"leaves {max(0.0, seconds_left):.1f} s"}
    return measure_importance(model, X.iloc[hold_rows], task.y[hold_rows], task.app_type, seed)


def importance_rows(rows: np.ndarray, seed: int) -> np.ndarray:
    """The rows that importance permutes: all of ``rows``, or a sample of IMPORTANCE_ROWS."""
    if len(rows) > IMPORTANCE_ROWS:
        rows = np.random.default_rng(seed).choice(rows, IMPORTANCE_ROWS, replace=False)
    return rows


def measure_importance(model: Any, X: Any, y: np.ndarray, app_type: str, seed: int) -> Dict[str, Any]:
    """Permutation importance of the columns of ``X`` for ``model`` (class codes or values ``y``),
    the leading IMPORTANCE_COLUMNS of them, most important first."""
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.inspection import permutation_importance

    from . import cores

    scoring = "accuracy" if app_type == "classification" else "r2"
    with warnings.catch_warnings(), cores.limit_to(cores.for_rows(len(X))):
        warnings.simplefilter("ignore", ConvergenceWarning)
        result = permutation_importance(model, X, y, scoring=scoring,
                                        n_repeats=IMPORTANCE_REPEATS, random_state=seed)
    order = np.argsort(-result.importances_mean)[:IMPORTANCE_COLUMNS]
    return {
        "scoring": scoring,
        "rows": int(len(X)),
        "repeats": IMPORTANCE_REPEATS,
        "columns": [
            {"column": str(X.columns[i]), "mean": round(float(result.importances_mean[i]), 5),
             "std": round(float(result.importances_std[i]), 5)}
            for i in order
        ],
    }


def _rules(task: Any, model: Any, outputs: np.ndarray, hold_rows: np.ndarray, seed: int) -> List[str]:
    """The prediction rules of the hold-out predictions, as ``score`` gives them for new data."""
    from sklearn.pipeline import Pipeline

    from .features import TabularEncoder
    from .rules import holdout_sample, prediction_rules

    members = getattr(model, "members_", None) or [model]
    encoder = next(m.steps[0][1] for m in members
                   if isinstance(m, Pipeline) and isinstance(m.steps[0][1], TabularEncoder))
    if task.app_type == "classification":
        predicted = np.asarray(task.classes, dtype=object)[np.argmax(outputs, axis=1)]
    else:
        predicted = outputs
    X = task.X.iloc[hold_rows]
    truth = holdout_sample(X, task.y[hold_rows], encoder, seed)  # so that each rule says how often it holds
    return prediction_rules(X, predicted, encoder, task.app_type, task.target, seed, holdout=truth,
                            classes=task.classes)


def compute(task: Any, best: Any, model: Any, seed: int,
            seconds_left: float = np.inf) -> Optional[Dict[str, Any]]:
    """The report's figures for the chosen candidate ``best``, whose ``model`` was fitted without the
    hold-out rows; None when there is no hold-out part. Permutation importance is skipped when it
    would take more than ``seconds_left``.

    A failure here costs the report its figures, never the training.
    """
    hold_rows = getattr(task, "holdout_index", None)
    outputs = getattr(best, "hold", None)
    if hold_rows is None or outputs is None or len(hold_rows) == 0:
        return None
    started = budget.now()
    y = task.y[hold_rows]
    out: Dict[str, Any] = {"holdout_rows": int(len(hold_rows))}
    try:
        if task.app_type == "classification":
            out.update(_classification(y, np.asarray(outputs, dtype=np.float64), list(task.classes), int(task.label_index)))
        else:
            out.update(_regression(np.asarray(y, dtype=np.float64), np.asarray(outputs, dtype=np.float64), seed))
    except Exception as exc:  # noqa: BLE001 - a figure is not worth a failed training
        logger.warning("the report's hold-out figures could not be computed: %s", exc)
    try:
        out["prediction_rules"] = _rules(task, model, np.asarray(outputs), np.asarray(hold_rows), seed)
    except Exception as exc:  # noqa: BLE001
        logger.warning("the report's prediction rules could not be computed: %s", exc)
    try:
        out["permutation_importance"] = _importance(model, task, np.asarray(hold_rows), seed,
                                                    seconds_left - (budget.now() - started))
    except Exception as exc:  # noqa: BLE001
        logger.warning("permutation importance could not be computed: %s", exc)
    out["seconds"] = round(budget.now() - started, 3)
    return out
