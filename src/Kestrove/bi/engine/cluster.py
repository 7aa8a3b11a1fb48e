"""The search on a Dask cluster (KESTROVE_DASK_SCHEDULER).

The encoded parts of the data (fitting part, hold-out part, each fold's training and
validation rows, per encoding kind) are scattered to every worker once per search; each
task then gets only their futures, the unfitted estimator and nothing else. A task is a
pure function of those, so a worker that is lost mid-search costs only the time to run its
tasks again elsewhere, and the results equal a local search with the same seed.

As many planned steps are under way as the cluster has worker threads; one that finishes
frees its slot for the next, which gets the time-budget check of the local search as it
starts. The first step (the booster) runs alone, as locally, to measure what a unit of
configuration cost takes; before it, every worker imports the learners' libraries, and each
step is timed from when its data has been sent, so that neither is taken for fit time. A forest's fit is split into parts of its trees, one task each, and
joined on a worker: each part grows exactly the trees a whole fit grows at its places, so one
big forest does not hold the search up on a single core.

This uses ``distributed.Client`` directly, not joblib's Dask backend: the backend gives no
timeout on the whole search, no way to cancel what is outstanding, and no choice of when
to cross-validate a candidate once its fit is measured.
"""

from __future__ import annotations

import logging
from concurrent.futures import CancelledError
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from . import budget
from .algorithms import Algorithm
from .budget import Clock
from .errors import ClusterError, DataError, MissingExtraError, SettingError, reason
from .workers import fit_task, fold_task, grow_task, join_task, warm_task

logger = logging.getLogger(__name__)

DEFAULT_TIMEOUT_S = 5.0
# A task that raised is tried once more before it counts as the candidate's failure; a task
# whose worker died is run again by the scheduler on its own (up to its allowed-failures).
RETRIES = 1
# Past the time budget the search may run on this share of it (at least GRACE_MIN_S) for
# steps already under way, as a local search would; then what is outstanding is cancelled.
GRACE_SHARE = 0.25
GRACE_MIN_S = 10.0
# Seconds a call may take when the search has no deadline (no time budget given).
UNTIMED_CALL_S = 300.0
# Times the search sends its data again after the cluster lost it, before it gives up.
MAX_RESCATTERS = 3
# A forest is split into parts of at least this many trees, at most one per worker thread.
TREES_PER_PART = 25


def scheduler_address() -> Optional[str]:
    """KESTROVE_DASK_SCHEDULER: the address of the scheduler to search on, or None (locally)."""
    from .. import settings

    given = settings.get("DASK_SCHEDULER")
    return given.strip() if given and given.strip() else None


def connect_timeout() -> float:
    """KESTROVE_DASK_TIMEOUT: seconds allowed to reach the scheduler and find a worker."""
    from .. import settings

    given = settings.get("DASK_TIMEOUT")
    if given is None:
        return DEFAULT_TIMEOUT_S
    try:
        seconds = float(given.strip())
    except ValueError:
        seconds = float("nan")
    if not 0 < seconds < float("inf"):
        raise SettingError(f"KESTROVE_DASK_TIMEOUT must be a number of seconds above 0, not {given!r}")
    return seconds


def grace(clock: Clock) -> float:
    return max(GRACE_MIN_S, GRACE_SHARE * clock.seconds)


