"""The modelling engine: training, the stored model, scoring and every refusal."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from Kestrove.bi.engine import algorithms, cores, learners, task
from Kestrove.bi.engine.learners import names
from Kestrove.bi.engine.errors import (
    AlgorithmError,
    CorruptModelError,
    DataError,
    IncompatibleModelError,
    MissingExtraError,
    ModelNotFoundError,
    SettingError,
    SlugError,
    UnsafeModelError,
)
from Kestrove.bi.master import KestroveQuillon
from Kestrove.bi.store import items, seal

SLUG = re.compile(r"model-\d{8}-\d{6}-[0-9a-f]{16}")
EXTRAS = {"XGBoost": "xgboost", "Neural Network (TensorFlow)": "tensorflow",
          "Neural Network (PyTorch)": "torch"}


def classification_frame(n=80, seed=0):
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=n)
    color = rng.choice(["red", "green", "blue"], size=n)
    frame = pd.DataFrame({
        "x1": x1,
        "x2": rng.normal(size=n),
        "color": color,
        "day": pd.date_range("2024-01-01", periods=n, freq="D").strftime("%Y-%m-%d"),
    })
    frame["label"] = np.where(x1 + (color == "red") * 1.5 > 0.3, "yes", "no")
    frame.loc[3, "x2"] = np.nan
    frame.loc[5, "color"] = None
    return frame


def regression_frame(n=80, seed=1):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.uniform(0, 10, size=n),
                          "kind": rng.choice(["p", "q"], size=n)})
    frame["y"] = 3.0 * frame["a"] - 0.5 * frame["b"] + (frame["kind"] == "p") * 2.0 \
        + rng.normal(scale=0.1, size=n)
    return frame


def imbalanced_frame(n=150, seed=3):
    """A 2 % minority (3 rows of 150) that one feature tells apart."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n),
                          "label": ["common"] * n})
    frame.loc[:2, "label"] = "rare"
    frame.loc[:2, "x1"] += 3.0
    return frame


def run(**kwargs):
    return KestroveQuillon(**kwargs).fit()


def stored(model_directory: Path):
    return sorted(p.name for p in model_directory.iterdir())


def hide_extras(monkeypatch):
    def missing(module):
        raise ModuleNotFoundError(f"No module named '{module}'")

    monkeypatch.setattr(algorithms, "import_extra", missing)


@pytest.fixture
def no_extras(monkeypatch):
    """As if none of the optional libraries were installed."""
    hide_extras(monkeypatch)


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    directory = tmp_path_factory.mktemp("pristine")
    frame = classification_frame()
    result = run(target="label", train_data=frame, prediction_algorithm="Logistic Regression",
                 model_directory=directory)
    return directory, result["model result"]["model_slug"], frame


@pytest.fixture
def trained(pristine, tmp_path):
    """A stored model of its own for each test, free to damage."""
    source, slug, frame = pristine
    shutil.copytree(source / slug, tmp_path / slug)
    return tmp_path, slug, frame


def test_default_search_trains_stores_and_scores(tmp_path, no_extras):
    frame = classification_frame()
    test = frame.drop(columns="label").iloc[:25]
    result = run(target="label", train_data=frame, test_data=test, model_directory=tmp_path)

    model = result["model result"]
    records = model["model_evaluation_results"]
    table = pd.DataFrame(records)
    assert table["algorithm"].tolist()[0] == table.loc[table.status == "selected", "algorithm"].item()
    evaluated = table[table.status.isin(["selected", "evaluated"])]
    assert evaluated["cv_accuracy"].is_monotonic_decreasing
    # The booster that callers cannot name is listed too: the table holds every learner run.
    assert set(evaluated["algorithm"]) == {
        "Gradient Boosting", "Random Forest", "Logistic Regression", "Naive Bayes",
        "Neural Network (Sklearn)", "Adaboost", "Ensemble"}
    for column in ("cv_accuracy", "cv_precision", "cv_recall", "cv_f1", "cv_roc_auc",
                   "holdout_accuracy", "holdout_f1", "holdout_roc_auc"):
        assert evaluated[column].between(0, 1).all(), column
    assert (evaluated["fit_time_s"] >= 0).all()
    skipped = table[table.status == "skipped"].set_index("algorithm")["note"]
    assert {name: f"Kestrove[{extra}]" in skipped[name] for name, extra in EXTRAS.items()} == \
        dict.fromkeys(EXTRAS, True)
    assert "weighted ensemble of" in table.set_index("algorithm").loc["Ensemble", "note"]
    assert not table["note"].str.contains("class-weighted").any()  # no class is rare here

    slug = model["model_slug"]
    assert SLUG.fullmatch(slug)
    assert stored(tmp_path) == [slug]
    meta = json.loads((tmp_path / slug / seal.METADATA).read_text())
    assert meta["target"] == "label" and meta["app_type"] == "classification"
    assert meta["algorithm"] == table["algorithm"][0]
    assert meta["label_level"] == frame["label"].value_counts().idxmax()
    assert {c["name"]: c["dtype"] for c in meta["columns"]}["x1"] == "float64"
    assert {"python", "scikit-learn", "skops", "numpy", "pandas"} <= set(meta["versions"])
    assert meta["metrics"] == records
    assert meta["created"]

    scored = result["score result"]
    predicted = scored["predicted data"]
    assert list(predicted.index) == list(test.index)
    assert set(predicted["predicted_label"]) <= {"yes", "no"}
    np.testing.assert_allclose(predicted[["probability_no", "probability_yes"]].sum(axis=1), 1.0)

    # Every other evaluated candidate is kept in the slug and scores by its own name.
    others = set(evaluated["algorithm"]) - {meta["algorithm"]}
    assert (set(meta["stored_candidates"]), meta["candidates_left_out"]) == (others, [])
    by_name = {}
    for name in sorted(others):
        out = run(training_slug=slug, test_data=test, prediction_algorithm=name, model_directory=tmp_path)
        assert out["score result"]["metadata"]["algorithm"] == name
        by_name[name] = out["score result"]["predicted data"]["probability_yes"].round(6).tolist()
    assert len({tuple(v) for v in by_name.values()}) == len(by_name)  # each its own model
    assert (predicted["predicted_label"] == np.where(
        predicted["probability_yes"] > predicted["probability_no"], "yes", "no")).all()
    rules = scored["prediction rules"]
    assert rules and all(isinstance(r, str) and "support" in r for r in rules)

    # The slug alone finds the same model again.
    again = run(training_slug=slug, test_data=test, model_directory=tmp_path)
    assert set(again) == {"score result"}
    pd.testing.assert_frame_equal(again["score result"]["predicted data"], predicted)
    assert again["score result"]["prediction rules"] == rules


