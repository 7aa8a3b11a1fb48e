"""Kestrove: automated machine-learning jobs with a job log, and Holt-Winters forecasting.

The job classes live in :mod:`Kestrove.Quillon`; importing this package stays cheap and
imports none of them, nor scikit-learn: ``AutoClassifier`` and ``AutoRegressor`` load on
first use.
"""

from typing import TYPE_CHECKING

from ._version import __version__

if TYPE_CHECKING:  # for type checkers only: at run time they load on first use
    from .bi.engine.automl import AutoClassifier, AutoRegressor

__all__ = ["__version__", "load_model", "evaluate", "settings", "AutoClassifier", "AutoRegressor"]

_ESTIMATORS = ("AutoClassifier", "AutoRegressor")


def __getattr__(name):
    if name in _ESTIMATORS:
        from .bi.engine import automl

        return getattr(automl, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_ESTIMATORS))


def settings(**values):
    """A context in which ``KESTROVE_<NAME>`` settings take the values given by lowercase
    name, for this thread or task only: ``with Kestrove.settings(time_budget=40):``.

    An unknown name is a ``TypeError`` that names the known ones.
    """
    from .bi.settings import override

    return override(**values)


def load_model(slug, model_directory=None):
    """The stored model ``slug`` as a fitted scikit-learn estimator.

    It has ``predict``, ``predict_proba`` and ``classes_`` (classification models),
    ``feature_names_in_`` and ``metadata_``, and is loaded under the rules of a score run:
    the folder's seal, owner and mode are checked, and only trusted types are loaded.
    Its ``fit(X, y)`` trains the stored model's pipeline anew on ``X`` and ``y``.
    ``model_directory`` defaults to ``KESTROVE_MODEL_DIR``.
    """
    from .bi.engine.catalog import load_model as load

    return load(slug, model_directory)


def evaluate(slug, data, model_directory=None):
    """The figures of the stored model ``slug`` on labelled rows, as a dictionary.

    ``data`` is a DataFrame or a data file with the model's columns and its target column.
    ``figures`` holds the ranking metric and the usual ones (accuracy, balanced accuracy,
    log loss, ROC AUC, and precision, recall and f1 of the model's label level; R², RMSE and
    MAE for regression), ``per_class`` every class's precision, recall, f1 and ROC AUC,
    ``rows_used`` the rows judged and ``refused`` the others, counted by reason with the
    positions of the first few (the first data row is 1).
    """
    from .bi.engine.labelled import evaluate as measure

    return measure(slug, data, model_directory)
