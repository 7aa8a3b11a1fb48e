"""Leaf-wise boosting, the sampled fits of slow learners on big data, and the refit on every
row that must not lose to the search's own fit."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

pytest.importorskip("lightgbm")

from Kestrove.bi.engine import algorithms, learners, modelling, schedule  # noqa: E402
from Kestrove.bi.store import items  # noqa: E402
from Kestrove.bi.engine.budget import Clock  # noqa: E402
from Kestrove.bi.engine.candidate_search import Search  # noqa: E402
from Kestrove.bi.engine.lightboost import LeafBooster  # noqa: E402
from Kestrove.bi.engine.task import build_task  # noqa: E402


def frame(rows: int, classes: int = 0, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(rows, 4)), columns=list("abcd"))
    data["cat__g"] = rng.integers(0, 6, rows).astype(float)  # category codes, as encoded
    data.loc[rng.random(rows) < 0.05, "a"] = np.nan
    signal = np.sin(2 * data["b"]) + data["c"] * (data["cat__g"] % 2) + np.nan_to_num(data["a"])
    if classes:
        data["y"] = pd.qcut(signal + rng.normal(0, 0.3, rows), classes, labels=False)
    else:
        data["y"] = signal + rng.normal(0, 0.3, rows)
    return data


@pytest.mark.parametrize("classes", [0, 2, 3])
def test_leaf_booster_stops_early_predicts_and_survives_the_store(tmp_path, classes):
    data = frame(3000, classes)
    X, y = data.drop(columns="y"), data["y"].to_numpy()
    model = LeafBooster(classify=bool(classes), learning_rate=0.3, max_rounds=2000,
                        patience=20).fit(X, y)
    assert model.stopped_early_ and 1 <= model.n_iter_ < 2000
    if classes:
        proba = model.predict_proba(X)
        assert proba.shape == (len(X), classes)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)
        assert (model.predict(X) == y).mean() > 0.7
    else:
        assert np.corrcoef(model.predict(X), y)[0, 1] > 0.8
    slug = items.save(tmp_path, "model", {"model": model}, {"app_type": "test"})
    loaded = items.load(tmp_path, slug, "model")[0]["model"]
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))


# What stops the rounds: the held-back loss not improving for ``patience`` rounds, or the
# time limit (the fake clock moves one second a round) with the loss still in its patience.
@pytest.mark.parametrize("patience, time_limit, rounds", [(15, 10_000.0, None), (10_000, 120.0, 121)])
def test_early_stopping_keeps_the_round_of_least_held_back_loss(monkeypatch, fake_time, patience, time_limit,
                                                                rounds):  # fmt: skip
    import lightgbm

    data = frame(3000)
    X, y = data.drop(columns="y"), data["y"].to_numpy()
    fit, held = np.arange(2700), np.arange(2700, 3000)  # the rows it stops on, chosen here
    monkeypatch.setattr(LeafBooster, "_split", lambda self, target, rows: (fit, held))
    fake_time.tick, before = 1.0, fake_time.time
    model = LeafBooster(learning_rate=0.5, max_rounds=2000, patience=patience, time_limit=time_limit).fit(X, y)
    ran = int(fake_time.time - before) - 1  # one reading when the fit starts, one a round
    assert ran == (rounds or model.n_iter_ + patience)
    assert model.stopped_early_ and lightgbm.Booster(model_str=model.model_text_).current_iteration() == model.n_iter_
    # The same trees grown on the fitting rows alone, as many as the fit ran: the kept round
    # is the one of least loss on the held-back rows among all of them.
    fake_time.tick = 0.0
    longer = LeafBooster(learning_rate=0.5, max_rounds=ran, early_stopping=False).fit(X.iloc[fit], y[fit])
    grown = lightgbm.Booster(model_str=longer.model_text_)
    values = np.asarray(X, dtype=np.float32)[held]
    np.testing.assert_allclose(model.predict(X.iloc[held]), grown.predict(values, num_iteration=model.n_iter_),
                               rtol=1e-12)
    losses = [np.mean((grown.predict(values, num_iteration=k) - y[held]) ** 2) for k in range(1, ran + 1)]
    assert int(np.argmin(losses)) + 1 == model.n_iter_ < ran


@pytest.mark.parametrize("early_stopping, max_rounds, kept", [
    (False, 400, 400),  # a refit on every row: all the rounds it is given, past the fixed count
    (True, 400, 300),   # too few rows to stop on: the fixed count of rounds
    (True, 200, 200),
])
def test_rounds_without_a_held_back_part(early_stopping, max_rounds, kept):
    data = frame(500)
    X, y = data.drop(columns="y"), data["y"].to_numpy()
    model = LeafBooster(max_rounds=max_rounds, early_stopping=early_stopping).fit(X, y)
    assert not model.stopped_early_ and model.n_iter_ == kept
    assert model.model_text_.count("\nTree=") == kept


def test_a_refit_keeps_the_rounds_the_search_stopped_at():
    data = frame(3000)
    template = learners.ALGORITHMS["GBT Regression"].pipeline(0, 3000, config=1)
    X, y = data[list("abcd")], data["y"].to_numpy()
    fitted = clone(template).fit(X, y)
    model = fitted.steps[-1][1]
    refit = algorithms.settled(template, fitted)
    params = refit.get_params()
    assert params["model__early_stopping"] is False
    assert params["model__max_rounds"] == int(np.ceil(algorithms.REFIT_ROUNDS_SHARE * model.n_iter_))


def _task(rows: int):
    data = frame(rows, classes=2, seed=1).rename(columns={"cat__g": "g"})
    data["g"] = data["g"].map(lambda v: f"level {v:.0f}")
    return build_task(data, "y", None, None)


def test_a_slow_learner_past_its_share_fits_on_a_sample_or_is_not_tried(monkeypatch):
    monkeypatch.setattr(schedule, "PROBE_FROM_ROWS", 1_000)
    monkeypatch.setattr(schedule, "SAMPLE_MIN_ROWS", 400)
    task = _task(2_500)
    found = Search(task, 0, clock=Clock(100.0))
    forest = learners.ALGORITHMS["Random Forest"]
    step = schedule.Step(forest, 0, False, forest.cost)
    costs = schedule.Costs()
    # The probe says a fit on the whole fitting part takes 60 s, four times the 15 s share.
    monkeypatch.setattr(schedule, "probe_seconds", lambda s, st: 60.0)
    admitted = schedule.admit(found, step, False, costs, found.clock, None)
    rows = len(found.fit_index)
    assert admitted.run and admitted.step.sample_rows == int(rows * 15.0 / 60.0)
    evaluation = found.evaluate(forest, sample_rows=admitted.step.sample_rows)
    sampled = evaluation.model.steps[-1][1]
    assert isinstance(sampled, algorithms.Sampled)
    assert sampled.estimator_.n_features_in_ > 0
    assert "fitted on a sample of" in evaluation.note
    # Measured on the sample, the rate is kept as a fit on every row would cost.
    costs.measured(admitted.step, 10.0, rows)
    assert costs.rates[forest.name] * forest.cost > 10.0 * rows / admitted.step.sample_rows
    # Too few rows would be left in a sample: not tried, and the table says why.
    monkeypatch.setattr(schedule, "probe_seconds", lambda s, st: 600.0)
    refused = schedule.admit(found, step, False, schedule.Costs(), found.clock, None)
    assert not refused.run and "share of the budget" in refused.reason
    # Boosters are never sampled: the budget is theirs to spend.
    booster = schedule.Step(learners.BOOSTING, 1, False, 3.0)
    assert schedule.admit(found, booster, False, costs, found.clock, None).step.sample_rows is None


def test_a_refit_that_scores_below_the_search_s_fit_is_not_kept(tmp_path, monkeypatch):
    data = frame(1_500).rename(columns={"cat__g": "g"})

    def crippled(template, fitted):  # a refit gone wrong: one round of boosting
        return clone(template).set_params(model__booster__max_iter=1)

    monkeypatch.setattr(modelling, "settled", crippled)
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "120")
    result = modelling.train(data, "y", "regression", None, "GBT Regression", tmp_path, None)
    objects, meta = items.load(tmp_path, result["model_slug"], "model")
    notes = " ".join(meta["data_notes"])
    assert "scored below the search's fit" in notes
    assert objects["model"].steps[-1][1].booster_.n_iter_ > 1


def test_a_leaf_wise_fit_in_the_search_stops_at_what_the_budget_leaves():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(3000, 3)), columns=list("abc"))
    frame["y"] = frame["a"] + rng.normal(0, 0.1, 3000)
    found = Search(build_task(frame, "y", "regression", None), 0)
    step = next(s for s in schedule.plan(found, learners.search_plan("regression"))
                if "leaf-wise" in s.algorithm.configs()[s.config].label)
    evaluated = found.evaluate(step.algorithm, step.balanced, step.config, allowance=7.5)
    limits = {k: v for k, v in evaluated.model.get_params().items() if k.endswith("time_limit")}
    assert list(limits.values()) == [7.5], limits


def test_a_kept_refit_claims_no_figure_of_rows_it_trained_on(tmp_path, monkeypatch, caplog):
    # The hold-out rows are part of the refit's training data: a figure of the refit on them
    # would read as a measure of it and cannot fall below the search's.
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "120")
    with caplog.at_level(logging.INFO, logger="Kestrove.bi.engine.modelling"):
        modelling.train(frame(1_500), "y", "regression", None, "GBT Regression", tmp_path, None)
    kept = [r.getMessage() for r in caplog.records if r.getMessage().startswith("refit on all")]
    assert kept == ["refit on all 1500 rows kept"]
