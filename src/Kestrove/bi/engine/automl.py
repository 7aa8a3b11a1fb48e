"""The engine's search as scikit-learn estimators: ``AutoClassifier`` and ``AutoRegressor``.

``fit(X, y)`` runs the search and the final fit that a training job runs, on the rows
given, and keeps the chosen model in memory: predictions go through the loaded model
(:class:`~Kestrove.bi.engine.catalog.StoredClassifier` or ``StoredRegressor``), as after
``load_model``. The parameters are the engine's ``KESTROVE_*`` settings for the span of the
fit (:func:`Kestrove.settings`); ``None`` leaves a setting to the environment.
"""

from __future__ import annotations

import numbers
import shutil
import tempfile
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from .. import settings
from . import catalog, verbosity
from .catalog import check_feature_names, unnamed_rows
from .errors import DataError
from .task import CLASSIFICATION, MIN_ROWS, REGRESSION

PLATFORM = "python"
SEED = 42  # the engine's own default


def _seed(random_state: Any) -> int:
    """The engine's seed: an int as it is, a RandomState's next draw; None the default."""
    if random_state is None:
        return SEED
    if isinstance(random_state, numbers.Integral):
        return int(random_state)
    from sklearn.utils import check_random_state

    return int(check_random_state(random_state).randint(np.iinfo(np.int32).max))


def _threads(n_jobs: Any) -> Optional[int]:
    """``n_jobs`` as the engine takes it; negative counts back from the cores, as in scikit-learn."""
    if n_jobs is None:
        return None
    if not isinstance(n_jobs, numbers.Integral) or n_jobs == 0:
        raise ValueError(f"n_jobs must be a whole number other than 0, or None; not {n_jobs!r}")
    count = int(n_jobs)
    if count > 0:
        return count
    from .cores import machine_cores

    return max(1, machine_cores() + 1 + count)


def _free_name(taken: List[Any]) -> str:
    name = "target"
    while name in taken:
        name = "_" + name
    return name


def leaderboard(records: List[Dict[str, Any]], meta: Dict[str, Any]) -> pd.DataFrame:
    """The evaluated learners, best first: the ranking metric's cross-validated figure as
    ``score`` (the hold-out one where cross-validation did not run), then every figure."""
    metric = meta.get("primary_metric")
    times = meta.get("predict_time_s") or {}
    rows = []
    for record in records:
        row = dict(record)
        cv, hold = row.get(f"cv_{metric}"), row.get(f"holdout_{metric}")
        row["score"] = cv if cv is not None else hold
        row["predict_time_s"] = times.get(row.get("algorithm"))
        rows.append(row)
    board = pd.DataFrame(rows)
    first = ["algorithm", "status", "score", "fit_time_s", "predict_time_s"]
    board = board[first + [c for c in board.columns if c not in first]]
    board.attrs["metric"] = metric
    if meta.get("app_type") == CLASSIFICATION:
        board.attrs["label_level"] = meta.get("label_level")  # the class of precision, recall, f1
    return board