def test_regression_by_name_predicts_well(tmp_path):
    frame = regression_frame()
    result = run(target="y", train_data=frame.iloc[:60], test_data=frame.iloc[60:].drop(columns="y"),
                 prediction_algorithm="Linear Regression", model_directory=tmp_path)
    (record,) = result["model result"]["model_evaluation_results"]
    assert record["algorithm"] == "Linear Regression" and record["status"] == "selected"
    assert {"cv_r2", "cv_rmse", "cv_mae", "holdout_r2", "holdout_rmse", "holdout_mae"} <= set(record)
    assert record["holdout_r2"] > 0.95
    predicted = result["score result"]["predicted data"]["predicted_y"]
    np.testing.assert_allclose(predicted, frame["y"].iloc[60:], atol=0.5)
    assert any("IF " in rule and "y = " in rule for rule in result["score result"]["prediction rules"])


@pytest.mark.parametrize("name", names("classification") + names("regression"))
def test_each_algorithm_round_trips_through_its_slug(tmp_path, monkeypatch, name):
    if name in EXTRAS:
        pytest.importorskip(EXTRAS[name])
    if name == "Ensemble":  # its members' libraries are covered by their own runs
        hide_extras(monkeypatch)
    classify = name in names("classification")
    frame = classification_frame(60) if classify else regression_frame(60)
    target = "label" if classify else "y"
    test = frame.drop(columns=target).iloc[:10]
    first = run(target=target, train_data=frame, test_data=test, prediction_algorithm=name,
                model_directory=tmp_path)
    records = first["model result"]["model_evaluation_results"]
    assert [r["algorithm"] for r in records if r["status"] == "selected"] == [name]
    slug = first["model result"]["model_slug"]
    again = run(training_slug=slug, test_data=test, prediction_algorithm=name, model_directory=tmp_path)
    pd.testing.assert_frame_equal(again["score result"]["predicted data"],
                                  first["score result"]["predicted data"])
    if classify:
        assert first["score result"]["predicted data"]["predicted_label"].isin(["yes", "no"]).all()


def test_training_is_reproducible(tmp_path):
    frame = classification_frame()
    runs = [run(target="label", train_data=frame, test_data=frame.drop(columns="label"),
                prediction_algorithm="Neural Network (Sklearn)", model_directory=tmp_path)
            for _ in range(2)]
    first, second = (r["model result"]["model_evaluation_results"] for r in runs)
    assert [{k: v for k, v in r.items() if k != "fit_time_s"} for r in first] == \
        [{k: v for k, v in r.items() if k != "fit_time_s"} for r in second]
    pd.testing.assert_frame_equal(runs[0]["score result"]["predicted data"],
                                  runs[1]["score result"]["predicted data"])
    assert runs[0]["model result"]["model_slug"] != runs[1]["model result"]["model_slug"]


def test_a_column_with_a_single_value_survives_cross_validation(tmp_path):
    # Some training fold, or the fitting part, never sees the one filled entry.
    frame = classification_frame().assign(once=np.nan, once_text=None)
    frame.loc[7, ["once", "once_text"]] = [1.5, "seen"]
    result = run(target="label", train_data=frame, test_data=frame.drop(columns="label"),
                 prediction_algorithm="Logistic Regression", model_directory=tmp_path)
    (record,) = result["model result"]["model_evaluation_results"]
    assert record["status"] == "selected" and record["cv_accuracy"] > 0.7
    assert len(result["score result"]["predicted data"]) == len(frame)


def test_label_level_chooses_the_class_of_the_metrics(tmp_path):
    frame = classification_frame()
    common = dict(target="label", train_data=frame, prediction_algorithm="Logistic Regression",
                  model_directory=tmp_path)
    (yes,) = run(label_level="yes", **common)["model result"]["model_evaluation_results"]
    (no,) = run(label_level="no", **common)["model result"]["model_evaluation_results"]
    assert yes["cv_accuracy"] == no["cv_accuracy"]
    assert (yes["cv_precision"], yes["cv_recall"]) != (no["cv_precision"], no["cv_recall"])
    assert yes["cv_roc_auc"] == pytest.approx(no["cv_roc_auc"])
    with pytest.raises(DataError, match=r"label_level 'maybe'.*'no', 'yes'"):
        run(label_level="maybe", **common)


@pytest.mark.parametrize("suffix, write", [
    (".csv", lambda f, p: f.to_csv(p, index=False)),
    (".tsv", lambda f, p: f.to_csv(p, sep="\t", index=False)),
    (".json", lambda f, p: f.to_json(p, orient="records")),
    (".jsonl", lambda f, p: f.to_json(p, orient="records", lines=True)),
    (".parquet", lambda f, p: f.to_parquet(p)),
])
def test_data_files_are_read_by_extension(tmp_path, suffix, write):
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    frame = classification_frame()
    train, test = tmp_path / f"train{suffix}", tmp_path / f"test{suffix}"
    write(frame, train)
    write(frame.drop(columns="label").iloc[:5], test)
    result = run(target="label", train_data=str(train), test_data=test,
                 prediction_algorithm="Naive Bayes", model_directory=tmp_path / "models")
    assert len(result["score result"]["predicted data"]) == 5


