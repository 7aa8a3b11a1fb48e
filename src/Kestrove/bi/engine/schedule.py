"""What the search runs, in what order, and whether the budget lets it: the plan of steps,
their costs as measured so far, and the one admission rule that the local search and the
cluster search both apply."""

from __future__ import annotations

import logging
import sys
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Optional

import numpy as np
from sklearn.exceptions import ConvergenceWarning

from . import budget, cores
from .algorithms import Algorithm
from .budget import Clock
from .task import Task

# The search's Search and Evaluation, as the annotations below name them: the search imports
# this module, so this one does not import the search.
Search = Any
Evaluation = Any

logger = logging.getLogger(__name__)

# Share of the budget kept for storing the model and writing its rules.
BUDGET_RESERVE_SHARE = 0.03
# What a fresh process pays to import the store's format library the first time it stores:
# it walks every scikit-learn estimator when it loads.
STORE_IMPORT_S = 1.0
ENSEMBLE_REFIT_FACTOR = 2.5
# A refit may overrun what the budget leaves by this share of it, plus REFIT_SLACK_S: on
# small data a refit costs next to nothing and beats the fit on the fitting part.
REFIT_SLACK_SHARE = 0.05
REFIT_SLACK_S = 0.5
# Seconds that importing a deep-learning library costs a fresh process, roughly.
HEAVY_IMPORT_S = {"tensorflow": 20.0, "torch": 15.0}


def reserve(clock: Clock) -> float:
    """Seconds kept from the budget for what follows the search: rules and storing."""
    first_store = STORE_IMPORT_S if "skops.io" not in sys.modules else 0.0
    return BUDGET_RESERVE_SHARE * clock.seconds + first_store


# A refit that would add fewer rows than this share to the fitting part's is not made.
REFIT_MIN_GAIN = 0.05


def refit_gain(task: Task, search: "Search") -> float:
    """The share of the rows that a refit on every row adds to the fitting part's."""
    return 1.0 - len(search.fit_index) / max(1, len(task.X))


def refit_seconds(evaluation: "Evaluation", task: Task, search: "Search") -> float:
    """Roughly what fitting ``evaluation``'s model on every row takes; nothing where that
    refit is not made."""
    if refit_gain(task, search) < REFIT_MIN_GAIN:
        return 0.0
    parts = evaluation.parts or [evaluation]
    scale = len(task.X) / max(1, len(search.fit_index))
    # A sampled learner fits on as many rows again, whatever the rows it is given.
    return sum((p.fit_time or 0.0) * (1.0 if p.sample_rows else scale) for p in parts)


@dataclass
class Step:
    algorithm: Algorithm
    config: int
    balanced: bool
    cost: float
    sample_rows: Optional[int] = None  # set on admission: fit on a sample of this many rows


def step_estimator(search: "Search", step: Step):
    """The unfitted estimator of a step, as the final fit will be."""
    from .algorithms import Sampled

    task = search.task
    made = step.algorithm.estimator(search.seed, len(task.X),
                                    len(task.classes) if step.balanced else None, step.config)
    if step.sample_rows is not None:
        made = Sampled(made, max_rows=step.sample_rows, random_state=search.seed)
    return made


class Costs:
    """What a step of the plan will take, from the steps measured before it: seconds per
    unit of configuration cost as the first step (the booster) measured it, and, once a
    learner has been evaluated, as that learner measured itself. The booster's first
    evaluation also pays for encodings that later ones reuse, and a learner's threads
    differ from the booster's.

    ``one_thread_scale``: how many times more a learner on one thread costs than the
    booster on its threads, until it is measured.
    """

    def __init__(self, one_thread_scale: int = 1):
        self.one_thread_scale = one_thread_scale
        self.unit: Optional[float] = None
        self.rates: Dict[str, float] = {}

    def measured(self, step: Step, seconds: float, rows: Optional[int] = None) -> None:
        if step.cost > 0:
            if step.sample_rows is not None and rows:  # as a fit on every row would take
                seconds = grown(seconds, step.sample_rows, rows)
            self.rates[step.algorithm.name] = seconds / step.cost
            if self.unit is None:
                self.unit = self.rates[step.algorithm.name]

    def estimate(self, step: Step) -> float:
        rate = self.rates.get(step.algorithm.name)
        if rate is not None:
            return step.cost * rate
        if self.unit is None:
            return 0.0
        return step.cost * self.unit * (1 if step.algorithm.threaded else self.one_thread_scale)


