"""The model store: the seal over a whole folder, who may have written it, what is opened."""

from __future__ import annotations

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from Kestrove.bi import settings
from Kestrove.bi.engine.errors import (
    CorruptModelError,
    IncompatibleModelError,
    ModelNotFoundError,
    SettingError,
    SlugError,
    UnsafeModelError,
)
from Kestrove.bi.master import KestroveQuillon
from Kestrove.bi.store import items, local, seal, slugs


def classification_frame(n=60):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x1": rng.normal(size=n), "color": rng.choice(["red", "blue"], size=n)})
    frame["label"] = np.where(frame["x1"] + (frame["color"] == "red") > 0.5, "yes", "no")
    return frame

POSIX = hasattr(os, "geteuid")
posix_only = pytest.mark.skipif(not POSIX, reason="owners and modes are POSIX notions")


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    directory = tmp_path_factory.mktemp("pristine")
    slug = KestroveQuillon(target="label", train_data=classification_frame(),
                           prediction_algorithm="Naive Bayes", model_directory=directory).fit()
    return directory, slug["model result"]["model_slug"]


@pytest.fixture
def stored(pristine, tmp_path):
    """A stored model of its own for each test, free to damage: (model directory, slug)."""
    source, slug = pristine
    shutil.copytree(source / slug, tmp_path / slug)
    return tmp_path, slug


def edit_metadata(folder: Path, **changes):
    meta = json.loads((folder / seal.METADATA).read_text())
    meta.update(changes)
    (folder / seal.METADATA).write_text(json.dumps(meta))


def flip_classes(folder: Path):
    meta = json.loads((folder / seal.METADATA).read_text())
    edit_metadata(folder, classes=meta["classes"][::-1])


def unsealed(folder: Path):
    # As an earlier version stored it: the objects' digest in the metadata, and no manifest.
    (folder / seal.MANIFEST).unlink()
    edit_metadata(folder, format=1, sha256=seal._sha256(folder / seal.OBJECTS))


def manifest_of_another(folder: Path):
    manifest = json.loads((folder / seal.MANIFEST).read_text())
    manifest["slug"] = "model-20240101-000000-0123456789abcdef"
    (folder / seal.MANIFEST).write_text(json.dumps(manifest))


@pytest.mark.parametrize("damage, error, message", [
    (flip_classes, CorruptModelError, "metadata.json of .* does not match its seal"),
    (lambda f: edit_metadata(f, app_type="regression"), CorruptModelError, "metadata.json .* does not match its seal"),
    (lambda f: (f / "extra.py").write_text("print(1)"), CorruptModelError, r"files that its seal does not cover \(extra.py\)"),
    (unsealed, IncompatibleModelError, "no manifest.json: it was stored by an earlier version.*train it again"),
    (manifest_of_another, CorruptModelError, "manifest.json of .* seals another item"),
], ids=["classes", "app_type", "extra-file", "unsealed", "foreign-manifest"])
def test_the_seal_covers_the_whole_folder(stored, damage, error, message):
    directory, slug = stored
    damage(directory / slug)
    for read in (items.read_metadata, items.load):
        with pytest.raises(error, match=message):
            read(directory, slug, "model")


def _give_away(folder: Path, monkeypatch):
    """The folder as another user's: really so when the tests run as root."""
    if os.geteuid() == 0:
        os.chown(folder, 54321, 54321)
    else:
        monkeypatch.setattr(local, "_euid", lambda: os.geteuid() + 1)


@posix_only
@pytest.mark.parametrize("change, message", [
    (lambda f, mp: os.chmod(f, 0o770), r"the folder .* writable by its group \(mode 0770\).*chmod -R go-w"),
    (lambda f, mp: os.chmod(f, 0o757), r"writable by all users .*chmod -R go-w"),
    (lambda f, mp: os.chmod(f / seal.METADATA, 0o622), r"the file .*metadata.json is writable by its group and all users"),
    (_give_away, r"belongs to .*, not to .*: a stored item is used only by its owner.*sudo chown -R"),
], ids=["group-writable", "world-writable", "file-writable", "other-owner"])
def test_a_folder_others_could_write_is_refused(stored, monkeypatch, change, message):
    directory, slug = stored
    change(directory / slug, monkeypatch)
    with pytest.raises(UnsafeModelError, match=message):
        items.read_metadata(directory, slug, "model")