@pytest.mark.parametrize("values, expected", [
    (["a", "b"] * 20, "classification"),
    ([True, False] * 20, "classification"),
    ([0, 1, 2, 3] * 10, "classification"),
    (list(np.linspace(0, 1, 40)), "regression"),
    (list(range(40)), "regression"),
    # Ordered levels with rare ones at the tails read as a count, not as classes.
    ([0] * 2 + [1] * 10 + [2] * 14 + [3] * 10 + [4] * 6 + [5] * 4 + [6] * 2 + [7] * 1, "regression"),
    ([0] * 38 + [1] * 2, "classification"),  # two levels: a rare class, not a count
])
def test_app_type_detection(values, expected):
    assert task.detect_app_type(pd.Series(values)) == expected


@pytest.mark.parametrize("y, proba, level, expected", [
    # Always the majority of 98 against 2: accurate, yet blind to the minority.
    ([0] * 98 + [1] * 2, [[0.9, 0.1]] * 100, 0,
     dict(accuracy=0.98, recall=1.0, balanced_accuracy=0.5, macro_recall=0.5,
          macro_precision=0.49, macro_f1=0.98 / 1.98, log_loss=-0.98 * np.log(0.9) - 0.02 * np.log(0.1))),
    # Three classes, one of them never predicted.
    ([0, 0, 1, 1, 2, 2], [[1, 0, 0], [1, 0, 0], [0, 1, 0], [0, 1, 0], [1, 0, 0], [0, 1, 0]], 2,
     dict(accuracy=4 / 6, recall=0.0, precision=0.0, balanced_accuracy=4 / 6,
          macro_recall=4 / 6, macro_precision=4 / 9)),
])
def test_evaluation_metrics_describe_every_class(y, proba, level, expected):
    from Kestrove.bi.engine.scoring import classification_scores

    scores = classification_scores(np.asarray(y), np.asarray(proba, dtype=float), level)
    assert {name: scores[name] for name in expected} == pytest.approx(expected)


@pytest.fixture(scope="module")
def imbalanced_search(tmp_path_factory):
    """The default search on a 2 % minority, ranked on balanced accuracy."""
    directory = tmp_path_factory.mktemp("imbalanced")
    with pytest.MonkeyPatch.context() as patch:
        hide_extras(patch)
        patch.setenv("KESTROVE_METRIC", "balanced_accuracy")
        result = run(target="label", train_data=imbalanced_frame(), model_directory=directory)
    return directory, result["model result"]


@pytest.mark.parametrize("setting, minority, expected", [
    (None, 40, "accuracy"),
    (None, 2, "log_loss"),  # accuracy would barely tell candidates apart
    ("accuracy", 2, "accuracy"),
    ("balanced_accuracy", 2, "balanced_accuracy"),
])
def test_the_default_ranking_metric_where_a_class_is_rare(monkeypatch, setting, minority, expected):
    from Kestrove.bi.engine.scoring import ranking_metric

    if setting is None:
        monkeypatch.delenv("KESTROVE_METRIC", raising=False)
    else:
        monkeypatch.setenv("KESTROVE_METRIC", setting)
    y = np.array([0] * (100 - minority) + [1] * minority)
    assert ranking_metric("classification", y) == expected


def test_the_ranking_metric_is_the_users_choice(imbalanced_search):
    directory, result = imbalanced_search
    table = pd.DataFrame(result["model_evaluation_results"])
    ranked = table[table.status.isin(["selected", "evaluated"])]
    assert ranked["cv_balanced_accuracy"].is_monotonic_decreasing
    meta = json.loads((directory / result["model_slug"] / seal.METADATA).read_text())
    assert meta["primary_metric"] == "balanced_accuracy"
    for name in ("balanced_accuracy", "macro_precision", "macro_recall", "macro_f1"):
        assert ranked[f"cv_{name}"].between(0, 1).all() and ranked[f"holdout_{name}"].notna().all()
    assert (ranked["cv_log_loss"] >= 0).all()


def test_a_rare_class_brings_class_weighted_configurations(imbalanced_search):
    directory, result = imbalanced_search
    table = pd.DataFrame(result["model_evaluation_results"]).set_index("algorithm")
    weighable = ["Random Forest", "Logistic Regression", "Naive Bayes", "Adaboost"]
    notes = table.loc[weighable, "note"]
    assert notes.str.contains("class-weighted").all(), notes
    selected = table[table.status == "selected"].iloc[0]
    assert selected["cv_macro_recall"] > 0.8
    meta = json.loads((directory / result["model_slug"] / seal.METADATA).read_text())
    assert meta["class_weighted"] is True
    rare = imbalanced_frame().iloc[:3].drop(columns="label")
    scored = run(training_slug=result["model_slug"], test_data=rare, model_directory=directory)
    assert (scored["score result"]["predicted data"]["predicted_label"] == "rare").sum() >= 2


@pytest.mark.parametrize("setting, expected", [
    ("mae", "mae"), (" R2 ", "r2"), ("rmse", "rmse"),
    ("log_loss", "r2"),  # a classification metric leaves regression on its default
    ("speed", SettingError),
])
def test_the_ranking_metric_setting(tmp_path, monkeypatch, setting, expected):
    monkeypatch.setenv("KESTROVE_METRIC", setting)
    common = dict(target="y", train_data=regression_frame(), prediction_algorithm="Linear Regression",
                  model_directory=tmp_path)
    if expected is SettingError:
        with pytest.raises(SettingError, match="'speed' is not a metric; for classification use accuracy"):
            run(**common)
        assert stored(tmp_path) == []
        return
    slug = run(**common)["model result"]["model_slug"]
    assert json.loads((tmp_path / slug / seal.METADATA).read_text())["primary_metric"] == expected


@pytest.fixture
def two_cores(monkeypatch, tmp_path):
    """A process allowed onto 2 of the machine's cores, in a cgroup without a CPU quota."""
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1}, raising=False)
    monkeypatch.setattr(cores, "CGROUP_ROOT", tmp_path / "cgroup")
    monkeypatch.setattr(cores, "PROC_CGROUP", tmp_path / "proc-self-cgroup")
    monkeypatch.delenv("KESTROVE_N_JOBS", raising=False)
    return tmp_path


