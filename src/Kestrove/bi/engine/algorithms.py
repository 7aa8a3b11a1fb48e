"""What an algorithm is (its configurations, estimator and encoding), and the estimators of
our own that stored models hold: ensembles, the category booster, samples and hinges.

The learners themselves and their lookup by name are in :mod:`.learners`.
"""

from __future__ import annotations

import contextlib
import copy
import importlib
import math
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, TransformerMixin, clone
from sklearn.pipeline import Pipeline
from sklearn.utils.validation import check_is_fitted

from . import cores
from .errors import MissingExtraError
from .features import TabularEncoder

ENSEMBLE = "Ensemble"
PARALLEL_ROWS = cores.THREADED_ROWS


def import_extra(module: str):
    """Import an optional library; the one place that does, so a caller can hide one."""
    return importlib.import_module(module)


# scikit-learn's networks catch Ctrl-C, stop early, warn with this text and return as if done.
_SWALLOWED_INTERRUPT = "Training interrupted by user"


@contextlib.contextmanager
def interrupts_reach_caller() -> Iterator[None]:
    """Turn the warning of a training loop that swallowed Ctrl-C back into KeyboardInterrupt."""
    with warnings.catch_warnings():
        warnings.filterwarnings("always", message=_SWALLOWED_INTERRUPT, category=UserWarning)
        show = warnings.showwarning

        def reraise(message, category, filename, lineno, file=None, line=None):
            if issubclass(category, UserWarning) and str(message).startswith(_SWALLOWED_INTERRUPT):
                raise KeyboardInterrupt
            show(message, category, filename, lineno, file, line)

        warnings.showwarning = reraise
        yield


@dataclass(frozen=True)
class Config:
    """One configuration of a learner: how to make it and what it costs."""

    label: str
    make: Callable[[int, int], Any]  # (seed, rows) -> unfitted estimator
    # Fit time relative to the first boosting configuration on the same rows; orders the
    # plan by value per second and tells the search what it can still afford.
    cost: float = 1.0
    # Fewest fitting rows it is tried on: on less, a wider portfolio mostly fits the ensemble
    # to the noise of the out-of-fold predictions.
    min_rows: int = 0
    # Whether it suits the fitting part's target (a loss that needs non-negative values,
    # say); None: every target.
    suits: Optional[Callable[[np.ndarray], bool]] = None
    # Tried right after the first booster, before the other learners' first configurations:
    # on big data these pay most per second.
    leads: bool = False


@dataclass(frozen=True)
class Algorithm:
    name: str
    task: str
    encoding: Optional[str]  # "linear", "tree" or "booster"; None for the ensemble
    make: Optional[Callable[[int, int], Any]]  # (seed, rows) -> unfitted estimator
    extra: Optional[str] = None  # pip extra and module that the estimator needs
    # (estimator, number of classes) -> the estimator weighting every class alike, for
    # targets with a rare class; None where the learner has no such setting.
    balance: Optional[Callable[[Any, int], Any]] = None
    # Further configurations, tried after the first ones of every learner when time is left.
    more: Tuple[Config, ...] = ()
    cost: float = 1.0  # of the first configuration, as in Config
    # Whether a caller may name it; the others only feed the ensemble.
    named: bool = True
    # Whether it spreads one fit over the thread budget, as the booster that sets the unit
    # of cost does; a learner on one thread costs that many times more on big data.
    threaded: bool = False

    def configs(self) -> List[Config]:
        if self.make is None:
            raise self._made_of_others()
        return [Config("default", self.make, self.cost)] + list(self.more)

    @property
    def encoder_kind(self) -> str:
        """How a learner's pipeline encodes the features."""
        if self.encoding is None:
            raise self._made_of_others()
        return self.encoding

    def _made_of_others(self) -> ValueError:
        return ValueError(f"'{self.name}' is built from the other learners' fits: it has no "
                          "configurations or pipeline of its own")

    def require(self) -> None:
        if self.extra is None:
            return
        try:
            import_extra(self.extra)
        except ImportError as exc:
            raise MissingExtraError(
                f"'{self.name}' needs the optional library {self.extra}, which is not "
                f"installed: pip install \"Kestrove[{self.extra}]\" ({exc})"
            ) from None

    def estimator(self, seed: int, rows: int, balanced_classes: Optional[int] = None,
                  config: int = 0) -> Any:
        """The estimator; with ``balanced_classes``, its class-weighted configuration."""
        made = self.configs()[config].make(seed, rows)
        if balanced_classes is not None:
            if self.balance is None:
                raise ValueError(f"'{self.name}' has no class-weighted configuration")
            made = self.balance(made, balanced_classes)
        return made

    def pipeline(self, seed: int, rows: int, balanced_classes: Optional[int] = None,
                 config: int = 0) -> Pipeline:
        return Pipeline([("encode", TabularEncoder(kind=self.encoder_kind, target=self.task)),
                         ("model", self.estimator(seed, rows, balanced_classes, config))])


