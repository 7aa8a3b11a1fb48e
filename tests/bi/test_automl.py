"""The engine's search as scikit-learn estimators, and the settings context they and the job
classes read.

Each fit keeps the search to named learners and a budget that these small data sets never
reach, so what the engine decides does not hang on the machine's speed.
"""

from __future__ import annotations

import asyncio
import logging
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import Kestrove
from Kestrove.bi import settings
from Kestrove.bi.engine import verbosity
from Kestrove.bi.engine.automl import AutoClassifier, AutoRegressor
from Kestrove.bi.engine.catalog import StoredClassifier, StoredRegressor

FAST = {"time_budget": 30, "n_jobs": 1}


def data(n=90, seed=0):
    """Two numbers and a text column that tell the label, and an amount they make."""
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n),
                      "colour": rng.choice(["red", "green", "blue"], size=n)})
    signal = X["x1"] + 0.5 * X["x2"] + 2 * (X["colour"] == "red")
    label = np.where(signal > 0.8, "yes", "no")
    amount = 3 * X["x1"] - X["x2"] + 2 * (X["colour"] == "red") + rng.normal(scale=0.1, size=n)
    return X, pd.Series(label, name="label"), amount.rename("amount")


# ---------------------------------------------------------------------------------------------
# scikit-learn's conformance checks

# Most classifier checks train on about 20 rows drawn at random into three or four classes, so
# that one class gets one or two of them. The engine refuses such a class (it needs rows of
# every class in the hold-out part and in two folds); these checks fit only on such data. What
# they check (parameters and __dict__ untouched by fit, dtypes, F-ordered and 1-D input, the
# same predictions for rows in any order or in batches) runs through the code that the
# regressor shares, whose checks all pass. Which checks draw such data differs by version.
RARE_CLASS = ("the engine refuses a class of fewer than 3 rows, which every training set of "
              "this check holds")
RARE_CLASS_CHECKS = ("check_dont_overwrite_parameters", "check_fit2d_1feature",
                     "check_fit2d_predict1d", "check_methods_sample_order_invariance",
                     "check_methods_subset_invariance")
ESTIMATORS = [AutoClassifier(include=["Naive Bayes"], **FAST),
              AutoRegressor(include=["DTREE Regression"], **FAST)]


def expected_failures(estimator, newer=True):
    if not isinstance(estimator, AutoClassifier):
        return {}
    more = (("check_dict_unchanged", "check_f_contiguous_array_estimator") if newer
            else ("check_estimators_dtypes",))
    return dict.fromkeys(RARE_CLASS_CHECKS + more, RARE_CLASS)


try:
    checks = parametrize_with_checks(ESTIMATORS, expected_failed_checks=expected_failures)
    TABLE = False
except TypeError:  # before scikit-learn 1.6: the table is applied below, strictly
    checks = parametrize_with_checks(ESTIMATORS)
    TABLE = True


def _name(check):
    return getattr(check, "func", check).__name__


@checks
def test_scikit_learn_checks(estimator, check):
    reason = expected_failures(estimator, newer=False).get(_name(check)) if TABLE else None
    if reason is None:
        check(estimator)
        return
    with pytest.raises(Exception):  # noqa: B017 - a check fails with whatever its assertion raises
        check(estimator)
    pytest.xfail(reason)


# ---------------------------------------------------------------------------------------------
# In scikit-learn's own tools


def test_cross_validation_and_a_pipeline_fit_the_search_on_each_part():
    X, label, amount = data()
    scores = cross_val_score(AutoClassifier(include=["Logistic Regression"], **FAST), X, label, cv=3)
    assert scores.shape == (3,) and scores.min() > 0.8
    numbers = X[["x1", "x2"]].to_numpy()
    pipe = make_pipeline(StandardScaler(), AutoRegressor(include=["Linear Regression"], **FAST))
    pipe.fit(numbers, amount)
    assert pipe.score(numbers, amount) > 0.5
    fitted = pipe[-1]
    assert fitted.n_features_in_ == 2 and not hasattr(fitted, "feature_names_in_")


