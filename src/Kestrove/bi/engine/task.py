"""The learning task of a training frame: target column, app_type and the label level."""

from __future__ import annotations

import logging
import re
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from .budget import Clock
from .errors import DataError, SettingError
from .features import distinct, plan_columns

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
# Names that say a column numbers or names the rows; "Unnamed: 0" is a saved frame index.
_ID_NAME = re.compile(r"(?i)(.*[_ ]|^)(id|index|idx|key|row|rowid|row_id|row_number)$|^unnamed: \d+$")
# A feature that orders the rows this closely to the target has probably been made from it.
LEAK_RANK_CORRELATION = 0.999
LEAK_SAMPLE_ROWS = 10_000


def shown(value: Any) -> str:
    """A data value as a note quotes it: numpy and pandas scalars as plain Python ones."""
    if isinstance(value, np.generic):
        value = value.item()
    elif isinstance(value, (pd.Timestamp, pd.Timedelta)):
        value = str(value)
    return repr(value)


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
    dropped_columns: Dict[str, str] = field(default_factory=dict)  # name -> why
    notes: List[str] = field(default_factory=list)  # what the user should know about the data
    holdout_index: Optional[np.ndarray] = None  # rows that the search held out
    # How the label level was chosen: "given", or "most frequent" / "least frequent" class.
    label_rule: str = "given"

    @property
    def class_count(self) -> int:
        """How many classes a classification task has."""
        if self.classes is None:
            raise ValueError(f"a {self.app_type} task has no classes")
        return len(self.classes)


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


def _identifier(name: str, s: pd.Series) -> Optional[str]:
    """Why a whole-number column looks like a row number or a key, or None."""
    if not _is_numeric(s) or s.isna().any() or not _is_whole(s) or s.nunique() < len(s):
        return None
    values = np.sort(s.to_numpy(dtype=np.float64))
    if len(values) > 2 and np.all(np.diff(values) == 1):
        return f"an identifier: every row has its own number, {values[0]:.0f} to {values[-1]:.0f} in steps of 1"
    if _ID_NAME.match(str(name)):
        return "an identifier: every row has its own number, and its name says so"
    return None


def _leak(s: pd.Series, y: np.ndarray, kind: str, classes: int) -> Optional[str]:
    """Why one column alone gives the target away, or None."""
    keep = s.notna().to_numpy()
    if keep.sum() < MIN_ROWS:
        return None
    values, target = s[keep], y[keep]
    if len(values) > LEAK_SAMPLE_ROWS:
        pick = np.random.default_rng(0).choice(len(values), LEAK_SAMPLE_ROWS, replace=False)
        values, target = values.iloc[pick], target[pick]
    if _is_numeric(values):
        x = values.to_numpy(dtype=np.float64)
        if kind == CLASSIFICATION:
            ordered = target[np.argsort(x, kind="stable")]
            changes = int(np.count_nonzero(ordered[1:] != ordered[:-1]))
            if changes <= classes - 1:
                return "it separates the classes perfectly on its own"
            return None
        rho = pd.Series(x).rank().corr(pd.Series(target).rank())
        if np.isfinite(rho) and abs(rho) >= LEAK_RANK_CORRELATION:
            return f"it follows the target almost exactly (rank correlation {rho:.4f})"
        return None
    if kind == CLASSIFICATION:
        frame = pd.DataFrame({"v": values.astype(str).to_numpy(), "y": target})
        levels = frame["v"].nunique()
        if classes <= levels <= len(frame) // 2 and (frame.groupby("v")["y"].nunique() == 1).all():
            return "each of its values goes with a single class"
    return None