def test_where_there_are_no_owners_or_modes_the_seal_alone_decides(stored, monkeypatch):
    # As on Windows: no user ids, so no owner or mode rule; the seal is still checked.
    directory, slug = stored
    monkeypatch.setattr(local, "_euid", lambda: None)
    os.chmod(directory / slug, 0o777)
    assert items.load(directory, slug, "model")[1]["slug"] == slug
    assert items.describe(directory, slug)["owner"] is None
    flip_classes(directory / slug)
    with pytest.raises(CorruptModelError, match="does not match its seal"):
        items.load(directory, slug, "model")


def _fifo(folder: Path):
    (folder / seal.METADATA).unlink()
    os.mkfifo(folder / seal.METADATA)


def _link(target):
    def replace(folder: Path):
        pointed = target(folder)
        (folder / seal.METADATA).unlink()
        os.symlink(pointed, folder / seal.METADATA)
    return replace


def _device(folder: Path):
    (folder / seal.METADATA).unlink()
    os.mknod(folder / seal.METADATA, stat.S_IFCHR | 0o600, os.makedev(1, 5))  # /dev/zero's numbers


def _folder_link(folder: Path):
    real = folder.parent / "elsewhere"
    folder.rename(real)
    os.symlink(real, folder)


def _sparse(name, size):
    def grow(folder: Path):
        with open(folder / name, "r+b") as f:
            f.truncate(size)
    return grow


@posix_only
@pytest.mark.parametrize("damage, message", [
    (_fifo, "metadata.json of .* is a FIFO"),
    (_link(lambda f: "/dev/zero"), "metadata.json of .* is a symbolic link"),
    pytest.param(_device, "metadata.json of .* is a character device",
                 marks=pytest.mark.skipif(not POSIX or os.geteuid() != 0, reason="only root makes device nodes")),
    (_link(lambda f: shutil.copy(f / seal.METADATA, f.parent / "outside.json")), "is a symbolic link"),
    (_folder_link, "is a symbolic link; a stored item is read from a folder of its own"),
    (_sparse(seal.METADATA, seal.MAX_RECORD_BYTES + 1), "metadata.json .* more than the limit"),
    (_sparse(seal.OBJECTS, 2 << 20), r"objects.skops .* more than the limit of 1048576 bytes \(KESTROVE_MAX_MODEL_MB\)"),
], ids=["fifo", "device-link", "device", "outside-link", "folder-link", "big-metadata", "big-objects"])
def test_only_regular_files_within_their_limit_are_opened(stored, monkeypatch, damage, message):
    directory, slug = stored
    monkeypatch.setenv("KESTROVE_MAX_MODEL_MB", "1")
    damage(directory / slug)
    outcome = []

    def read():
        try:
            items.load(directory, slug, "model")
        except Exception as exc:  # noqa: BLE001 - examined below
            outcome.append(exc)

    reader = threading.Thread(target=read, daemon=True)  # a FIFO would block it for good
    reader.start()
    reader.join(60)
    assert not reader.is_alive(), "loading hangs"
    assert len(outcome) == 1 and isinstance(outcome[0], UnsafeModelError), outcome
    assert re.search(message, str(outcome[0])), str(outcome[0])


def _staging(root: Path, tag: str, age_s: float = 0.0) -> Path:
    folder = root / f".{slugs.new_slug('model')}.{tag}.partial"
    folder.mkdir()
    (folder / seal.OBJECTS).write_bytes(b"half")
    if age_s:
        then = time.time() - age_s
        for path in (folder / seal.OBJECTS, folder):
            os.utime(path, (then, then))
    return folder


def test_the_next_save_removes_what_a_killed_save_left(stored):
    directory, _ = stored
    ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                           stdout=subprocess.PIPE, text=True, check=True)
    # Whether the saving process still runs is asked on POSIX only; elsewhere age decides.
    killed = _staging(directory, f"{local._host()}-{ended.stdout.strip()}.x1") if POSIX else None
    old = _staging(directory, "abc123", age_s=2 * local.STALE_AFTER_S)
    running = _staging(directory, f"{local._host()}-{os.getpid()}.x2")
    other_host = _staging(directory, f"00000000-{ended.stdout.strip()}.x3")
    KestroveQuillon(target="label", train_data=classification_frame(), prediction_algorithm="Naive Bayes",
                    model_directory=directory).fit()
    gone = [p for p in (killed, old) if p is not None]
    assert [p.exists() for p in gone] == [False] * len(gone)
    assert running.exists() and other_host.exists()  # saves that may still be running


@pytest.mark.parametrize("configure", [
    lambda missing, mp: {"model_directory": missing},
    lambda missing, mp: mp.setenv("KESTROVE_MODEL_DIR", str(missing)) or {},
], ids=["argument", "setting"])
def test_scoring_creates_no_folders(stored, tmp_path, monkeypatch, configure):
    _, slug = stored
    missing = tmp_path / "no" / "such" / "models"
    options = configure(missing, monkeypatch)
    with pytest.raises(ModelNotFoundError, match=r"the model directory .*models does not exist; give the model_directory"):
        KestroveQuillon(training_slug=slug, test_data=classification_frame(), **options).fit()
    assert not (tmp_path / "no").exists()


