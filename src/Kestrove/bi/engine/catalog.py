"""The store as its user sees it: list, show, remove and prune stored items, load a predictor.

Everything here reads through the model store (:mod:`Kestrove.bi.store`), under the same
rules: metadata is shown only once the folder's seal is checked, and a model is loaded only
from a folder that passes every check of a score run.
"""

from __future__ import annotations

import logging
import re
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any, Dict, List, Optional, Union

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from ..store import items, slugs
from ..store.base import Store
from .errors import CorruptModelError, DataError, ModelNotFoundError, SlugError

logger = logging.getLogger(__name__)

_AGE = re.compile(r"([0-9]+)\s*([smhdw])", re.ASCII)
_UNITS = {"s": "seconds", "m": "minutes", "h": "hours", "d": "days", "w": "weeks"}


@dataclass(frozen=True)
class Entry:
    """One stored item; ``problem`` says why its metadata cannot be shown, if it cannot."""

    slug: str
    kind: str
    folder: Union[Path, str]  # a URL for an object store
    created: datetime
    owner: Optional[str]
    bytes: int
    task: Optional[str] = None
    algorithm: Optional[str] = None
    metric: Optional[str] = None
    score: Optional[float] = None
    problem: Optional[str] = None
    metadata: Optional[Dict[str, Any]] = field(default=None, repr=False)


def _slug_time(slug: str) -> datetime:
    match = slugs.SLUG.fullmatch(slug)
    if match is None:  # the store lists slugs alone
        raise SlugError(f"'{slug}' is not a slug")
    return datetime.strptime(match.group(2) + match.group(3), "%Y%m%d%H%M%S").replace(tzinfo=timezone.utc)


def _selected_score(meta: Dict[str, Any], metric: Optional[str]) -> Optional[float]:
    for record in meta.get("metrics") or ():
        if isinstance(record, dict) and record.get("status") == "selected":
            value = record.get(f"cv_{metric}")
            return float(value) if isinstance(value, (int, float)) else None
    return None


def _entry(store: Store, slug: str, whole: bool = False) -> Entry:
    info = items.describe(store, slug, whole=whole)
    meta = info["metadata"]
    created = _slug_time(slug)
    facts: Dict[str, Any] = {}
    if meta is not None:
        try:
            created = datetime.fromisoformat(str(meta.get("created")))
        except ValueError:
            pass
        metric = meta.get("primary_metric")
        facts = {"task": meta.get("app_type"), "algorithm": meta.get("algorithm"),
                 "metric": metric, "score": _selected_score(meta, metric)}
    return Entry(slug=slug, kind=info["kind"], folder=info["folder"], created=created,
                 owner=info["owner"], bytes=info["bytes"], problem=info["problem"],
                 metadata=meta, **facts)


def _check(slug: Any) -> str:
    problem = slugs.slug_problem(slug)
    if problem:
        raise SlugError(problem if problem.startswith("'") else f"the slug {problem}")
    return slug


def _store(model_directory: Any) -> Optional[Store]:
    try:
        return items.open_store(model_directory, create=False)
    except ModelNotFoundError:
        return None


def entries(model_directory: Any = None, kind: Optional[str] = None) -> List[Entry]:
    """The stored items of ``model_directory``, newest first; none when the folder is missing."""
    store = _store(model_directory)
    if store is None:
        return []
    found = store.slugs()
    if kind is not None:
        found = [s for s in found if slugs.kind_of(s) == kind]
    return sorted((_entry(store, s) for s in found), key=lambda e: (e.created, e.slug), reverse=True)


def entry(slug: Any, model_directory: Any = None, whole: bool = True) -> Entry:
    """One stored item; with ``whole``, its objects are checked against the seal too."""
    slug = _check(slug)
    store = items.open_store(model_directory, create=False)
    if not store.exists(slug):
        raise ModelNotFoundError(f"nothing is stored as '{slug}' in {store}")
    return _entry(store, slug, whole=whole)


def remove(slug: Any, model_directory: Any = None) -> Entry:
    """Delete one stored item, damaged or not; what it was."""
    store = items.open_store(model_directory, create=False)
    found = entry(slug, store, whole=False)
    store.delete(found.slug)
    logger.info("removed '%s' (%d bytes) from %s", slug, found.bytes, store)
    return found


def parse_age(text: str) -> timedelta:
    """``30d``, ``12h``, ``2w``, ``1d12h``: a span of seconds, minutes, hours, days or weeks."""
    value = str(text).strip().lower()
    parts = _AGE.findall(value)
    if not parts or _AGE.sub("", value).strip():
        raise ValueError(
            f"--older-than {text!r} is not an age: give a number and a unit, s, m, h, d or w "
            "(for example 30d or 12h)"
        )
    try:
        return sum((timedelta(**{_UNITS[unit]: int(n)}) for n, unit in parts), timedelta())
    except OverflowError:
        raise ValueError(f"--older-than {text!r} is longer than any age a date can hold") from None


