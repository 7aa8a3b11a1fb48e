"""A stored model that was never loaded answers as an unfitted scikit-learn estimator."""

import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from Kestrove.bi.engine.catalog import StoredClassifier, StoredRegressor


@pytest.mark.parametrize("kind, method", [(StoredClassifier, "predict"), (StoredClassifier, "predict_proba"),
                                          (StoredRegressor, "predict")])
def test_an_unloaded_copy_raises_not_fitted(kind, method, tmp_path):
    # clone() keeps the slug and the folder and drops what loading set, as in a pipeline before fit
    model = clone(kind(slug="model-20260101-000000-abcdef", model_directory=str(tmp_path)))
    with pytest.raises(NotFittedError, match="not fitted yet"):
        getattr(model, method)(pd.DataFrame({"x1": [1.0]}))
