"""The engine's search: its time budget, ensemble selection, many-level categories, wide
frames and folds run side by side."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from Kestrove.bi.engine import learners, modelling, schedule, search
from Kestrove.bi.engine.errors import SettingError
from Kestrove.bi.engine.candidate_search import Search
from Kestrove.bi.engine.features import TabularEncoder
from Kestrove.bi.engine.scoring import Evaluation, regression_scores
from Kestrove.bi.engine.task import build_task


def train(frame, target, tmp_path, algorithm=None, app_type=None):
    return modelling.train(frame, target, app_type, None, algorithm, tmp_path, None)


def table(result):
    return pd.DataFrame(result["model_evaluation_results"]).set_index("algorithm")


def test_a_tiny_time_budget_bounds_the_whole_run(tmp_path, monkeypatch, caplog, fake_time):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(3000, 12)), columns=[f"x{i}" for i in range(12)])
    frame["label"] = np.where(frame["x0"] + frame["x1"] ** 2 > 1, "yes", "no")
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "3")
    # Every reading of the engine's clock moves it on 10 ms: a leaf-wise booster reads it at
    # each round, so the plan would take many times the budget.
    fake_time.tick = 0.01
    started = fake_time.time
    with caplog.at_level("INFO", logger="Kestrove.bi.engine.search"):
        result = train(frame, "label", tmp_path)
    # The search keeps within the budget; the final fit and the storing may overrun it by
    # no more than their slacks.
    allowed = (3 * (1 + schedule.REFIT_SLACK_SHARE + modelling.STORE_SLACK_SHARE)
               + schedule.REFIT_SLACK_S + modelling.STORE_SLACK_S)
    assert fake_time.time - started <= allowed, fake_time.time - started
    rows = table(result)
    assert (rows["status"] == "selected").sum() == 1
    assert rows["note"].str.contains("the time budget ran out first").any(), rows["note"]
    # Boosting ran first, measured before any other candidate.
    said = [r.getMessage() for r in caplog.records]
    evaluated = [m for m in said if " evaluated in " in m]
    assert evaluated and evaluated[0].startswith("Gradient Boosting"), said


@pytest.mark.parametrize("given", ["0", "-5", "soon", "inf"])
def test_a_time_budget_must_be_a_positive_number_of_seconds(tmp_path, monkeypatch, given):
    from Kestrove.bi.engine.budget import time_budget

    monkeypatch.setenv("KESTROVE_TIME_BUDGET", given)
    with pytest.raises(SettingError, match="KESTROVE_TIME_BUDGET"):
        time_budget(100, 3)


def regression_task(n=300, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    frame["y"] = frame["a"] * 2 + rng.normal(scale=0.1, size=n)
    return build_task(frame, "y", "regression", None)


def test_ensemble_selection_weights_configurations_whose_errors_cancel():
    task = regression_task()
    found = Search(task, seed=0)
    y = task.y[found.cv_index]
    hold = task.y[found.hold_index]
    error = np.random.default_rng(1).normal(scale=1.0, size=len(y))

    def candidate(name, oof):
        return Evaluation(name, "evaluated", cv=found.scores_of(y, oof), oof=oof,
                                 hold=hold.copy(), fit_time=0.1)

    pool = [candidate("over", y + error), candidate("under", y - error),
            candidate("worse", y + 2 * error)]
    ensemble = found.ensemble(pool)
    assert ensemble.members == ["over", "under"]
    assert ensemble.weights == pytest.approx([0.5, 0.5])
    assert ensemble.cv["rmse"] == pytest.approx(0.0, abs=1e-9)


def many_levels_frame(n=1500, levels=300, seed=0):
    rng = np.random.default_rng(seed)
    effect = rng.normal(scale=3.0, size=levels)
    code = rng.integers(0, levels, size=n)
    frame = pd.DataFrame({"shop": [f"s{c:03d}" for c in code], "x": rng.normal(size=n)})
    frame["y"] = effect[code] + frame["x"] + rng.normal(scale=0.3, size=n)
    return frame


def test_a_category_of_many_levels_is_target_encoded_by_cross_fitting():
    pytest.importorskip("sklearn", minversion="1.3")
    frame = many_levels_frame()
    X, y = frame[["shop", "x"]], frame["y"].to_numpy()
    encoder = TabularEncoder(kind="tree", target="regression")
    fitted = encoder.fit_transform(X, y)
    assert encoder.target_encoded_ == ["shop"] and fitted.shape == (len(X), 2)
    # The training rows' own targets never reach their encodings: fold-wise values differ
    # from the ones that later rows get.
    assert not np.allclose(fitted, encoder.transform(X))
    unseen = encoder.transform(pd.DataFrame({"shop": ["never"], "x": [0.0]}))
    assert np.isfinite(unseen).all()


def test_a_linear_model_learns_a_category_of_many_levels(tmp_path):
    pytest.importorskip("sklearn", minversion="1.3")
    frame = many_levels_frame()
    result = train(frame, "y", tmp_path, algorithm="Linear Regression")
    # Twenty one-hot columns would leave most of the shops' effects unexplained.
    assert table(result).loc["Linear Regression", "holdout_r2"] > 0.8
    scored = modelling.score(frame.drop(columns="y").head(20), result["model_slug"], None, tmp_path)
    assert np.corrcoef(scored["predicted data"]["predicted_y"], frame["y"].head(20))[0, 1] > 0.9


def test_a_wide_frame_is_screened_before_the_search(tmp_path):
    rng = np.random.default_rng(0)
    n, width = 400, 1200
    frame = pd.DataFrame(rng.normal(size=(n, width)), columns=[f"noise{i}" for i in range(width)])
    frame["signal_a"], frame["signal_b"] = rng.normal(size=n), rng.normal(size=n)
    frame["label"] = np.where(frame["signal_a"] - frame["signal_b"] > 0, "up", "down")
    result = train(frame, "label", tmp_path, algorithm="Logistic Regression")
    meta = modelling.items.read_metadata(tmp_path, result["model_slug"], "model")[1]
    used = {c["name"] for c in meta["columns"]}
    assert {"signal_a", "signal_b"} <= used and len(used) <= 300
    assert any("screened out before the search" in note for note in meta["data_notes"])


def test_folds_side_by_side_give_what_one_thread_gives(tmp_path, monkeypatch):
    rng = np.random.default_rng(2)
    frame = pd.DataFrame(rng.normal(size=(400, 5)), columns=list("abcde"))
    frame["label"] = np.where(frame["a"] + frame["b"] > 0, "p", "q")
    runs = []
    for jobs in ("1", "3"):
        monkeypatch.setenv("KESTROVE_N_JOBS", jobs)
        runs.append(train(frame, "label", tmp_path, algorithm="Random Forest"))
    first, second = ([{k: v for k, v in r.items() if k != "fit_time_s"}
                      for r in run["model_evaluation_results"]] for run in runs)
    assert first == second
    scored = [modelling.score(frame.drop(columns="label"), run["model_slug"], None, tmp_path)
              for run in runs]
    pd.testing.assert_frame_equal(scored[0]["predicted data"], scored[1]["predicted data"])


def test_a_deep_learning_library_is_not_imported_when_the_budget_cannot_cover_it(tmp_path, monkeypatch):
    from Kestrove.bi.engine import algorithms

    imported = []

    def record(module):
        imported.append(module)
        raise ModuleNotFoundError(f"No module named '{module}'")

    monkeypatch.setattr(algorithms, "import_extra", record)
    monkeypatch.setattr(search, "installed", lambda module: True)  # as if both were installed
    monkeypatch.setattr(schedule, "installed", lambda module: True)
    monkeypatch.setitem(schedule.HEAVY_IMPORT_S, "tensorflow", 1e6)
    monkeypatch.setitem(schedule.HEAVY_IMPORT_S, "torch", 1e6)
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "600")
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(120, 3)), columns=list("abc"))
    frame["label"] = np.where(frame["a"] > 0, "p", "q")
    rows = table(train(frame, "label", tmp_path))
    assert imported == ["xgboost"]
    for name in ("Neural Network (TensorFlow)", "Neural Network (PyTorch)"):
        assert rows.loc[name, "status"] == "skipped" and "time budget" in rows.loc[name, "note"]


def test_a_learner_s_further_configurations_are_costed_by_its_own_measured_time(monkeypatch, fake_time):
    from Kestrove.bi.engine.budget import Clock

    clock = Clock(100.0)  # on the fake clock: time passes only as the evaluations below say
    # A slow booster, which sets the unit of cost, and a quick network.
    declared = {learners.BOOSTING.name: 10.0, "Neural Network (Sklearn)": 0.5}
    calls = []
    real = Search.evaluate

    def evaluate(self, algorithm, balanced=False, config=0, allowance=np.inf, sample_rows=None):
        calls.append((algorithm.name, config))
        evaluation = real(self, algorithm, balanced, config, allowance, sample_rows)
        evaluation.seconds = declared[algorithm.name]
        fake_time.spend(evaluation.seconds)
        return evaluation

    monkeypatch.setattr(Search, "evaluate", evaluate)
    rng = np.random.default_rng(2)
    frame = pd.DataFrame(rng.normal(size=(200, 3)), columns=list("abc"))
    frame["label"] = np.where(frame["a"] + frame["b"] > 0, "p", "q")
    task = build_task(frame, "label", None, None)
    network = learners.ALGORITHMS["Neural Network (Sklearn)"]
    search.run(task, [learners.BOOSTING, network], 0, True, False, None, clock)
    # At the booster's rate the network's second configuration would take 8 x 10 s, more
    # than is left after the booster's three; at its own, 1 s.
    assert ("Neural Network (Sklearn)", 1) in calls
    assert clock.elapsed() <= 100.0


def test_storing_candidates_and_measuring_importance_yield_to_a_spent_budget(monkeypatch):
    from Kestrove.bi.engine import diagnostics
    from Kestrove.bi.engine.budget import Clock

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(400, 4)), columns=["a", "b", "c", "d"])
    frame["label"] = np.where(frame["a"] - frame["b"] > 0, "yes", "no")
    task = build_task(frame, "label", None, None)
    names = ["Logistic Regression", "Naive Bayes", "Random Forest"]
    evaluations, found = search.run(task, [learners.ALGORITHMS[n] for n in names], 0,
                                    True, False)
    best = evaluations[0]
    others = {e.algorithm for e in evaluations if e is not best and e.status == "evaluated"}
    kept, left_out = modelling._other_candidates(evaluations, best, task, found, Clock(600))
    assert set(kept) == others and left_out == []
    # Small candidates cost next to nothing: a spent budget still keeps them, within a slack.
    kept, left_out = modelling._other_candidates(evaluations, best, task, found, Clock(0.01))
    assert set(kept) == others and left_out == []
    monkeypatch.setattr(modelling, "STORE_SLACK_S", 0.0)
    kept, left_out = modelling._other_candidates(evaluations, best, task, found, Clock(0.01))
    assert kept == {} and set(left_out) == others

    model = modelling._holdout_model(best, task, found)
    rows = found.hold_index
    assert diagnostics._importance(model, task, rows, 0)["columns"]
    skipped = diagnostics._importance(model, task, rows, 0, seconds_left=0.0)
    assert "time budget" in skipped["skipped"] and "columns" not in skipped


def test_the_booster_learns_from_missing_values_and_splits_categories_natively():
    from sklearn.pipeline import Pipeline

    from Kestrove.bi.engine.learners import BOOSTING

    rng = np.random.default_rng(0)
    n = 600
    shop = rng.choice(list("abcdefgh"), size=n)
    x = rng.normal(size=n)
    # Missing x means "yes", and so do the shops c and f, which no single cut of the sorted
    # codes separates from the rest.
    label = np.where(np.isin(shop, ["c", "f"]) | (rng.random(n) < 0.3), "yes", "no")
    x[label == "yes"] = np.where(rng.random((label == "yes").sum()) < 0.5, np.nan, x[label == "yes"])
    frame = pd.DataFrame({"x": x, "shop": shop})
    model = Pipeline([("encode", TabularEncoder(kind="booster", target="classification")),
                      ("model", BOOSTING.estimator(0, n, None, 0))]).fit(frame, label)
    booster = model.named_steps["model"].booster_
    assert list(booster.is_categorical_) == [False, True]
    encoded = model.named_steps["encode"].transform(frame)
    assert encoded["num__x"].isna().sum() == np.isnan(x).sum()  # not imputed
    # Every missing x and every c or f row is "yes"; the booster finds both rules.
    rule = np.isnan(x) | np.isin(shop, ["c", "f"])
    assert (model.predict(frame)[rule] == "yes").mean() > 0.97


def test_columns_are_sorted_by_what_their_values_read_as():
    from Kestrove.bi.engine.features import plan_columns

    n = 60
    frame = pd.DataFrame({
        "amount_text": (["1", "2.5", None, "1e3"] * 15),
        "codes": pd.Series(["10", "20", "10"] * 20, dtype="category"),
        "mixed": (["1", "x", "2"] * 20),
        "colour": pd.Series(["red", "blue", None] * 20, dtype="string"),
        "blank_or_number": (["", "1"] * 30),
        "when": (["2024-01-05", "2024-02-07", "2024-03-09"] * 20),
        "ident": [f"id-{i}" for i in range(n)],
        "empty": [None] * n,
    })
    numeric, dates, categorical, ignored = plan_columns(frame)
    assert numeric == ["amount_text", "codes"]
    assert dates == ["when"]
    assert categorical == ["mixed", "colour", "blank_or_number"]
    assert ignored == ["ident", "empty"]


def test_a_non_negative_target_adds_the_poisson_booster_which_stores_and_scores(tmp_path):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.normal(size=400), "b": rng.normal(size=400)})
    frame["visits"] = rng.poisson(np.exp(1 + frame["a"]))
    labels = [step.algorithm.configs()[step.config].label
              for step in schedule.plan(Search(build_task(frame, "visits", "regression", None), 0),
                                       modelling.search_plan("regression"))]
    assert sum("Poisson" in label for label in labels) == 1
    shifted = frame.assign(visits=frame["visits"] - 3.0)  # negative values: no log link
    labels = [step.algorithm.configs()[step.config].label
              for step in schedule.plan(Search(build_task(shifted, "visits", "regression", None), 0),
                                       modelling.search_plan("regression"))]
    assert not any("Poisson" in label for label in labels)

    # Whether it wins on 400 rows is the luck of the rows; fitted, it stores and predicts
    # positive counts.
    from Kestrove.bi.store import items
    from Kestrove.bi.engine.learners import lookup

    booster = lookup("GBT Regression")
    config = next(i for i, c in enumerate(booster.configs()) if "Poisson" in c.label)
    task = build_task(frame, "visits", "regression", None)
    fitted = booster.estimator(0, len(task.X), None, config).fit(task.X, task.y)
    slug = items.save(tmp_path, "model", {"model": fitted}, {"app_type": "regression"})
    loaded = items.load(tmp_path, slug, "model")[0]["model"]
    predicted = loaded.predict(frame.drop(columns="visits"))
    assert (predicted > 0).all() and np.corrcoef(predicted, frame["visits"])[0, 1] > 0.7


@pytest.mark.parametrize("sampled_past", [None, 300])
def test_linear_regression_bends_where_an_effect_levels_off_and_the_model_stores(
        tmp_path, monkeypatch, sampled_past):

    if sampled_past:  # as on big data: the hinged model fits on a sample of the rows
        monkeypatch.setattr(learners, "HINGED_MAX_ROWS", sampled_past)
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"age": rng.uniform(18, 80, 600), "grade": rng.choice(list("abc"), 600)})
    # Pay rises with age until 45, then falls: no straight line in age fits that.
    frame["pay"] = (np.minimum(frame["age"], 45) - 0.5 * np.maximum(frame["age"] - 45, 0)
                    + frame["grade"].map({"a": 0, "b": 5, "c": 10}) + rng.normal(0, 1, 600))
    result = train(frame, "pay", tmp_path, algorithm="Linear Regression")
    row = table(result).loc["Linear Regression"]
    assert "piecewise linear" in row["note"]
    assert row["holdout_r2"] > 0.97  # a straight line in age gets about 0.25 here

    fresh = frame.sample(200, random_state=1).reset_index(drop=True)
    scored = modelling.score(fresh.drop(columns="pay"), result["model_slug"], None, tmp_path)
    residual = scored["predicted data"]["predicted_pay"] - fresh["pay"]
    assert float(np.sqrt(np.mean(residual ** 2))) < 1.5


def test_a_booster_that_stopped_early_is_refitted_on_every_row_for_its_rounds():
    from Kestrove.bi.engine.budget import Clock

    rng = np.random.default_rng(6)
    frame = pd.DataFrame(rng.normal(size=(1500, 3)), columns=list("abc"))
    frame["y"] = np.sin(2 * frame["a"]) + frame["b"] + rng.normal(0, 0.3, 1500)
    task = build_task(frame, "y", "regression", None)
    evaluations, found = search.run(task, [learners.ALGORITHMS["GBT Regression"]], 0,
                                    False, True)
    best = evaluations[0]
    stopped = best.model.steps[-1][1].booster_
    assert stopped.n_iter_ < stopped.max_iter  # it did stop early in the search
    final = modelling._fit_final(best, task, Clock(600), found).steps[-1][1].booster_
    # Every row fitted (no validation part held back) for the search's rounds and a tenth.
    assert len(final.validation_score_) == 0
    assert final.n_iter_ == int(np.ceil(1.1 * stopped.n_iter_))


# Seconds a boosting round takes per row, on the fake clock: 4000 rows of 100 rounds take 4 s.
ROUND_ROW_S = 1e-5


def slow_booster(fake_time, monkeypatch):
    """The histogram booster at a fixed speed on the fake clock: its rounds times its rows."""
    from Kestrove.bi.engine.algorithms import CategoryBooster

    fake_time.charge(monkeypatch, CategoryBooster,
                     lambda booster, X: ROUND_ROW_S * len(X) * booster.booster.max_iter)


def test_a_budget_of_one_fit_fits_every_row_once_and_claims_no_figures(tmp_path, monkeypatch,
                                                                        fake_time):
    rng = np.random.default_rng(5)
    frame = pd.DataFrame(rng.normal(size=(4000, 8)), columns=[f"x{i}" for i in range(8)])
    frame["label"] = np.where(frame["x0"] - frame["x1"] > 0, "up", "down")
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "0.05")
    # A fit to measure and another on every row take seconds: past the budget, whatever
    # this machine's speed.
    slow_booster(fake_time, monkeypatch)
    result = train(frame, "label", tmp_path)
    rows = table(result)
    chosen = rows[rows["status"] == "selected"]
    assert len(chosen) == 1 and chosen["holdout_accuracy"].isna().all() and chosen["cv_accuracy"].isna().all()
    assert "fitted once on all 4000 rows" in chosen["data_notes"].iloc[0]
    assert "boosting rounds cut from 100 to 50" in chosen["data_notes"].iloc[0]  # at most halved
    _, meta = modelling.items.read_metadata(tmp_path, result["model_slug"], "model")
    assert meta["diagnostics"] is None and "rules_holdout_rows" not in meta
    scored = modelling.score(frame.drop(columns="label"), result["model_slug"], None, tmp_path)
    assert (scored["predicted data"]["predicted_label"] == frame["label"]).mean() > 0.95

    # Nor is there a small hold-out part left to warn about.
    small = table(train(frame.iloc[:100], "label", tmp_path))
    notes = small.loc[small["status"] == "selected", "data_notes"].iloc[0]
    assert "fitted once on all 100 rows" in notes and "hold-out part" not in notes, notes


def test_a_failed_single_fit_leaves_the_search_to_go_on(tmp_path, monkeypatch):
    def broken(*args):
        raise RuntimeError("the booster gave up")

    monkeypatch.setattr(search, "_single_fit", broken)
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "0.05")
    frame = pd.DataFrame({"x": np.arange(200.0) % 17, "z": np.arange(200.0) % 5})
    frame["label"] = np.where(frame["x"] > 8, "high", "low")
    rows = table(train(frame, "label", tmp_path))
    assert (rows["status"] == "selected").sum() == 1


def test_every_candidate_is_ranked_on_one_criterion():
    from Kestrove.bi.engine.scoring import ranked_by_cv, sort_key

    crossed = Evaluation("cross-validated", "evaluated", cv={"r2": 0.70}, holdout={"r2": 0.70})
    lucky = Evaluation("hold-out only", "evaluated", holdout={"r2": 0.95})
    failed = Evaluation("failed", "failed")
    pool = [failed, lucky, crossed]
    order = sorted(pool, key=lambda e: sort_key(e, "regression", "r2", ranked_by_cv(pool)))
    assert [e.algorithm for e in order] == ["cross-validated", "hold-out only", "failed"]
    # Where nothing was cross-validated, the hold-out figures rank everything alike.
    worse = Evaluation("worse", "evaluated", holdout={"r2": 0.5})
    pool = [worse, lucky]
    order = sorted(pool, key=lambda e: sort_key(e, "regression", "r2", ranked_by_cv(pool)))
    assert [e.algorithm for e in order] == ["hold-out only", "worse"]


def test_screening_keeps_columns_that_matter_only_together():
    from Kestrove.bi.engine.task import screen_wide

    rng = np.random.default_rng(4)
    n, width = 2000, 1200
    frame = pd.DataFrame(rng.normal(size=(n, width)), columns=[f"noise{i}" for i in range(width)])
    frame["signal_a"], frame["signal_b"] = rng.normal(size=n), rng.normal(size=n)
    # Neither column alone says anything of the label: a univariate test ranks them as noise.
    label = (frame["signal_a"] * frame["signal_b"] > 0).astype(int).to_numpy()
    kept, dropped, notes = screen_wide(frame, label, "classification")
    assert {"signal_a", "signal_b"} <= set(kept.columns) and kept.shape[1] == 300
    assert "split gains" in notes[0]


def test_the_first_booster_stays_chosen_unless_a_winner_beats_it_by_more_than_noise():
    from contextlib import nullcontext
    from Kestrove.bi.engine.learners import search_plan
    from Kestrove.bi.engine.ranking import outcome

    task = regression_task(n=400)
    found = Search(task, 0)
    candidates = search_plan("regression")
    first = schedule.plan(found, candidates)[0].algorithm.name
    other = next(a.name for a in candidates if a.name != first)
    y = task.y[found.cv_index].astype(float)
    rng = np.random.default_rng(1)
    booster = y + rng.normal(0, 1.0, len(y))

    def evaluated(name, oof, config="default"):
        scores = regression_scores(y, oof)
        return Evaluation(name, "evaluated", cv=scores, holdout=scores, oof=oof, config=config)

    class Bar(nullcontext):
        def set_postfix_str(self, text):
            pass

        def update(self):
            pass

    # The booster's errors reshuffled and 3 % smaller: better, but by luck of the rows.
    # Errors a third the size on every row: kept.
    lucky = y + 0.97 * rng.permutation(booster - y)
    for winner, kept in ((lucky, first), (y + rng.normal(0, 0.3, len(y)), other)):
        tried = {a.name: [] for a in candidates}
        tried[first] = [evaluated(first, booster)]
        tried[other] = [evaluated(other, winner)]
        rows = outcome(found, candidates, tried, {}, {}, False, Bar())
        assert rows[0].algorithm == kept
        assert ("within noise" in rows[0].note) == (kept == first)


@pytest.mark.parametrize("metric", ["accuracy", "balanced_accuracy", "log_loss", "mae", "rmse"])
def test_row_gains_average_to_the_difference_of_the_metric(metric):
    from sklearn import metrics as sk

    from Kestrove.bi.engine.ranking import _row_gains

    rng = np.random.default_rng(5)
    classify = metric not in ("mae", "rmse")
    frame = pd.DataFrame({"a": rng.normal(size=300)})
    frame["t"] = rng.choice(["x", "y", "z"], 300, p=[0.8, 0.15, 0.05]) if classify else rng.normal(size=300)
    found = Search(build_task(frame, "t", "classification" if classify else "regression", None), 0,
                   metric)
    y = found.task.y[found.cv_index]
    made = [rng.dirichlet(np.ones(3), len(y)) if classify else y + rng.normal(0, s, len(y))
            for s in (0.5, 1.0)]
    first, second = (Evaluation("a", "evaluated", cv={metric: 0.0}, oof=m) for m in made)
    score = {"accuracy": lambda p: sk.accuracy_score(y, p.argmax(1)),
             "balanced_accuracy": lambda p: sk.balanced_accuracy_score(y, p.argmax(1)),
             "log_loss": lambda p: -sk.log_loss(y, p, labels=[0, 1, 2]),
             "mae": lambda p: -sk.mean_absolute_error(y, p),
             "rmse": lambda p: -sk.mean_squared_error(y, p)}[metric]
    assert _row_gains(found, first, second).mean() == pytest.approx(score(made[0]) - score(made[1]))


@pytest.mark.parametrize("rare_rows, metric", [(16, "log_loss"), (200, "accuracy")])
def test_the_default_ranking_metric_follows_the_rarest_class_and_says_why(
        tmp_path, monkeypatch, rare_rows, metric):
    import json

    for name, value in (("TIME_BUDGET", "3600"), ("PROGRESS", "0"),
                        ("INCLUDE", "Logistic Regression,Naive Bayes")):
        monkeypatch.setenv(f"KESTROVE_{name}", value)
    monkeypatch.delenv("KESTROVE_METRIC", raising=False)
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"x1": rng.normal(size=400), "x2": rng.normal(size=400),
                          "label": ["common"] * 400})
    frame.loc[:rare_rows - 1, "label"] = "rare"
    frame.loc[:rare_rows - 1, "x1"] += 2.5
    result = modelling.train(frame, "label", "classification", None, None, tmp_path, None)
    meta = json.loads((tmp_path / result["model_slug"] / "metadata.json").read_text())
    assert meta["primary_metric"] == metric
    why = [note for note in meta["data_notes"] if note.startswith("ranked on")]
    chosen = next(r for r in result["model_evaluation_results"] if r["status"] == "selected")
    if metric == "accuracy":  # balanced classes: nothing said, the table as it was
        assert why == [] and "ranked on" not in (chosen["data_notes"] or "")
    else:
        assert why == ["ranked on log loss, not accuracy: the rarest class holds 4.0% of the rows, "
                       "under 10%, where accuracy barely tells candidates apart (KESTROVE_METRIC "
                       "or --metric chooses another metric)"]
        assert why[0] in chosen["data_notes"]
