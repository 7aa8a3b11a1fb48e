"""The store as its user sees it: listing, showing, removing, pruning and loading models."""

from __future__ import annotations

import json
import os
import shutil
from datetime import datetime, timedelta, timezone

import numpy as np
import pandas as pd
import pytest

import Kestrove
from Kestrove.bi.engine import catalog, fe
from Kestrove.bi.engine.errors import (CorruptModelError, DataError, IncompatibleModelError,
                                       ModelNotFoundError, SlugError)
from Kestrove.bi.master import KestroveQuillon
from Kestrove.bi.store import items, seal
from Kestrove.bi.store.slugs import new_slug


def frame(n=60, seed=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"x1": rng.normal(size=n), "color": rng.choice(["red", "blue"], size=n)})
    data["label"] = np.where(data["x1"] + (data["color"] == "red") > 0.5, "yes", "no")
    data["amount"] = 3 * data["x1"] + (data["color"] == "red") + rng.normal(scale=0.1, size=n)
    return data


def train(directory, target, algorithm, drop):
    result = KestroveQuillon(target=target, train_data=frame().drop(columns=drop),
                             prediction_algorithm=algorithm, model_directory=directory).fit()
    return result["model result"]["model_slug"]


@pytest.fixture(scope="module")
def shelf(tmp_path_factory):
    directory = tmp_path_factory.mktemp("shelf")
    slugs = {
        "classifier": train(directory, "label", "Naive Bayes", "amount"),
        "regressor": train(directory, "amount", "DTREE Regression", "label"),
        "fe": fe.engineer(frame().drop(columns="amount"), "label", None, directory, None)[2],
    }
    return directory, slugs


@pytest.fixture
def store(shelf, tmp_path):
    """A copy of the shelf for each test, free to change."""
    source, slugs = shelf
    for slug in slugs.values():
        shutil.copytree(source / slug, tmp_path / slug)
    return tmp_path, dict(slugs)


def scored(directory, slug, test):
    return KestroveQuillon(training_slug=slug, test_data=test, model_directory=directory).fit()[
        "score result"]["predicted data"]


def test_a_loaded_classifier_predicts_as_scoring_does(store):
    directory, slugs = store
    test = frame(25, seed=5).drop(columns=["label", "amount"])
    model = Kestrove.load_model(slugs["classifier"], model_directory=directory)
    out = scored(directory, slugs["classifier"], test)
    assert list(model.classes_) == ["no", "yes"] and list(model.feature_names_in_) == ["x1", "color"]
    np.testing.assert_array_equal(model.predict(test), out["predicted_label"])
    np.testing.assert_allclose(model.predict_proba(test), out[["probability_no", "probability_yes"]])
    with pytest.warns(UserWarning, match="X does not have valid feature names"):  # rows without names
        np.testing.assert_array_equal(model.predict(test[["x1", "color"]].to_numpy(dtype=object)),
                                      out["predicted_label"])
    with pytest.raises(DataError, match="X lacks columns the model was trained on: color"):
        model.predict(test.drop(columns="color"))


def test_a_loaded_regressor_predicts_as_scoring_does(store):
    directory, slugs = store
    test = frame(25, seed=6).drop(columns=["label", "amount"])
    model = Kestrove.load_model(slugs["regressor"], model_directory=directory)
    assert not hasattr(model, "predict_proba") and not hasattr(model, "classes_")
    np.testing.assert_allclose(model.predict(test), scored(directory, slugs["regressor"], test)["predicted_amount"])


@pytest.mark.parametrize("which, damage, error, message", [
    ("classifier", lambda f: _edit(f, classes=["yes", "no"]), CorruptModelError, "does not match its seal"),
    ("fe", None, SlugError, "names a feature-engineering run"),
    ("missing", None, ModelNotFoundError, "no stored model"),
])
def test_load_model_keeps_the_rules_of_scoring(store, which, damage, error, message):
    directory, slugs = store
    slug = slugs.get(which, "model-20240101-000000-0123456789abcdef")
    if damage:
        damage(directory / slug)
    with pytest.raises(error, match=message):
        Kestrove.load_model(slug, model_directory=directory)


def _edit(folder, **changes):
    meta = json.loads((folder / seal.METADATA).read_text())
    meta.update(changes)
    (folder / seal.METADATA).write_text(json.dumps(meta))


def _folder_bytes(folder):
    return sum(p.stat().st_size for p in folder.iterdir())


def test_listing_shows_each_item_and_what_is_wrong_with_it(store, tmp_path):
    directory, slugs = store
    damaged = new_slug("model")
    shutil.copytree(directory / slugs["classifier"], directory / damaged)
    (directory / damaged / seal.MANIFEST).unlink()
    (directory / "notes.txt").write_text("not an item")
    listed = {e.slug: e for e in catalog.entries(directory)}
    assert sorted(listed) == sorted([*slugs.values(), damaged])
    shown = {k: (listed[s].kind, listed[s].task, listed[s].algorithm, listed[s].metric, listed[s].problem)
             for k, s in slugs.items()}
    assert shown == {"classifier": ("model", "classification", "Naive Bayes", "accuracy", None),
                     "regressor": ("model", "regression", "DTREE Regression", "r2", None),
                     "fe": ("fe", "classification", None, None, None)}
    assert 0 <= listed[slugs["classifier"]].score <= 1
    assert all(e.bytes == _folder_bytes(directory / e.slug) > 0 for e in listed.values())
    if hasattr(os, "geteuid"):
        import pwd

        assert {e.owner for e in listed.values()} == {pwd.getpwuid(os.geteuid()).pw_name}
    assert listed[damaged].metadata is None and "no manifest.json" in listed[damaged].problem
    assert [e.kind for e in catalog.entries(directory, kind="fe")] == ["fe"]
    assert catalog.entries(tmp_path / "none") == [] and not (tmp_path / "none").exists()