@pytest.mark.parametrize("slug, message", [
    ("model-\u0662\u0660\u0662\u0666\u0660\u0661\u0660\u0661-000000-0123456789abcdef", "'.*' holds characters other than ASCII"),
    ("model-20240101-000000-0123456789abcdef" + "0" * 60, "is 98 characters long .* at most 38"),
    (12, "must be text, not int"),
], ids=["arabic-digits", "too-long", "number"])
def test_a_slug_refusal_says_what_is_wrong(stored, slug, message):
    directory, _ = stored
    with pytest.raises(SlugError, match=f"^training_slug {message}"):
        items.read_metadata(directory, slug, "model")


def test_a_model_directory_may_be_a_url(stored, monkeypatch):
    directory, slug = stored
    # A file:// URL is a local folder, read with every local check.
    opened = items.open_store(directory.as_uri(), create=False)
    assert isinstance(opened, local.LocalStore) and opened.location() == directory
    if POSIX:
        os.chmod(directory / slug, 0o777)
        with pytest.raises(UnsafeModelError, match="writable by"):
            items.read_metadata(directory.as_uri(), slug, "model")
    assert not settings.is_url("C:\\models") and not settings.is_url(str(directory))
    monkeypatch.setenv("KESTROVE_MODEL_DIR", "s3://bucket/models")
    assert settings.model_dir() == "s3://bucket/models"  # not a path: "s3:/bucket/models"
    monkeypatch.setitem(sys.modules, "fsspec", None)  # as without the s3 extra
    with pytest.raises(SettingError, match=r'is a URL, which needs fsspec: pip install "Kestrove\[s3\]"'):
        items.read_metadata(None, slug, "model")


def test_a_stored_model_holds_its_fitted_parts_once_and_its_levels_as_text_blocks(tmp_path):
    import zipfile

    from Kestrove.bi.engine.algorithms import WeightedEnsemble
    from Kestrove.bi.engine.learners import lookup

    rng = np.random.default_rng(1)
    levels = 3000
    codes = rng.integers(0, levels, 6000)
    frame = pd.DataFrame({"x": rng.normal(size=6000), "plane": [f"N{i:05d}" for i in codes],
                          "gate": [f"G{i % 40}" if i % 7 else None for i in codes]})
    y = ((codes % 2 == 0) ^ (frame["x"] > 1)).astype(int).to_numpy()
    pipeline = lookup("Random Forest").pipeline(0, len(frame)).set_params(model__n_estimators=2)
    fitted = pipeline.fit(frame, y)
    ensemble = WeightedEnsemble.prefitted([fitted], [1.0], True, y)
    slug = items.save(tmp_path, "model", {"model": ensemble}, {})
    with zipfile.ZipFile(tmp_path / slug / seal.OBJECTS) as stored:
        schema = stored.getinfo("schema.json").file_size
    # Written out one entry each, the levels would cost about 650 bytes apiece per copy.
    assert schema < 200 * levels, schema
    objects, _ = items.load(tmp_path, slug, "model")
    batch = pd.DataFrame({"x": [0.0] * 4, "plane": ["N00002", "N00003", "never seen", "N00002"],
                          "gate": ["G2", None, "G2", None]})
    assert (objects["model"].predict_proba(frame) == ensemble.predict_proba(frame)).all()
    encoder = objects["model"].members_[0].steps[0][1]
    assert encoder.target_encoded_ == ["plane", "gate"]
    encoded = pd.DataFrame(encoder.transform(batch), columns=encoder.get_feature_names_out())
    # Levels still match: an even and an odd plane get values of their own, an unseen one
    # the prior; a missing gate is a level of its own, not the prior.
    plane, gate = encoded["plane"].to_numpy(), encoded["gate"].to_numpy()
    assert len({plane[0], plane[1], plane[2]}) == 3 and plane[0] == plane[3]
    prior = encoder.transformer_.named_transformers_["target"].target_mean_
    assert gate[1] != prior and gate[1] == gate[3]