def prune(older_than: timedelta, model_directory: Any = None, dry_run: bool = False,
          now: Optional[datetime] = None) -> List[Entry]:
    """Delete the stored items created more than ``older_than`` ago; the items concerned."""
    now = now or datetime.now(timezone.utc)
    store = _store(model_directory)
    if store is None:
        return []
    old = [e for e in entries(store) if now - _slug_time(e.slug) > older_than]
    if not dry_run:
        for found in old:
            store.delete(found.slug)
        store.remove_stale_staging(now.timestamp())
    return old


# ---------------------------------------------------------------------------------------------
# A stored model as a scikit-learn estimator


def check_feature_names(estimator: Any, X: Any, reset: bool) -> None:
    """scikit-learn's own handling of feature names: fitting sets or drops
    ``feature_names_in_``, and rows without names given to a model fitted on names warn."""
    try:
        from sklearn.utils.validation import _check_feature_names
    except ImportError:  # before scikit-learn 1.6 it is a method of every estimator
        estimator._check_feature_names(X, reset=reset)
    else:
        _check_feature_names(estimator, X, reset=reset)


def unnamed_rows(X: Any) -> np.ndarray:
    """Rows without names as scikit-learn checks them (2-D, dense, not complex, not empty);
    any value type kept, as the encoder reads text and numbers alike."""
    import inspect

    from scipy.sparse import issparse
    from sklearn.utils.validation import check_array

    if not hasattr(X, "dtype") and not issparse(X):
        X = np.asarray(X, dtype=object)  # rows of numbers and text: not all made text
    # The argument was renamed in scikit-learn 1.6, and the old name since removed.
    finite = ("ensure_all_finite" if "ensure_all_finite" in inspect.signature(check_array).parameters
              else "force_all_finite")
    return check_array(X, dtype=None, **{finite: False})


def _untimed(model: Any) -> Any:
    """An unfitted copy of ``model`` with the same settings, without the deadline that the
    search gave a booster: a fit of the user's must not end at a time of the trainer's."""
    from sklearn.base import clone

    from .algorithms import WeightedEnsemble

    model = clone(model)
    if isinstance(model, WeightedEnsemble):
        return model.set_params(members=[_untimed(m) for m in model.members])
    deadlines = [k for k in model.get_params() if k.rsplit("__", 1)[-1] == "time_limit"]
    return model.set_params(**dict.fromkeys(deadlines)) if deadlines else model