# From this many fitting rows on, every configuration of the booster comes before the other
# learners' first ones. There a tuned booster gains most per second: forests, trees, Adaboost
# and networks rarely add to the ensemble, and cost many times more per row than at small
# sizes, where the plan tries a wide portfolio first.
SCALE_ROWS = 100_000


def plan(search: "Search", candidates: List[Algorithm]) -> List[Step]:
    """The booster's first configuration, the configurations that lead (leaf-wise boosting),
    then the other first configurations, cheapest first, their class-weighted ones where a
    class is rare, then the further configurations, cheapest first. From SCALE_ROWS fitting
    rows on, the booster's further configurations come straight after those that lead."""
    first: List[Step] = []
    weighted: List[Step] = []
    more: List[Step] = []
    leading: List[Step] = []
    rows = len(search.fit_index)
    y = search.task.y[search.fit_index]
    for algorithm in candidates:
        configs = algorithm.configs()
        first.append(Step(algorithm, 0, False, configs[0].cost))
        if search.rare_class and algorithm.balance is not None:
            weighted.append(Step(algorithm, 0, True, configs[0].cost))
        for i, c in enumerate(configs):
            if i and rows >= c.min_rows and (c.suits is None or c.suits(y)):
                (leading if c.leads else more).append(Step(algorithm, i, False, c.cost))
    first.sort(key=lambda s: (s.algorithm.encoding != "booster", s.cost))
    more.sort(key=lambda s: s.cost)
    boosted: List[Step] = []
    if rows >= SCALE_ROWS:
        boosted = [s for s in more if s.algorithm.encoding == "booster"]
        more = [s for s in more if s.algorithm.encoding != "booster"]
    return (first[:1] + leading + boosted + first[1:] + sorted(weighted, key=lambda s: s.cost)
            + more)


# One step may take at most this share of the budget: past it a slow learner fits on a
# sample of the rows (at least SAMPLE_MIN_ROWS of them), or is not tried.
STEP_SHARE = 0.15
SAMPLE_MIN_ROWS = 20_000
# From this many fitting rows on, a learner not measured yet is timed on a sample of
# PROBE_ROWS first: its cost relative to the booster's differs too much with the rows.
PROBE_FROM_ROWS = 50_000
PROBE_ROWS = 5_000
PARALLEL_GAIN = 0.5


def grown(seconds: float, rows: int, to_rows: int) -> float:
    """What a fit timed on ``rows`` takes on ``to_rows``: n log n, as sorting-bound learners."""
    rows, to_rows = max(2, rows), max(2, to_rows)
    return seconds * (to_rows / rows) * (np.log(to_rows) / np.log(rows))


def probe_seconds(search: "Search", step: Step) -> float:
    """What the step's fit on the whole fitting part would take, timed on a sample of it."""
    from sklearn.base import clone

    X_fit = search.fit_part(step.algorithm.encoding)[0]
    rows = len(search.fit_index)
    keep = np.sort(np.random.default_rng(search.seed).choice(rows, PROBE_ROWS, replace=False))
    sample = X_fit.iloc[keep] if hasattr(X_fit, "iloc") else X_fit[keep]
    estimator = clone(step_estimator(search, Step(step.algorithm, step.config, step.balanced,
                                                   step.cost)))
    with warnings.catch_warnings(), cores.limit_to(1):
        warnings.simplefilter("ignore", ConvergenceWarning)
        if estimator.get_params(deep=False).get("n_jobs") is not None:
            estimator.set_params(n_jobs=1)
        started = budget.now()
        estimator.fit(sample, search.task.y[search.fit_index[keep]])
        seconds = budget.now() - started
    # Threads share memory bandwidth and wait on the slowest: about half of each is gained.
    threads = max(1.0, PARALLEL_GAIN * cores.for_rows(rows)) if step.algorithm.threaded else 1.0
    return grown(seconds, PROBE_ROWS, rows) / threads


