"""Feature encoding shared by the model pipelines and the feature-engineering component.

``TabularEncoder`` turns a raw frame into a numeric matrix in one of two flavours:
"linear" (imputed, scaled, one-hot with capped cardinality) for linear models and networks,
"tree" (imputed, ordinal codes) for tree ensembles, and "booster" (missing values kept,
ordinal codes in named columns, as a frame) for the histogram booster, which splits on
missing values and on category codes natively. Datetime columns become their parts.
Category columns with more levels than the one-hot cap are target-encoded instead, when the
encoder is fitted with the target: the training rows get cross-fitted encodings (each row's
from the other folds), so the learner never sees its own target through them.
A category value that the fitting data never held is taken as missing, in cross-validation
folds and in scoring alike, so that the estimate describes what scoring will do.
"""

from __future__ import annotations

import logging
import re
import warnings
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler
from sklearn.utils.validation import check_is_fitted

from .errors import DataError

try:  # scikit-learn 1.3 and later
    from sklearn.preprocessing import TargetEncoder as _TARGET_ENCODER
except ImportError:  # older releases: ordinal codes and capped one-hot for every level count
    _TARGET_ENCODER = None

logger = logging.getLogger(__name__)

KINDS = ("linear", "tree", "booster")
# The booster's encoding names its category columns thus, for its native category splits.
CATEGORY_PREFIX = "cat__"
MAX_CATEGORIES = 20
# Text columns with more distinct values than this, mostly unique, are identifiers.
ID_MIN_LEVELS = 50
ID_UNIQUE_SHARE = 0.5
DATE_PARTS = ("year", "month", "day", "day_of_week")

_DATE_TEXT = re.compile(
    r"\d{4}-\d{1,2}-\d{1,2}([ T]\d{1,2}:\d{2}(:\d{2}(\.\d+)?)?)?(Z|[+-]\d{2}:?\d{2})?"
    r"|\d{1,2}/\d{1,2}/\d{4}( \d{1,2}:\d{2}(:\d{2})?)?"
)


def _target_encoder(kind: str):
    """A target encoder with fixed, shuffled folds (plain ones: a rare class may be too rare
    for stratified ones)."""
    import sklearn
    from sklearn.model_selection import KFold

    release = tuple(int(p) for p in re.findall(r"\d+", sklearn.__version__)[:2])
    if release >= (1, 9):  # the folds come as a splitter from here on
        return _TARGET_ENCODER(target_type=kind, cv=KFold(5, shuffle=True, random_state=0))
    return _TARGET_ENCODER(target_type=kind, shuffle=True, random_state=0)


def _looks_like_dates(values: np.ndarray) -> bool:
    """Whether the first non-missing values (in row order) are all dates written as text."""
    return len(values) > 0 and all(isinstance(v, str) and _DATE_TEXT.fullmatch(v.strip())
                                   for v in values)


def _leading(codes: np.ndarray, uniques: np.ndarray, count: int = 200) -> np.ndarray:
    """The first ``count`` non-missing values of a factorized column, in row order."""
    return uniques[codes[np.flatnonzero(codes >= 0)[:count]]]


def distinct(series: pd.Series):
    """Each entry as an index into the column's distinct values (-1 where it is missing), and
    those values as objects: one hashing pass, where every missing-value check and count
    on a text column is a pass of its own."""
    codes, uniques = pd.factorize(series, use_na_sentinel=True)
    return np.asarray(codes, dtype=np.intp), np.asarray(uniques, dtype=object)


# Kinds of column in which values that hash as equal also read the same as text; in others
# hashing may merge 1, 1.0 and True, or 0.0 and -0.0.
_ONE_TEXT_PER_VALUE = ("string", "integer", "boolean", "categorical", "empty")


def _text_codes(series: pd.Series):
    """Like ``distinct``, with the distinct values as text; made once per distinct value
    rather than once per row."""
    if pd.api.types.infer_dtype(series, skipna=True) not in _ONE_TEXT_PER_VALUE:
        present = series.notna().to_numpy()
        text = np.full(len(series), None, dtype=object)
        text[present] = [str(v) for v in series.to_numpy(dtype=object)[present]]
        return distinct(pd.Series(text, dtype=object))
    codes, uniques = distinct(series)
    if not all(isinstance(v, str) for v in uniques):
        uniques = np.asarray([str(v) for v in uniques], dtype=object)
    return codes, uniques


