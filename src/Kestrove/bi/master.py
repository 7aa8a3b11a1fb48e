"""The modelling engine that the model jobs hand their work to.

``KestroveQuillon(...).fit()`` trains (when ``train_data`` is given), stores the chosen model
under ``model_directory/<slug>/`` and scores ``test_data`` with that model or with the one
named by ``training_slug``. The work itself lives in :mod:`Kestrove.bi.engine`; this module
imports nothing heavy, so that loading the job façade stays fast.

Creating one is where a job's work starts: it first writes out the job-log rows and mail that
the local journal kept while the database was away (``KESTROVE_REPLAY_ON_START``).
"""

from __future__ import annotations

import logging
from typing import Any, Dict, Optional

from . import database
from .engine.errors import DataError, out_of_memory

logger = logging.getLogger(__name__)


class KestroveQuillon:
    """Train, store and score models.

    Parameters
    ----------
    target : str, optional
        Column of ``train_data`` to predict; required for training.
    training_slug : str, optional
        Slug of a stored model, to score ``test_data`` without training.
    label_level : optional
        Class the classification metrics refer to; the most frequent class by default.
    app_type : {"classification", "regression"}, optional
        Detected from the target when not given.
    prediction_algorithm : str, optional
        One of the documented algorithm names; the best one by cross-validation when not given.
    train_data, test_data : DataFrame or path, optional
        A DataFrame or a CSV, TSV, Parquet or JSON file.
    platform : str, optional
        Name of the platform the job runs on; recorded with the model.
    model_directory : str or path, optional
        Folder that holds the stored models; the package's model folder by default.
    include, exclude : list of str, optional
        Learners the search may try, or may not, named as the leaderboard shows them
        ("Random Forest", "Ensemble", ...); default: KESTROVE_INCLUDE and KESTROVE_EXCLUDE
        (comma-separated), else every learner. They apply when no prediction_algorithm is
        named.

    ``fit()`` returns ``{"model result": {...}}`` after training, ``{"score result": {...}}``
    after scoring, or both. The score result's "metadata" (also the predicted frame's
    ``attrs["kestrove"]``) counts, by column, the category values that training never saw,
    and the text in columns that were numbers in training; both are scored as missing values.
    """

    def __init__(self, target: Any = None, training_slug: Optional[str] = None,
                 label_level: Any = None, app_type: Optional[str] = None,
                 prediction_algorithm: Optional[str] = None, train_data: Any = None,
                 test_data: Any = None, platform: Optional[str] = None,
                 model_directory: Any = None, include: Any = None, exclude: Any = None):
        database.replay_at_job_start()  # rows kept while the database was away go in first
        self.target = target
        self.training_slug = training_slug
        self.label_level = label_level
        self.app_type = app_type
        self.prediction_algorithm = prediction_algorithm
        self.train_data = train_data
        self.test_data = test_data
        self.platform = platform
        self.model_directory = model_directory
        self.include = include
        self.exclude = exclude

    def fit(self) -> Dict[str, Dict[str, Any]]:
        if self.train_data is None and self.test_data is None:
            raise DataError("nothing to do: give train_data to train, test_data to score, or both")
        if self.train_data is not None and self.training_slug is not None:
            raise DataError("give either train_data (to train a new model) or training_slug, not both")
        if self.train_data is None and self.training_slug is None:
            raise DataError("scoring test_data needs the training_slug of a stored model")

        from .engine import modelling

        result: Dict[str, Dict[str, Any]] = {}
        slug = self.training_slug
        if self.train_data is not None:
            try:
                result["model result"] = modelling.train(
                    self.train_data, self.target, self.app_type, self.label_level,
                    self.prediction_algorithm, self.model_directory, self.platform,
                    include=self.include, exclude=self.exclude,
                )
            except MemoryError as error:
                raise out_of_memory(error, "training") from error
            slug = result["model result"]["model_slug"]
        if self.test_data is not None:
            try:
                result["score result"] = modelling.score(
                    self.test_data, slug, self.prediction_algorithm, self.model_directory,
                )
            except MemoryError as error:
                raise out_of_memory(error, "scoring") from error
        return result