def test_a_fit_gives_the_chosen_model_its_classes_and_the_leaderboard():
    X, label, _ = data()
    model = AutoClassifier(include=["Naive Bayes", "Logistic Regression"], metric="f1",
                           **FAST).fit(X, label)
    assert list(model.classes_) == ["no", "yes"]
    assert list(model.feature_names_in_) == ["x1", "x2", "colour"] and model.n_features_in_ == 3
    assert isinstance(model.best_estimator_, StoredClassifier)
    board = model.leaderboard_
    assert set(board["algorithm"]) == {"Naive Bayes", "Logistic Regression"}
    assert board["status"].iloc[0] == "selected"
    assert board["algorithm"].iloc[0] == model.best_estimator_.metadata_["algorithm"]
    assert board.attrs["metric"] == "f1" and board["score"].tolist() == board["cv_f1"].tolist()
    # f1 of the rarest class, where a model that names the majority everywhere scores nothing
    counts = label.value_counts()
    assert counts["yes"] < counts["no"]
    assert board.attrs["label_level"] == model.best_estimator_.metadata_["label_level"] == "yes"
    assert board["score"].is_monotonic_decreasing
    assert (board[["fit_time_s", "predict_time_s"]] >= 0).all().all()
    proba = model.predict_proba(X)
    assert proba.shape == (len(X), 2) and np.allclose(proba.sum(axis=1), 1)
    assert set(model.predict(X)) <= {"no", "yes"} and model.score(X, label) > 0.8
    # Rows without names are read in the order of the fit's columns, with scikit-learn's warning.
    with pytest.warns(UserWarning, match="feature names"):
        assert (model.predict(X.to_numpy(dtype=object)) == model.predict(X)).all()


def test_the_model_stays_stored_only_when_a_folder_is_given(tmp_path, monkeypatch):
    import tempfile

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    X, _, amount = data()
    kept = tmp_path / "models"
    model = AutoRegressor(include=["Linear Regression"], **FAST).fit(X, amount)
    assert not hasattr(model, "slug_") and list(scratch.iterdir()) == []
    assert isinstance(model.best_estimator_, StoredRegressor)
    stored = AutoRegressor(include=["Linear Regression"], model_directory=str(kept), **FAST).fit(X, amount)
    again = Kestrove.load_model(stored.slug_, model_directory=str(kept))
    assert np.allclose(again.predict(X), stored.predict(X))
    assert np.allclose(model.predict(X), stored.predict(X))  # same seed, same search


@pytest.mark.parametrize("params, error", [
    ({"include": ["No Such Learner"]}, "unknown learner 'No Such Learner'"),
    ({"metric": "no_such_metric"}, "KESTROVE_METRIC 'no_such_metric' is not a metric"),
    ({"time_budget": -1}, "time_budget must be a number of seconds above 0"),
    ({"n_jobs": 0}, "n_jobs must be a whole number other than 0"),
])
def test_bad_parameters_are_refused_at_fit(params, error):
    X, _, amount = data(30)
    with pytest.raises(Exception, match=re.escape(error)):
        AutoRegressor(**{**FAST, **params}).fit(X, amount)


# ---------------------------------------------------------------------------------------------
# Silent unless verbose


def test_a_fit_is_silent_by_default_and_tells_its_steps_when_verbose(capsys, caplog):
    X, label, _ = data()
    caplog.set_level(logging.DEBUG, logger="Kestrove")
    AutoClassifier(include=["Naive Bayes"], **FAST).fit(X, label)
    assert caplog.records == [] and capsys.readouterr() == ("", "")
    AutoClassifier(include=["Naive Bayes"], verbose=1, **FAST).fit(X, label)
    lines = [r.getMessage() for r in caplog.records]
    assert any(line.startswith("step 1") for line in lines)
    assert any("time budget 30 s, as given" in line for line in lines)
    # Back to what the logger's level lets through, once the verbose fit is over.
    caplog.clear()
    logging.getLogger("Kestrove.bi.engine.modelling").info("after the fit")
    assert [r.getMessage() for r in caplog.records] == ["after the fit"]


def test_with_logging_left_unset_verbose_lines_go_to_standard_error(tmp_path):
    code = (
        "import numpy as np, pandas as pd, Kestrove\n"
        "rng = np.random.default_rng(0)\n"
        "X = pd.DataFrame({'a': rng.normal(size=60), 'b': rng.normal(size=60)})\n"
        "y = X['a'] * 2 + rng.normal(scale=0.1, size=60)\n"
        "for verbose in (0, 1):\n"
        "    Kestrove.AutoRegressor(time_budget=30, include=['Linear Regression'],\n"
        "                           verbose=verbose).fit(X, y)\n"
        "    print('---', flush=True)\n"
        "    import sys; print('---', file=sys.stderr, flush=True)\n"
    )
    env = {**os.environ, "KESTROVE_HOME": str(tmp_path)}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         check=True, timeout=300)
    quiet, loud, _ = out.stderr.split("---\n")
    assert out.stdout == "---\n---\n"
    assert quiet == ""
    assert "step 1" in loud and "time budget 30 s, as given" in loud


def test_a_silent_fit_mutes_its_own_thread_only(caplog):
    caplog.set_level(logging.INFO, logger="Kestrove")
    engine = logging.getLogger("Kestrove.bi.engine.modelling")
    inside, spoken = threading.Event(), threading.Event()

    def silent_fit():
        with verbosity.fitting(False):
            inside.set()
            spoken.wait(10)
            engine.warning("from the silent fit")

    worker = threading.Thread(target=silent_fit)
    worker.start()
    inside.wait(10)
    engine.warning("from a job beside it")
    spoken.set()
    worker.join(10)
    assert [r.getMessage() for r in caplog.records] == ["from a job beside it"]


