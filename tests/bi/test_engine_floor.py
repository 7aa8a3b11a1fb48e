"""What the search gives at the least: the booster's defaults when the budget covers their
fit, a choice never worse on the hold-out rows than the first booster, and a plan that puts
the boosters first on big data and charges everything it does to the budget."""

from __future__ import annotations

from contextlib import nullcontext

import numpy as np
import pandas as pd
import pytest

from Kestrove.bi.engine import learners, modelling, schedule
from Kestrove.bi.engine.candidate_search import Search
from Kestrove.bi.engine.scoring import Evaluation
from Kestrove.bi.engine.task import build_task

# Seconds a boosting round takes per row on the fake clock: 4000 rows of 100 rounds, 4 s.
ROUND_ROW_S = 1e-5


def _charged_booster(fake_time, monkeypatch):
    from Kestrove.bi.engine.algorithms import CategoryBooster

    fake_time.charge(monkeypatch, CategoryBooster,
                     lambda booster, X: ROUND_ROW_S * len(X) * booster.booster.max_iter)


def _labelled(rows=4000, seed=5):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, 8)), columns=[f"x{i}" for i in range(8)])
    frame["label"] = np.where(frame["x0"] - frame["x1"] > 0, "up", "down")
    return frame


@pytest.mark.parametrize("budget, rounds", [
    ("4.5", 100),   # one default fit (4 s) and its pilot, not a fit and a refit
    ("2.5", 50),    # not one default fit: as many rounds as fit, at most halved
])
def test_a_budget_that_covers_the_default_fit_gets_all_its_rounds(tmp_path, monkeypatch,
                                                                   fake_time, budget, rounds):
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", budget)
    _charged_booster(fake_time, monkeypatch)
    frame = _labelled()
    result = modelling.train(frame, "label", None, None, None, tmp_path, None)
    table = pd.DataFrame(result["model_evaluation_results"])
    notes = table.loc[table["status"] == "selected", "data_notes"].iloc[0]
    assert "fitted once on all 4000 rows" in notes
    assert ("boosting rounds cut" in notes) == (rounds < 100), notes
    objects, _ = modelling.items.load(tmp_path, result["model_slug"], "model")
    assert objects["model"].steps[-1][1].booster.max_iter == rounds


def test_the_pilot_tells_a_round_s_fixed_part_from_what_grows_with_the_rows(
        tmp_path, monkeypatch, fake_time):
    from Kestrove.bi.engine.algorithms import CategoryBooster

    # Each round costs 50 ms whatever the rows, and 0.1 µs a row: 40,000 rows of 100 rounds
    # take 5.4 s. The pilot's 20,000 rows scaled in proportion would say 10.4 s, past the
    # budget of 6 s, and cut the rounds.
    fake_time.charge(monkeypatch, CategoryBooster,
                     lambda booster, X: booster.booster.max_iter * (0.05 + 1e-7 * len(X)))
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "6")
    monkeypatch.setenv("KESTROVE_PROGRESS", "0")
    result = modelling.train(_labelled(rows=40_000), "label", None, None, None, tmp_path, None)
    table = pd.DataFrame(result["model_evaluation_results"])
    notes = table.loc[table["status"] == "selected", "data_notes"].iloc[0]
    assert "fitted once on all 40000 rows" in notes and "rounds cut" not in notes, notes
    objects, _ = modelling.items.load(tmp_path, result["model_slug"], "model")
    assert objects["model"].steps[-1][1].booster.max_iter == 100


class _Bar(nullcontext):
    def set_postfix_str(self, text):
        pass

    def update(self):
        pass


@pytest.mark.parametrize("later_right, chosen", [
    (0.70, "first"),   # ranked higher on its folds, clearly below the first on the hold-out
    (0.84, "later"),   # below it by two rows of the hold-out part: noise, the ranking stands
    (0.85, "later"),   # as good on the hold-out part
    (0.90, "later"),
])
def test_a_winner_worse_on_the_hold_out_rows_than_the_first_booster_is_not_chosen(
        later_right, chosen):
    from Kestrove.bi.engine.ranking import outcome

    frame = _labelled(rows=1000)
    task = build_task(frame, "label", None, None)
    found = Search(task, 0)
    candidates = learners.search_plan("classification")
    first = schedule.plan(found, candidates)[0].algorithm.name
    later = "Logistic Regression"
    truth = task.y[found.hold_index]

    def evaluated(name, cv, right, seed):
        # Probabilities that name the true class on a ``right`` share of the rows, drawn.
        order = np.random.default_rng(seed).permutation(len(truth))
        hits = order < round(right * len(truth))
        guess = np.where(hits, truth, 1 - truth)
        hold = np.full((len(truth), 2), 0.2)
        hold[np.arange(len(truth)), guess] = 0.8
        return Evaluation(name, "evaluated", cv={"accuracy": cv}, hold=hold,
                          holdout=found.scores_of(truth, hold))

    tried = {a.name: [] for a in candidates}
    tried[first] = [evaluated(first, 0.80, 0.85, seed=1)]
    tried[later] = [evaluated(later, 0.90, later_right, seed=2)]
    rows = outcome(found, candidates, tried, {}, {}, False, _Bar())
    assert rows[0].algorithm == (first if chosen == "first" else later)
    if chosen == "first":
        assert "scored below it on the hold-out part (accuracy 0.7 against 0.85)" in rows[0].note
        assert rows[1].algorithm == later  # still listed, second


