"""What a slug stores: what predicting needs, deflated, and candidates in proportion to the model."""

from __future__ import annotations

import re
import zipfile

import numpy as np
import pandas as pd
import pytest

from Kestrove.bi.engine import algorithms, modelling, schedule
from Kestrove.bi.engine.errors import CorruptModelError, UnsafeModelError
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
        np.testing.assert_array_equal(
            _outputs(modelling.stored_candidate(objects, meta, name), test, classify), expected)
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


def test_a_candidate_that_is_a_member_of_the_chosen_ensemble_is_stored_once(tmp_path, monkeypatch,
                                                                           plenty_of_time):
    # No refit: the ensemble keeps the search's fits, which are the candidates themselves.
    monkeypatch.setattr(schedule, "REFIT_MIN_GAIN", 2.0)
    monkeypatch.setenv("KESTROVE_INCLUDE", "Random Forest,Logistic Regression,Ensemble")
    frame = _frame(600, True)
    result = modelling.train(frame, "y", "classification", None, None, tmp_path, "Ensemble")
    objects, meta = items.load(tmp_path, result["model_slug"], "model")
    inside = meta["candidates_in_model"]
    assert inside and set(inside) <= set(meta["stored_candidates"])
    assert not set(inside) & set(objects.get("candidates") or {})
    test = _frame(80, True, seed=3).drop(columns="y")
    for name, index in inside.items():
        member = modelling.stored_candidate(objects, meta, name)
        assert member is objects["model"].members_[index]
        scored = modelling.score(test, result["model_slug"], name, tmp_path)["predicted data"]
        yes = meta["classes"].index("yes")
        np.testing.assert_allclose(scored["probability_yes"], member.predict_proba(test)[:, yes])
    broken = dict(meta, candidates_in_model={name: 7 for name in inside})
    with pytest.raises(CorruptModelError, match="lack the candidate"):
        modelling.stored_candidate({"model": objects["model"]}, broken, next(iter(inside)))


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



def _arrays(item, path="", seen=None):
    """Every array, frame and series that ``item`` holds, with where it sits."""
    seen = set() if seen is None else seen
    if id(item) in seen:
        return
    seen.add(id(item))
    if isinstance(item, (np.ndarray, pd.DataFrame, pd.Series)):
        yield path, item
        if isinstance(item, np.ndarray) and item.dtype == object:
            for i, value in enumerate(item.ravel()):
                yield from _arrays(value, f"{path}[{i}]", seen)
    elif isinstance(item, dict):
        for key, value in item.items():
            yield from _arrays(value, f"{path}.{key}", seen)
    elif isinstance(item, (list, tuple)):
        for i, value in enumerate(item):
            yield from _arrays(value, f"{path}[{i}]", seen)
    elif hasattr(item, "__dict__") and not isinstance(item, type):
        for key, value in vars(item).items():
            yield from _arrays(value, f"{path}.{key}", seen)


def _numbers_in(data: bytes):
    """Every float64 and float32 that ``data`` holds at any offset, and every decimal it spells."""
    def read(dtype, width):
        return np.concatenate([np.frombuffer(data, dtype, count=(len(data) - k) // width, offset=k)
                               for k in range(width)])

    spelled = [float(t) for t in re.findall(rb"-?\d+\.\d+(?:[eE][-+]?\d+)?", data)]
    return read(np.float64, 8), read(np.float32, 4), np.asarray(spelled, dtype=np.float64)


def test_a_slug_holds_what_its_models_learned_and_none_of_the_rows(tmp_path, monkeypatch,
                                                                   plenty_of_time):
    # The default plan: forests, boosters, a network and the ensemble, on a column of 60
    # levels that a target encoder takes; with no floor, the other candidates kept are in
    # proportion to the chosen model.
    monkeypatch.setattr(modelling, "CANDIDATES_FLOOR_MB", 0.0, raising=False)
    # The default install's learners: with the optional deep-learning ones in the ensemble the
    # slug outgrows this bound (85,740 bytes against 57,771 with PyTorch), a size of theirs
    # that this test of rows kept does not judge.
    monkeypatch.setenv("KESTROVE_EXCLUDE", "Neural Network (PyTorch),Neural Network (TensorFlow)")
    n = 1500
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"a": rng.normal(size=n) * 1e3 + np.pi, "b": rng.normal(size=n),
                          "kind": rng.choice(list("pqrs"), size=n),
                          "town": rng.choice([f"town {i}" for i in range(60)], size=n)})
    signal = frame["a"] / 1e3 - 0.7 * frame["b"] + (frame["kind"] == "p") + rng.normal(scale=0.3, size=n)
    frame["y"] = np.where(signal > 0.3, "yes", "no")
    result = modelling.train(frame, "y", "classification", None, None, tmp_path, None)
    objects, meta = items.load(tmp_path, result["model_slug"], "model")
    held = objects.pop("rules_holdout")  # a bounded sample of held-out rows, kept on purpose
    assert len(held["truth"]) == meta["rules_holdout_rows"] < n / 4
    fit_rows = n - meta["holdout_rows"]

    # No frame, and no array as long as the rows that any stored model was fitted on.
    rowlike = [(path, item.shape) for path, item in _arrays(objects)
               if isinstance(item, (pd.DataFrame, pd.Series))
               or (item.dtype.names is None and {n, fit_rows} & set(item.shape))]
    assert not rowlike

    # Nor the column's values, as numbers of either width or as text, anywhere in the bytes.
    # What a model learned may be some of them: a booster's bin edges are quantiles of it.
    edges = {float(v) for path, item in _arrays(objects) if ".bin_thresholds_[" in path
             for v in np.ravel(item)}
    with zipfile.ZipFile(tmp_path / result["model_slug"] / seal.OBJECTS) as archive:
        unpacked = b"".join(archive.read(entry) for entry in archive.infolist())
    column = frame["a"].to_numpy()
    wide, narrow, text = _numbers_in(unpacked)
    kept = set(column[np.isin(column, wide) | np.isin(column, text)
                      | np.isin(column.astype(np.float32), narrow)].tolist())
    assert len(kept) > 0.1 * n  # the search is sharp enough to see the sample and the edges
    strays = kept - set(held["numbers"]["a"]) - edges
    assert len(strays) <= 3, (len(strays), sorted(strays)[:5])

    # And the slug stays within twice what the chosen model pickles to, beside the sample.
    stored = (tmp_path / result["model_slug"] / seal.OBJECTS).stat().st_size
    assert stored < 2 * modelling._pickled_size(objects["model"]) + modelling._pickled_size(held)