def screen_columns(X: pd.DataFrame, y: np.ndarray, kind: str, classes: int):
    """Drop columns that cannot help (empty, constant, identifiers, free text); flag leaks."""
    dropped: Dict[str, str] = {}
    for name in X.columns:
        s = X[name]
        if pd.api.types.is_numeric_dtype(s) or pd.api.types.is_datetime64_any_dtype(s):
            empty, single = s.isna().all(), s.nunique(dropna=False) == 1
        else:  # text: one hashing pass answers both
            codes, uniques = distinct(s)
            empty, single = len(uniques) == 0, len(uniques) == 1 and bool(np.all(codes >= 0))
        if empty:
            dropped[name] = "no values: every entry is missing"
        elif single:
            dropped[name] = f"a single value ({shown(s.iloc[0])}) in every row"
        else:
            why = _identifier(name, s)
            if why:
                dropped[name] = why
    kept = X.drop(columns=list(dropped))
    _, _, _, ignored = plan_columns(kept)
    for name in ignored:
        levels = kept[name].nunique()
        dropped[name] = (f"an identifier or free text: {levels} distinct values "
                         f"in {int(kept[name].notna().sum())} rows")
    kept = kept.drop(columns=ignored)
    notes = [f"column '{name}' dropped: {why}" for name, why in dropped.items()]
    for name in kept.columns:
        why = _leak(kept[name], y, kind, classes)
        if why:
            notes.append(f"column '{name}' may leak the target: {why}; "
                         "check that it is known before the target is")
    for note in notes:
        logger.warning("%s", note)
    if kept.shape[1] == 0:
        raise DataError("no usable feature columns: " + "; ".join(
            f"'{name}' holds {why}" for name, why in dropped.items()))
    return kept, dropped, notes


# Wider data is screened down to this many columns before the search, so that the width
# does not multiply the time of every fit.
MAX_SEARCH_COLUMNS = 300
SCREEN_SAMPLE_ROWS = 5_000
# Screening's booster stops its rounds once this share of the time budget has passed: the
# screening is a step of the run like the others, and on thousands of columns a slow one.
SCREEN_SHARE = 0.1


def screen_wide(X: pd.DataFrame, y: np.ndarray, kind: str, limit: int = MAX_SEARCH_COLUMNS,
                clock: Optional[Clock] = None):
    """Keep the ``limit`` numeric columns that a univariate test rates highest; text and date
    columns stay (the test does not apply to them). Returns the kept frame, the dropped
    columns with the reason, and notes. With ``clock``, the booster that rates the columns
    first stops within SCREEN_SHARE of its budget."""
    if X.shape[1] <= limit:
        return X, {}, []
    numeric = [c for c in X.columns if _is_numeric(X[c]) or pd.api.types.is_bool_dtype(X[c])]
    others = X.shape[1] - len(numeric)
    room = max(limit - others, limit // 2)
    if len(numeric) <= room:
        return X, {}, []
    rows = np.arange(len(X))
    if len(rows) > SCREEN_SAMPLE_ROWS:
        rows = np.sort(np.random.default_rng(0).choice(rows, SCREEN_SAMPLE_ROWS, replace=False))
    values = X.iloc[rows][numeric].to_numpy(dtype=np.float64, na_value=np.nan)
    seconds = None if clock is None else SCREEN_SHARE * clock.seconds - clock.elapsed()
    gain = _booster_gain(values, y[rows], kind == CLASSIFICATION, seconds)
    with np.errstate(all="ignore"):
        medians = np.nanmedian(values, axis=0)
        values = np.where(np.isnan(values), np.nan_to_num(medians), values)
        target = y[rows]
        if kind == CLASSIFICATION:
            from sklearn.feature_selection import f_classif

            strength = f_classif(values, target)[0]
        else:
            centred = values - values.mean(axis=0)
            aim = target - target.mean()
            strength = np.abs(centred.T @ aim) / (np.sqrt((centred ** 2).sum(axis=0) * (aim ** 2).sum()))
    strength = np.nan_to_num(strength, nan=0.0, posinf=np.finfo(float).max)
    if gain is None:
        order = np.argsort(-strength, kind="stable")
        test = "a univariate test"
    else:  # what a booster used first; the columns it never split on, by the univariate test
        order = np.lexsort((-strength, -gain))
        test = "a booster's split gains, then a univariate test"
    dropped = [numeric[i] for i in order[room:]]
    kept = X.drop(columns=dropped)
    note = (f"{len(dropped)} of {X.shape[1]} columns screened out before the search, the weakest "
            f"on {test}; the search used the other {kept.shape[1]}")
    logger.warning("%s", note)
    return kept, dict.fromkeys(dropped, f"screened out before the search: weak on {test}"), [note]


SCREEN_ROUNDS = 100


def _booster_gain(values: np.ndarray, target: np.ndarray, classify: bool,
                  seconds: Optional[float] = None) -> Optional[np.ndarray]:
    """Each column's total split gain in a quick leaf-wise boosting fit on the screening
    sample: a column that matters only with others (an interaction) or only past a threshold
    scores there, where a univariate test misses it. Its rounds stop after ``seconds``. None
    without LightGBM, or without a second to run it."""
    from . import cores
    from .lightboost import _Deadline, available

    if not available() or (seconds is not None and seconds <= 0):
        return None
    import lightgbm

    params: Dict[str, Any] = dict(learning_rate=0.1, num_leaves=15, min_data_in_leaf=20, feature_fraction=0.5,
                  bagging_fraction=0.8, bagging_freq=1, verbosity=-1, seed=0, deterministic=True,
                  force_col_wise=True, num_threads=cores.available())
    if classify:
        classes, codes = np.unique(target, return_inverse=True)
        if len(classes) < 2:
            return None
        if len(classes) == 2:
            params["objective"] = "binary"
        else:
            params.update(objective="multiclass", num_class=len(classes))
        label = codes
    else:
        params["objective"] = "regression"
        label = np.asarray(target, dtype=np.float64)
    try:
        booster = lightgbm.train(params, lightgbm.Dataset(values.astype(np.float32), label),
                                 num_boost_round=SCREEN_ROUNDS,
                                 callbacks=[] if seconds is None else [_Deadline(seconds)])
    except lightgbm.basic.LightGBMError as exc:
        logger.info("screening by split gains failed, by a univariate test instead: %s", exc)
        return None
    return np.asarray(booster.feature_importance(importance_type="gain"), dtype=np.float64)


def _screened(X: pd.DataFrame, y: np.ndarray, kind: str, classes: int,
              clock: Optional[Clock] = None):
    """Width screening, then the column checks on what is left."""
    X, wide, wide_notes = screen_wide(X, y, kind, clock=clock)
    X, dropped, notes = screen_columns(X, y, kind, classes)
    return X, {**wide, **dropped}, wide_notes + notes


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
            f"{y.dtype} values such as {shown(y.iloc[0])}"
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
        + ", ".join(map(shown, classes))
    )