def _plan_at(rows, app_type):
    from types import SimpleNamespace

    y = np.arange(rows) % 2 if app_type == "classification" else np.linspace(0.0, 1.0, rows)
    search = SimpleNamespace(fit_index=np.arange(rows), task=SimpleNamespace(y=y),
                             rare_class=False)
    return schedule.plan(search, learners.search_plan(app_type))


@pytest.mark.parametrize("app_type", ["classification", "regression"])
def test_on_big_data_every_booster_configuration_comes_before_the_other_learners(app_type):
    big = [s.algorithm.encoding == "booster" for s in _plan_at(schedule.SCALE_ROWS, app_type)]
    boosters = sum(big)
    assert boosters > 4 and big == [True] * boosters + [False] * (len(big) - boosters)
    # Below that size the other learners' first configurations come before the booster's
    # histogram configurations, to widen the ensemble's choice.
    small = _plan_at(schedule.SCALE_ROWS - 1, app_type)
    first_other = next(i for i, s in enumerate(small) if s.algorithm.encoding != "booster")
    assert any(s.algorithm.encoding == "booster" for s in small[first_other:])
    assert len(small) == len(big)  # the same steps, in another order


def _charged_screening(fake_time, monkeypatch, per_round):
    """Every round of the screening booster spends ``per_round`` seconds of the fake clock."""
    import lightgbm

    real = lightgbm.train

    class Spend:
        order = 10  # before the deadline's check

        def __call__(self, env):
            fake_time.spend(per_round)

    def train(params, data, num_boost_round=100, callbacks=None, **kwargs):
        return real(params, data, num_boost_round=num_boost_round,
                    callbacks=list(callbacks or []) + [Spend()], **kwargs)

    monkeypatch.setattr(lightgbm, "train", train)


def _wide(rows=300, width=400, seed=7):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, width)), columns=[f"c{i}" for i in range(width)])
    frame["label"] = np.where(frame["c0"] + frame["c1"] > 0, "yes", "no")
    return frame


def test_column_screening_keeps_to_its_share_of_the_budget_and_is_charged_to_it(
        tmp_path, monkeypatch, fake_time):
    pytest.importorskip("lightgbm")
    from Kestrove.bi.engine import search as search_module
    from Kestrove.bi.engine.budget import Clock
    from Kestrove.bi.engine.task import MAX_SEARCH_COLUMNS, SCREEN_SHARE, screen_wide

    _charged_screening(fake_time, monkeypatch, per_round=1.0)
    frame = _wide()
    y = (frame.pop("label") == "yes").to_numpy().astype(int)
    clock = Clock(50.0)
    kept, _, _ = screen_wide(frame, y, "classification", clock=clock)
    # 100 rounds of 1 s, stopped at a tenth of the 50 s budget; the columns still screened.
    assert clock.elapsed() <= SCREEN_SHARE * 50.0 + 1.0
    assert kept.shape[1] == MAX_SEARCH_COLUMNS and {"c0", "c1"} <= set(kept.columns)

    # In a run, what the screening spent is gone from what the search is given.
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "50")
    monkeypatch.setenv("KESTROVE_INCLUDE", "Naive Bayes")
    seen = []
    real_run = search_module.run

    def run(task, candidates, seed, with_ensemble, strict, metric=None, clock=None):
        seen.append(clock.left())
        return real_run(task, candidates, seed, with_ensemble, strict, metric, clock)

    monkeypatch.setattr(search_module, "run", run)
    modelling.train(_wide(), "label", None, None, None, tmp_path, None)
    assert 50.0 - SCREEN_SHARE * 50.0 - 1.0 <= seen[0] <= 50.0 - SCREEN_SHARE * 50.0 + 1e-9