def test_a_boosters_trees_are_stored_as_arrays_and_read_back_exactly(tmp_path):
    import zipfile

    from sklearn.ensemble import HistGradientBoostingClassifier

    from Kestrove.bi.engine.algorithms import CategoryBooster, _pack_trees, _unpack_trees

    rng = np.random.default_rng(0)
    X = np.c_[rng.normal(size=(1500, 4)), rng.integers(0, 6, 1500)]
    y = (X[:, 0] > 0).astype(int) + 2 * (X[:, 4] > 2) + (X[:, 1] > 1)  # 5 classes
    booster = CategoryBooster(HistGradientBoostingClassifier(
        max_iter=60, categorical_features=[4], random_state=0)).fit(X, y)
    slug = items.save(tmp_path, "model", {"model": booster}, {})
    with zipfile.ZipFile(tmp_path / slug / seal.OBJECTS) as stored:
        assert "TreePredictor" not in stored.read("schema.json").decode()
    loaded = items.load(tmp_path, slug, "model")[0]["model"]
    assert (loaded.predict_proba(X) == booster.predict_proba(X)).all()

    # Trees written where a pointer is 4 bytes wide read as this platform's.
    packed = _pack_trees(booster.booster_._predictors)
    nodes = packed["nodes"]
    narrow = np.dtype([(name, "<i4" if name == "feature_idx" else nodes.dtype[name])
                       for name in nodes.dtype.names])
    packed["nodes"] = nodes.astype(narrow)
    booster.booster_._predictors = _unpack_trees(packed)
    assert (booster.predict_proba(X) == loaded.predict_proba(X)).all()


def _node_damage():
    def inner(nodes):
        return np.flatnonzero(nodes["is_leaf"] == 0)

    def categorical(nodes):
        return np.flatnonzero((nodes["is_leaf"] == 0) & (nodes["is_categorical"] == 1))

    return [
        ("child past the nodes", lambda n: n["left"].__setitem__(inner(n)[0], len(n))),
        ("child loops back", lambda n: n["right"].__setitem__(inner(n)[-1], inner(n)[-1])),
        ("column past the features", lambda n: n["feature_idx"].__setitem__(inner(n)[0], 5)),
        ("negative column", lambda n: n["feature_idx"].__setitem__(inner(n)[0], -1)),
        ("category set past the sets", lambda n: n["bitset_idx"].__setitem__(categorical(n)[0], 10**6)),
    ]


@pytest.mark.parametrize("name, damage", _node_damage(), ids=[c[0] for c in _node_damage()])
def test_booster_trees_pointing_outside_themselves_are_refused(tmp_path, name, damage):
    # scikit-learn's compiled predictor follows these indices unchecked.
    import copy

    from sklearn.ensemble import HistGradientBoostingClassifier

    from Kestrove.bi.engine.algorithms import CategoryBooster

    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.normal(size=(600, 4)), columns=list("abcd"))
    X["cat__g"] = rng.integers(0, 6, 600).astype(float)  # split as categories
    y = (X["a"] > 0).astype(int) + X["cat__g"].isin([1, 4]).astype(int)
    booster = CategoryBooster(HistGradientBoostingClassifier(max_iter=5, random_state=0)).fit(X, y)
    damaged = copy.deepcopy(booster)
    trees = [tree for round_ in damaged.booster_._predictors for tree in round_]
    damage(next(t.nodes for t in trees if np.any(t.nodes["is_categorical"][t.nodes["is_leaf"] == 0])))
    slug = items.save(tmp_path, "model", {"model": damaged}, {})
    with pytest.raises(CorruptModelError, match="point outside their own nodes, columns or category sets"):
        items.load(tmp_path, slug, "model")


@pytest.mark.parametrize("field, value", [
    ("left_child", 10**6), ("right_child", 0), ("feature", 7), ("feature", -3),
], ids=["child-past-the-nodes", "child-loops-to-the-root", "column-past-the-features",
        "negative-column"])
def test_decision_trees_pointing_outside_themselves_are_refused(tmp_path, field, value):
    # Unchecked, scikit-learn's tree walk reads out of bounds (a crash) or loops forever.
    from sklearn.ensemble import RandomForestClassifier

    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    forest = RandomForestClassifier(n_estimators=3, max_depth=3, random_state=0).fit(X, X[:, 0] > 0)
    kept = items.save(tmp_path, "model", {"model": forest}, {})
    loaded = items.load(tmp_path, kept, "model")[0]["model"]
    assert (loaded.predict(X) == forest.predict(X)).all()
    tree = forest.estimators_[-1].tree_
    state = tree.__getstate__()
    nodes = state["nodes"].copy()
    nodes[field][0] = value
    tree.__setstate__(dict(state, nodes=nodes))
    slug = items.save(tmp_path, "model", {"model": forest}, {})
    with pytest.raises(CorruptModelError, match="decision tree whose nodes point outside"):
        items.load(tmp_path, slug, "model")