def _spread(codes: np.ndarray, values: np.ndarray) -> np.ndarray:
    """One value per row from one per distinct value; NaN where the row is missing (what
    the imputers look for)."""
    table = np.empty(len(values) + 1, dtype=object)
    table[:-1] = values
    table[-1] = np.nan
    return table[codes]


def _to_datetime(series: pd.Series) -> pd.Series:
    with warnings.catch_warnings():
        # Mixed text formats fall back to per-value parsing; that is what we want here.
        warnings.simplefilter("ignore", UserWarning)
        return pd.to_datetime(series, errors="coerce", utc=True)


def _compact(levels: List[str]):
    """Sorted levels as a fixed-width text array, which is stored as one binary block rather
    than an entry per level; as the list when the widest level would make the array much
    bigger than the text, or when a level ends in NUL, which such arrays drop."""
    width = max(map(len, levels), default=0)
    if levels and (len(levels) * width > 8 * sum(map(len, levels)) + 1024
                   or any(level.endswith("\0") for level in levels)):
        return levels
    return np.asarray(levels, dtype=f"<U{max(1, width)}")


def _compact_levels(levels: np.ndarray) -> np.ndarray:
    if any(not isinstance(v, str) for v in levels):
        return levels
    compact = _compact(list(levels))
    return compact if isinstance(compact, np.ndarray) else levels


def _numeric_text(values: np.ndarray) -> bool:
    """Whether every one of a column's distinct values reads as a number."""
    return bool(pd.to_numeric(pd.Series(values, dtype=object), errors="coerce").notna().all())


def plan_columns(X: pd.DataFrame):
    """Sort the columns of X into numeric, datetime, categorical and ignored ones.

    A column without any value is ignored here; callers refuse such columns in the data a
    user gives (``task.require_values``), but a sparse column can still come out empty in
    one cross-validation fold.
    """
    numeric: List[Any] = []
    dates: List[Any] = []
    categorical: List[Any] = []
    ignored: List[Any] = []
    for name in X.columns:
        s = X[name]
        if pd.api.types.is_bool_dtype(s) or pd.api.types.is_numeric_dtype(s):
            (ignored if s.isna().all() else numeric).append(name)
            continue
        if pd.api.types.is_datetime64_any_dtype(s):
            (ignored if s.isna().all() else dates).append(name)
            continue
        codes, uniques = distinct(s)
        if len(uniques) == 0:
            ignored.append(name)
        elif _looks_like_dates(_leading(codes, uniques)):
            dates.append(name)
        elif _numeric_text(uniques):
            numeric.append(name)
        else:
            levels = len(uniques)
            if levels > ID_MIN_LEVELS and levels > ID_UNIQUE_SHARE * np.count_nonzero(codes >= 0):
                logger.info("ignoring column '%s': %d distinct values, an identifier", name, levels)
                ignored.append(name)
            else:
                categorical.append(name)
    return numeric, dates, categorical, ignored


def numeric_columns(columns: List[dict]) -> List[str]:
    """The columns that stored metadata (``{"name", "dtype"}`` each) gives a numeric type."""
    return [str(c.get("name")) for c in columns
            if str(c.get("dtype", "")).startswith(("int", "float", "uint"))]


def text_in_numbers(frame: pd.DataFrame, numeric: List[str], source: str) -> Dict[str, int]:
    """Warn about columns that were numbers in training and hold text in ``frame``: the
    encoder reads such values as missing. The count of them, by column."""
    found: Dict[str, int] = {}
    for name in numeric:
        if name not in frame.columns or pd.api.types.is_numeric_dtype(frame[name]):
            continue
        values = frame[name]
        text = values.dropna()
        bad = text[pd.to_numeric(text, errors="coerce").isna()]
        if len(bad):
            found[name] = int(len(bad))
            logger.warning(
                "column '%s' of %s: %d of %d values are not numbers (such as %r) and were scored "
                "as missing; the model was trained on numbers", name, source, len(bad), len(values),
                str(bad.iloc[0]))
    return found


