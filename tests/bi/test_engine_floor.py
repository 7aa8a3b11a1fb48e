"""What the search gives at the least: the booster's defaults when the budget covers their
fit, a choice never worse on the hold-out rows than the first booster, and a plan that puts
the boosters first on big data and charges everything it does to the budget."""

from __future__ import annotations

from contextlib import nullcontext

import numpy as np
import pandas as pd
import pytest

from Kestrove.bi.engine import learners, modelling, schedule
from Kestrove.bi.engine.evaluation import Search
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


class _Bar(nullcontext):
    def set_postfix_str(self, text):
        pass

    def update(self):
        pass


@pytest.mark.parametrize("later_holdout, chosen", [
    (0.70, "first"),   # ranked higher on its folds, below the first booster on the hold-out
    (0.85, "later"),   # as good on the hold-out part: the ranking stands
    (0.90, "later"),
])
def test_a_winner_worse_on_the_hold_out_rows_than_the_first_booster_is_not_chosen(
        later_holdout, chosen):
    from Kestrove.bi.engine.ranking import outcome

    frame = _labelled(rows=600)
    task = build_task(frame, "label", None, None)
    found = Search(task, 0)
    candidates = learners.search_plan("classification")
    first = schedule.plan(found, candidates)[0].algorithm.name
    later = "Logistic Regression"
    tried = {a.name: [] for a in candidates}
    tried[first] = [Evaluation(first, "evaluated", cv={"accuracy": 0.80},
                               holdout={"accuracy": 0.85})]
    tried[later] = [Evaluation(later, "evaluated", cv={"accuracy": 0.90},
                               holdout={"accuracy": later_holdout})]
    rows = outcome(found, candidates, tried, {}, {}, False, _Bar())
    assert rows[0].algorithm == (first if chosen == "first" else later)
    if chosen == "first":
        assert "scored below it on the hold-out part (accuracy 0.7 against 0.85)" in rows[0].note
        assert rows[1].algorithm == later  # still listed, second