@pytest.mark.parametrize("mask, own, files, setting, expected", [
    ({0, 1}, None, {}, None, 2),
    (set(range(8)), None, {"cpu.max": "150000 100000"}, None, 2),
    (set(range(8)), None, {"cpu.max": "max 100000"}, None, 8),
    (set(range(8)), None, {"cpu/cpu.cfs_quota_us": "300000", "cpu/cpu.cfs_period_us": "100000"}, None, 3),
    (set(range(8)), None, {"cpu/cpu.cfs_quota_us": "-1", "cpu/cpu.cfs_period_us": "100000"}, None, 8),
    (set(range(8)), "0::/job/step\n", {"job/cpu.max": "200000 100000"}, None, 2),
    ({0, 1}, None, {}, "1", 1),
    ({0, 1}, None, {}, "many", SettingError),
])
def test_the_thread_budget_follows_what_the_process_may_use(two_cores, monkeypatch, mask, own, files,
                                                            setting, expected):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: mask, raising=False)
    for name, text in files.items():
        path = two_cores / "cgroup" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text + "\n")
    if own:
        (two_cores / "proc-self-cgroup").write_text(own)
    if setting:
        monkeypatch.setenv("KESTROVE_N_JOBS", setting)
    if expected is SettingError:
        with pytest.raises(SettingError, match="KESTROVE_N_JOBS must be a whole number"):
            cores.available()
    else:
        assert cores.available() == expected


def test_training_runs_no_more_threads_than_the_process_may_use(two_cores, tmp_path, monkeypatch):
    from sklearn.naive_bayes import GaussianNB
    from threadpoolctl import threadpool_info

    for name in ("Random Forest", "RF Regression"):
        assert learners.ALGORITHMS[name].estimator(0, 10 ** 6).n_jobs == 2
        assert learners.ALGORITHMS[name].estimator(0, 100).n_jobs == 1
    pools = []
    real_fit = GaussianNB.fit

    def fit(self, X, y, **kwargs):
        pools.extend(pool["num_threads"] for pool in threadpool_info())
        return real_fit(self, X, y, **kwargs)

    monkeypatch.setattr(GaussianNB, "fit", fit)
    run(target="label", train_data=classification_frame(), test_data=classification_frame().iloc[:5],
        prediction_algorithm="Naive Bayes", model_directory=tmp_path / "models")
    assert pools and max(pools) <= 2


AFFINITY_FIT = """
import numpy as np
import Kestrove
rng = np.random.default_rng(0)
X = rng.normal(size=(200, 3))
Kestrove.AutoRegressor(time_budget=5, include=["Linear Regression"], verbose=1,
                       model_directory=None).fit(X, X[:, 0] * 2 + rng.normal(size=200))
"""


@pytest.mark.native
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this platform")
def test_a_process_held_to_one_core_says_it_trains_on_one_thread(tmp_path):
    # As `taskset -c N` starts it: only the affinity mask says how many cores there are.
    core = min(os.sched_getaffinity(0))
    env = {k: v for k, v in os.environ.items() if k != "KESTROVE_N_JOBS"}
    env["KESTROVE_HOME"] = str(tmp_path)
    done = subprocess.run([sys.executable, "-c", AFFINITY_FIT], env=env, capture_output=True,
                          text=True, timeout=300, preexec_fn=lambda: os.sched_setaffinity(0, {core}))
    assert done.returncode == 0, done.stderr
    assert "training on at most 1 thread\n" in done.stderr, done.stderr


@pytest.mark.parametrize("options", [
    {"prediction_algorithm": "Neural Network (Sklearn)"},
    {},  # the default search, in which the network is one candidate of several
])
def test_ctrl_c_in_the_networks_training_stops_the_job(tmp_path, monkeypatch, no_extras, options):
    from sklearn.neural_network import MLPClassifier

    def interrupted(self, *args, **kwargs):
        raise KeyboardInterrupt

    # Called once per pass inside the loop that catches KeyboardInterrupt.
    monkeypatch.setattr(MLPClassifier, "_update_no_improvement_count", interrupted)
    with pytest.raises(KeyboardInterrupt):
        run(target="label", train_data=classification_frame(), model_directory=tmp_path, **options)
    assert stored(tmp_path) == []


def test_useless_columns_are_dropped_and_leaks_flagged(tmp_path, caplog):
    frame = classification_frame().sort_values("label", kind="stable").reset_index(drop=True)
    n = len(frame)
    frame = frame.assign(
        row=np.arange(1, n + 1),  # a row number sorted with the target
        customer_id=np.random.default_rng(2).permutation(n) * 7 + 1000,
        empty=np.nan, same="one",
        remark=[f"called on day {i}, said {i * 37 % 101}" for i in range(n)],
        # made from the target, yet not identical to it
        score=np.where(frame["label"] == "yes", 10.0, 0.0) + np.linspace(0, 1, n),
    )
    with caplog.at_level("WARNING", logger="Kestrove.bi.engine"):
        result = run(target="label", train_data=frame, prediction_algorithm="Logistic Regression",
                     model_directory=tmp_path)["model result"]
    meta = json.loads((tmp_path / result["model_slug"] / seal.METADATA).read_text())
    dropped = meta["dropped_columns"]
    assert {name: why.split(":")[0] for name, why in dropped.items()} == {
        "row": "an identifier", "customer_id": "an identifier", "empty": "no values",
        "same": "a single value ('one') in every row", "remark": "an identifier or free text"}
    used = {c["name"] for c in meta["columns"]}
    assert used == {"x1", "x2", "color", "day", "score"}
    (record,) = result["model_evaluation_results"]
    for name in dropped:
        assert f"column '{name}' dropped" in record["data_notes"] and name in caplog.text
    assert "column 'score' may leak the target" in record["data_notes"]
    assert "'x1' may leak" not in record["data_notes"]


@pytest.mark.parametrize("rows, warned", [(24, True), (200, False)])
def test_a_small_hold_out_part_is_called_unreliable(tmp_path, rows, warned):
    result = run(target="label", train_data=classification_frame(rows), prediction_algorithm="Naive Bayes",
                 model_directory=tmp_path)["model result"]
    (record,) = result["model_evaluation_results"]
    notes = record["data_notes"] or ""
    assert ("the hold-out part has only 5 rows: its figures are unreliable" in notes) == warned
    assert warned or "hold-out" not in notes