# ---------------------------------------------------------------------------------------------
# The settings context


def test_settings_override_the_environment_for_their_span_and_nest(monkeypatch):
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "100")
    monkeypatch.setenv("KESTROVE_METRIC", "r2")
    with Kestrove.settings(time_budget=40, include=["Naive Bayes", "Adaboost"]):
        assert settings.get("TIME_BUDGET") == "40"
        assert settings.get("INCLUDE") == "Naive Bayes,Adaboost"
        assert settings.get("METRIC") == "r2"  # not overridden: the environment's
        with Kestrove.settings(time_budget=5.5, metric=None, progress=False):
            assert settings.get("TIME_BUDGET") == "5.5" and settings.get("PROGRESS") == "0"
            assert settings.get("METRIC", "default") == "default"  # unset for the span
        assert settings.get("TIME_BUDGET") == "40" and settings.get("METRIC") == "r2"
    assert settings.get("TIME_BUDGET") == "100" and settings.get("INCLUDE") is None


def test_settings_hold_for_their_own_thread_and_task_only():
    seen = {}
    both = threading.Barrier(2, timeout=10)

    def run(value):
        with Kestrove.settings(time_budget=value):
            both.wait()  # both spans open at once
            seen[value] = settings.get("TIME_BUDGET")
            both.wait()

    with Kestrove.settings(time_budget=1):
        threads = [threading.Thread(target=run, args=(v,)) for v in (2, 3)]
        outside = []
        fresh = threading.Thread(target=lambda: outside.append(settings.get("TIME_BUDGET", "unset")))
        for thread in threads + [fresh]:
            thread.start()
        for thread in threads + [fresh]:
            thread.join(10)
        assert settings.get("TIME_BUDGET") == "1"
    assert seen == {2: "2", 3: "3"} and outside == ["unset"]

    async def task(value):
        with Kestrove.settings(metric=value):
            await asyncio.sleep(0.01)  # the other task runs its span meanwhile
            return settings.get("METRIC")

    async def both_tasks():
        return await asyncio.gather(task("f1"), task("mae"))

    assert asyncio.run(both_tasks()) == ["f1", "mae"]


@pytest.mark.parametrize("name", ["time_buget", "TIME_BUDGET", "kestrove_metric"])
def test_an_unknown_setting_is_refused_with_the_known_ones(name):
    with pytest.raises(TypeError, match=f"unknown setting '{name}'.*time_budget, "):
        Kestrove.settings(**{name: 1})


def test_the_settings_that_the_context_knows_are_those_documented():
    documented = re.findall(r"^``KESTROVE_([A-Z0-9_]+)``", settings.__doc__, re.MULTILINE)
    assert sorted(settings.NAMES) == sorted(documented)


def test_the_estimator_parameters_go_over_a_surrounding_context():
    X, label, _ = data()
    with Kestrove.settings(include="Naive Bayes", metric="balanced_accuracy", time_budget=30):
        inherited = AutoClassifier(n_jobs=1).fit(X, label)
        own = AutoClassifier(include=["Logistic Regression"], n_jobs=1).fit(X, label)
        assert settings.get("INCLUDE") == "Naive Bayes"
    assert inherited.leaderboard_["algorithm"].tolist() == ["Naive Bayes"]
    assert own.leaderboard_["algorithm"].tolist() == ["Logistic Regression"]
    assert inherited.leaderboard_.attrs["metric"] == own.leaderboard_.attrs["metric"] == "balanced_accuracy"


@pytest.mark.native
def test_a_job_class_reads_the_settings_context(kestrove_home, tmp_path):
    import Kestrove.Quillon as Q
    from testkit import make_account

    token = make_account().token
    X, label, _ = data()
    models = str(tmp_path / "models")
    with Kestrove.settings(include=["Naive Bayes"], metric="f1", time_budget=30, n_jobs=1):
        slug, status = Q.train("label", X.assign(label=label), token, model_directory=models).fit()
    assert status["completion status"] == "success", status
    meta = Kestrove.load_model(slug, model_directory=models).metadata_
    assert meta["algorithm"] == "Naive Bayes" and meta["primary_metric"] == "f1"
    assert [r["algorithm"] for r in meta["metrics"]] == ["Naive Bayes"]


def test_importing_the_package_and_its_settings_context_stays_light():
    code = ("import sys, Kestrove\n"
            "with Kestrove.settings(time_budget=5): pass\n"
            "print(sorted(m for m in ('sklearn', 'pandas', 'numpy') if m in sys.modules))\n"
            "Kestrove.AutoRegressor\n"
            "print('sklearn' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[:2] == ["[]", "True"]
