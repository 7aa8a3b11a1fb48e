"""A stored model on labelled rows of the user's: its figures there, and the permutation
importance of its columns measured on them after training.

Both read the data as the score job does (by column name, categories never seen in training
scored as missing) and keep only the rows whose target the model can be judged on; the
others are counted by reason.
"""

from __future__ import annotations

import logging
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, List

import numpy as np
import pandas as pd

from ..store import items
from .errors import DataError
from .task import CLASSIFICATION, _same_level, shown

logger = logging.getLogger(__name__)

#: How many row numbers a refusal names.
SHOWN_ROWS = 5


@dataclass
class Rows:
    """The labelled rows of a data set that a stored model can be judged on."""

    meta: Dict[str, Any]
    model: Any
    X: pd.DataFrame  # the model's columns, of the rows kept
    y: np.ndarray  # class codes in the order of the stored classes, or values
    total: int
    refused: List[Dict[str, Any]] = field(default_factory=list)
    notes: Dict[str, Any] = field(default_factory=dict)


def _code(value: Any, classes: List[Any]) -> int:
    """The class code of a target value; -1 for a class the model never learned."""
    for i, c in enumerate(classes):
        if _same_level(value, c):
            return i
    text = str(value)  # a file read as text, a model trained on numbers, or the reverse
    return next((i for i, c in enumerate(classes) if str(c) == text), -1)


def _refusal(reason: str, mask: np.ndarray) -> Dict[str, Any]:
    where = np.flatnonzero(mask)
    return {"reason": reason, "rows": int(len(where)),
            "first_rows": [int(i) + 1 for i in where[:SHOWN_ROWS]]}


def labelled_rows(slug: Any, data: Any, model_directory: Any = None) -> Rows:
    """The rows of ``data`` that the stored model ``slug`` can be judged on; ``data`` is a
    frame or a data file that holds the model's target column."""
    from .features import encoders_of, numeric_columns, text_in_numbers
    from .io import read_table
    from .modelling import check_columns, report_unseen

    stored = items.read_metadata(model_directory, slug, "model")
    meta = stored[1]
    frame = read_table(data, "data")
    target = str(meta["target"])
    if target not in frame.columns:
        raise DataError(f"data lacks the target column '{target}' that model '{slug}' predicts: "
                        f"figures need the actual values beside the model's predictions; its "
                        f"columns are: {', '.join(map(str, frame.columns))}")
    columns = [c["name"] for c in meta["columns"]]
    check_columns(frame, columns, "data")
    objects, meta = items.load(model_directory, slug, "model", metadata=stored)
    actual = frame[target]
    missing = actual.isna().to_numpy()
    refused = []
    if missing.any():
        refused.append(_refusal("the target is missing", missing))
    if meta["app_type"] == CLASSIFICATION:
        classes = list(meta["classes"])
        codes = np.array([-1 if m else _code(v, classes) for v, m in zip(actual.tolist(), missing)],
                         dtype=np.int64)
        unknown = (codes < 0) & ~missing
        if unknown.any():
            levels = pd.unique(actual[unknown])
            refused.append(_refusal(
                "the target holds a class the model never learned ("
                + ", ".join(shown(v) for v in levels[:SHOWN_ROWS])
                + (f" and {len(levels) - SHOWN_ROWS} more" if len(levels) > SHOWN_ROWS else "") + ")",
                unknown))
        keep = codes >= 0
        y: np.ndarray = codes[keep]
    else:
        values = pd.to_numeric(actual, errors="coerce").to_numpy(dtype=np.float64)
        bad = ~np.isfinite(values) & ~missing
        if bad.any():
            refused.append(_refusal("the target is not a finite number", bad))
        keep = np.isfinite(values)
        y = values[keep]
    if not keep.any():
        raise DataError(f"no row of data can be judged: {refused[0]['reason']} in every row" if len(refused) == 1
                        else "no row of data can be judged: " + "; ".join(
                            f"{r['reason']} in {r['rows']} rows" for r in refused))
    X = frame.loc[keep, columns]
    model = objects["model"]
    encoder = next(encoders_of(model))
    notes = {"unseen_categories": report_unseen(encoder, X, "data"),
             "text_in_numeric_columns": text_in_numbers(X, numeric_columns(meta["columns"]), "data")}
    return Rows(meta, model, X, y, len(frame), refused, notes)


