"""A leaf-wise booster's model text is checked before LightGBM reads it.

LightGBM aborts the process, reads out of bounds or asks for gigabytes on a damaged text,
so a damaged or hand-edited store must be refused in Python, as a damaged model. The cases
are real texts with one thing changed; a subprocess shows what LightGBM does with them
unchecked, and a seeded corpus of random mutations checks that the check and LightGBM
together never crash.
"""

from __future__ import annotations

import copy
import json
import random
import re
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("lightgbm")

from Kestrove.bi.engine.errors import CorruptModelError  # noqa: E402
from Kestrove.bi.engine.lightboost import LeafBooster  # noqa: E402
from Kestrove.bi.engine.treetext import check_model_text  # noqa: E402
from Kestrove.bi.store import items  # noqa: E402

ROWS = 400


def frame(classes: int, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(ROWS, 3)), columns=list("abc"))
    data["cat__g"] = rng.integers(0, 9, ROWS).astype(float)  # category codes, as encoded
    data.loc[rng.random(ROWS) < 0.05, "a"] = np.nan
    signal = data["b"] + 2.0 * data["cat__g"].isin([1, 4, 7]) + np.nan_to_num(data["a"])
    if classes:
        return data.assign(y=pd.qcut(signal + rng.normal(0, 0.2, ROWS), classes, labels=False))
    return data.assign(y=signal + rng.normal(0, 0.2, ROWS))


def fitted(classes: int) -> tuple:
    data = frame(classes)
    X, y = data.drop(columns="y"), data["y"].to_numpy()
    model = LeafBooster(classify=bool(classes), num_leaves=7, min_child_samples=10,
                        max_rounds=4, learning_rate=0.3).fit(X, y)
    return model, X


@pytest.fixture(scope="module")
def boosters():
    """Fitted boosters by number of classes (0 for a regressor), with their rows."""
    return {classes: fitted(classes) for classes in (0, 2, 3)}


def retally(text: str) -> str:
    """``text`` with its tree_sizes set to what its trees now measure."""
    start = text.index("\n\n") + 2
    end = text.index("end of trees")
    blocks = re.findall(r"Tree=.*?\n\n\n", text[start:end], flags=re.S)
    sizes = " ".join(str(len(b)) for b in blocks)
    return re.sub(r"^tree_sizes=.*$", "tree_sizes=" + sizes, text[:start], count=1,
                  flags=re.M) + text[start:]


def first(pattern: str, replacement: str, sizes_kept: bool = True):
    """A change of the first line that ``pattern`` matches, tree sizes kept true to it."""
    def mutate(text: str) -> str:
        changed, n = re.subn(pattern, replacement, text, count=1, flags=re.M)
        assert n == 1, pattern
        return retally(changed) if sizes_kept else changed
    return mutate


def first_category_split(text: str) -> str:
    """A category split that points past the tree's category sets."""
    tree = text.index("num_cat=1")  # a tree with one category set
    line = text.index("threshold=", tree)
    end = text.index("\n", line)
    values = text[line + len("threshold="):end].split(" ")
    types = re.search(r"^decision_type=(.*)$", text[tree:], flags=re.M).group(1).split(" ")
    values[types.index("1")] = "3"
    return retally(text[:line] + "threshold=" + " ".join(values) + text[end:])