class _Auto(BaseEstimator):
    _app_type = ""

    def __init__(self, time_budget: Optional[float] = None, metric: Optional[str] = None,
                 include: Any = None, exclude: Any = None, n_jobs: Optional[int] = None,
                 verbose: int = 0, model_directory: Any = None, random_state: Any = None):
        self.time_budget = time_budget
        self.metric = metric
        self.include = include
        self.exclude = exclude
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.model_directory = model_directory
        self.random_state = random_state

    def _settings(self) -> Dict[str, Any]:
        given = {"time_budget": self.time_budget, "metric": self.metric,
                 "include": self.include, "exclude": self.exclude,
                 "n_jobs": _threads(self.n_jobs)}
        if self.time_budget is not None and not (isinstance(self.time_budget, numbers.Real)
                                                 and 0 < self.time_budget < np.inf):
            raise ValueError(f"time_budget must be a number of seconds above 0, not {self.time_budget!r}")
        if not self.verbose:
            given["progress"] = "0"
        if settings.get("LABEL_LEVEL") is None:
            # leaderboard_'s precision, recall, f1 and roc_auc describe the rarest class
            given["label_level"] = "minority"
        # None leaves a setting as the environment, or a settings context, has it.
        return {key: value for key, value in given.items() if value is not None}

    def _features(self, X: Any) -> pd.DataFrame:
        check_feature_names(self, X, reset=True)
        if isinstance(X, pd.DataFrame) and hasattr(self, "feature_names_in_"):
            frame = X.copy()
        else:
            rows = unnamed_rows(X.to_numpy(dtype=object) if isinstance(X, pd.DataFrame) else X)
            frame = pd.DataFrame(rows, columns=[f"x{i}" for i in range(rows.shape[1])])
            frame = frame.infer_objects() if rows.dtype == object else frame
        if len(frame) < MIN_ROWS:
            raise ValueError(f"X has n_samples={len(frame)}: training needs at least {MIN_ROWS} rows")
        return frame

    def _target(self, y: Any) -> np.ndarray:
        from sklearn.utils.validation import _check_y

        return np.asarray(_check_y(y, y_numeric=True), dtype=np.float64)

    def _train(self, data: pd.DataFrame, target: str, folder: Any) -> Dict[str, Any]:
        from . import modelling

        return modelling.train(data, target, self._app_type, None, None, folder, PLATFORM,
                               seed=_seed(self.random_state))

    def fit(self, X: Any, y: Any) -> "_Auto":
        """Search the learners on ``X`` and ``y`` within the time budget and fit the best."""
        from sklearn.utils.validation import check_consistent_length

        from . import modelling  # noqa: F401 - its loggers exist before the fit mutes them

        frame = self._features(X)
        target = self._target(y)
        check_consistent_length(frame, target)
        name = _free_name(list(frame.columns))
        data = frame.assign(**{name: target})
        with settings.override(**self._settings()), verbosity.fitting(bool(self.verbose)):
            if self.model_directory is None:
                # Stored only to be loaded: the folder goes once the model is in memory.
                folder = tempfile.mkdtemp(prefix="kestrove-fit-")
                try:
                    result = self._train(data, name, folder)
                    model = catalog.load_model(result["model_slug"], folder)
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
                self.__dict__.pop("slug_", None)
            else:
                result = self._train(data, name, self.model_directory)
                model = catalog.load_model(result["model_slug"], self.model_directory)
                self.slug_ = result["model_slug"]
        self._check_loaded(model)
        self.best_estimator_ = model
        self.leaderboard_ = leaderboard(result["model_evaluation_results"], model.metadata_)
        self.n_features_in_ = frame.shape[1]
        self._columns_ = list(frame.columns)
        return self

    def _check_loaded(self, model: Any) -> None:
        """The stored model reads its classes in the order of ``classes_``."""

    def _frame(self, X: Any) -> pd.DataFrame:
        """``X`` with the columns of the fit, by name from a frame that the fit had by name."""
        from sklearn.utils.validation import check_is_fitted

        check_is_fitted(self, "best_estimator_")
        check_feature_names(self, X, reset=False)
        if isinstance(X, pd.DataFrame) and hasattr(self, "feature_names_in_"):
            return X
        rows = unnamed_rows(X.to_numpy(dtype=object) if isinstance(X, pd.DataFrame) else X)
        if rows.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {rows.shape[1]} features, but {type(self).__name__} is "
                             f"expecting {self.n_features_in_} features as input")
        frame = pd.DataFrame(rows, columns=self._columns_)
        return frame.infer_objects() if rows.dtype == object else frame

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # Missing values, text and categories are the engine's encoder's to handle.
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        tags.non_deterministic = False
        return tags

    def _more_tags(self) -> Dict[str, Any]:  # the same, for scikit-learn before 1.6
        return {"allow_nan": True, "X_types": ["2darray", "string", "categorical"]}


class AutoClassifier(ClassifierMixin, _Auto):
    """The engine's search for classification, as a scikit-learn classifier.

    Parameters are the engine's settings for the fit: ``time_budget`` (seconds, search and
    final fit), ``metric`` (the ranking metric), ``include`` / ``exclude`` (learner names as
    ``leaderboard_`` shows them), ``n_jobs``, ``verbose`` (0: silent; else the engine's log
    lines and, on a terminal, its progress bar), ``model_directory`` (None: nothing stays
    stored after the fit; a folder or URL: the model is stored there as ``slug_``) and
    ``random_state`` (the engine's seed; None for its default, 42). The precision, recall,
    f1 and roc_auc of ``leaderboard_`` describe the least frequent class against the others
    (``KESTROVE_LABEL_LEVEL=frequent``: the most frequent).

    After ``fit``: ``best_estimator_`` (the chosen model, loaded), ``leaderboard_``,
    ``classes_``, ``n_features_in_`` and, for a frame with text column names,
    ``feature_names_in_``.
    """

    _app_type = CLASSIFICATION

    def _target(self, y: Any) -> np.ndarray:
        from sklearn.utils.multiclass import check_classification_targets
        from sklearn.utils.validation import _check_y

        y = _check_y(y)
        check_classification_targets(y)
        self.classes_ = np.unique(y)
        return y

    def _check_loaded(self, model: Any) -> None:
        stored = list(model.classes_)
        if len(stored) != len(self.classes_) or any(a != b for a, b in zip(stored, self.classes_)):
            raise DataError(f"the model learned the classes {stored}, not {list(self.classes_)}")

    def predict_proba(self, X: Any) -> np.ndarray:
        """One column per class of ``classes_``."""
        frame = self._frame(X)  # first: it checks that the model is fitted
        return self.best_estimator_.predict_proba(frame)

    def predict(self, X: Any) -> np.ndarray:
        probabilities = self.predict_proba(X)  # before classes_, which only a fit sets
        return self.classes_[np.argmax(probabilities, axis=1)]


class AutoRegressor(RegressorMixin, _Auto):
    """The engine's search for regression, as a scikit-learn regressor; its parameters and
    fitted attributes are those of :class:`AutoClassifier`, without ``classes_``."""

    _app_type = REGRESSION

    def predict(self, X: Any) -> np.ndarray:
        frame = self._frame(X)
        return self.best_estimator_.predict(frame)