def build_task(frame: pd.DataFrame, target: Any, app_type: Any, label_level: Any,
               what: str = "train_data", clock: Optional[Clock] = None) -> Task:
    """Check the training frame and split it into features and an encoded target; with
    ``clock``, the screening of wide data keeps to its share of that budget."""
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
        X, columns, notes = _screened(X, y, kind, 0, clock)
        return Task(name, kind, X, y, dropped_rows=dropped, dropped_columns=columns, notes=notes)

    codes, uniques = pd.factorize(y_raw, sort=True)
    classes = pd.Series(uniques).tolist()
    if len(classes) < 2:
        raise DataError(
            f"target column '{name}' has a single class ({shown(classes[0])}); "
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
            f"target classes {', '.join(map(shown, rare))} have fewer than "
            f"{MIN_ROWS_PER_CLASS} rows; every class needs at least {MIN_ROWS_PER_CLASS}{way_out}"
        )
    rule = "given" if label_level is not None else default_level_rule()
    if rule == "given":
        index = _match_level(label_level, classes)
    else:
        index = int(np.argmax(counts) if rule == "most frequent" else np.argmin(counts))
    y = codes.astype(np.int64)
    X, columns, notes = _screened(X, y, kind, len(classes), clock)
    return Task(name, kind, X, y, classes, classes[index], index, dropped, columns, notes,
                label_rule=rule)


def default_level_rule() -> str:
    """Which class a run that names no label level describes: KESTROVE_LABEL_LEVEL, by
    default the most frequent."""
    from .. import settings

    given = (settings.get("LABEL_LEVEL") or "frequent").strip().lower()
    if given not in ("frequent", "minority"):
        raise SettingError(f"KESTROVE_LABEL_LEVEL must be 'frequent' or 'minority', not {given!r}")
    return "most frequent" if given == "frequent" else "least frequent"