def _bad(frame=None, **kwargs):
    base = dict(target="label", train_data=classification_frame() if frame is None else frame)
    base.update(kwargs)
    return base


def _with(column, values, n=80):
    frame = classification_frame(n)
    frame[column] = values
    return frame


@pytest.mark.parametrize("kwargs, error, message", [
    (_bad(target="nope"), DataError, r"'nope' is not in train_data; its columns are: x1, x2, color, day, label"),
    (_bad(pd.DataFrame({"label": []})), DataError, "no rows"),
    (_bad(_with("label", "yes")), DataError, "single class"),
    (_bad(pd.DataFrame({"e": [np.nan] * 20, "c": [1] * 20, "label": ["a", "b"] * 10})), DataError,
     "no usable feature columns: 'e' holds no values.*'c' holds a single value"),
    (_bad(_with("label", ["a", "b"] * 39 + ["c", "c"])), DataError, "'c'.* fewer than 3 rows.*; merge"),
    (_bad(_with("label", [1, 2] * 39 + [3, 3])), DataError,
     "3 have fewer than 3 rows.*give app_type=\"regression\""),
    (_bad(prediction_algorithm="Deep Forest"), AlgorithmError,
     r"unknown prediction_algorithm 'Deep Forest'.*'Random Forest'.*'RF Regression'"),
    (_bad(prediction_algorithm="RF Regression"), DataError, "regression.*numeric target"),
    (_bad(app_type="classification", prediction_algorithm="RF Regression"), AlgorithmError,
     "'RF Regression' is a regression algorithm"),
    (_bad(app_type="clustering"), DataError, "app_type must be"),
    (_bad(app_type="regression"), DataError, "numeric target"),
    (_bad(train_data="data.xlsx"), DataError, r"unsupported file type '\.xlsx'"),
    (_bad(train_data="missing.csv"), FileNotFoundError, "missing.csv"),
    (_bad(train_data=42), TypeError, "DataFrame or the path"),
    (_bad(training_slug="model-20240101-000000-0123456789abcdef"), DataError, "not both"),
    ({}, DataError, "nothing to do"),
    ({"test_data": pd.DataFrame({"x1": [1.0]})}, DataError, "needs the training_slug"),
])
def test_bad_training_input_is_refused_and_stores_nothing(tmp_path, monkeypatch, kwargs, error, message):
    monkeypatch.chdir(tmp_path)
    models = tmp_path / "models"
    with pytest.raises(error, match=message):
        run(model_directory=models, **kwargs)
    assert not models.exists() or stored(models) == []


def test_an_algorithm_asked_for_without_its_library_names_the_extra(tmp_path, no_extras):
    for name, extra in EXTRAS.items():
        with pytest.raises(MissingExtraError, match=re.escape(f'pip install "Kestrove[{extra}]"')):
            run(target="label", train_data=classification_frame(), prediction_algorithm=name,
                model_directory=tmp_path)
    assert stored(tmp_path) == []


def test_a_failed_save_leaves_no_folder(tmp_path, monkeypatch):
    import skops.io

    def broken_dump(obj, file, **kwargs):
        Path(file).write_bytes(b"half")
        raise OSError("disk full")

    monkeypatch.setattr(skops.io, "dump", broken_dump)
    with pytest.raises(OSError, match="disk full"):
        run(target="label", train_data=classification_frame(), prediction_algorithm="Naive Bayes",
            model_directory=tmp_path)
    assert stored(tmp_path) == []


def test_saving_flushes_as_windows_allows(tmp_path, monkeypatch):
    """Windows flushes only handles open for writing and opens no folders with os.open."""
    fcntl = pytest.importorskip("fcntl")
    real_fsync, real_open = os.fsync, os.open
    flushed = []

    def fsync(fd):
        if fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY:
            raise OSError(9, "Bad file descriptor")
        flushed.append(os.readlink(f"/proc/self/fd/{fd}"))
        real_fsync(fd)

    def open_no_folders(path, flags, *args, **kwargs):
        if os.path.isdir(path):
            raise PermissionError(13, "Permission denied", str(path))
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "open", open_no_folders)
    result = run(target="label", train_data=classification_frame(), prediction_algorithm="Naive Bayes",
                 model_directory=tmp_path)
    slug = result["model result"]["model_slug"]
    assert stored(tmp_path) == [slug]
    assert sorted(Path(p).name for p in flushed) == sorted([seal.OBJECTS, seal.METADATA, seal.MANIFEST])


@pytest.mark.parametrize("slug", [
    "../outside", "model-20240101-000000-0123456789abcdef/../../etc",
    "model-20240101-000000-0123456789ABCDEF", "", "model-20240101-000000-0123456789abcdef\n",
    "fe-20240101-000000-0123456789abcdef", 17,
])
def test_slugs_not_of_our_format_are_refused(trained, slug):
    directory, _, frame = trained
    (directory.parent / "outside").mkdir(exist_ok=True)
    with pytest.raises(SlugError):
        run(training_slug=slug, test_data=frame, model_directory=directory)


def test_candidates_beyond_the_size_cap_are_left_out_and_said(tmp_path, no_extras, monkeypatch):
    monkeypatch.setenv("KESTROVE_CANDIDATES_MB", "0")
    frame = classification_frame()
    slug = run(target="label", train_data=frame, model_directory=tmp_path)["model result"]["model_slug"]
    meta = json.loads((tmp_path / slug / seal.METADATA).read_text())
    assert meta["stored_candidates"] == [] and meta["candidates_cap_mb"] == 0
    assert "Random Forest" in meta["candidates_left_out"] or meta["algorithm"] == "Random Forest"
    other = next(n for n in ("Naive Bayes", "Random Forest") if n != meta["algorithm"])
    with pytest.raises(AlgorithmError, match=f"keeps '{re.escape(meta['algorithm'])}'; it cannot predict with '{other}'"):
        run(training_slug=slug, test_data=frame.drop(columns="label"), prediction_algorithm=other,
            model_directory=tmp_path)