class SoftVotingEnsemble(ClassifierMixin, BaseEstimator):
    """Average of the class probabilities of several fitted pipelines."""

    def __init__(self, members=None):
        self.members = members

    def fit(self, X, y):
        if not self.members:
            raise ValueError("an ensemble needs at least one member")
        self.members_ = [clone(m).fit(X, y) for m in self.members]
        self.classes_ = np.unique(y)
        return self

    def predict_proba(self, X):
        check_is_fitted(self, "members_")
        return np.mean([m.predict_proba(X) for m in self.members_], axis=0)

    def predict(self, X):
        return self.classes_[np.argmax(self.predict_proba(X), axis=1)]


class CategoryBooster(BaseEstimator):
    """The histogram booster on the "booster" encoding: the columns that encoding names as
    category codes are split as categories, the rest as numbers."""

    # Its rounds are driven from Python and take the GIL back for every node: folds fitted
    # side by side on threads run about twice slower than one after the other.
    folds_side_by_side = False

    def __init__(self, booster: Any = None):
        self.booster = booster

    def fit(self, X, y):
        from .features import CATEGORY_PREFIX

        names = [str(c) for c in getattr(X, "columns", [])]
        values = np.asarray(X, dtype=np.float64)
        # More codes than the booster has bins (no target encoder to take the column): a number.
        bins = self.booster.get_params().get("max_bins", 255)
        mask = np.array([n.startswith(CATEGORY_PREFIX) and np.nanmax(values[:, i], initial=0) < bins
                         for i, n in enumerate(names)], dtype=bool)
        self.booster_ = clone(self.booster).set_params(
            categorical_features=mask if mask.any() else None)
        self.booster_.fit(values, y)
        if hasattr(self.booster_, "classes_"):
            self.classes_ = self.booster_.classes_
        return self

    def predict(self, X):
        check_is_fitted(self, "booster_")
        return self.booster_.predict(np.asarray(X, dtype=np.float64))

    def predict_proba(self, X):
        check_is_fitted(self, "booster_")
        return self.booster_.predict_proba(np.asarray(X, dtype=np.float64))

    # The fitted booster holds one small tree object per round and class (500 for 5 classes):
    # stored one by one they cost seconds to write and read. They go as three arrays instead.
    def __getstate__(self):
        state = dict(super().__getstate__())  # may be the instance's own __dict__
        booster = state.get("booster_")
        trees = getattr(booster, "_predictors", None)
        if trees and booster is not None:
            light = copy.copy(booster)
            light._predictors = None
            state["booster_"] = light
            state["packed_trees_"] = _pack_trees(trees)
        return state

    def __setstate__(self, state):
        state = dict(state)
        packed = state.pop("packed_trees_", None)
        super().__setstate__(state)
        if packed is not None:
            self.booster_._predictors = _unpack_trees(
                packed, getattr(self.booster_, "n_features_in_", None))


_TREE_PARTS = ("nodes", "binned_left_cat_bitsets", "raw_left_cat_bitsets")


def _pack_trees(trees) -> Dict[str, np.ndarray]:
    flat = [tree for round_ in trees for tree in round_]
    packed = {part: np.concatenate([getattr(t, part) for t in flat]) for part in _TREE_PARTS}
    for part in _TREE_PARTS:
        packed[part + "_sizes"] = np.asarray([len(getattr(t, part)) for t in flat], dtype=np.int64)
    packed["shape"] = np.asarray([len(trees), len(trees[0])], dtype=np.int64)
    return packed


def _check_tree(nodes: np.ndarray, binned: np.ndarray, raw: np.ndarray, n_features: int) -> None:
    """Refuse node arrays that scikit-learn's compiled predictor would walk out of bounds:
    it follows children, columns and category sets by index, unchecked. Nodes are stored
    parents first, so a child after its parent also rules out a loop."""
    if not len(nodes):
        raise ValueError("the stored booster holds a tree without nodes")
    index = np.arange(len(nodes))
    inner = nodes["is_leaf"] == 0
    at = index[inner]
    left, right = (nodes[side][inner].astype(np.int64) for side in ("left", "right"))
    features = nodes["feature_idx"][inner].astype(np.int64)
    categorical = nodes["is_categorical"][inner] != 0
    bitsets = nodes["bitset_idx"][inner][categorical].astype(np.int64)
    if (np.any((left <= at) | (left >= len(nodes)) | (right <= at) | (right >= len(nodes)))
            or np.any((features < 0) | (features >= n_features))
            or np.any(bitsets >= min(len(binned), len(raw)))):
        raise ValueError("the stored booster's trees point outside their own nodes, "
                         "columns or category sets")