def _outputs(rows: Rows) -> np.ndarray:
    from sklearn.exceptions import ConvergenceWarning

    from . import cores
    from .algorithms import set_threads
    from .scoring import outputs

    classify = rows.meta["app_type"] == CLASSIFICATION
    set_threads(rows.model, len(rows.X))
    with warnings.catch_warnings(), cores.limit_to(cores.for_rows(len(rows.X))):
        warnings.simplefilter("ignore", ConvergenceWarning)
        return outputs(rows.model, rows.X, len(rows.meta["classes"]) if classify else None)


def _per_class(y: np.ndarray, proba: np.ndarray, classes: List[Any]) -> List[Dict[str, Any]]:
    from sklearn.metrics import precision_recall_fscore_support, roc_auc_score

    labels = np.arange(len(classes))
    predicted = np.argmax(proba, axis=1)
    precision, recall, f1, support = precision_recall_fscore_support(
        y, predicted, labels=labels, average=None, zero_division=0)
    table = []
    for i, level in enumerate(classes):
        truth = y == i
        auc = float(roc_auc_score(truth, proba[:, i])) if 0 < truth.sum() < len(truth) else None
        table.append({"class": level, "precision": float(precision[i]), "recall": float(recall[i]),
                      "f1": float(f1[i]), "roc_auc": auc, "rows": int(support[i])})
    return table


def _rule_text(meta: Dict[str, Any]) -> str:
    rule = meta.get("label_level_rule")
    if rule == "given":
        return "given to train"
    return f"the {rule} class" if rule else "given to train, by default the most frequent class"


def _trained(meta: Dict[str, Any]) -> Dict[str, Any]:
    """The chosen model's figures of training, cross-validated and on the hold-out part."""
    record: Dict[str, Any] = next(
        (r for r in meta.get("metrics") or () if r.get("status") == "selected"), {})
    metric = meta.get("primary_metric")
    return {"cv": record.get(f"cv_{metric}"), "holdout": record.get(f"holdout_{metric}")}


def evaluate(slug: Any, data: Any, model_directory: Any = None) -> Dict[str, Any]:
    """The figures of the stored model ``slug`` on the labelled rows of ``data``.

    ``data`` is a DataFrame or a data file with the model's columns and its target column.
    Rows whose target is missing, or a class the model never learned, or (for regression)
    not a number, are refused and counted under ``refused``. Classification gives accuracy,
    balanced accuracy, log loss and, for the model's label level, precision, recall, f1 and
    ROC AUC, and every class's figures in ``per_class``; regression gives R², RMSE and MAE.
    """
    from .scoring import classification_scores, regression_scores
    from .task import _match_level

    rows = labelled_rows(slug, data, model_directory)
    meta = rows.meta
    out = _outputs(rows)
    result: Dict[str, Any] = {
        "slug": slug, "target": meta["target"], "task": meta["app_type"],
        "algorithm": meta.get("algorithm"), "ranked_by": meta.get("primary_metric"),
        "rows": rows.total, "rows_used": int(len(rows.y)), "refused": rows.refused,
    }
    if meta["app_type"] == CLASSIFICATION:
        classes = list(meta["classes"])
        level = meta.get("label_level")
        positive = _match_level(level, classes)
        result["label_level"] = level
        result["label_level_rule"] = _rule_text(meta)
        result["figures"] = classification_scores(rows.y, out, positive)
        result["per_class"] = _per_class(rows.y, out, classes)
    else:
        result["figures"] = regression_scores(rows.y, out)
    result["in_training"] = _trained(meta)
    result.update(rows.notes)
    return result


def importance(slug: Any, data: Any, model_directory: Any = None) -> Dict[str, Any]:
    """Permutation importance of the stored model's columns on the labelled rows of ``data``
    (a sample of them, as in training), with the model's seed."""
    from .diagnostics import importance_rows, measure_importance

    rows = labelled_rows(slug, data, model_directory)
    seed = int(rows.meta.get("seed", 42))
    keep = importance_rows(np.arange(len(rows.y)), seed)
    found = measure_importance(rows.model, rows.X.iloc[keep], rows.y[keep], rows.meta["app_type"], seed)
    found.update(rows_used=int(len(rows.y)), refused=rows.refused)
    return found