def test_scoring_refusals(trained):
    directory, slug, frame = trained
    test = frame.drop(columns="label")
    with pytest.raises(ModelNotFoundError, match="no stored model"):
        run(training_slug="model-20240101-000000-0123456789abcdef", test_data=test,
            model_directory=directory)
    with pytest.raises(DataError, match="lacks columns the model was trained on: color"):
        run(training_slug=slug, test_data=test.drop(columns="color"), model_directory=directory)
    with pytest.raises(AlgorithmError, match="trained with 'Logistic Regression'"):
        run(training_slug=slug, test_data=test, prediction_algorithm="Naive Bayes",
            model_directory=directory)
    with pytest.raises(DataError, match="no rows"):
        run(training_slug=slug, test_data=test.iloc[:0], model_directory=directory)
    # Extra columns, the target among them, are carried through untouched.
    out = run(training_slug=slug, test_data=frame, model_directory=directory)
    assert list(out["score result"]["predicted data"].columns[:5]) == list(frame.columns)


def test_unseen_categories_are_scored_as_missing_and_counted(trained, caplog):
    directory, slug, frame = trained
    test = frame.drop(columns="label").iloc[:6]
    unseen = test.assign(color=["purple", "mauve", "red", "purple", None, "blue"])
    as_missing = unseen.assign(color=[None, None, "red", None, None, "blue"])
    with caplog.at_level("WARNING", logger="Kestrove.bi.engine"):
        scored = run(training_slug=slug, test_data=unseen, model_directory=directory)["score result"]
    baseline = run(training_slug=slug, test_data=as_missing, model_directory=directory)["score result"]
    predicted = scored["predicted data"]
    assert len(predicted) == len(test)
    columns = ["predicted_label", "probability_no", "probability_yes"]
    pd.testing.assert_frame_equal(predicted[columns], baseline["predicted data"][columns])
    assert scored["metadata"]["unseen_categories"] == {"color": 3}
    assert predicted.attrs["kestrove"]["unseen_categories"] == {"color": 3}
    assert baseline["metadata"]["unseen_categories"] == {}
    assert re.search(r"never seen in training.*color: 3 rows \('mauve', 'purple'\)", caplog.text)


@pytest.mark.parametrize("kind", ["linear", "tree"])
def test_a_level_a_fold_never_saw_is_encoded_as_missing(kind):
    # Cross-validation folds meet levels that their training part lacked, as scoring does.
    from Kestrove.bi.engine.features import TabularEncoder

    fitted = pd.DataFrame({"color": ["red", "red", "blue", None], "x": [1.0, 2.0, 3.0, 4.0]})
    encoder = TabularEncoder(kind=kind).fit(fitted)
    rows = encoder.transform(pd.DataFrame({"color": ["purple", None], "x": [1.0, 1.0]}))
    np.testing.assert_array_equal(rows[0], rows[1])


@pytest.mark.parametrize("values, levels", [
    # Equal as numbers, apart as text: each value keeps a level of its own.
    ([1, 1.0, True, "a"], ["1", "1.0", "True", "a"]),
    ([0.0, -0.0, "b", None], ["-0.0", "0.0", "b"]),
    (pd.Categorical(["y", "x", None, "y"]), ["x", "y"]),
])
def test_category_levels_are_the_texts_of_the_values(values, levels):
    from Kestrove.bi.engine.features import TabularEncoder

    frame = pd.DataFrame({"v": pd.Series(values, dtype=None if isinstance(values, pd.Categorical) else object),
                          "x": np.arange(4.0)})
    encoder = TabularEncoder(kind="tree").fit(frame)
    assert list(encoder.levels_["v"]) == levels
    assert encoder.unseen_counts(frame) == {}
    assert encoder.unseen_counts(frame.assign(v=["new", None, "a", "new"])) == {"v": 2 if "a" in levels else 3}


class Intruder:
    """A type that no stored model of ours contains."""

    def __init__(self):
        self.payload = "anything"


def _rewrite_metadata(folder: Path, **changes):
    """The folder as another version of the engine could have written and sealed it."""
    path = folder / seal.METADATA
    meta = json.loads(path.read_text())
    for key, value in changes.items():
        if key == "versions":
            meta["versions"].update(value)
        else:
            meta[key] = value
    path.write_text(json.dumps(meta))
    seal.seal(folder, folder.name)


def _tamper_objects(folder: Path):
    with open(folder / seal.OBJECTS, "ab") as f:
        f.write(b"\0")


def _foreign_objects(folder: Path):
    import skops.io

    skops.io.dump({"model": Intruder()}, folder / seal.OBJECTS)
    seal.seal(folder, folder.name)


@pytest.mark.parametrize("damage, error, message", [
    (_tamper_objects, CorruptModelError, "objects.skops of .* does not match its seal"),
    (lambda f: (f / seal.OBJECTS).unlink(), CorruptModelError, "has no objects.skops, which its seal lists"),
    (lambda f: ((f / seal.METADATA).write_text("{not json"), seal.seal(f, f.name)),
     CorruptModelError, "cannot be read"),
    (lambda f: (f / seal.METADATA).unlink(), CorruptModelError, "has no metadata.json, which its seal lists"),
    (lambda f: _rewrite_metadata(f, kind="fe"), CorruptModelError, "describes another item"),
    (lambda f: _rewrite_metadata(f, format=99), IncompatibleModelError, "format 99"),
    (lambda f: _rewrite_metadata(f, versions={"scikit-learn": "0.20.3"}), IncompatibleModelError,
     "saved with scikit-learn 0.20.3"),
    (_foreign_objects, UnsafeModelError, "does not trust: .*Intruder"),
])
def test_damaged_or_foreign_model_folders_are_refused(trained, damage, error, message):
    directory, slug, frame = trained
    damage(directory / slug)
    with pytest.raises(error, match=message):
        run(training_slug=slug, test_data=frame.drop(columns="label"), model_directory=directory)


def _near(module_name, part, step):
    """The installed version of a library with one release number moved by ``step``."""
    numbers = [int(n) for n in re.findall(r"\d+", __import__(module_name).__version__)[:3]] + [0, 0]
    numbers[part] += step if numbers[part] + step >= 0 else -step  # no negative numbers
    return ".".join(map(str, numbers[:3]))