def forest_parts(template, threads: int) -> int:
    """How many tasks a fit of ``template`` is split into on ``threads`` worker threads."""
    from sklearn.ensemble import (ExtraTreesClassifier, ExtraTreesRegressor,
                                  RandomForestClassifier, RandomForestRegressor)

    forests = (RandomForestClassifier, RandomForestRegressor, ExtraTreesClassifier,
               ExtraTreesRegressor)
    # (the out-of-bag score needs every tree at once)
    if type(template) not in forests or template.oob_score or template.warm_start:
        return 1
    return max(1, min(threads, template.n_estimators // TREES_PER_PART))


# -- on the caller ----------------------------------------------------------------------------

def connect(address: str, timeout: float):
    """A client of the scheduler at ``address`` that has at least one worker."""
    try:
        from distributed import Client
    except ImportError as exc:
        raise MissingExtraError(
            f"KESTROVE_DASK_SCHEDULER is set ({address}) but dask.distributed is not installed "
            f"({exc}): pip install \"Kestrove[dask]\", or unset it to search on this machine"
        ) from None
    try:
        client = Client(address, timeout=timeout, set_as_default=False)
    except Exception as exc:  # noqa: BLE001 - refused, timed out, a malformed address
        raise ClusterError(
            f"cannot reach the Dask scheduler at {address} within {timeout:g} s "
            f"({reason(exc)}); check that 'dask scheduler' runs there, that the "
            "address and port (tcp://host:8786) are right and that no firewall blocks them; "
            "without KESTROVE_DASK_SCHEDULER the search runs on this machine"
        ) from None
    try:
        client.wait_for_workers(1, timeout=timeout)
    except Exception:  # noqa: BLE001 - a timeout, or the scheduler went away
        client.close()
        raise ClusterError(
            f"the Dask scheduler at {address} has no worker after {timeout:g} s; start some "
            f"with 'dask worker {address} --nthreads 1 --nworkers N'"
        ) from None
    return client


class _Task:
    """One step on the cluster: its fit (a forest's in parts), then its folds, and what they
    gave."""

    def __init__(self, step, estimator, allowance: float):
        self.step = step
        self.estimator = estimator
        self.allowance = allowance
        self.started = budget.now()
        # (fitted, hold-out outputs, fit seconds, validation outputs or None)
        self.fit: Optional[Tuple[Any, np.ndarray, float, Optional[np.ndarray]]] = None
        self.folds: Dict[int, np.ndarray] = {}
        self.cross_validate = False
        self.error: Optional[BaseException] = None
        self.submitted = False
        self.number = 0  # its place in the plan
        # A forest's parts, (index, first tree, end); those not sent yet; the futures of
        # those that grew; and how many have not grown yet.
        self.bounds: List[Tuple[int, int, int]] = []
        self.unsent: List[Tuple[int, int, int]] = []
        self.grown: List[Any] = []
        self.growing = 0

    def width(self) -> int:
        """Worker threads it takes or waits for: its parts still to grow, else one."""
        return max(1, self.growing)


# What a future computes for its step: ("fit", 0), ("part", i) or ("fold", i).
Role = Tuple[str, int]
FIT: Role = ("fit", 0)


class Cluster:
    """The client, the data scattered for one search, and the search's deadline."""

    def __init__(self, address: str, search, clock: Optional[Clock]):
        self.address = address
        self.search = search
        self.clock = clock
        self.client = connect(address, connect_timeout())
        self.threads = max(1, sum(self.client.nthreads().values()))
        self.limit: Optional[float] = None
        self.deadline: Optional[float] = None
        if clock is not None:
            self.limit = clock.left() + grace(clock)
            self.deadline = budget.now() + self.limit
        self.classes = search.task.class_count if search.classify else None
        self.scatters = 0
        self._parts: Dict[str, tuple] = {}
        self._y: Optional[tuple] = None
        # Each future with its step, its role and the data it was sent with; how many
        # futures each step under way has out; the steps under way; and the forests with
        # parts not sent yet, oldest first.
        self._owner: Dict[Any, Tuple[_Task, Role, int]] = {}
        self._outstanding: Dict[int, int] = {}
        self._tasks: Dict[int, _Task] = {}
        self._waiting: List[_Task] = []
        logger.info("searching on the Dask cluster at %s: %d worker threads", address, self.threads)

    def close(self) -> None:
        try:
            self.client.close(timeout=connect_timeout())
        except Exception:  # noqa: BLE001 - the scheduler may be gone already
            logger.debug("closing the Dask client failed", exc_info=True)

    def _scatter(self, value):
        # In a list, so that a tuple goes as one piece.
        try:
            return self.client.scatter([value], broadcast=True, hash=False,
                                       timeout=self._timeout(connect_timeout()))[0]
        except Exception as exc:  # noqa: BLE001 - the scheduler went away, or timed out
            raise ClusterError(
                f"cannot send the data to the Dask cluster at {self.address} "
                f"({reason(exc)}); check the scheduler and the workers"
            ) from None

    def _left(self) -> float:
        return 0.0 if self.deadline is None else max(0.0, self.deadline - budget.now())

    def _timeout(self, least: float) -> float:
        """Seconds a call to the cluster may take: what the search has left, at least ``least``."""
        return max(least, self._left()) if self.deadline is not None else max(least, UNTIMED_CALL_S)

    def _targets(self) -> tuple:
        if self._y is None:
            search = self.search
            y = search.task.y
            self._y = (self._scatter(y[search.fit_index]),
                       [self._scatter(y[search.cv_index[train]]) for train, _ in search.folds])
        return self._y

    def _data(self, kind: str) -> tuple:
        """The futures of the parts encoded for ``kind``: fitting, hold-out, each fold, and
        the validation part (None without one)."""
        if kind not in self._parts:
            search = self.search
            X_fit, X_hold, _ = search.fit_part(kind)
            if search.validation:
                folds, valid = [], self._scatter(search.validation_part(kind))
            else:
                folds, valid = search.fold_encodings(kind), None
            self._parts[kind] = (self._scatter(X_fit), self._scatter(X_hold),
                                 [self._scatter(tuple(fold)) for fold in folds], valid)
        return self._parts[kind]

    def _rescatter(self) -> None:
        # The scheduler keeps one copy of scattered data (it drops the others to save
        # memory), and a worker that dies with it loses it: send it again, up to a few times.
        self.scatters += 1
        if self.scatters > MAX_RESCATTERS:
            raise ClusterError(
                f"the Dask cluster at {self.address} lost the search's data {self.scatters} "
                "times (workers dying, or the scheduler restarting); check the workers' memory "
                "and logs")
        logger.warning("the Dask cluster at %s lost the search's data: sending it again",
                       self.address)
        self._parts.clear()
        self._y = None

    def warm(self, templates: List[Any]) -> float:
        """Have every worker import the libraries of ``templates`` (unfitted estimators)
        before the plan's steps are timed; the seconds it took. A worker's first task would
        otherwise pay for them in its fit's time, and the plan would cost every later step
        from that inflated first measure."""
        from distributed import wait

        started = budget.now()
        futures = [self.client.submit(warm_task, templates, workers=[worker], pure=False,
                                      allow_other_workers=False)
                   for worker in self.client.nthreads()]
        try:
            with self.client.as_current():
                wait(futures, timeout=self._timeout(connect_timeout()))
        except Exception:  # noqa: BLE001 - slow or failing workers: their tasks will say
            logger.debug("warming the Dask workers did not finish", exc_info=True)
        seconds = budget.now() - started
        logger.info("the Dask workers imported the learners in %.1f s, before any fit was timed",
                    seconds)
        return seconds

    def _submit(self, function, *args):
        return self.client.submit(function, *args, pure=False, retries=RETRIES)

    def _send_fit(self, task: _Task) -> None:
        """Send the step's fit, or queue its forest's parts for threads as they free."""
        # The data goes out first, and the step is timed from when it has: sending it is the
        # cluster's cost, not the learner's, and would count against later steps' estimates.
        self._data(task.step.algorithm.encoding)
        self._targets()
        if task.fit is None and not task.submitted:  # timed from here, as a local fit is
            task.started = budget.now()
            task.submitted = True
        parts = forest_parts(task.estimator, self.threads)
        if parts == 1:
            X_fit, X_hold, _, X_valid = self._data(task.step.algorithm.encoding)
            self._send(self._submit(fit_task, task.estimator, X_fit, self._targets()[0], X_hold,
                                    self.classes, X_valid), task, FIT)
            return
        ends = np.linspace(0, task.estimator.n_estimators, parts + 1).astype(int)
        task.bounds = [(i, int(a), int(b)) for i, (a, b) in enumerate(zip(ends[:-1], ends[1:]))]
        task.unsent = list(task.bounds)
        task.grown = [None] * parts
        task.growing = parts
        self._waiting.append(task)
        self._feed()

    def _feed(self) -> None:
        # Parts go out only to threads that are free: the scheduler, which cannot know how
        # long a part takes before one has finished, would otherwise queue several on one
        # worker while another idles.
        while self._waiting and len(self._owner) < self.threads:
            task = self._waiting[0]
            i, start, stop = task.unsent.pop(0)
            if not task.unsent:
                self._waiting.pop(0)
            X_fit = self._data(task.step.algorithm.encoding)[0]
            self._send(self._submit(grow_task, task.estimator, start, stop, X_fit,
                                    self._targets()[0]), task, ("part", i))

    def _join(self, task: _Task) -> None:
        _, X_hold, _, X_valid = self._data(task.step.algorithm.encoding)
        self._send(self._submit(join_task, task.estimator, list(task.grown), X_hold,
                                self.classes, X_valid), task, FIT)

    def _fold(self, task: _Task, i: int):
        fold = self._data(task.step.algorithm.encoding)[2][i]
        return self._submit(fold_task, task.estimator, fold, self._targets()[1][i], self.classes)

    def _wait(self, pending: set) -> set:
        from distributed import wait

        try:
            with self.client.as_current():  # wait() looks the client up
                return set(wait(list(pending), timeout=None if self.deadline is None else self._left(),
                                return_when="FIRST_COMPLETED").done)
        except Exception as exc:  # noqa: BLE001 - its classes differ between releases
            if self.deadline is not None and budget.now() >= self.deadline:
                assert self.clock is not None  # a deadline comes from the clock
                self.client.cancel(list(pending))
                raise ClusterError(
                    f"the search on the Dask cluster at {self.address} did not finish within "
                    f"{self.limit:.0f} s (the time budget of {self.clock.seconds:.0f} s and "
                    f"{grace(self.clock):.0f} s more for steps under way); its outstanding "
                    "tasks were cancelled; check that the workers are alive and not "
                    "overloaded, or give a larger time budget") from exc
            done = {f for f in pending if f.status != "pending"}
            if not done:
                raise ClusterError(
                    f"waiting on the Dask cluster at {self.address} failed "
                    f"({reason(exc)}); check the scheduler and the workers"
                ) from exc
            return done  # some were cancelled: their data was lost

    def _outcome(self, future, fetch: bool = True):
        """A finished future's result (None without ``fetch``: a part stays on its worker
        for the join), or the exception of a task that raised."""
        if future.status == "finished":
            return (future.result(timeout=self._timeout(connect_timeout())) if fetch
                    else None), None
        error = future.exception()
        if type(error).__name__ == "KilledWorker":
            raise ClusterError(
                f"the Dask cluster at {self.address} lost the workers of a task too often "
                f"({error}); check the workers' memory and logs") from None
        return None, error

    def start(self, task: _Task) -> None:
        """Send the step's fit; its folds follow once the fit's time is known."""
        self._tasks[id(task)] = task
        self._outstanding[id(task)] = 0
        self._send_fit(task)

    def busy(self) -> int:
        """Worker threads that the steps under way take or wait for: one each, or a
        forest's parts still to grow."""
        return sum(task.width() for task in self._tasks.values())

    def _send(self, future, task: _Task, role: Role) -> None:
        self._owner[future] = (task, role, self.scatters)
        self._outstanding[id(task)] += 1

    def _settle(self, task: _Task, finished: List[_Task]) -> None:
        self._outstanding[id(task)] -= 1
        if self._outstanding[id(task)] == 0 and not task.unsent:
            del self._outstanding[id(task)]
            del self._tasks[id(task)]
            finished.append(task)

    def _grown(self, task: _Task, i: int, future) -> None:
        task.grown[i] = future
        task.growing -= 1
        if task.growing == 0 and task.error is None:
            self._join(task)

    def _again(self, task: _Task, role: Role) -> None:
        """Send again what the cluster lost: a fold, a part, or the whole fit."""
        kind, i = role
        if kind == "fold":
            self._send(self._fold(task, i), task, role)
        elif kind == "part":
            task.unsent.insert(0, task.bounds[i])
            if task not in self._waiting:
                self._waiting.insert(0, task)
        else:  # a join whose parts may be gone with it: the fit from the start
            self._send_fit(task)

    def poll(self) -> List[_Task]:
        """Wait until something finishes; the steps that are now complete (fit, folds, or a
        failure). A fit whose time leaves room has its folds sent at once."""
        share = self.search.cv_share()
        finished: List[_Task] = []
        while not finished and self._owner:
            lost = []
            for future in self._wait(set(self._owner)):
                task, role, sent = self._owner.pop(future)
                if future.status in ("cancelled", "lost"):
                    lost.append((task, role, sent))
                    continue
                kind, i = role
                try:
                    value, error = self._outcome(future, fetch=kind != "part")
                except CancelledError:
                    # Finished, then its worker went before the result was fetched, and the
                    # scheduler cancelled it with the worker's data: lost like the others.
                    lost.append((task, role, sent))
                    continue
                if kind == "fit":
                    task.grown = []  # the parts' trees are in the joined forest now
                if error is not None:
                    task.error = task.error or error
                    if task in self._waiting:  # its other parts are not worth growing
                        self._waiting.remove(task)
                    task.unsent = []
                elif kind == "part":
                    self._grown(task, i, future)
                elif kind == "fold":
                    task.folds[i] = value
                else:
                    task.fit = value
                    # As the local search decides: on the fit's measured time; a search with
                    # a validation part has it scored by the fit already.
                    if not self.search.validation and \
                            value[2] * share <= task.allowance - (budget.now() - task.started):
                        task.cross_validate = True
                        for j in range(len(self.search.folds)):
                            self._send(self._fold(task, j), task, ("fold", j))
                self._settle(task, finished)
            if lost:
                if any(sent == self.scatters for _, _, sent in lost):  # not sent again yet
                    self._rescatter()
                for task, role, _ in lost:
                    self._outstanding[id(task)] -= 1
                    self._again(task, role)
            self._feed()
        return finished

    def evaluation(self, task: _Task):
        search = self.search
        step = task.step
        assert task.fit is not None  # evaluated once its fit is in
        fitted, hold, fit_time, validation = task.fit
        oof = validation
        if task.cross_validate:
            width = self.classes
            rows = len(search.cv_index)
            oof = np.zeros((rows, width)) if width else np.zeros(rows)
            for i, (_, valid) in enumerate(search.folds):
                oof[valid] = task.folds[i]
        return search.evaluation(step.algorithm, step.balanced, step.config, task.estimator,
                                 fitted, fit_time, hold, oof, task.started, step.sample_rows)


def _templates(search, steps) -> List[Any]:
    """An unfitted estimator of each learner in ``steps`` whose library is installed, but
    not the deep-learning ones: their import is costed on its own, and only paid for when
    the budget can cover it."""
    from .schedule import HEAVY_IMPORT_S, step_estimator

    made: Dict[str, Any] = {}
    for step in steps:
        algorithm = step.algorithm
        if algorithm.name in made or algorithm.extra in HEAVY_IMPORT_S:
            continue
        try:
            algorithm.require()
            made[algorithm.name] = step_estimator(search, step)
        except Exception:  # noqa: BLE001 - not installed, or failing: its step will say
            continue
    return list(made.values())


def run(address: str, search, candidates: List[Algorithm], with_ensemble: bool, strict: bool,
        clock: Optional[Clock]):
    """The search of ``search.run`` with its evaluations on the cluster at ``address``."""
    from .schedule import (HEAVY_IMPORT_S, Costs, admit, installed, plan, refused,
                           step_estimator)
    from .progress import Steps, evaluated
    from .ranking import outcome
    from .scoring import Evaluation, sort_key

    task = search.task
    app_type = task.app_type
    steps = plan(search, candidates)
    tried: Dict[str, List[Evaluation]] = {a.name: [] for a in candidates}
    trouble: Dict[str, Evaluation] = {}
    unaffordable: Dict[str, str] = {}
    # Every task runs on one thread, the booster's too: no scaling for learners that use
    # only one, as the local search needs.
    costs = Costs()
    best: Optional[Evaluation] = None
    cluster = Cluster(address, search, clock)
    # The steps that finished, by their place in the plan: the table is built in plan
    # order at the end, as the local search builds it, whatever order they finish in.
    finished: Dict[int, Tuple[_Task, Optional[Evaluation]]] = {}
    failed: set = set()  # algorithms whose first configuration failed, so far
    queued: Dict[int, float] = {}  # estimated seconds of each step under way

    def record(done: _Task) -> None:
        nonlocal best
        number = done.number
        queued.pop(number, None)
        if done.error is not None:
            finished[number] = (done, None)
            if strict or isinstance(done.error, (DataError, MemoryError)):
                raise done.error
            logger.warning("%s failed: %s", done.step.algorithm.name, done.error)
            failed.add(done.step.algorithm.name)
            return
        evaluation = cluster.evaluation(done)
        finished[number] = (done, evaluation)
        logger.info("%s evaluated in %.2f s on the cluster", evaluation.label(), evaluation.seconds)
        costs.measured(done.step, evaluation.seconds, len(search.fit_index))
        if best is None or (sort_key(evaluation, app_type, search.metric)
                            < sort_key(best, app_type, search.metric)):
            best = evaluation
        evaluated(evaluation, best)

    try:
        cluster.warm(_templates(search, steps))
        with Steps(len(steps) + int(with_ensemble)) as bar:
            number = 0
            while number < len(steps) or cluster.busy():
                # The booster alone first (it measures the cost unit), then as many steps
                # under way as the cluster has threads: a slot that frees takes the next.
                room = 1 if number <= 1 and not finished else cluster.threads
                while number < len(steps) and cluster.busy() < room:
                    step = steps[number]
                    algorithm = step.algorithm
                    bar.set_postfix_str(algorithm.name)
                    bar.update()
                    first, number = number == 0, number + 1
                    if algorithm.name in trouble or algorithm.name in failed:
                        continue
                    admission = admit(search, step, first, costs, clock, best,
                                      sum(queued.values()) / cluster.threads)
                    if not admission.run:
                        refused(step, admission, unaffordable)
                        continue
                    step, allowance = admission.step, admission.allowance
                    if clock is not None:
                        queued[number - 1] = admission.estimate
                    try:
                        if algorithm.extra in HEAVY_IMPORT_S and not installed(algorithm.extra):
                            raise MissingExtraError(f"{algorithm.extra} is not installed")
                        algorithm.require()
                    except MissingExtraError as exc:
                        if strict:
                            raise
                        logger.info("skipping %s: %s", algorithm.name, exc)
                        trouble[algorithm.name] = Evaluation(
                            algorithm.name, "skipped",
                            note=f"not installed: pip install \"Kestrove[{algorithm.extra}]\"")
                        queued.pop(number - 1, None)
                        continue
                    estimator = step_estimator(search, step)
                    started = _Task(step, estimator, allowance)
                    started.number = number - 1
                    cluster.start(started)
                if cluster.busy():
                    for done in cluster.poll():
                        record(done)
            # In plan order, as the local search: a failed first configuration drops the
            # algorithm's later ones.
            for number in sorted(finished):
                done, evaluation = finished[number]
                algorithm = done.step.algorithm
                if algorithm.name in trouble:
                    continue
                if evaluation is None:
                    assert done.error is not None  # finished without an evaluation: it failed
                    if not tried[algorithm.name]:
                        trouble[algorithm.name] = Evaluation(
                            algorithm.name, "failed",
                            note=f"failed: {reason(done.error)}")
                    continue
                tried[algorithm.name].append(evaluation)
            rows = outcome(search, candidates, tried, trouble, unaffordable, with_ensemble, bar)
    finally:
        cluster.close()
    return rows, search