def test_show_checks_the_whole_folder(store):
    directory, slugs = store
    slug = slugs["classifier"]
    assert catalog.entry(slug, directory).metadata["algorithm"] == "Naive Bayes"
    with open(directory / slug / seal.OBJECTS, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        last = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([last[0] ^ 1]))
    assert catalog.entry(slug, directory, whole=False).problem is None  # sizes only: a listing stays fast
    assert "objects.skops of" in catalog.entry(slug, directory).problem


def test_remove_and_prune(store):
    directory, slugs = store
    removed = catalog.remove(slugs["fe"], directory)
    assert removed.kind == "fe" and not (directory / slugs["fe"]).exists()
    with pytest.raises(ModelNotFoundError, match="nothing is stored as"):
        catalog.remove(slugs["fe"], directory)
    with pytest.raises(SlugError, match="is not a slug"):
        catalog.remove("../etc", directory)
    old = "model-20200101-000000-0123456789abcdef"  # damaged and old: pruned all the same
    (directory / old).mkdir()
    stale = directory / f".{old}.abc.partial"
    stale.mkdir()
    os.utime(stale, (0, 0))
    later = datetime.now(timezone.utc) + timedelta(days=1)
    assert [e.slug for e in catalog.prune(timedelta(days=30), directory, dry_run=True, now=later)] == [old]
    assert (directory / old).exists()
    assert [e.slug for e in catalog.prune(timedelta(days=30), directory, now=later)] == [old]
    assert sorted(p.name for p in directory.iterdir()) == sorted([slugs["classifier"], slugs["regressor"]])
    assert {e.slug for e in catalog.prune(timedelta(hours=1), directory, now=later)} == \
        {slugs["classifier"], slugs["regressor"]}
    assert list(directory.iterdir()) == []


@pytest.mark.parametrize("text, age", [
    ("30d", timedelta(days=30)), ("12h", timedelta(hours=12)), ("2w", timedelta(weeks=2)),
    ("1d12h", timedelta(days=1, hours=12)), ("90 M", timedelta(minutes=90)), ("45s", timedelta(seconds=45)),
    ("30", None), ("thirty days", None), ("-1d", None), ("", None), ("1y", None),
])
def test_ages(text, age):
    if age is None:
        with pytest.raises(ValueError, match="is not an age"):
            catalog.parse_age(text)
    else:
        assert catalog.parse_age(text) == age


# Our classes as the stored files of earlier releases name them: a file records each object's
# module and class, and loading imports that path again.
STORED_CLASS_PATHS = [
    "Kestrove.bi.engine.features.TabularEncoder",
    "Kestrove.bi.engine.algorithms.SoftVotingEnsemble",
    "Kestrove.bi.engine.algorithms.WeightedEnsemble",
    "Kestrove.bi.engine.algorithms.CategoryBooster",
    "Kestrove.bi.engine.algorithms.Hinges",
    "Kestrove.bi.engine.algorithms.Sampled",
    "Kestrove.bi.engine.lightboost.LeafBooster",
    "Kestrove.bi.engine.nets.TorchMLPClassifier",
    "Kestrove.bi.engine.nets.KerasMLPClassifier",
]


@pytest.mark.parametrize("path", STORED_CLASS_PATHS)
def test_stored_class_paths_still_name_their_classes(path):
    """Old files load, and new files record the same path, which loading trusts."""
    import importlib

    module, _, name = path.rpartition(".")
    cls = getattr(importlib.import_module(module), name)
    assert f"{cls.__module__}.{cls.__qualname__}" == path
    assert path in items.TRUSTED_TYPES


def test_a_model_stored_by_an_earlier_release_still_loads(tmp_path):
    import tarfile

    slug = "model-20261221-103310-26178df1eb4db3ed"
    with tarfile.open(os.path.join(os.path.dirname(__file__), "data", "naive_bayes_model.tgz")) as tar:
        # The safe extraction filter where this Python has it (3.12 warns without one).
        tar.extractall(tmp_path, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    try:
        model = Kestrove.load_model(slug, tmp_path)
    except IncompatibleModelError as exc:  # saved under scikit-learn 1.9 and numpy 2
        pytest.skip(str(exc))
    rows = pd.DataFrame({"x1": [-1.0, 0.0, 0.4, 1.0, 2.0],
                         "color": ["red", "blue", "red", "blue", "red"]})
    # What the release that stored it predicted for these rows.
    assert list(model.predict(rows)) == ["yes", "no", "yes", "yes", "yes"]
    np.testing.assert_allclose(model.predict_proba(rows)[:, 1],
                               [0.669609, 0.047236, 0.992612, 0.538141, 0.999962], atol=1e-6)