@pytest.mark.parametrize("library, module_name, part, step, loads", [
    ("scikit-learn", "sklearn", 1, 1, False),  # another minor release: pickled estimators change
    ("scikit-learn", "sklearn", 1, -1, False),
    ("scikit-learn", "sklearn", 0, 1, False),
    ("scikit-learn", "sklearn", 2, 7, True),  # bug-fix releases keep the format
    ("numpy", "numpy", 0, 1, False),
    ("numpy", "numpy", 1, 1, True),
], ids=["sklearn-minor-up", "sklearn-minor-down", "sklearn-major", "sklearn-patch", "numpy-major",
        "numpy-minor"])
def test_stored_library_versions_decide_whether_a_model_loads(trained, library, module_name, part, step, loads):
    directory, slug, frame = trained
    stored = _near(module_name, part, step)
    _rewrite_metadata(directory / slug, versions={library: stored})
    test = frame.drop(columns="label")
    if loads:
        out = run(training_slug=slug, test_data=test, model_directory=directory)
        assert len(out["score result"]["predicted data"]) == len(test)
    else:
        installed = __import__(module_name).__version__
        expected = f"'{slug}' was saved with {library} {re.escape(stored)}, but {re.escape(installed)} is installed"
        with pytest.raises(IncompatibleModelError, match=expected):
            run(training_slug=slug, test_data=test, model_directory=directory)


def test_default_model_directory_comes_from_settings(tmp_path, monkeypatch):
    monkeypatch.setenv("KESTROVE_MODEL_DIR", str(tmp_path / "default"))
    result = run(target="y", train_data=regression_frame(), prediction_algorithm="DTREE Regression")
    assert stored(tmp_path / "default") == [result["model result"]["model_slug"]]


def test_rules_follow_the_predictions(tmp_path):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"age": rng.uniform(0, 100, 200), "noise": rng.normal(size=200)})
    frame["old"] = np.where(frame["age"] > 50, "yes", "no")
    result = run(target="old", train_data=frame, test_data=frame.drop(columns="old"),
                 prediction_algorithm="Logistic Regression", model_directory=tmp_path)
    rules = result["score result"]["prediction rules"]
    first = rules[0]
    assert re.match(r"IF age (<=|>) 5\d(\.\d+)? THEN old = (yes|no) \(support \d+ rows?,", first), first
    supports = [int(re.search(r"support (\d+) rows?,", r).group(1)) for r in rules]
    assert sum(supports) == 200 and supports == sorted(supports, reverse=True)
    # Each rule is checked on the 40 rows that training held out, which know the truth.
    checked = [re.search(r"hold-out accuracy (\d+\.\d)%: true for that share of (\d+) held-out rows?\)", r)
               for r in rules]
    assert all(checked), rules
    assert sum(int(m.group(2)) for m in checked) == 40
    assert float(checked[0].group(1)) >= 90.0


def test_a_rule_of_one_row_says_one_row(tmp_path):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"x": rng.uniform(0, 10, 200)})
    frame["y"] = 3 * frame["x"] + rng.normal(size=200)
    # Three rows far apart: a leaf each.
    result = run(target="y", train_data=frame, test_data=pd.DataFrame({"x": [0.5, 5.0, 9.9]}),
                 prediction_algorithm="Linear Regression", model_directory=tmp_path)
    rules = result["score result"]["prediction rules"]
    assert len(rules) == 3 and all("(support 1 row, 33.3% of this batch;" in r for r in rules), rules
    assert not any(re.search(r"\b1 (held-out )?rows\b", r) for r in rules), rules


def test_rules_of_a_model_stored_without_held_out_rows(trained):
    # Models stored before the held-out rows were kept still score, without that figure.
    import skops.io

    directory, slug, frame = trained
    folder = directory / slug
    objects, _ = items.load(directory, slug, "model")
    skops.io.dump({"model": objects["model"]}, folder / seal.OBJECTS)
    _rewrite_metadata(folder, objects=["model"])
    rules = run(training_slug=slug, test_data=frame, model_directory=directory)["score result"]["prediction rules"]
    assert rules and all("hold-out accuracy not stored with this model" in r for r in rules)


@pytest.mark.parametrize("bands, rows", [
    ({"rare": 97}, 200),  # 3 % of the rows
    ({"rare": 99}, 200),  # 1 %
    ({"scarce": 96, "rare": 98.5}, 200),  # two small classes beside a large one
    ({"rare": 99.8}, 60_000),  # 0.2 % of a batch whose surrogate grows on a sample
])
def test_rules_describe_every_class_the_minority_included(bands, rows):
    from Kestrove.bi.engine.features import TabularEncoder
    from Kestrove.bi.engine.rules import prediction_rules

    X = pd.DataFrame({"age": np.linspace(0, 100, rows), "noise": np.random.default_rng(0).normal(size=rows)})
    predicted = np.full(rows, "common", dtype=object)
    for label, above in bands.items():
        predicted[X["age"].to_numpy() > above] = label
    rules = prediction_rules(X, predicted, TabularEncoder().fit(X), "classification", "kind", seed=0)
    said = {re.search(r"THEN kind = (\S+) \(", r).group(1) for r in rules}
    assert said == set(predicted), rules
    for label in bands:
        rule = next(r for r in rules if f"kind = {label} (" in r)
        assert re.search(r"agreement (\d+\.\d)%", rule) and "age" in rule, rule
    # The figures count the whole batch, whatever the tree grew on.
    main = [int(m.group(1)) for r in rules if (m := re.search(r"\(support (\d+) rows?,", r))]
    assert sum(main) >= rows, rules