# Each way of damaging the text, and what LightGBM does with it unchecked: "abort" (its
# parse fails in a thread and ends the process), "memory" (a wild allocation) or None (it
# reads outside its arrays: by what lies there it answers, crashes or walks forever).
CASES = [
    ("feature 10^6", first(r"^split_feature=\d+", "split_feature=1000000"), None),
    ("feature -5", first(r"^split_feature=\d+", "split_feature=-5"), None),
    ("child out of range", first(r"^left_child=\S+", "left_child=50"), None),
    ("leaf out of range", first(r"^right_child=\S+", "right_child=-50"), None),
    ("2*10^9 leaves", first(r"^num_leaves=\d+", "num_leaves=2000000000"), "abort"),
    ("wrong tree sizes", first(r"^tree_sizes=(\d+)", r"tree_sizes=1\1", sizes_kept=False), "abort"),
    ("cut in half", lambda text: text[:len(text) // 2], "abort"),
    ("categorical decision type", first(r"^decision_type=\d+", "decision_type=1"), None),
    ("2*10^9 classes", first(r"^num_class=3", "num_class=2000000000"), "memory"),
    ("2*10^9 trees a round", first(r"^num_tree_per_iteration=3",
                                   "num_tree_per_iteration=2000000000"), None),
    ("category set out of range", first_category_split, None),
]
IDS = [case[0] for case in CASES]


def damaged(model: LeafBooster, text: str) -> LeafBooster:
    """A copy of a fitted booster holding ``text``, as a damaged store would give it back."""
    copied = copy.copy(model)
    copied.__dict__.pop("_booster", None)
    copied.model_text_ = text
    return copied


def test_real_texts_pass_the_check_and_the_store(boosters, tmp_path):
    for classes, (model, X) in boosters.items():
        check_model_text(model.model_text_, X.shape[1], max(classes, 1), max_leaves=7,
                         max_rounds=model.n_iter_)
        slug = items.save(tmp_path, "model", {"model": model}, {"app_type": "test"})
        loaded = items.load(tmp_path, slug, "model")[0]["model"]
        np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    # The cases below need a tree with a category split, and a one-leaf tree is written
    # without its leaf weight: both are in what the check was shown.
    assert "num_cat=1" in boosters[3][0].model_text_
    stump = LeafBooster(num_leaves=7, max_rounds=2).fit(X, np.ones(len(X)))
    assert "num_leaves=1\n" in stump.model_text_ and "\nleaf_weight=\n" in stump.model_text_
    np.testing.assert_allclose(damaged(stump, stump.model_text_).predict(X), 1.0)


@pytest.mark.parametrize("name, mutate, unchecked", CASES, ids=IDS)
def test_a_damaged_text_is_refused_at_load_and_at_predict(boosters, tmp_path, name, mutate, unchecked):
    model, X = boosters[3]
    text = mutate(model.model_text_)
    assert text != model.model_text_
    slug = items.save(tmp_path, "model", {"model": damaged(model, text)}, {"app_type": "test"})
    with pytest.raises(CorruptModelError, match="cannot be loaded: the booster's model text is damaged"):
        items.load(tmp_path, slug, "model")
    # Built without loading (no __setstate__): the text is checked before LightGBM gets it.
    with pytest.raises(CorruptModelError, match="model text is damaged"):
        damaged(model, text).predict_proba(X)


@pytest.mark.parametrize("change, message", [
    (lambda m: setattr(m, "n_features_in_", 3), "max_feature_idx is 3, the estimator has 3"),
    (lambda m: setattr(m, "classes_", m.classes_[:2]), "num_class is 3, the estimator has 1 "),
    (lambda m: setattr(m, "num_leaves", 3), "claims [4-7] leaves; the estimator grows 1 to 3"),
    (lambda m: setattr(m, "n_iter_", 1), "trees, not a whole number of rounds of 3 up to 1"),
    (lambda m: m.__dict__.pop("n_features_in_"), "lacks the facts"),
    (lambda m: setattr(m, "model_text_", b"tree"), "it is bytes, not text"),
], ids=["features", "classes", "leaves", "rounds", "no-features", "bytes"])
def test_the_text_must_fit_the_estimator_it_is_stored_in(boosters, change, message):
    model, X = boosters[3]
    copied = damaged(model, model.model_text_)
    change(copied)
    with pytest.raises(CorruptModelError, match=message):
        copied.check_text()


# What the load path did before the check: LightGBM given the stored text as it is.
UNCHECKED = textwrap.dedent("""
    import resource, sys
    import numpy as np
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    import lightgbm
    rows = np.random.default_rng(0).normal(size=(200, 4)).astype(np.float32)
    rows[:, 3] = np.arange(200) % 9
    booster = lightgbm.Booster(model_str=sys.stdin.read())
    print(booster.predict(rows).shape)
""")


@pytest.mark.parametrize("name, mutate, unchecked",
                         [case for case in CASES if case[2]], ids=[c[0] for c in CASES if c[2]])
def test_unchecked_lightgbm_dies_or_allocates_wildly_on_them(boosters, name, mutate, unchecked):
    text = mutate(boosters[3][0].model_text_)
    run = subprocess.run([sys.executable, "-c", UNCHECKED], input=text, capture_output=True, errors="replace",
                         text=True, timeout=300)
    if unchecked == "abort":  # SIGABRT mostly, SIGSEGV at times: what memory held decides
        assert run.returncode in (-signal.SIGABRT, -signal.SIGSEGV), (run.returncode, run.stderr[-500:])
    else:
        assert run.returncode != 0 and "MemoryError" in run.stderr, run.stderr[-500:]


# ---------------------------------------------------------------------------------------------
# Fuzz: random damage of real texts. The check refuses, or LightGBM loads and predicts.

EDGES = ["0", "1", "-1", "2", "3", "6", "7", "8", "-8", "255", "256", "-2147483648",
         "2147483647", "4294967296", "1000000", "99999999999", "1e300", "nan", "-0", ""]


def _mutant(text: str, rng: random.Random) -> str:
    kind = rng.randrange(6)
    if kind == 0:  # one number replaced, tree sizes kept true (most get past the sizes)
        spans = [m.span() for m in re.finditer(r"-?[0-9][0-9.e+-]*", text)]
        a, b = rng.choice(spans)
        changed = text[:a] + rng.choice(EDGES) + text[b:]
        return retally(changed) if rng.random() < 0.8 else changed
    if kind == 1:  # a byte changed
        at = rng.randrange(len(text))
        return text[:at] + rng.choice("0123456789 -=.\n\t~e[]:") + text[at + 1:]
    if kind == 2:  # cut anywhere
        return text[:rng.randrange(len(text))]
    lines = text.split("\n")
    at = rng.randrange(len(lines))
    if kind == 3:  # a line lost
        changed = "\n".join(lines[:at] + lines[at + 1:])
    elif kind == 4:  # a line twice
        changed = "\n".join(lines[:at + 1] + lines[at:])
    else:  # two values of one array swapped
        key, sep, value = lines[at].partition("=")
        values = value.split(" ")
        if not sep or len(values) < 2:
            return text[:-1]
        i, j = rng.sample(range(len(values)), 2)
        values[i], values[j] = values[j], values[i]
        lines[at] = key + sep + " ".join(values)
        changed = "\n".join(lines)
    return retally(changed) if "end of trees" in changed else changed


ACCEPTED_RUN = textwrap.dedent("""
    import json, sys
    import numpy as np
    import lightgbm
    rows = np.random.default_rng(0).normal(size=(300, 4)).astype(np.float32)
    rows[::7, 0] = np.nan
    rows[:, 3] = np.arange(300) % 12
    for i, text in enumerate(json.load(sys.stdin)):
        print(i, flush=True)  # the last number printed names a text that crashed
        out = lightgbm.Booster(model_str=text).predict(rows)
        assert out.shape[0] == 300
    print("done")
""")


def test_fuzzed_texts_are_refused_or_load_and_predict(boosters):
    rng = random.Random(20240611)
    accepted, refused = [], 0
    for _ in range(300):
        for classes, (model, X) in boosters.items():
            text = _mutant(model.model_text_, rng)
            try:
                check_model_text(text, X.shape[1], max(classes, 1), max_leaves=7,
                                 max_rounds=model.n_iter_)
            except CorruptModelError:
                refused += 1
            else:
                accepted.append(text)
    # Both outcomes are exercised: values that index nothing pass, structure does not.
    assert accepted and refused
    run = subprocess.run([sys.executable, "-c", ACCEPTED_RUN], input=json.dumps(accepted),
                         capture_output=True, text=True, timeout=300)
    last = run.stdout.split()[-2:] or ["none"]
    assert run.returncode == 0 and run.stdout.endswith("done\n"), (
        run.returncode, last, accepted[int(last[-1])][:2000] if last[-1].isdigit() else None,
        run.stderr[-1000:])