def _unpack_trees(packed: Dict[str, np.ndarray], n_features: Optional[int] = None):
    from sklearn.ensemble._hist_gradient_boosting.common import PREDICTOR_RECORD_DTYPE
    from sklearn.ensemble._hist_gradient_boosting.predictor import TreePredictor

    rounds, per_round = (int(v) for v in packed["shape"])
    nodes = np.asarray(packed["nodes"])
    if nodes.dtype != PREDICTOR_RECORD_DTYPE:  # written where a pointer has another width
        nodes = nodes.astype(PREDICTOR_RECORD_DTYPE)
    arrays = {"nodes": nodes}
    for part in _TREE_PARTS[1:]:
        arrays[part] = np.asarray(packed[part])
    pieces = {}
    for part in _TREE_PARTS:
        ends = np.cumsum(np.asarray(packed[part + "_sizes"], dtype=np.int64))
        if len(ends) != rounds * per_round or (len(ends) and ends[-1] != len(arrays[part])):
            raise ValueError("the stored booster's trees do not add up")
        pieces[part] = np.split(arrays[part], ends[:-1])
    flat = [TreePredictor(*(np.ascontiguousarray(pieces[part][i]) for part in _TREE_PARTS))
            for i in range(rounds * per_round)]
    if n_features is not None:
        for tree in flat:
            _check_tree(tree.nodes, tree.binned_left_cat_bitsets, tree.raw_left_cat_bitsets,
                        int(n_features))
    return [flat[r * per_round:(r + 1) * per_round] for r in range(rounds)]


class WeightedEnsemble(BaseEstimator):
    """Weighted average of several pipelines' class probabilities, or of their predictions.

    The weights come from greedy selection on out-of-fold predictions. ``fit`` refits every
    member; ``prefitted`` takes members already fitted, when there is no time to refit.
    """

    def __init__(self, members=None, weights=None, classify: bool = True):
        self.members = members
        self.weights = weights
        self.classify = classify

    def fit(self, X, y):
        if not self.members:
            raise ValueError("an ensemble needs at least one member")
        self.members_ = [clone(m).fit(X, y) for m in self.members]
        self._done(y)
        return self

    @classmethod
    def prefitted(cls, members, weights, classify: bool, y) -> "WeightedEnsemble":
        # ``members`` are the unfitted templates, as after ``fit``: the fitted ones once,
        # not twice, in what is stored.
        made = cls(members=[clone(m) for m in members], weights=list(weights), classify=classify)
        made.members_ = list(members)
        made._done(y)
        return made

    def _done(self, y) -> None:
        weights = np.asarray(self.weights if self.weights is not None
                             else [1.0] * len(self.members), dtype=np.float64)
        self.weights_ = weights / weights.sum()
        if self.classify:
            self.classes_ = np.unique(y)

    def _average(self, outputs) -> np.ndarray:
        return np.tensordot(self.weights_, np.asarray(outputs, dtype=np.float64), axes=1)

    def predict_proba(self, X):
        check_is_fitted(self, "members_")
        if not self.classify:
            raise AttributeError("a regression ensemble has no class probabilities")
        return self._average([m.predict_proba(X) for m in self.members_])

    def predict(self, X):
        check_is_fitted(self, "members_")
        if self.classify:
            return self.classes_[np.argmax(self.predict_proba(X), axis=1)]
        return self._average([m.predict(X) for m in self.members_])


class Sampled(BaseEstimator):
    """``estimator`` fitted on a random sample of at most ``max_rows`` of the rows it is given.

    What a slow learner gets on big data when a fit on every row would take more than its
    share of the time budget: its figures then describe the fit on the sample, and so does
    the final model.
    """

    def __init__(self, estimator: Any = None, max_rows: int = 100_000, random_state: int = 0):
        self.estimator = estimator
        self.max_rows = max_rows
        self.random_state = random_state

    def get_params(self, deep: bool = True):
        # Shallow: a caller that sets n_jobs on a learner sets it on the wrapped one.
        params = super().get_params(deep=False)
        if deep and self.estimator is not None:
            params.update({f"estimator__{k}": v for k, v in self.estimator.get_params().items()})
        return params

    def fit(self, X, y):
        y = np.asarray(y)
        rows = len(y)
        if rows > self.max_rows:
            keep = np.sort(np.random.default_rng(self.random_state).choice(
                rows, int(self.max_rows), replace=False))
            X = X.iloc[keep] if hasattr(X, "iloc") else np.asarray(X)[keep]
            y = y[keep]
        self.estimator_ = clone(self.estimator).fit(X, y)
        if hasattr(self.estimator_, "classes_"):
            self.classes_ = self.estimator_.classes_
        return self

    def predict(self, X):
        check_is_fitted(self, "estimator_")
        return self.estimator_.predict(X)

    def predict_proba(self, X):
        check_is_fitted(self, "estimator_")
        return self.estimator_.predict_proba(X)