@dataclass
class Admission:
    """Whether a step runs, on how many rows, and the seconds it is expected to take."""

    run: bool
    estimate: float
    allowance: float
    step: Step
    reason: str = ""


def admit(search: "Search", step: Step, first: bool, costs: "Costs", clock: Optional[Clock],
          best: Optional["Evaluation"], queued: float = 0.0) -> Admission:
    """The one admission rule of the local and the cluster search: a step runs when its
    expected seconds fit what the budget leaves (after the refit of the best so far and the
    steps already under way, ``queued``) and its share of the budget; a slow learner past
    that share fits on a sample that keeps within it."""
    if clock is None:
        return Admission(True, 0.0, np.inf, step)
    task = search.task
    algorithm = step.algorithm
    kept = reserve(clock)
    if best is not None:
        kept += search.refit_factor * refit_seconds(best, task, search)
    allowance = clock.left() - kept - queued
    if first:
        return Admission(True, 0.0, allowance, step)
    heavy = HEAVY_IMPORT_S.get(algorithm.extra or "", 0.0)
    rows = len(search.fit_index)
    estimate = costs.estimate(step)
    slow = algorithm.encoding != "booster"
    if (slow and algorithm.name not in costs.rates and rows >= PROBE_FROM_ROWS
            and allowance > 0):
        try:
            estimate = max(estimate, probe_seconds(search, step))
        except Exception:  # noqa: BLE001 - the evaluation itself reports what fails
            pass
    share = min(allowance, STEP_SHARE * clock.seconds) - heavy
    # Only big data has estimates good enough to refuse a learner its share on (probed).
    if slow and rows >= PROBE_FROM_ROWS and estimate > share > 0:
        # Fewer rows, in proportion (n log n is near linear over such ranges).
        sample = int(rows * share / estimate)
        if sample >= SAMPLE_MIN_ROWS:
            sampled = Step(algorithm, step.config, step.balanced, step.cost, sample)
            return Admission(True, estimate * sample / rows, allowance, sampled)
        return Admission(False, estimate + heavy, allowance, step,
                         f"about {estimate:.1f} s, more than its share of the budget "
                         f"({STEP_SHARE * clock.seconds:.1f} s)")
    if estimate + heavy > allowance or allowance <= 0:
        return Admission(False, estimate + heavy, allowance, step,
                         f"about {estimate + heavy:.1f} s, {max(0.0, allowance):.1f} s left")
    return Admission(True, estimate + heavy, allowance, step)


def installed(module: str) -> bool:
    import importlib.util

    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False


def refused(step: Step, admission: Admission, unaffordable: Dict[str, str]) -> None:
    """Log a step the budget cannot take, and say why in the table if it was a first one."""
    algorithm = step.algorithm
    heavy = HEAVY_IMPORT_S.get(algorithm.extra or "", 0.0)
    if heavy and algorithm.extra is not None and not installed(algorithm.extra):
        # Its import was costed, but there is nothing to import: say what is missing.
        logger.info("not trying %s: %s is not installed", algorithm.name, algorithm.extra)
        unaffordable[algorithm.name] = f"not installed: pip install \"Kestrove[{algorithm.extra}]\""
        return
    logger.info("not trying %s (%s): %s", algorithm.name,
                algorithm.configs()[step.config].label, admission.reason)
    if heavy:
        unaffordable[algorithm.name] = (
            f"not tried: importing {algorithm.extra} alone takes about "
            f"{heavy:.0f} s, more than the time budget leaves")
    elif step.config == 0 and "share" in admission.reason:
        unaffordable.setdefault(algorithm.name, f"not tried: {admission.reason}")
