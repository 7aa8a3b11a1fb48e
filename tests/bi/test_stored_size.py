"""What a slug stores: what predicting needs, deflated, and candidates in proportion to the model."""

from __future__ import annotations

import zipfile

import numpy as np
import pandas as pd
import pytest

from Kestrove.bi.engine import algorithms, modelling
from Kestrove.bi.engine.errors import UnsafeModelError
from Kestrove.bi.store import items, seal


def _frame(n: int, classify: bool, seed: int = 0, noise: float = 0.3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                          "kind": rng.choice(["p", "q", "r"], size=n)})
    signal = frame["a"] - 0.7 * frame["b"] + (frame["kind"] == "p") + rng.normal(scale=noise, size=n)
    frame["y"] = np.where(signal > 0.3, "yes", "no") if classify else signal
    return frame


def _outputs(model, X, classify: bool) -> np.ndarray:
    return np.asarray(model.predict_proba(X) if classify else model.predict(X))


@pytest.fixture
def plenty_of_time(monkeypatch):
    # Every planned step runs: no decision hinges on how fast this machine is.
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "3600")
    monkeypatch.setenv("KESTROVE_PROGRESS", "0")


@pytest.mark.parametrize("app_type, learners", [
    ("classification", "Neural Network (Sklearn),Random Forest,Logistic Regression,Ensemble"),
    ("regression", "RF Regression,Linear Regression,DTREE Regression,Ensemble"),
])
def test_a_stored_model_predicts_row_for_row_as_the_one_in_memory(
        tmp_path, monkeypatch, plenty_of_time, app_type, learners):
    classify = app_type == "classification"
    frame = _frame(300, classify)
    test = _frame(120, classify, seed=5).drop(columns="y")
    monkeypatch.setenv("KESTROVE_INCLUDE", learners)
    before = []
    original = modelling.lean

    def lean(objects, *args):
        # The chosen model, then the candidates: their outputs before anything is dropped.
        if not args:  # not its own calls on what the objects hold
            models = objects if isinstance(objects, dict) else {"model": objects}
            before.append({name: _outputs(m, test, classify) for name, m in models.items()})
        return original(objects, *args)

    monkeypatch.setattr(modelling, "lean", lean)
    result = modelling.train(frame, "y", app_type, None, None, tmp_path, None)
    objects, meta = items.load(tmp_path, result["model_slug"], "model")
    assert len(before) == 2 and meta["stored_candidates"]
    np.testing.assert_array_equal(_outputs(objects["model"], test, classify), before[0]["model"])
    assert sorted(before[1]) == meta["stored_candidates"]
    for name, expected in before[1].items():
        np.testing.assert_array_equal(_outputs(objects["candidates"][name], test, classify), expected)
    if classify:  # the network lost its optimiser state, which only further fitting reads
        network = next(m for m in [objects["model"], *objects["candidates"].values()]
                       if "MLPClassifier" in repr(m))
        assert not hasattr(algorithms.fitted_learner(network), "_optimizer")


def test_a_slug_stores_candidates_in_proportion_to_its_chosen_model(tmp_path, monkeypatch,
                                                                     plenty_of_time):
    # Near-noiseless linear classes: the linear model wins, the forest grows thousands of
    # nodes. With no floor, the relative rule alone decides what else is stored.
    monkeypatch.setattr(modelling, "CANDIDATES_FLOOR_MB", 0.0, raising=False)
    monkeypatch.setenv("KESTROVE_INCLUDE", "Logistic Regression,Random Forest")
    frame = _frame(3000, True, noise=0.02)
    result = modelling.train(frame, "y", "classification", None, None, tmp_path, None)
    objects, meta = items.load(tmp_path, result["model_slug"], "model")
    assert meta["algorithm"] == "Logistic Regression"
    model_bytes = modelling._pickled_size(objects["model"])
    stored = (tmp_path / result["model_slug"] / seal.OBJECTS).stat().st_size
    # Beside the model: the hold-out sample that the rules are checked on, and skops' schema.
    kept = model_bytes + modelling._pickled_size(objects["rules_holdout"])
    assert stored <= 2 * kept, (stored, kept)
    assert meta["candidates_left_out"] == ["Random Forest"]
    assert meta["candidates_cap_mb"] == pytest.approx(model_bytes / 1e6, rel=0.1)


def test_objects_are_deflated_and_a_file_unpacking_past_the_limit_is_refused(tmp_path, monkeypatch):
    objects = {"model": {"weights": np.zeros(400_000)}}
    slug = items.save(tmp_path, "model", objects, {})
    path = tmp_path / slug / seal.OBJECTS
    with zipfile.ZipFile(path) as archive:
        entries = archive.infolist()
    assert {e.compress_type for e in entries} == {zipfile.ZIP_DEFLATED}
    assert path.stat().st_size < sum(e.file_size for e in entries) / 10
    loaded, _ = items.load(tmp_path, slug, "model")
    np.testing.assert_array_equal(loaded["model"]["weights"], objects["model"]["weights"])
    # 3.2 MB of zeros in a file of a few kilobytes: under the file limit, over it once unpacked.
    monkeypatch.setenv("KESTROVE_MAX_MODEL_MB", "1")
    with pytest.raises(UnsafeModelError, match=r"unpack to 320\d{4} bytes, more than the limit of 1048576"):
        items.load(tmp_path, slug, "model")