def test_rules_read_as_ranges_and_categories():
    from Kestrove.bi.engine.features import TabularEncoder
    from Kestrove.bi.engine.rules import prediction_rules

    X = pd.DataFrame({"age": np.linspace(0, 100, 200), "color": ["red", "blue"] * 100})
    band = np.where((X["age"] > 30) & (X["age"] <= 70), "mid",
                    np.where(X["color"] == "red", "red-edge", "blue-edge"))
    rules = prediction_rules(X, band, TabularEncoder().fit(X), "classification", "band", seed=0)
    support = {label: 0 for label in ("mid", "red-edge", "blue-edge")}
    for rule in rules:
        label = re.search(r"THEN band = (\S+) \(support (\d+) rows?,", rule)
        support[label.group(1)] += int(label.group(2))
        assert "agreement 100.0%" in rule, rule
        if label.group(1) == "mid":
            assert re.search(r"\b(29|30)\.\d+ < age <= (69|70)\.\d+\b", rule), rule
        else:
            # Two colours: an indicator of either one splits them.
            said = ("color = red", "color != blue") if label.group(1) == "red-edge" \
                else ("color != red", "color = blue")
            assert any(text in rule for text in said), rule
    assert support == {"mid": 80, "red-edge": 60, "blue-edge": 60}


def test_importing_the_engine_stays_light():
    code = ("import sys, Kestrove.bi.master, Kestrove.bi.preprocessing; "
            "print(sorted(m for m in ('sklearn', 'xgboost', 'torch', 'tensorflow',"
            " 'skops') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# ---------------------------------------------------------------------------------------------
# The search: folds, ranking and out-of-fold probabilities


def rare_class_task(n, seed=0, rare=3):
    """Three classes told apart by x; the rarest, of ``rare`` rows, sorts first."""
    rng = np.random.default_rng(seed)
    label = np.where(rng.random(n) < 0.5, "b", "c").astype(object)
    label[:rare] = "a"
    centre = pd.Series(label).map({"a": -10.0, "b": 0.0, "c": 10.0}).to_numpy()
    frame = pd.DataFrame({"x": centre + rng.normal(scale=0.5, size=n), "label": label})
    return task.build_task(frame, "label", None, None)


def check_every_fold_holds_every_class(found):
    y = found.task.y[found.cv_index]
    classes = set(range(len(found.task.classes)))
    assert len(found.folds) >= 2
    for train, valid in found.folds:
        assert set(y[train]) == classes and set(y[valid]) == classes


@pytest.mark.parametrize("n, folds", [(40, 3), (100, 2), (400, 2)])
def test_folds_are_fewer_than_the_rows_of_the_rarest_class(n, folds):
    from Kestrove.bi.engine.candidate_search import Search

    found = Search(rare_class_task(n), seed=0)
    assert len(found.folds) == folds
    check_every_fold_holds_every_class(found)


@pytest.mark.parametrize("seed", [0, 1])
def test_the_cross_validation_sample_keeps_every_class_in_two_folds(seed):
    from Kestrove.bi.engine.candidate_search import CV_MAX_ROWS, Search

    data = rare_class_task(20_000, seed)  # a sample is cross-validated below 20,000 fitting rows
    found = Search(data, seed)
    assert not found.validation
    assert len(found.cv_index) <= CV_MAX_ROWS + 3  # the rare rows added, no more
    assert np.bincount(data.y[found.cv_index]).min() >= 2
    check_every_fold_holds_every_class(found)


def test_big_data_is_judged_on_a_validation_part_by_models_fitted_on_the_rest():
    from Kestrove.bi.engine.candidate_search import CV_MAX_ROWS, Search

    data = rare_class_task(60_000, rare=8)
    found = Search(data, seed=0)
    assert found.validation and found.folds == []
    parts = [set(found.fit_index), set(found.cv_index), set(found.hold_index)]
    assert sum(map(len, parts)) == len(data.X) and len(set().union(*parts)) == len(data.X)
    assert len(found.cv_index) <= CV_MAX_ROWS
    for rows in (found.fit_index, found.cv_index):  # the rare class on both sides
        assert np.bincount(data.y[rows], minlength=3).min() >= 1
    evaluation = found.evaluate(learners.ALGORITHMS["Naive Bayes"])
    X_valid = evaluation.model.named_steps["encode"].transform(data.X.iloc[found.cv_index])
    expected = evaluation.model.named_steps["model"].predict_proba(X_valid)
    np.testing.assert_allclose(evaluation.oof, expected)
    assert evaluation.cv["accuracy"] >= 0.99
    assert any("validation part" in note for note in data.notes)


def test_probabilities_land_in_their_class_column_when_a_fold_lacks_a_class():
    from Kestrove.bi.engine.candidate_search import Search

    data = rare_class_task(60, rare=6)
    found = Search(data, seed=0)
    y = data.y[found.cv_index]
    positions = np.arange(len(y))
    # The first fold trains without class 0 ("a"); the second trains on every class.
    first_valid = positions[positions % 2 == 1]
    found.folds = [(positions[(positions % 2 == 0) & (y != 0)], first_valid),
                   (positions[positions % 2 == 1], positions[positions % 2 == 0])]
    evaluation = found.evaluate(learners.ALGORITHMS["Naive Bayes"])
    oof = evaluation.oof[first_valid]
    assert np.all(oof[:, 0] == 0)  # a class never seen in training gets no probability
    known = y[first_valid] != 0
    assert np.array_equal(oof[known].argmax(axis=1), y[first_valid][known])
    assert evaluation.cv["accuracy"] >= 0.9


@pytest.mark.parametrize("app_type, primary, tie, better, worse", [
    ("regression", "r2", "rmse", 1.0, 2.0),
    ("classification", "accuracy", "roc_auc", 0.9, 0.8),
])
def test_a_tie_on_the_primary_metric_goes_to_the_better_tie_break(app_type, primary, tie, better, worse):
    from Kestrove.bi.engine.scoring import Evaluation, sort_key

    def made(name, value):
        return Evaluation(name, "evaluated", cv={primary: 0.75, tie: value})

    for order in ([made("better", better), made("worse", worse)], [made("worse", worse), made("better", better)]):
        ranked = sorted(order, key=lambda e: sort_key(e, app_type))
        assert [e.algorithm for e in ranked] == ["better", "worse"]
    assert sort_key(made("worse", worse), app_type) < sort_key(Evaluation("x", "failed"), app_type)