def encoders_of(model):
    """The encoder of a model's pipeline, or of each member of an ensemble."""
    members = getattr(model, "members_", None) or [model]
    for member in members:
        if isinstance(member, Pipeline) and isinstance(member.steps[0][1], TabularEncoder):
            yield member.steps[0][1]


class TabularEncoder(TransformerMixin, BaseEstimator):
    """Encode a raw frame for one model family.

    Parameters
    ----------
    kind : {"linear", "tree"}
        "linear" scales numbers and one-hot encodes categories; "tree" keeps numbers as they
        are (imputed) and gives categories ordinal codes.
    max_categories : int
        Most one-hot columns per category column; rarer levels share one column.
    """

    def __init__(self, kind: str = "tree", max_categories: int = MAX_CATEGORIES,
                 target: Optional[str] = None):
        self.kind = kind
        self.max_categories = max_categories
        self.target = target

    def fit(self, X, y=None):
        self._fit(X, y)
        self.transformer_.fit(self._prepared_, *self._target_args(y))
        self._fitted()
        return self

    def fit_transform(self, X, y=None, **fit_params):
        # Through the column transformer's own fit_transform: a target encoder in it then
        # gives the training rows their cross-fitted values.
        self._fit(X, y)
        out = self.transformer_.fit_transform(self._prepared_, *self._target_args(y))
        self._fitted()
        return out

    def _fitted(self) -> None:
        del self._prepared_
        self.feature_names_out_ = self._names_out()
        # The target encoder's levels as text arrays too, where none is missing (a missing
        # value is a level of its own there, and a text array would make it the text "nan").
        encoder = dict(self.transformer_.named_transformers_).get("target")
        if encoder is not None and hasattr(encoder, "categories_"):
            encoder.categories_ = [_compact_levels(levels) for levels in encoder.categories_]

    @staticmethod
    def _target_args(y):
        return () if y is None else (np.asarray(y),)

    def _fit(self, X, y):
        if self.kind not in KINDS:
            raise ValueError(f"kind must be one of {KINDS}, not {self.kind!r}")
        X = self._frame(X)
        numeric, dates, categorical, ignored = plan_columns(X)
        if not (numeric or dates or categorical):
            raise DataError("no usable feature columns: " + ", ".join(ignored))
        self.feature_names_in_ = np.asarray(X.columns, dtype=object)
        self.n_features_in_ = X.shape[1]
        self.numeric_ = numeric
        self.datetime_ = dates
        self.categorical_ = categorical
        self.ignored_ = ignored
        self.date_parts_ = {}
        for name in dates:
            stamps = _to_datetime(X[name])
            has_time = bool(
                (stamps.dt.hour.fillna(0) != 0).any() or (stamps.dt.minute.fillna(0) != 0).any()
            )
            self.date_parts_[name] = list(DATE_PARTS) + (["hour"] if has_time else [])
        coded = {name: _text_codes(X[name]) for name in categorical}
        self.levels_ = {name: _compact(sorted(set(coded[name][1]))) for name in categorical}
        self.n_target_classes_ = len(np.unique(y)) if y is not None else 0
        self.target_encoded_ = [
            name for name in categorical
            if y is not None and _TARGET_ENCODER is not None and len(self.levels_[name]) > self.max_categories
        ]
        self._prepared_ = self.prepare(X, coded)
        self.transformer_ = self._make_transformer(self._prepared_)

    def transform(self, X):
        check_is_fitted(self, "feature_names_out_")
        X = self._frame(X)
        missing = [c for c in self.used_columns() if c not in X.columns]
        if missing:
            raise DataError("the data lacks columns the encoder was fitted on: " + ", ".join(missing))
        return self.transformer_.transform(self.prepare(X))

    def get_feature_names_out(self, input_features=None):
        check_is_fitted(self, "feature_names_out_")
        return np.asarray(self.feature_names_out_, dtype=object)

    def used_columns(self) -> List[str]:
        return list(self.numeric_) + list(self.datetime_) + list(self.categorical_)

    def unseen_levels(self, X: pd.DataFrame) -> Dict[str, List[str]]:
        """Category values in X that the fitting data never held, by column."""
        found = {}
        for name in self.categorical_:
            new = sorted(set(_text_codes(X[name])[1]).difference(self.levels_[name]))
            if new:
                found[name] = new
        return found

    def unseen_counts(self, X: pd.DataFrame) -> Dict[str, int]:
        """How many entries of each category column hold a value the fitting data never held."""
        found = {}
        for name in self.categorical_:
            codes, texts = _text_codes(X[name])
            present = codes[codes >= 0]
            count = int(np.count_nonzero(~self._known(texts, name)[present]))
            if count:
                found[name] = count
        return found

    # -- internals --------------------------------------------------------------------

    @staticmethod
    def _frame(X) -> pd.DataFrame:
        if not isinstance(X, pd.DataFrame):
            raise TypeError(f"TabularEncoder needs a DataFrame, not {type(X).__name__}")
        return X

    def prepare(self, X: pd.DataFrame, coded: Optional[Dict[str, tuple]] = None) -> pd.DataFrame:
        """X as the transformer takes it; ``coded`` holds category columns already coded."""
        columns = {}
        for name in self.numeric_:
            s = X[name]
            if pd.api.types.is_bool_dtype(s) or pd.api.types.is_numeric_dtype(s):
                columns[name] = s.astype("float64").to_numpy()
            else:
                columns[name] = pd.to_numeric(s, errors="coerce").astype("float64").to_numpy()
        for name in self.datetime_:
            stamps = _to_datetime(X[name])
            for part in self.date_parts_[name]:
                columns[f"{name}_{part}"] = getattr(stamps.dt, part).astype("float64").to_numpy()
        for name in self.categorical_:
            codes, texts = coded[name] if coded else _text_codes(X[name])
            texts = np.where(self._known(texts, name), texts, np.nan)
            text = _spread(codes, texts)
            # Kept as objects: a newer pandas would turn the text into a string column that
            # every step after this converts back, at a cost that grows with the rows.
            columns[name] = pd.Series(text, index=X.index, dtype=object, copy=False)
        return pd.DataFrame(columns, index=X.index)

    def _known(self, texts: np.ndarray, name: str) -> np.ndarray:
        """Which of a column's distinct texts the fitting data held."""
        return pd.Series(texts, dtype=object).isin(self.levels_[name]).to_numpy()

    def numeric_names(self) -> List[str]:
        return list(self.numeric_) + [
            f"{name}_{part}" for name in self.datetime_ for part in self.date_parts_[name]
        ]

    def _make_transformer(self, prepared: pd.DataFrame) -> ColumnTransformer:
        median = SimpleImputer(strategy="median", keep_empty_features=True)
        frequent = SimpleImputer(strategy="most_frequent", keep_empty_features=True)
        if self.kind == "linear":
            numbers = Pipeline([("impute", median), ("scale", StandardScaler())])
            categories = Pipeline([
                ("impute", frequent),
                ("encode", OneHotEncoder(handle_unknown="infrequent_if_exist",
                                         max_categories=self.max_categories,
                                         sparse_output=False)),
            ])
        elif self.kind == "booster":
            numbers = "passthrough"
            # Missing and unseen values stay missing: the booster learns where they go.
            categories = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=np.nan,
                                        encoded_missing_value=np.nan, dtype=np.float64)
        else:
            numbers = median
            categories = Pipeline([
                ("impute", frequent),
                ("encode", OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1,
                                          dtype=np.float64)),
            ])
        parts = []
        if self.numeric_names():
            parts.append(("num", numbers, self.numeric_names()))
        coded = [name for name in self.categorical_ if name not in self.target_encoded_]
        if coded:
            parts.append(("cat", categories, coded))
        if self.target_encoded_:
            kinds: Dict[Optional[str], str] = {
                "classification": "multiclass" if self.n_target_classes_ > 2 else "binary",
                "regression": "continuous"}
            kind = kinds.get(self.target, "auto")
            # A missing or unseen value gets the encoding of missing values, or the mean.
            parts.append(("target", _target_encoder(kind), list(self.target_encoded_)))
        transformer = ColumnTransformer(parts, remainder="drop", sparse_threshold=0.0)
        if self.kind == "booster":
            transformer.set_output(transform="pandas")
        return transformer

    def _names_out(self) -> List[str]:
        full = [str(n) for n in self.transformer_.get_feature_names_out()]
        short = [n.split("__", 1)[1] if "__" in n else n for n in full]
        return short if len(set(short)) == len(short) else full