def fitted_learner(model: Any) -> Any:
    """The learner inside a pipeline's last step, through a sampling wrapper."""
    step = model.steps[-1][1] if isinstance(model, Pipeline) else model
    if isinstance(step, Sampled):
        return getattr(step, "estimator_", step.estimator)
    return step


def time_limited(template: Any, seconds: float) -> Any:
    """``template`` (a leaf-wise booster, or a pipeline ending in one) with its rounds cut at
    ``seconds``; others as they are."""
    params = template.get_params()
    for key in ("time_limit", "model__time_limit"):
        if key in params:
            return clone(template).set_params(**{key: max(0.5, seconds)})
    return template


# A booster that stopped early in the search is refitted on every row for the rounds it
# stopped at, and this share more for the rows it now has, instead of holding back a tenth
# of them again to stop on.
REFIT_ROUNDS_SHARE = 1.1


def settled(template: Any, fitted: Any) -> Any:
    """What to refit on every row: ``template``, or, where ``fitted`` (its fit in the search)
    is a booster that stopped early, ``template`` without early stopping and with its rounds."""
    model = fitted.steps[-1][1] if isinstance(fitted, Pipeline) else fitted
    if getattr(model, "stopped_early_", False):  # the leaf-wise booster
        return clone(template).set_params(model__early_stopping=False,
                                          model__max_rounds=model.refit_rounds(REFIT_ROUNDS_SHARE))
    booster = getattr(model, "booster_", None)
    if booster is None or not getattr(booster, "do_early_stopping_", False):
        return template
    rounds = template.get_params()["model__booster__max_iter"]
    return clone(template).set_params(
        model__booster__early_stopping=False,
        model__booster__max_iter=min(rounds, math.ceil(REFIT_ROUNDS_SHARE * booster.n_iter_)))


def jobs_for_rows(rows: int) -> int:
    # Worker threads only pay off once there is real work per tree.
    return cores.for_rows(rows)


class Hinges(TransformerMixin, BaseEstimator):
    """Each numeric column of many values, plus max(0, x - k) at ``knots`` of its quantiles.

    A linear model on these is piecewise linear in each such column: it bends where an
    effect levels off or turns (pay with age, price with size), which a straight line
    cannot, and stays as cheap and as smooth as one. Columns of few values (one-hot codes,
    small counts) pass through as they are; past ``max_columns`` such columns, the rest do too.
    """

    def __init__(self, knots: int = 4, min_values: int = 10, max_columns: int = 100):
        self.knots = knots
        self.min_values = min_values
        self.max_columns = max_columns

    def fit(self, X, y=None):
        X = np.asarray(X, dtype=np.float64)
        inner = np.linspace(0.0, 1.0, self.knots + 2)[1:-1]
        columns: List[int] = []
        values: List[float] = []
        bent = 0
        for j in range(X.shape[1]):
            if bent >= self.max_columns:
                break
            column = X[:, j]
            if len(np.unique(column[:10_000])) < self.min_values:
                continue
            knots = np.unique(np.quantile(column, inner))
            columns.extend([j] * len(knots))
            values.extend(knots)
            bent += 1
        self.n_features_in_ = X.shape[1]
        self.knot_columns_ = np.asarray(columns, dtype=np.int64)
        self.knot_values_ = np.asarray(values, dtype=np.float64)
        return self

    def transform(self, X):
        check_is_fitted(self, "knot_columns_")
        X = np.asarray(X, dtype=np.float64)
        if not len(self.knot_columns_):
            return X
        return np.hstack([X, np.maximum(0.0, X[:, self.knot_columns_] - self.knot_values_)])


def set_threads(model: Any, rows: int) -> None:
    """Give a loaded model's estimators this machine's thread budget, not the trainer's."""
    members = getattr(model, "members_", None) or [model]
    for member in members:
        step = fitted_learner(member)
        if "n_jobs" in step.get_params(deep=False):
            step.set_params(n_jobs=jobs_for_rows(rows))


def extras_of(model: Any) -> List[str]:
    """The optional libraries that a fitted pipeline or ensemble needs to predict."""
    found = set()
    members = getattr(model, "members_", None) or [model]
    for member in members:
        step = fitted_learner(member)
        module = type(step).__module__
        if module.startswith("xgboost"):
            found.add("xgboost")
        elif type(step).__name__ == "TorchMLPClassifier":
            found.add("torch")
        elif type(step).__name__ == "KerasMLPClassifier":
            found.add("tensorflow")
    return sorted(found)
