"""The algorithms that callers may name, with the estimator and encoding each one uses."""

from __future__ import annotations

import contextlib
import importlib
import inspect
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.pipeline import Pipeline
from sklearn.utils.validation import check_is_fitted

from . import cores
from .errors import AlgorithmError, MissingExtraError
from .features import TabularEncoder
from .task import CLASSIFICATION, REGRESSION

ENSEMBLE = "Ensemble"
ENSEMBLE_SIZE = 3
PARALLEL_ROWS = 5_000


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
class Algorithm:
    name: str
    task: str
    encoding: Optional[str]  # "linear" or "tree"; None for the ensemble
    make: Optional[Callable[[int, int], Any]]  # (seed, rows) -> unfitted estimator
    extra: Optional[str] = None  # pip extra and module that the estimator needs
    # (estimator, number of classes) -> the estimator weighting every class alike, for
    # targets with a rare class; None where the learner has no such setting.
    balance: Optional[Callable[[Any, int], Any]] = None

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

    def estimator(self, seed: int, rows: int, balanced_classes: Optional[int] = None) -> Any:
        """The estimator; with ``balanced_classes``, its class-weighted configuration."""
        made = self.make(seed, rows)
        if balanced_classes is not None:
            if self.balance is None:
                raise ValueError(f"'{self.name}' has no class-weighted configuration")
            made = self.balance(made, balanced_classes)
        return made

    def pipeline(self, seed: int, rows: int, balanced_classes: Optional[int] = None) -> Pipeline:
        return Pipeline([("encode", TabularEncoder(kind=self.encoding)),
                         ("model", self.estimator(seed, rows, balanced_classes))])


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


def _jobs(rows: int) -> int:
    # Worker threads only pay off once there is real work per tree.
    return cores.available() if rows >= PARALLEL_ROWS else 1


def _random_forest(seed, rows):
    from sklearn.ensemble import RandomForestClassifier

    return RandomForestClassifier(n_estimators=100, n_jobs=_jobs(rows), random_state=seed)


def _logistic(seed, rows):
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression(max_iter=2000, random_state=seed)


def _naive_bayes(seed, rows):
    from sklearn.naive_bayes import GaussianNB

    return GaussianNB()


def _sk_network(seed, rows):
    from sklearn.neural_network import MLPClassifier

    # Early stopping's held-back rows cost small data more accuracy than the time it saves;
    # on big data it ends the passes once they stop paying.
    big = rows >= PARALLEL_ROWS
    return MLPClassifier(hidden_layer_sizes=(64,), max_iter=40 if big else 100,
                         early_stopping=big, random_state=seed)


def _adaboost(seed, rows):
    from sklearn.ensemble import AdaBoostClassifier

    options: Dict[str, Any] = {}
    default = inspect.signature(AdaBoostClassifier).parameters.get("algorithm")
    if default is not None and default.default not in ("SAMME", "deprecated"):
        # Older releases default to SAMME.R, which later ones dropped; pin the lasting one.
        options["algorithm"] = "SAMME"
    return AdaBoostClassifier(n_estimators=50, random_state=seed, **options)


def _xgboost(seed, rows):
    from xgboost import XGBClassifier

    return XGBClassifier(n_estimators=200, learning_rate=0.1, max_depth=4, subsample=0.9,
                         colsample_bytree=0.9, tree_method="hist", n_jobs=_jobs(rows),
                         random_state=seed, verbosity=0)


def _class_weights(estimator, classes):
    return estimator.set_params(class_weight="balanced")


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


def _linear_regression(seed, rows):
    from sklearn.linear_model import LinearRegression

    return LinearRegression()


def _gbt_regression(seed, rows):
    from sklearn.ensemble import GradientBoostingRegressor

    return GradientBoostingRegressor(random_state=seed)


def _tree_regression(seed, rows):
    from sklearn.tree import DecisionTreeRegressor

    return DecisionTreeRegressor(min_samples_leaf=5, random_state=seed)


def _forest_regression(seed, rows):
    from sklearn.ensemble import RandomForestRegressor

    return RandomForestRegressor(n_estimators=100, n_jobs=_jobs(rows), random_state=seed)


_ALL = [
    Algorithm("Random Forest", CLASSIFICATION, "tree", _random_forest, balance=_class_weights),
    Algorithm("Logistic Regression", CLASSIFICATION, "linear", _logistic, balance=_class_weights),
    Algorithm("XGBoost", CLASSIFICATION, "tree", _xgboost, extra="xgboost"),
    Algorithm("Naive Bayes", CLASSIFICATION, "linear", _naive_bayes, balance=_equal_priors),
    Algorithm("Neural Network (Sklearn)", CLASSIFICATION, "linear", _sk_network),
    Algorithm("Neural Network (TensorFlow)", CLASSIFICATION, "linear", _keras_network,
              extra="tensorflow"),
    Algorithm("Neural Network (PyTorch)", CLASSIFICATION, "linear", _torch_network, extra="torch"),
    Algorithm("Adaboost", CLASSIFICATION, "tree", _adaboost, balance=_balanced_stumps),
    Algorithm(ENSEMBLE, CLASSIFICATION, None, None),
    Algorithm("Linear Regression", REGRESSION, "linear", _linear_regression),
    Algorithm("GBT Regression", REGRESSION, "tree", _gbt_regression),
    Algorithm("DTREE Regression", REGRESSION, "tree", _tree_regression),
    Algorithm("RF Regression", REGRESSION, "tree", _forest_regression),
]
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
    if algorithm.task != task:
        raise AlgorithmError(
            f"'{algorithm.name}' is a {algorithm.task} algorithm but the task is {task}; "
            f"for {task} use {_listing(task)}"
        )


def base_algorithms(task: str) -> List[Algorithm]:
    """Every algorithm of the task except the ensemble, in their documented order."""
    return [a for a in _ALL if a.task == task and a.name != ENSEMBLE]


def set_threads(model: Any, rows: int) -> None:
    """Give a loaded model's estimators this machine's thread budget, not the trainer's."""
    members = getattr(model, "members_", None) or [model]
    for member in members:
        step = member.steps[-1][1] if isinstance(member, Pipeline) else member
        if "n_jobs" in step.get_params(deep=False):
            step.set_params(n_jobs=_jobs(rows))


def extras_of(model: Any) -> List[str]:
    """The optional libraries that a fitted pipeline or ensemble needs to predict."""
    found = set()
    members = getattr(model, "members_", None) or [model]
    for member in members:
        step = member.steps[-1][1] if isinstance(member, Pipeline) else member
        module = type(step).__module__
        if module.startswith("xgboost"):
            found.add("xgboost")
        elif type(step).__name__ == "TorchMLPClassifier":
            found.add("torch")
        elif type(step).__name__ == "KerasMLPClassifier":
            found.add("tensorflow")
    return sorted(found)
