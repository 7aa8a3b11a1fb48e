"""The deep-learning classifiers: folds trained side by side on threads stay apart."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest


def test_keras_folds_on_threads_each_train_a_model_of_their_own():
    pytest.importorskip("tensorflow")
    from Kestrove.bi.engine.nets import KerasMLPClassifier

    rng = np.random.default_rng(0)
    X = rng.normal(size=(240, 4)).astype(np.float32)
    y = np.where(X[:, 0] + X[:, 1] > 0, "p", "q")
    alone = KerasMLPClassifier(random_state=1).fit(X, y).predict_proba(X)
    # The compiled model is cached by shape: two fits at once must not train one model.
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda _: KerasMLPClassifier(random_state=1).fit(X, y)
                                 .predict_proba(X), range(4)))
    for proba in together:
        assert np.isfinite(proba).all()
        np.testing.assert_allclose(proba, alone, atol=1e-4)
