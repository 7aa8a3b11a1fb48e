"""The rules of the search on a cluster, on a Dask cluster of threads in this process:
a task that raised is tried once more, the data is sent again at most three times, the
booster runs alone before anything else starts, a step starts only if the budget has room
for it beside the steps under way, and the workers' warm-up is not charged to its fit."""

from __future__ import annotations

import types
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from Kestrove.bi.engine import budget, cluster as engine_cluster, search, workers
from Kestrove.bi.engine.learners import ALGORITHMS, BOOSTING
from Kestrove.bi.engine.budget import Clock
from Kestrove.bi.engine.errors import ClusterError
from Kestrove.bi.engine.task import build_task

distributed = pytest.importorskip("distributed", reason="the dask extra is not installed")

pytestmark = pytest.mark.cluster


@pytest.fixture(scope="module")
def thread_cluster():
    """One worker of two threads, in this process (tasks run on its threads, no pickling of state)."""
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=":0") as local:
        yield local


@pytest.fixture
def cluster(thread_cluster):
    made = engine_cluster.Cluster(thread_cluster.scheduler_address, types.SimpleNamespace(classify=False), None)
    yield made
    made.close()


def failing_first(counter: str, failures: int) -> int:
    """Raises on its first ``failures`` runs; counts its runs in the file ``counter``."""
    path = Path(counter)
    runs = int(path.read_text()) + 1
    path.write_text(str(runs))
    if runs <= failures:
        raise RuntimeError(f"run {runs} failed")
    return runs


@pytest.mark.parametrize("failures, runs, fails", [(0, 1, False), (1, 2, False), (2, 2, True)])
def test_a_task_that_raised_is_tried_once_more(cluster, tmp_path, failures, runs, fails):
    counter = tmp_path / "runs"
    counter.write_text("0")
    future = cluster._submit(failing_first, str(counter), failures)
    if fails:
        with pytest.raises(RuntimeError, match="run 2 failed"):
            future.result(timeout=60)
    else:
        assert future.result(timeout=60) == runs
    assert int(counter.read_text()) == runs


def test_the_data_is_sent_again_three_times_then_the_search_gives_up(cluster):
    for _ in range(3):
        cluster._parts["tree"] = ("sent",)
        cluster._rescatter()
        assert cluster._parts == {}  # sent afresh when next needed
    with pytest.raises(ClusterError, match="lost the search's data 4 times"):
        cluster._rescatter()


def frame(n=300, seed=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(n, 4)), columns=[f"x{i}" for i in range(4)])
    data["label"] = np.where(data["x0"] + data["x1"] + rng.normal(scale=0.5, size=n) > 0, "yes", "no")
    return data


def test_the_booster_runs_alone_before_the_other_steps(thread_cluster, monkeypatch, fake_time):
    # On the fake clock the budget never runs out: every step runs, however slow the machine.
    monkeypatch.setenv("KESTROVE_DASK_SCHEDULER", thread_cluster.scheduler_address)
    starts = []
    start = engine_cluster.Cluster.start

    def recording(self, task):
        starts.append((task.step.algorithm.name, [t.step.algorithm.name for t in self._tasks.values()]))
        return start(self, task)

    monkeypatch.setattr(engine_cluster.Cluster, "start", recording)
    plan = [BOOSTING, ALGORITHMS["Logistic Regression"], ALGORITHMS["Naive Bayes"], ALGORITHMS["Adaboost"]]
    task = build_task(frame(), "label", "classification", None)
    rows, _ = search.run(task, plan, seed=0, with_ensemble=False, strict=True, clock=Clock(300.0))
    assert all(r.status == "evaluated" for r in rows if r.algorithm != "Ensemble"), \
        [(r.algorithm, r.status, r.note) for r in rows]
    assert len(starts) >= len(plan)
    # The booster first, with nothing else under way, and nothing started beside it.
    assert starts[0] == (BOOSTING.name, [])
    assert starts[1][1] == []


