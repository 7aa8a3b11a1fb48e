"""Kestrove: automated machine-learning jobs with a job log, and Holt-Winters forecasting.

The job classes live in :mod:`Kestrove.Quillon`; importing this package stays cheap and
imports none of them.
"""

from ._version import __version__

__all__ = ["__version__", "load_model"]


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
