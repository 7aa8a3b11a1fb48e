"""The search on a Dask cluster: the same results as on this machine, a lost worker, an
unreachable scheduler and a search that outlives its budget."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from testkit import clean_env, command

from Kestrove.bi.engine import cluster as engine_cluster
from Kestrove.bi.engine import candidate_search, cores, search, workers
from Kestrove.bi.engine.learners import ALGORITHMS, BOOSTING
from Kestrove.bi.engine.budget import Clock
from Kestrove.bi.engine.errors import ClusterError
from Kestrove.bi.engine.task import build_task

distributed = pytest.importorskip("distributed", reason="the dask extra is not installed")

pytestmark = pytest.mark.cluster

SHORT_PLAN = [BOOSTING, ALGORITHMS["Logistic Regression"], ALGORITHMS["Naive Bayes"],
              ALGORITHMS["Random Forest"]]


@pytest.fixture(scope="module")
def dask_cluster():
    # Its HTTP server on a free port: another cluster (another test process) may hold 8787.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=":0") as local:
        yield local


@pytest.fixture
def on_cluster(dask_cluster, monkeypatch):
    with distributed.Client(dask_cluster.scheduler_address, set_as_default=False) as client:
        client.wait_for_workers(2, timeout=30)
    monkeypatch.setenv("KESTROVE_DASK_SCHEDULER", dask_cluster.scheduler_address)
    return dask_cluster


def frame(n=500, seed=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(n, 5)), columns=[f"x{i}" for i in range(5)])
    data["colour"] = rng.choice(["red", "blue", "green"], size=n)
    noise = rng.normal(scale=0.5, size=n)
    data["label"] = np.where(data["x0"] + data["x1"] ** 2 + (data["colour"] == "red") + noise > 1,
                             "yes", "no")
    return data


def searched(data, plan=SHORT_PLAN, seconds=300.0):
    task = build_task(data, "label", "classification", None)
    rows, found = search.run(task, plan, seed=0, with_ensemble=True, strict=False,
                             clock=Clock(seconds))
    return task, rows, found


def assert_same_search(local, remote):
    (task, rows, _), (_, other, _) = local, remote
    assert [r.label() for r in rows] == [r.label() for r in other]
    assert all(r.status == "evaluated" for r in rows)

    def figures(evaluations):
        return pd.DataFrame([e.record("classification", i == 0) for i, e in enumerate(evaluations)]
                            ).drop(columns="fit_time_s")

    pd.testing.assert_frame_equal(figures(rows), figures(other))
    for mine, theirs in zip(rows, other):
        np.testing.assert_array_equal(mine.hold, theirs.hold)
        np.testing.assert_array_equal(mine.oof, theirs.oof)
    ensemble, again = rows[[r.algorithm for r in rows].index("Ensemble")], \
        other[[r.algorithm for r in other].index("Ensemble")]
    assert [p.label() for p in ensemble.parts] == [p.label() for p in again.parts]
    assert ensemble.weights == again.weights
    # The models fitted on the workers predict what those fitted here do (on one thread: a
    # small prediction on every core of a busy machine only waits for them).
    with cores.limit_to(1):
        for mine, theirs in zip(ensemble.parts, again.parts):
            np.testing.assert_array_equal(mine.model.predict_proba(task.X),
                                          theirs.model.predict_proba(task.X))


@pytest.mark.parametrize("make", [
    lambda: ALGORITHMS["Random Forest"].estimator(3, 300, balanced_classes=2, config=1),
    lambda: ALGORITHMS["RF Regression"].estimator(3, 300),
], ids=["classifier, class-weighted", "regressor"])
def test_a_forest_grown_in_parts_is_the_forest_grown_whole(make):
    data = frame(300)
    X = pd.get_dummies(data.drop(columns="label"), dtype=float).to_numpy()
    y = (data["label"] == "yes").to_numpy(int)
    template = make().set_params(n_estimators=60, n_jobs=1)
    regression = "Regressor" in type(template).__name__
    if regression:
        y = X[:, 0] * 2.0 + y
    whole = template.__class__(**template.get_params()).fit(X, y)
    parts = [workers.grow_task(template, a, b, X, y) for a, b in [(0, 20), (20, 41), (41, 60)]]
    classes = None if regression else 2
    joined, hold, _, valid = workers.join_task(template, parts, X[:50], classes, X[50:90])
    assert joined.get_params() == whole.get_params()
    assert [t.random_state for t in joined.estimators_] == [t.random_state for t in whole.estimators_]
    with cores.limit_to(1):
        expected = whole.predict(X[:50]) if regression else whole.predict_proba(X[:50])
        np.testing.assert_array_equal(joined.predict(X), whole.predict(X))
    np.testing.assert_array_equal(hold, expected)
    assert valid.shape == expected[:40].shape


@pytest.fixture(scope="module")
def local_search():
    return searched(frame())


def test_the_search_on_the_cluster_equals_the_local_one(local_search, on_cluster):
    # (its forest is grown in parts on the two workers)
    assert engine_cluster.forest_parts(ALGORITHMS["Random Forest"].estimator(0, 500), 2) == 2
    assert_same_search(local_search, searched(frame()))


def test_a_search_judged_on_a_validation_part_equals_the_local_one(on_cluster, monkeypatch):
    # Big data's way of judging candidates, on rows few enough for a test.
    monkeypatch.setattr(candidate_search, "VALIDATION_FROM_ROWS", 200)
    with monkeypatch.context() as local:
        local.delenv("KESTROVE_DASK_SCHEDULER")
        here = searched(frame())
    assert here[2].validation and here[2].folds == []
    assert_same_search(here, searched(frame()))


@pytest.mark.parametrize("victim", ["fold_task", "grow_task"], ids=["a fold", "a forest's part"])
def test_a_worker_lost_mid_search_has_its_tasks_run_again(local_search, on_cluster, victim):
    scheduler = on_cluster.scheduler
    killed = {}

    def kill_a_busy_worker():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not killed:
            for state in list(scheduler.tasks.values()):
                # A fold or a part of the forest: the search is well under way, and it runs
                # long enough.
                if state.state == "processing" and state.key.startswith(victim) \
                        and state.processing_on is not None and len(killed) == 0:
                    address = state.processing_on.address
                    nanny = next(w for w in on_cluster.workers.values()
                                 if w.worker_address == address)
                    killed.update(task=state, pid=nanny.process.process.pid)
                    os.kill(killed["pid"], signal.SIGKILL)
                    break
            time.sleep(0.005)

    killer = threading.Thread(target=kill_a_busy_worker, daemon=True)
    killer.start()
    remote = searched(frame())
    killer.join()
    assert killed, "no task was seen running"
    # The scheduler counted the task as lost with its worker and ran it again.
    assert killed["task"].suspicious >= 1
    assert_same_search(local_search, remote)


def test_a_search_past_its_budget_is_cancelled(on_cluster, monkeypatch):
    monkeypatch.setattr(engine_cluster, "GRACE_MIN_S", 0.0)
    monkeypatch.setattr(engine_cluster, "GRACE_SHARE", 0.0)
    with distributed.Client(on_cluster.scheduler_address, set_as_default=False) as client:
        # Both worker threads busy: the search's tasks cannot start within its budget.
        sleepers = [client.submit(time.sleep, 4, pure=False) for _ in range(2)]
        while sum(s.status == "pending" for s in sleepers) and not all(
                ts.state == "processing" for ts in on_cluster.scheduler.tasks.values()
                if ts.key.startswith("sleep")):
            time.sleep(0.01)
        started = time.perf_counter()
        with pytest.raises(ClusterError, match=r"did not finish within 1 s .*cancelled"):
            searched(frame(200), seconds=1.0)
        assert time.perf_counter() - started < 5
        assert not [k for k in on_cluster.scheduler.tasks if str(k).startswith("fit_task")]
        client.gather(sleepers)


def test_an_unreachable_scheduler_fails_quickly_and_says_what_to_check(unused_port, monkeypatch):
    address = f"tcp://127.0.0.1:{unused_port}"
    monkeypatch.setenv("KESTROVE_DASK_SCHEDULER", address)
    monkeypatch.setenv("KESTROVE_DASK_TIMEOUT", "2")
    started = time.perf_counter()
    with pytest.raises(ClusterError) as raised:
        searched(frame(200))
    assert time.perf_counter() - started < 15
    assert f"cannot reach the Dask scheduler at {address} within 2 s" in str(raised.value)
    assert "check that 'dask scheduler' runs there" in str(raised.value)
    assert not re.search(r"\b\w+Error\b", str(raised.value)), raised.value  # its text, not its class


def test_a_scheduler_without_workers_fails_quickly_and_says_how_to_start_them(monkeypatch):
    # A port of its own: the module's cluster holds the default one.
    with distributed.LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address=":0") as empty:
        monkeypatch.setenv("KESTROVE_DASK_SCHEDULER", empty.scheduler_address)
        monkeypatch.setenv("KESTROVE_DASK_TIMEOUT", "1")
        with pytest.raises(ClusterError, match=r"has no worker after 1 s; start some with "
                                               r"'dask worker tcp://127\.0\.0\.1:\d+ --nthreads 1"):
            searched(frame(200))


def kestrove(home: Path, *args: str) -> subprocess.CompletedProcess:
    env = dict(clean_env(home), KESTROVE_DASK_TIMEOUT="2")
    return subprocess.run(command(*args), env=env, cwd=str(home),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)


def test_dask_on_the_command_line_reaches_the_engine_and_its_failure_is_logged(tmp_path, unused_port, pace):
    address = f"tcp://127.0.0.1:{unused_port}"
    assert kestrove(tmp_path, "user", "add", "ann@example.org", "ann").returncode == 0
    token = kestrove(tmp_path, "token", "new", "ann").stdout.strip()
    frame(60).to_csv(tmp_path / "train.csv", index=False)
    started = time.perf_counter()
    result = kestrove(tmp_path, "train", "train.csv", "--target", "label", "--token", token,
                      "--dask", address)
    # An interpreter's start and imports, a time-out of 2 s, the job log and the mail.
    assert time.perf_counter() - started < pace.allow(30)
    assert result.returncode == 1
    assert (f"kestrove: error: the train job failed: cannot reach the Dask scheduler at {address}"
            in result.stderr)
    failures = kestrove(tmp_path, "logs", "--status", "failure").stdout.splitlines()
    assert len(failures) == 2 and failures[1].split()[4:7] == ["quillon-train", "failure", "ann"]
    (mail,) = (tmp_path / "outbox" / "new").iterdir()
    assert address in mail.read_text()


def test_a_local_search_does_not_import_distributed(tmp_path):
    # (scikit-learn's array API layer may import dask itself when it is installed)
    code = (
        "import sys, numpy as np, pandas as pd\n"
        "from Kestrove.bi.engine import modelling\n"
        "rng = np.random.default_rng(0)\n"
        "frame = pd.DataFrame({'a': rng.normal(size=80), 'b': rng.normal(size=80)})\n"
        "frame['label'] = np.where(frame['a'] > 0, 'yes', 'no')\n"
        "modelling.train(frame, 'label', None, None, 'Naive Bayes', sys.argv[1], None)\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] == 'distributed'))\n"
    )
    env = clean_env(tmp_path)
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


@pytest.mark.parametrize("given", ["0", "-1", "soon"])
def test_a_dask_timeout_must_be_a_positive_number_of_seconds(monkeypatch, given):
    from Kestrove.bi.engine.errors import SettingError

    monkeypatch.setenv("KESTROVE_DASK_TIMEOUT", given)
    with pytest.raises(SettingError, match="KESTROVE_DASK_TIMEOUT"):
        engine_cluster.connect_timeout()