def test_a_step_is_admitted_only_if_it_fits_beside_the_steps_under_way(thread_cluster, monkeypatch, fake_time):
    # Each learner but the booster is expected to take 250 s of a 300 s budget: one fits,
    # but a second started beside it would overrun the budget (250 + 250 on two threads).
    from Kestrove.bi.engine import schedule

    monkeypatch.setenv("KESTROVE_DASK_SCHEDULER", thread_cluster.scheduler_address)
    monkeypatch.setattr(schedule.Costs, "estimate",
                        lambda self, step: 0.0 if step.algorithm is BOOSTING else 250.0)
    plan = [BOOSTING, ALGORITHMS["Logistic Regression"], ALGORITHMS["Naive Bayes"]]
    task = build_task(frame(), "label", "classification", None)
    rows, _ = search.run(task, plan, seed=0, with_ensemble=False, strict=True, clock=Clock(300.0))
    status = {r.algorithm: (r.status, r.note) for r in rows}
    assert status[BOOSTING.name][0] == "evaluated"
    pair = sorted(status[name] for name in ("Logistic Regression", "Naive Bayes"))
    assert pair[0][0] == "evaluated" and pair[1] == ("skipped", "not tried: the time budget ran out first"), status


WARMED: list = []


def slow_warm(templates):
    """The workers' warm-up, taking 20 s of the fake clock (a task is pickled, even to a
    worker in this process: it reaches the clock through the engine's timer)."""
    budget.timer.spend(20.0)
    WARMED.append(sorted(type(t).__name__ for t in templates))
    return workers.warm_task(templates)


def test_the_workers_warm_up_is_not_charged_to_the_first_fit(thread_cluster, monkeypatch, fake_time):
    # The workers' imports and each transfer of data take 20 s and 5 s of the fake clock; each
    # booster fit takes 2 s. The booster's measured seconds, which cost every later step of
    # the plan, are its fits' alone.
    from sklearn.ensemble import HistGradientBoostingClassifier

    from Kestrove.bi.engine import schedule

    monkeypatch.setenv("KESTROVE_DASK_SCHEDULER", thread_cluster.scheduler_address)
    scatter = engine_cluster.Cluster._scatter
    WARMED.clear()

    def slow_scatter(self, value):
        fake_time.spend(5.0)
        return scatter(self, value)

    monkeypatch.setattr(engine_cluster, "warm_task", slow_warm, raising=False)
    monkeypatch.setattr(engine_cluster.Cluster, "_scatter", slow_scatter)
    fits = []
    fake_time.charge(monkeypatch, HistGradientBoostingClassifier,
                     lambda estimator, X: fits.append(2.0) or 2.0)
    measured = []
    real_measured = schedule.Costs.measured

    def measuring(self, step, seconds, rows=None):
        # (the booster runs alone: the fits so far are its fit and its folds')
        measured.append((step.algorithm.name, seconds, sum(fits)))
        return real_measured(self, step, seconds, rows)

    monkeypatch.setattr(schedule.Costs, "measured", measuring)
    task = build_task(frame(), "label", "classification", None)
    started = fake_time.time
    rows, _ = search.run(task, [BOOSTING, ALGORITHMS["Naive Bayes"]], seed=0, with_ensemble=False,
                         strict=True, clock=Clock(300.0))
    assert [r.status for r in rows] == ["evaluated", "evaluated"], [(r.algorithm, r.note) for r in rows]
    name, seconds, spent = measured[0]
    assert (name, seconds) == (BOOSTING.name, pytest.approx(spent))
    assert spent > 2.0  # cross-validated, so the folds' fits are in its seconds too
    assert WARMED == [["CategoryBooster", "GaussianNB"]]
    # The warm-up still counts against the budget: it is time the run took.
    assert fake_time.time - started >= 20.0 + 5.0 + sum(fits)
