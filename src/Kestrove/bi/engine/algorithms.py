"""The algorithms that callers may name, with the estimator and encoding each one uses."""

from __future__ import annotations

import contextlib
import copy
import importlib
import inspect
import math
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, TransformerMixin, clone
from sklearn.pipeline import Pipeline
from sklearn.utils.validation import check_is_fitted

from . import cores
from .errors import AlgorithmError, MissingExtraError
from .features import TabularEncoder
from .task import CLASSIFICATION, REGRESSION

ENSEMBLE = "Ensemble"
ENSEMBLE_SIZE = 3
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
        return [Config("default", self.make, self.cost)] + list(self.more)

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
        return Pipeline([("encode", TabularEncoder(kind=self.encoding, target=self.task)),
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
        if trees:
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
            self.booster_._predictors = _unpack_trees(packed)


_TREE_PARTS = ("nodes", "binned_left_cat_bitsets", "raw_left_cat_bitsets")


def _pack_trees(trees) -> Dict[str, np.ndarray]:
    flat = [tree for round_ in trees for tree in round_]
    packed = {part: np.concatenate([getattr(t, part) for t in flat]) for part in _TREE_PARTS}
    for part in _TREE_PARTS:
        packed[part + "_sizes"] = np.asarray([len(getattr(t, part)) for t in flat], dtype=np.int64)
    packed["shape"] = np.asarray([len(trees), len(trees[0])], dtype=np.int64)
    return packed


def _unpack_trees(packed: Dict[str, np.ndarray]):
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


def _jobs(rows: int) -> int:
    # Worker threads only pay off once there is real work per tree.
    return cores.for_rows(rows)


# Past this many rows the network stops its passes early and makes fewer of them.
FOREST_SAMPLE_ROWS = 200_000
# Past this many rows each tree of a forest grows on a sample of about this size, with
# leaves of a few rows: full-depth trees on every row take minutes, and a forest of them on
# 10^5 rows holds some 700 MB, kept through the search for the ensemble.
FOREST_TREE_ROWS = 50_000


def _forest_settings(seed, rows, options):
    settings: Dict[str, Any] = dict(n_estimators=100, n_jobs=_jobs(rows), random_state=seed)
    settings.update(options)
    if rows > FOREST_TREE_ROWS:
        settings["max_samples"] = FOREST_TREE_ROWS / rows
        settings["min_samples_leaf"] = max(5, settings.get("min_samples_leaf", 1))
    return settings


def _random_forest(seed, rows, **options):
    from sklearn.ensemble import RandomForestClassifier

    settings = _forest_settings(seed, rows, options)
    return RandomForestClassifier(**settings)


def _logistic(seed, rows, C=1.0):
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression(C=C, max_iter=2000, random_state=seed)


def _naive_bayes(seed, rows):
    from sklearn.naive_bayes import GaussianNB

    return GaussianNB()


def _sk_network(seed, rows, hidden=(64,), alpha=1e-4):
    from sklearn.neural_network import MLPClassifier

    # Early stopping's held-back rows cost small data more accuracy than the time it saves;
    # on big data it ends the passes once they stop paying.
    big = rows >= PARALLEL_ROWS
    passes = 100 if not big else 40 if rows < FOREST_SAMPLE_ROWS else 10
    return MLPClassifier(hidden_layer_sizes=hidden, alpha=alpha, max_iter=passes,
                         early_stopping=big, random_state=seed)


def _adaboost(seed, rows):
    from sklearn.ensemble import AdaBoostClassifier

    options: Dict[str, Any] = {}
    default = inspect.signature(AdaBoostClassifier).parameters.get("algorithm")
    if default is not None and default.default not in ("SAMME", "deprecated"):
        # Older releases default to SAMME.R, which later ones dropped; pin the lasting one.
        options["algorithm"] = "SAMME"
    return AdaBoostClassifier(n_estimators=50, random_state=seed, **options)


def _xgboost(seed, rows, **options):
    from xgboost import XGBClassifier

    settings = dict(n_estimators=200, learning_rate=0.1, max_depth=4, subsample=0.9,
                    colsample_bytree=0.9, tree_method="hist", n_jobs=_jobs(rows),
                    random_state=seed, verbosity=0)
    settings.update(options)
    return XGBClassifier(**settings)


# Below this many rows a tenth held back to stop boosting early is too noisy to stop on.
EARLY_STOPPING_ROWS = 1_000


def _boosting(classify: bool, **options):
    """Histogram gradient boosting; past the defaults, with early stopping on a tenth of the rows."""

    def make(seed, rows):
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

        settings: Dict[str, Any] = dict(random_state=seed)
        if options:
            settings.update(options)
            early = rows >= EARLY_STOPPING_ROWS
            settings.update(early_stopping=early, validation_fraction=0.1, n_iter_no_change=20)
            if not early:
                settings["max_iter"] = min(settings.get("max_iter", 100), 200)
        learner = HistGradientBoostingClassifier if classify else HistGradientBoostingRegressor
        return CategoryBooster(learner(**settings))

    return make


MORE_CONFIGS_ROWS = 2_000

# A few configurations beside each learner's defaults: smaller and larger trees, slower
# learning with more rounds, stronger or weaker regularisation.
def _boosting_configs(classify: bool) -> Tuple[Config, ...]:
    return (
        Config("15 leaves, learning rate 0.05, up to 500 rounds",
               _boosting(classify, learning_rate=0.05, max_iter=500, max_leaf_nodes=15,
                         min_samples_leaf=20, l2_regularization=1.0), 2.5),
        Config("63 leaves, learning rate 0.05, up to 500 rounds",
               _boosting(classify, learning_rate=0.05, max_iter=500, max_leaf_nodes=63,
                         min_samples_leaf=40, l2_regularization=0.1), 4.0),
        # Bigger data carries deeper trees and slower learning.
        Config("127 leaves, learning rate 0.1, up to 1000 rounds",
               _boosting(classify, learning_rate=0.1, max_iter=1000, max_leaf_nodes=127,
                         min_samples_leaf=20, l2_regularization=1.0), 4.0, min_rows=MORE_CONFIGS_ROWS),
        Config("31 leaves, learning rate 0.03, up to 2000 rounds",
               _boosting(classify, learning_rate=0.03, max_iter=2000, max_leaf_nodes=31,
                         min_samples_leaf=20, l2_regularization=0.5), 6.0, min_rows=MORE_CONFIGS_ROWS),
        Config("255 leaves of 100 rows, learning rate 0.05, up to 1000 rounds",
               _boosting(classify, learning_rate=0.05, max_iter=1000, max_leaf_nodes=255,
                         min_samples_leaf=100, l2_regularization=2.0), 8.0, min_rows=MORE_CONFIGS_ROWS),
    )


def _leaf_boosting(classify: bool, **options):
    """LightGBM's leaf-wise boosting on the booster's encoding; the histogram booster where
    LightGBM is not installed, so that a configuration is never lost, only slower."""

    def make(seed, rows):
        from .lightboost import LeafBooster, available

        if not available():
            return _boosting(classify, learning_rate=options.get("learning_rate", 0.1),
                             max_iter=1000, max_leaf_nodes=options.get("num_leaves", 31),
                             min_samples_leaf=options.get("min_child_samples", 20))(seed, rows)
        settings: Dict[str, Any] = dict(classify=classify, n_jobs=_jobs(rows), random_state=seed)
        settings.update(options)
        return LeafBooster(**settings)

    return make


# Leaf-wise configurations, tried right after the first booster: from few leaves and many
# rounds (effects that add up) to many leaves of many rows (interactions on big data).
def _leaf_configs(classify: bool) -> Tuple[Config, ...]:
    return (
        Config("leaf-wise, 31 leaves, learning rate 0.05",
               _leaf_boosting(classify, num_leaves=31, learning_rate=0.05, min_child_samples=20,
                              reg_lambda=1.0), 3.0, min_rows=MORE_CONFIGS_ROWS, leads=True),
        Config("leaf-wise, 4 leaves, learning rate 0.1",
               _leaf_boosting(classify, num_leaves=4, learning_rate=0.1, min_child_samples=10,
                              max_rounds=5000, colsample=1.0), 3.0, min_rows=MORE_CONFIGS_ROWS,
               leads=True),
        Config("leaf-wise, 127 leaves of 50 rows, learning rate 0.05",
               _leaf_boosting(classify, num_leaves=127, learning_rate=0.05, min_child_samples=50,
                              reg_lambda=2.0, colsample=0.7), 4.0, min_rows=MORE_CONFIGS_ROWS,
               leads=True),
        Config("leaf-wise, 15 leaves, learning rate 0.03, rows 0.7, columns 0.6",
               _leaf_boosting(classify, num_leaves=15, learning_rate=0.03, min_child_samples=20,
                              subsample=0.7, colsample=0.6, max_rounds=4000, reg_lambda=0.5),
               5.0, min_rows=MORE_CONFIGS_ROWS),
    )


def _counts_or_amounts(y: np.ndarray) -> bool:
    return bool(np.all(y >= 0) and np.any(y > 0))


# Counts, prices and other amounts are non-negative and right-skewed: a log-link (Poisson)
# loss fits their multiplicative effects and keeps the rare large values from dominating.
POISSON_BOOSTING = Config(
    "Poisson loss, 31 leaves, learning rate 0.05, up to 500 rounds",
    _boosting(False, loss="poisson", learning_rate=0.05, max_iter=500, max_leaf_nodes=31,
              min_samples_leaf=20, l2_regularization=0.5),
    3.0, suits=_counts_or_amounts)


def _class_weights(estimator, classes):
    return estimator.set_params(class_weight="balanced")


def _booster_class_weights(estimator, classes):
    return estimator.set_params(booster__class_weight="balanced")


def _equal_priors(estimator, classes):
    return estimator.set_params(priors=np.full(classes, 1.0 / classes))


def _balanced_stumps(estimator, classes):
    from sklearn.tree import DecisionTreeClassifier

    return estimator.set_params(estimator=DecisionTreeClassifier(max_depth=1, class_weight="balanced"))


def _torch_network(seed, rows):
    from .nets import TorchMLPClassifier

    return TorchMLPClassifier(random_state=seed)


def _keras_network(seed, rows):
    from .nets import KerasMLPClassifier

    return KerasMLPClassifier(random_state=seed)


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
        columns, values, bent = [], [], 0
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


def _linear_regression(seed, rows):
    from sklearn.linear_model import LinearRegression

    return LinearRegression()


def _ridge(seed, rows):
    from sklearn.linear_model import Ridge

    return Ridge(alpha=1.0)


# Past this many rows the hinged model fits on a sample of them: leave-one-out works on a
# decomposition of the widened rows, several copies of them, and a model of a few dozen
# coefficients gains nothing from more.
HINGED_MAX_ROWS = 200_000


def _hinged_ridge(seed, rows):
    from sklearn.linear_model import RidgeCV

    # The penalty from efficient leave-one-out over a grid: the hinges add many columns.
    model = Pipeline([("hinges", Hinges()), ("ridge", RidgeCV(alphas=np.logspace(-3, 3, 13)))])
    return Sampled(model, max_rows=HINGED_MAX_ROWS, random_state=seed) if rows > HINGED_MAX_ROWS else model


def _tree_regression(seed, rows, min_samples_leaf=5, max_depth=None):
    from sklearn.tree import DecisionTreeRegressor

    return DecisionTreeRegressor(min_samples_leaf=min_samples_leaf, max_depth=max_depth,
                                 random_state=seed)


def _forest_regression(seed, rows, **options):
    from sklearn.ensemble import RandomForestRegressor

    settings = _forest_settings(seed, rows, options)
    return RandomForestRegressor(**settings)


def _with(make, **options):
    return lambda seed, rows: make(seed, rows, **options)


_ALL = [
    Algorithm("Random Forest", CLASSIFICATION, "tree", _random_forest, balance=_class_weights,
              cost=3.0, threaded=True, more=(Config("half the features per split, leaves of 2 rows",
                                     _with(_random_forest, max_features=0.5, min_samples_leaf=2),
                                     6.0),)),
    Algorithm("Logistic Regression", CLASSIFICATION, "linear", _logistic, balance=_class_weights,
              cost=0.3, more=(Config("C=0.1", _with(_logistic, C=0.1), 0.3),
                              Config("C=10", _with(_logistic, C=10.0), 0.5))),
    Algorithm("XGBoost", CLASSIFICATION, "tree", _xgboost, extra="xgboost", cost=1.5, threaded=True,
              more=(Config("depth 6, learning rate 0.05, 400 rounds",
                           _with(_xgboost, max_depth=6, learning_rate=0.05, n_estimators=400,
                                 min_child_weight=2), 4.0),)),
    Algorithm("Naive Bayes", CLASSIFICATION, "linear", _naive_bayes, balance=_equal_priors,
              cost=0.05),
    Algorithm("Neural Network (Sklearn)", CLASSIFICATION, "linear", _sk_network, cost=4.0,
              more=(Config("two layers of 128 and 64", _with(_sk_network, hidden=(128, 64),
                                                            alpha=1e-3), 8.0),)),
    Algorithm("Neural Network (TensorFlow)", CLASSIFICATION, "linear", _keras_network,
              extra="tensorflow", cost=6.0),
    Algorithm("Neural Network (PyTorch)", CLASSIFICATION, "linear", _torch_network, extra="torch",
              cost=5.0),
    Algorithm("Adaboost", CLASSIFICATION, "tree", _adaboost, balance=_balanced_stumps, cost=3.0),
    Algorithm(ENSEMBLE, CLASSIFICATION, None, None),
    Algorithm("Linear Regression", REGRESSION, "linear", _linear_regression, cost=0.05,
              more=(Config("ridge penalty 1", _ridge, 0.05),
                    Config("piecewise linear in each numeric column, 4 knots, ridge penalty "
                           "by leave-one-out", _hinged_ridge, 0.1))),
    Algorithm("GBT Regression", REGRESSION, "booster", _boosting(False),
              more=_leaf_configs(False) + _boosting_configs(False) + (POISSON_BOOSTING,),
              threaded=True),
    Algorithm("DTREE Regression", REGRESSION, "tree", _tree_regression, cost=0.2,
              more=(Config("depth 8, leaves of 10 rows",
                           _with(_tree_regression, min_samples_leaf=10, max_depth=8), 0.2),)),
    Algorithm("RF Regression", REGRESSION, "tree", _forest_regression, cost=4.0, threaded=True,
              more=(Config("half the features per split, leaves of 2 rows",
                           _with(_forest_regression, max_features=0.5, min_samples_leaf=2), 4.0),)),
]
# Classification has no gradient-boosting name of its own (XGBoost is that library, Adaboost
# another method): the histogram booster runs first and feeds the ensemble only.
BOOSTING = Algorithm("Gradient Boosting", CLASSIFICATION, "booster", _boosting(True),
                     balance=_booster_class_weights,
                     more=_leaf_configs(True) + _boosting_configs(True), named=False,
                     threaded=True)
ALGORITHMS: Dict[str, Algorithm] = {a.name: a for a in _ALL}


def names(task: str) -> List[str]:
    return [a.name for a in _ALL if a.task == task]


def _listing(task: str) -> str:
    return ", ".join(repr(n) for n in names(task))


def lookup(name: Any) -> Algorithm:
    """The algorithm of that name; an unknown name raises with the valid ones."""
    if isinstance(name, str):
        if name in ALGORITHMS:
            return ALGORITHMS[name]
        folded = " ".join(name.split()).casefold()
        for known, algorithm in ALGORITHMS.items():
            if known.casefold() == folded:
                return algorithm
    raise AlgorithmError(
        f"unknown prediction_algorithm {name!r}; for classification use "
        f"{_listing(CLASSIFICATION)}; for regression use {_listing(REGRESSION)}"
    )


def check_task(algorithm: Algorithm, task: str) -> None:
    if algorithm.task != task and algorithm.name != ENSEMBLE:
        raise AlgorithmError(
            f"'{algorithm.name}' is a {algorithm.task} algorithm but the task is {task}; "
            f"for {task} use {_listing(task)}"
        )


def base_algorithms(task: str) -> List[Algorithm]:
    """Every algorithm of the task except the ensemble, in their documented order."""
    return [a for a in _ALL if a.task == task and a.name != ENSEMBLE]


def search_plan(task: str) -> List[Algorithm]:
    """What the default search tries: the named learners and, for classification, the
    booster that only feeds the ensemble."""
    return ([BOOSTING] if task == CLASSIFICATION else []) + base_algorithms(task)


def set_threads(model: Any, rows: int) -> None:
    """Give a loaded model's estimators this machine's thread budget, not the trainer's."""
    members = getattr(model, "members_", None) or [model]
    for member in members:
        step = fitted_learner(member)
        if "n_jobs" in step.get_params(deep=False):
            step.set_params(n_jobs=_jobs(rows))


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
