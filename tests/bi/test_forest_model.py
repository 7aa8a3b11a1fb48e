"""A stored boosted forest's binary model is checked before its native loader reads it: a
damaged or hand-edited store is refused as damaged, never a crash of the process."""

from __future__ import annotations

import io
import pickle
import random
import struct
import subprocess
import sys
import textwrap
import zipfile

import numpy as np
import pytest

xgboost = pytest.importorskip("xgboost")

from Kestrove.bi.engine import ubjtree  # noqa: E402
from Kestrove.bi.engine.errors import CorruptModelError  # noqa: E402
from Kestrove.bi.store import items, seal  # noqa: E402

X = np.random.default_rng(0).normal(size=(300, 4))


@pytest.fixture(scope="module")
def forests():
    """A two-class and a three-class forest, with their boosters' pickled models."""
    made = {}
    for classes in (2, 3):
        y = (X[:, 0] > 0).astype(int) + (classes == 3) * (X[:, 2] > 1)
        model = xgboost.XGBClassifier(n_estimators=12, max_depth=3, tree_method="hist").fit(X, y)
        made[classes] = model, bytes(model.get_booster().__getstate__()["handle"])
    return made


def _decoded(raw):
    return ubjtree._decode(raw)


def _encoded(value) -> bytes:
    """Universal binary JSON of ``value``, as the loader reads it (ints as int64)."""
    out = bytearray()

    def put(v):
        if isinstance(v, bool):
            out.extend(b"T" if v else b"F")
        elif isinstance(v, int):
            out.extend(b"L" + v.to_bytes(8, "big", signed=True))
        elif isinstance(v, float):
            out.extend(b"D" + struct.pack(">d", v))
        elif isinstance(v, str):
            data = v.encode()
            out.extend(b"SL" + len(data).to_bytes(8, "big") + data)
        elif isinstance(v, list):
            out.extend(b"[")
            for item in v:
                put(item)
            out.extend(b"]")
        elif isinstance(v, dict):
            out.extend(b"{")
            for key, item in v.items():
                data = key.encode()
                out.extend(b"L" + len(data).to_bytes(8, "big") + data)
                put(item)
            out.extend(b"}")
        else:
            raise TypeError(type(v))

    put(value)
    return bytes(out)


def _tree0(doc):
    return doc["Model"]["learner"]["gradient_booster"]["model"]["trees"][0]


def _edit(change):
    def edit(raw):
        doc = _decoded(raw)
        change(doc)
        return _encoded(doc)
    return edit


CASES = [
    ("child out of range", _edit(lambda d: _tree0(d)["left_children"].__setitem__(0, 10**6)), "children"),
    ("child loops to the root", _edit(lambda d: _tree0(d)["left_children"].__setitem__(0, 0)), "children"),
    ("split column 10**6", _edit(lambda d: _tree0(d)["split_indices"].__setitem__(0, 10**6)), "column"),
    ("split column -5", _edit(lambda d: _tree0(d)["split_indices"].__setitem__(0, -5)), "column"),
    ("node count", _edit(lambda d: _tree0(d)["tree_param"].__setitem__("num_nodes", "2000000000")), "nodes"),
    ("tree count", _edit(lambda d: d["Model"]["learner"]["gradient_booster"]["model"]["gbtree_model_param"]
                         .__setitem__("num_trees", "2000000000")), "trees"),
    ("class of a tree", _edit(lambda d: d["Model"]["learner"]["gradient_booster"]["model"]["tree_info"]
                              .__setitem__(0, 7)), "class"),
    ("settings and model disagree", _edit(lambda d: d["Config"]["learner"]["learner_model_param"]
                                          .__setitem__("num_feature", "9")), "settings"),
    ("cut in half", lambda raw: raw[:len(raw) // 2], "ends"),
]


@pytest.mark.parametrize("name, damage, says", CASES, ids=[c[0] for c in CASES])
def test_a_damaged_forest_is_refused_before_its_loader_reads_it(forests, tmp_path, name, damage, says):
    model, raw = forests[3]
    assert _encoded(_decoded(raw)) != b"" and ubjtree.check_model(_encoded(_decoded(raw)), 4, 3) is None
    slug = items.save(tmp_path, "model", {"model": model}, {})
    folder = tmp_path / slug
    with zipfile.ZipFile(folder / seal.OBJECTS) as archive:
        entries = {info.filename: archive.read(info) for info in archive.infolist()}
    (binary,) = [n for n, data in entries.items() if data == raw]
    entries[binary] = damage(raw)
    rebuilt = io.BytesIO()
    with zipfile.ZipFile(rebuilt, "w") as archive:
        for entry, data in entries.items():
            archive.writestr(entry, data)
    (folder / seal.OBJECTS).write_bytes(rebuilt.getvalue())
    seal.seal(folder, slug)  # as a hand-edited folder, or an object rewritten with its manifest
    with pytest.raises(CorruptModelError, match="boosted forest is damaged"):
        items.load(tmp_path, slug, "model")
    with pytest.raises(CorruptModelError, match=says):
        ubjtree.check_model(damage(raw), 4, 3)


def test_a_sound_forest_loads_and_predicts_as_stored(forests, tmp_path):
    for classes, (model, raw) in forests.items():
        ubjtree.check_model(raw, 4, classes)
        slug = items.save(tmp_path, "model", {"model": model}, {})
        objects, _ = items.load(tmp_path, slug, "model")
        assert (objects["model"].predict_proba(X) == model.predict_proba(X)).all()
    assert not hasattr(xgboost.core.Booster.__setstate__, "original")  # the loader is as it was


# Whatever the check lets through, the native loader loads and predicts without dying.
LOADS = textwrap.dedent("""
    import pickle, sys
    import numpy as np
    import xgboost
    rows = np.random.default_rng(0).normal(size=(300, 4))
    for raw in pickle.load(sys.stdin.buffer):
        booster = xgboost.Booster()
        try:
            booster.__setstate__({"handle": bytearray(raw)})
            booster.predict(xgboost.DMatrix(rows))
        except Exception:
            pass
    print("survived")
""")


def test_fuzz_what_the_check_accepts_the_loader_survives(forests):
    _, raw = forests[3]
    accepted = []
    for seed in range(600):
        rng = random.Random(seed)
        damaged = bytearray(raw)
        kind = rng.randrange(4)
        if kind == 0:
            for _ in range(rng.randrange(1, 8)):
                damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        elif kind == 1:
            damaged = damaged[:rng.randrange(len(damaged))]
        elif kind == 2:
            at = rng.randrange(len(damaged) - 4)
            damaged[at:at + 4] = rng.choice([b"\xff\xff\xff\x7f", b"\x00\x00\x00\x80", b"\xff\xff\xff\xff"])
        else:
            at = rng.randrange(len(damaged) - 8)
            damaged[at:at + 8] = bytes(rng.randrange(256) for _ in range(8))
        try:
            ubjtree.check_model(damaged, 4, 3)
        except CorruptModelError:
            continue
        accepted.append(bytes(damaged))
    assert 0 < len(accepted) < 600  # some damage is harmless (a weight); most is not
    run = subprocess.run([sys.executable, "-c", LOADS], input=pickle.dumps(accepted), capture_output=True,
                         timeout=300)
    assert run.returncode == 0 and b"survived" in run.stdout, (run.returncode, run.stderr[-500:])
