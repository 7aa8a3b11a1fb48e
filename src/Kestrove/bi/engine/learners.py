"""The learners that callers may name: each one's estimator, encoding and configurations,
and the lookup of a learner by name.
"""

from __future__ import annotations

import inspect
from typing import Any, Dict, List, Tuple

import numpy as np
from sklearn.pipeline import Pipeline

from .algorithms import (ENSEMBLE, PARALLEL_ROWS, Algorithm, CategoryBooster, Config, Hinges,
                         Sampled, jobs_for_rows)
from .errors import AlgorithmError
from .task import CLASSIFICATION, REGRESSION


# Past this many rows the network stops its passes early and makes fewer of them.
FOREST_SAMPLE_ROWS = 200_000
# Past this many rows each tree of a forest grows on a sample of about this size, with
# leaves of a few rows: full-depth trees on every row take minutes, and a forest of them on
# 10^5 rows holds some 700 MB, kept through the search for the ensemble.
FOREST_TREE_ROWS = 50_000


def _forest_settings(seed, rows, options):
    settings: Dict[str, Any] = dict(n_estimators=100, n_jobs=jobs_for_rows(rows), random_state=seed)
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

    # From scikit-learn 1.10 the penalty is alpha = 1 / C (C deprecated) and the solver is
    # chosen for the data unless named; lbfgs is what earlier releases used by default.
    if "alpha" in LogisticRegression().get_params():
        return LogisticRegression(alpha=1.0 / C, solver="lbfgs", max_iter=2000, random_state=seed)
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
                    colsample_bytree=0.9, tree_method="hist", n_jobs=jobs_for_rows(rows),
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
        settings: Dict[str, Any] = dict(classify=classify, n_jobs=jobs_for_rows(rows), random_state=seed)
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
