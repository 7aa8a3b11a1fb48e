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


class _Stored(BaseEstimator):
    """A stored model as a fitted estimator; ``fit`` loads it, it never trains it again.

    Build it with :func:`load_model`. ``clone`` gives an unloaded copy whose ``fit`` loads
    the same slug, so it can sit at the end of a scikit-learn pipeline.
    """

    def __init__(self, slug: Optional[str] = None, model_directory: Any = None):
        self.slug = slug
        self.model_directory = model_directory

    def fit(self, X: Any = None, y: Any = None) -> "_Stored":
        """Load the stored model; ``X`` and ``y`` are ignored (train anew to learn from them)."""
        objects, meta = items.load(self.model_directory, self.slug, "model")
        self._loaded(objects, meta)
        return self

    def _loaded(self, objects: Dict[str, Any], meta: Dict[str, Any]) -> None:
        if "model" not in objects:
            raise CorruptModelError(
                f"'{self.slug}' holds no model, only {', '.join(sorted(objects)) or 'nothing'}"
            )
        self.estimator_ = objects["model"]
        self.metadata_ = meta
        self.feature_names_in_ = np.array([c["name"] for c in meta["columns"]], dtype=object)
        self.n_features_in_ = len(self.feature_names_in_)

    def _frame(self, X: Any) -> pd.DataFrame:
        from sklearn.utils.validation import check_is_fitted

        check_is_fitted(self, "estimator_")  # a clone() copy is loaded by its fit
        names = list(self.feature_names_in_)
        if isinstance(X, pd.DataFrame):
            missing = [c for c in names if c not in X.columns]
            if missing:
                raise DataError(f"X lacks columns the model was trained on: {', '.join(missing)}")
            return X[names]
        rows = np.asarray(X, dtype=object)
        if rows.ndim != 2 or rows.shape[1] != len(names):
            raise DataError(
                f"X must be a DataFrame, or rows of {len(names)} values in the order of "
                f"feature_names_in_ ({', '.join(names)})"
            )
        return pd.DataFrame(rows, columns=names).infer_objects()

    def _run(self, method: str, X: Any) -> np.ndarray:
        from .cores import limit

        frame = self._frame(X)
        with limit():
            return getattr(self.estimator_, method)(frame)


class StoredClassifier(ClassifierMixin, _Stored):
    """A stored classification model: ``predict``, ``predict_proba`` and ``classes_``."""

    def _loaded(self, objects: Dict[str, Any], meta: Dict[str, Any]) -> None:
        super()._loaded(objects, meta)
        self.classes_ = np.array(meta["classes"], dtype=object)

    def predict_proba(self, X: Any) -> np.ndarray:
        return np.asarray(self._run("predict_proba", X), dtype=np.float64)

    def predict(self, X: Any) -> np.ndarray:
        # As the score step predicts: the class of the highest probability.
        probabilities = self.predict_proba(X)  # first: it checks that the model is loaded
        return self.classes_[np.argmax(probabilities, axis=1)]


class StoredRegressor(RegressorMixin, _Stored):
    """A stored regression model: ``predict``."""

    def predict(self, X: Any) -> np.ndarray:
        return np.asarray(self._run("predict", X), dtype=np.float64)


def load_model(slug: Any, model_directory: Any = None) -> _Stored:
    """The stored model ``slug`` as a fitted scikit-learn estimator, loaded as ``score`` loads it."""
    from .task import CLASSIFICATION

    objects, meta = items.load(model_directory, slug, "model")
    kind = StoredClassifier if meta.get("app_type") == CLASSIFICATION else StoredRegressor
    model = kind(slug=slug, model_directory=model_directory)
    model._loaded(objects, meta)
    return model