class _Stored(BaseEstimator):
    """The pipeline that a stored model chose, as a scikit-learn estimator.

    :func:`load_model` gives it fitted: the stored model, as ``score`` uses it. ``fit``
    trains the stored pipeline anew (its learner, settings and encoding, not a new search)
    on the rows it is given, so ``clone``, cross-validation and grid search work on it.
    """

    def __init__(self, slug: Optional[str] = None, model_directory: Any = None):
        self.slug = slug
        self.model_directory = model_directory

    def fit(self, X: Any, y: Any) -> "_Stored":
        """Train the stored model's pipeline on ``X`` and ``y``."""
        from sklearn.utils.validation import check_consistent_length

        from .cores import for_rows, limit_to
        from .features import encoders_of

        objects, _ = items.load(self.model_directory, self.slug, "model")
        model = _untimed(self._stored(objects))
        target = self._target(y)
        frame = self._fit_frame(X)
        check_consistent_length(frame, target)
        for name in ("metadata_", "estimator_"):
            self.__dict__.pop(name, None)
        with limit_to(for_rows(len(frame))):
            self.estimator_ = model.fit(frame, target)
        self.n_features_in_ = frame.shape[1]
        self._columns_ = list(frame.columns)
        encoder = next(encoders_of(self.estimator_), None)
        used = encoder.used_columns() if encoder is not None else self._columns_
        self._numbers_ = [c for c in used if pd.api.types.is_numeric_dtype(frame[c])
                          and not pd.api.types.is_bool_dtype(frame[c])]
        return self

    def _stored(self, objects: Dict[str, Any]) -> Any:
        if "model" not in objects:
            raise CorruptModelError(
                f"'{self.slug}' holds no model, only {', '.join(sorted(objects)) or 'nothing'}"
            )
        return objects["model"]

    def _target(self, y: Any) -> np.ndarray:
        from sklearn.utils.validation import _check_y

        return np.asarray(_check_y(y, y_numeric=True), dtype=np.float64)

    def _fit_frame(self, X: Any) -> pd.DataFrame:
        check_feature_names(self, X, reset=True)
        if isinstance(X, pd.DataFrame):
            if not len(X):
                raise DataError("X has no rows")
            if hasattr(self, "feature_names_in_"):
                return X
            X = X.to_numpy(dtype=object)  # names that are not all text: read by position
        rows = unnamed_rows(X)
        frame = pd.DataFrame(rows, columns=[f"x{i}" for i in range(rows.shape[1])])
        return frame.infer_objects() if rows.dtype == object else frame

    def _loaded(self, objects: Dict[str, Any], meta: Dict[str, Any]) -> None:
        from .features import encoders_of, numeric_columns

        self.estimator_ = self._stored(objects)
        self.metadata_ = meta
        used = [c["name"] for c in meta["columns"]]
        # The order of the training columns, which the encoder keeps (stored metadata lists
        # the numeric columns first).
        encoder = next(encoders_of(self.estimator_), None)
        given = [str(c) for c in getattr(encoder, "feature_names_in_", ())]
        names = [c for c in given if c in used] if set(used) <= set(given) else used
        self.feature_names_in_ = np.array(names, dtype=object)
        self.n_features_in_ = len(names)
        self._columns_ = names
        self._numbers_ = numeric_columns(meta["columns"])

    def _frame(self, X: Any) -> pd.DataFrame:
        from sklearn.utils.validation import check_is_fitted

        from .features import text_in_numbers

        check_is_fitted(self, "estimator_")  # a clone() copy is fitted by its fit
        names = self._columns_
        if isinstance(X, pd.DataFrame) and hasattr(self, "feature_names_in_"):
            # By name, as the score job reads its data: other columns and any order are fine.
            missing = [c for c in names if c not in X.columns]
            if missing:
                raise DataError(f"X lacks columns the model was trained on: {', '.join(missing)}")
            frame = X[names]
        else:
            check_feature_names(self, X, reset=False)
            rows = unnamed_rows(X.to_numpy(dtype=object) if isinstance(X, pd.DataFrame) else X)
            if rows.shape[1] != len(names):
                raise ValueError(
                    f"X has {rows.shape[1]} features, but {type(self).__name__} is expecting "
                    f"{len(names)} features as input: give a DataFrame, or rows of values in "
                    f"the order of the training columns ({', '.join(map(str, names))})")
            frame = pd.DataFrame(rows, columns=names)
            frame = frame.infer_objects() if rows.dtype == object else frame
        text_in_numbers(frame, self._numbers_, "X")
        return frame

    def _run(self, method: str, X: Any) -> np.ndarray:
        from .cores import limit

        frame = self._frame(X)
        with limit():
            return getattr(self.estimator_, method)(frame)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # Missing values, text and categories are the encoder's to handle.
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        return tags

    def _more_tags(self) -> Dict[str, Any]:  # the same, for scikit-learn before 1.6
        return {"allow_nan": True, "X_types": ["2darray", "string", "categorical"]}


class StoredClassifier(ClassifierMixin, _Stored):
    """A stored classification model: ``predict``, ``predict_proba`` and ``classes_``."""

    def _target(self, y: Any) -> np.ndarray:
        from sklearn.utils.multiclass import check_classification_targets
        from sklearn.utils.validation import _check_y

        y = _check_y(y)
        check_classification_targets(y)
        # The stored pipelines learn class codes 0..k-1, in the order of classes_.
        self.classes_, codes = np.unique(y, return_inverse=True)
        return codes.astype(np.int64)

    def _loaded(self, objects: Dict[str, Any], meta: Dict[str, Any]) -> None:
        super()._loaded(objects, meta)
        self.classes_ = np.array(meta["classes"], dtype=object)

    def predict_proba(self, X: Any) -> np.ndarray:
        return np.asarray(self._run("predict_proba", X), dtype=np.float64)

    def predict(self, X: Any) -> np.ndarray:
        # As the score step predicts: the class of the highest probability.
        probabilities = self.predict_proba(X)  # first: it checks that the model is fitted
        return self.classes_[np.argmax(probabilities, axis=1)]


class StoredRegressor(RegressorMixin, _Stored):
    """A stored regression model: ``predict``."""

    def predict(self, X: Any) -> np.ndarray:
        return np.asarray(self._run("predict", X), dtype=np.float64)


def load_model(slug: Any, model_directory: Any = None) -> _Stored:
    """The stored model ``slug`` as a fitted scikit-learn estimator, loaded as ``score`` loads it;
    its ``fit`` trains the same pipeline on other rows."""
    from .task import CLASSIFICATION

    objects, meta = items.load(model_directory, slug, "model")
    kind = StoredClassifier if meta.get("app_type") == CLASSIFICATION else StoredRegressor
    model = kind(slug=slug, model_directory=model_directory)
    model._loaded(objects, meta)
    return model
