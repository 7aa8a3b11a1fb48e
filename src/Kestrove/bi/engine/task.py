"""The learning task of a training frame: target column, app_type and the label level."""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Any, List, Optional

import numpy as np
import pandas as pd

from .errors import DataError

logger = logging.getLogger(__name__)

CLASSIFICATION = "classification"
REGRESSION = "regression"
APP_TYPES = (CLASSIFICATION, REGRESSION)

# A numeric target with at most this many distinct whole values is taken as classes.
MAX_AUTO_CLASSES = 20
# Every class needs rows in the hold-out split and in at least two CV folds.
MIN_ROWS_PER_CLASS = 3
# Whole numbers on this many levels or more, some of them too rare to learn as a class,
# read as a count or a score: a regression.
ORDERED_MIN_LEVELS = 6
MIN_ROWS = 10


@dataclass
class Task:
    """What the engine learns: the features, the encoded target and how to read it back."""

    target: str
    app_type: str
    X: pd.DataFrame
    y: np.ndarray  # class codes 0..k-1, or floats for regression
    classes: Optional[List[Any]] = None  # original labels, in code order
    label_level: Any = None
    label_index: Optional[int] = None
    dropped_rows: int = 0


def require_target(frame: pd.DataFrame, target: Any, what: str) -> str:
    if target is None:
        raise DataError("target is required to train: give the name of the column to predict")
    name = str(target)
    if name not in frame.columns:
        columns = ", ".join(map(str, frame.columns))
        raise DataError(f"target column '{name}' is not in {what}; its columns are: {columns}")
    return name


def require_values(X: pd.DataFrame) -> None:
    """Refuse feature columns in which every entry is missing."""
    empty = [str(c) for c in X.columns if X[c].isna().all()]
    if empty:
        raise DataError(
            "these columns hold no values at all (every entry is missing): " + ", ".join(empty)
        )


def _is_numeric(series: pd.Series) -> bool:
    return pd.api.types.is_numeric_dtype(series) and not pd.api.types.is_bool_dtype(series)


def _is_whole(values: pd.Series) -> bool:
    as_float = values.astype("float64")
    return bool(np.all(np.isfinite(as_float)) and np.all(np.mod(as_float, 1) == 0))


def detect_app_type(y: pd.Series) -> str:
    """Classification for a non-numeric target or one with few distinct whole values."""
    if not _is_numeric(y):
        return CLASSIFICATION
    counts = y.value_counts()
    distinct = len(counts)
    if not (_is_whole(y) and distinct <= MAX_AUTO_CLASSES and distinct <= max(2, len(y) // 5)):
        return REGRESSION
    if distinct >= ORDERED_MIN_LEVELS and counts.min() < MIN_ROWS_PER_CLASS:
        return REGRESSION
    return CLASSIFICATION


def check_app_type(app_type: Any, y: pd.Series, target: str) -> str:
    if app_type is None:
        detected = detect_app_type(y)
        logger.info("app_type detected from target '%s': %s", target, detected)
        return detected
    if not isinstance(app_type, str) or app_type.strip().lower() not in APP_TYPES:
        raise DataError(f"app_type must be 'classification' or 'regression', not {app_type!r}")
    app_type = app_type.strip().lower()
    if app_type == REGRESSION and not _is_numeric(y):
        raise DataError(
            f"app_type 'regression' needs a numeric target, but '{target}' holds "
            f"{y.dtype} values such as {y.iloc[0]!r}"
        )
    if app_type == CLASSIFICATION and _is_numeric(y) and not _is_whole(y):
        if y.nunique() > MAX_AUTO_CLASSES:
            raise DataError(
                f"app_type 'classification' but target '{target}' looks continuous "
                f"({y.nunique()} distinct fractional values); use 'regression'"
            )
    return app_type


def _same_level(a: Any, b: Any) -> bool:
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b or (isinstance(a, bool) and isinstance(b, bool) and a == b)
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def _match_level(level: Any, classes: List[Any]) -> int:
    for i, c in enumerate(classes):
        if _same_level(level, c):
            return i
    # Levels given as text (from a form or a command line) match by their text.
    text = str(level)
    for i, c in enumerate(classes):
        if str(c) == text:
            return i
    raise DataError(
        f"label_level {level!r} is not a level of the target; its levels are: "
        + ", ".join(map(repr, classes))
    )


def build_task(frame: pd.DataFrame, target: Any, app_type: Any, label_level: Any,
               what: str = "train_data") -> Task:
    """Check the training frame and split it into features and an encoded target."""
    name = require_target(frame, target, what)
    y_raw = frame[name]
    keep = y_raw.notna().to_numpy()
    dropped = int((~keep).sum())
    if dropped == len(frame):
        raise DataError(f"target column '{name}' holds no values")
    if dropped:
        logger.warning("dropping %d rows whose target '%s' is missing", dropped, name)
        frame = frame.loc[keep]
        y_raw = frame[name]
    X = frame.drop(columns=[name])
    if X.shape[1] == 0:
        raise DataError(f"{what} has no feature columns besides the target '{name}'")
    require_values(X)
    if len(frame) < MIN_ROWS:
        raise DataError(f"{what} has {len(frame)} usable rows; training needs at least {MIN_ROWS}")
    kind = check_app_type(app_type, y_raw, name)

    if kind == REGRESSION:
        if label_level is not None:
            logger.info("label_level is not used for regression")
        y = y_raw.astype("float64").to_numpy()
        if not np.all(np.isfinite(y)):
            raise DataError(f"target column '{name}' holds infinite values")
        if np.ptp(y) == 0:
            raise DataError(f"target column '{name}' has a single value; nothing to learn")
        return Task(name, kind, X, y, dropped_rows=dropped)

    codes, uniques = pd.factorize(y_raw, sort=True)
    classes = pd.Series(uniques).tolist()
    if len(classes) < 2:
        raise DataError(
            f"target column '{name}' has a single class ({classes[0]!r}); "
            "classification needs at least two"
        )
    counts = np.bincount(codes, minlength=len(classes))
    rare = [classes[i] for i in np.flatnonzero(counts < MIN_ROWS_PER_CLASS)]
    if rare:
        way_out = (
            '; to predict the target as a number instead, give app_type="regression"'
            if _is_numeric(y_raw) else "; merge them into other classes or drop their rows"
        )
        raise DataError(
            f"target classes {', '.join(map(repr, rare))} have fewer than "
            f"{MIN_ROWS_PER_CLASS} rows; every class needs at least {MIN_ROWS_PER_CLASS}{way_out}"
        )
    if label_level is None:
        index = int(np.argmax(counts))
    else:
        index = _match_level(label_level, classes)
    return Task(name, kind, X, codes.astype(np.int64), classes, classes[index], index, dropped)
