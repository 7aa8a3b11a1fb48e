"""The feature-engineering component that the feature-engineering jobs hand their work to.

``auto_feature_engineering()`` encodes a training frame twice, for linear models and for
tree models, and stores the fitted encoders under a new slug;
``auto_feature_engineering_test()`` applies the encoders stored under ``fe_slug`` to test
data. The work lives in :mod:`Kestrove.bi.engine`; this module imports nothing heavy.

Creating one is where a job's work starts: it first writes out the job-log rows and mail that
the local journal kept while the database was away (``KESTROVE_REPLAY_ON_START``).
"""

from __future__ import annotations

from typing import Any, Optional

from . import database


class preprocessing:  # noqa: N801 - the name callers know
    """Automatic feature engineering.

    Parameters
    ----------
    df : DataFrame or path
        The data: training data with the target column, or test data.
    target : str, optional
        The target column, kept unchanged in both output frames; required for training.
    app_type : {"classification", "regression"}, optional
        Checked against the target, or detected from it; recorded with the encoders.
    fe_slug : str, optional
        Slug of a training run, for ``auto_feature_engineering_test()``.
    platform : str, optional
        Name of the platform the job runs on; recorded with the encoders.
    model_directory : str or path, optional
        Folder that holds the stored encoders; the package's model folder by default.
    """

    def __init__(self, df: Any = None, target: Any = None, app_type: Optional[str] = None,
                 fe_slug: Optional[str] = None, platform: Optional[str] = None,
                 model_directory: Any = None):
        database.replay_at_job_start()  # rows kept while the database was away go in first
        self.df = df
        self.target = target
        self.app_type = app_type
        self.fe_slug = fe_slug
        self.platform = platform
        self.model_directory = model_directory

    def auto_feature_engineering(self):
        """``(linear_df, tree_df, slug_string)`` for the training frame ``df``."""
        from .engine import fe
        from .engine.errors import out_of_memory

        try:
            return fe.engineer(self.df, self.target, self.app_type, self.model_directory,
                               self.platform)
        except MemoryError as error:
            raise out_of_memory(error, "engineering features") from error

    def auto_feature_engineering_test(self):
        """``(linear_df, tree_df)`` for the test frame ``df``, with the encoders of ``fe_slug``."""
        from .engine import fe
        from .engine.errors import out_of_memory

        try:
            return fe.engineer_test(self.df, self.fe_slug, self.model_directory)
        except MemoryError as error:
            raise out_of_memory(error, "applying the feature engineering") from error
