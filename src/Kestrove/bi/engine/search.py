"""Cross-validated evaluation of candidate algorithms and the choice of the best one.

The training frame is split once into a fitting part and a hold-out part. Each candidate is
cross-validated on the fitting part (its encoders fitted on each training fold only), then
fitted on the whole fitting part and measured on the hold-out part. The ensemble is scored
from its members' out-of-fold and hold-out probabilities, which is exactly what refitting
it fold by fold would give, at no extra cost.
"""

from __future__ import annotations

import logging
import warnings
from typing import Dict, List, Optional, Tuple

import numpy as np
from sklearn.exceptions import ConvergenceWarning

from . import budget, cores, schedule
from .algorithms import Algorithm
from .budget import Clock
from .errors import DataError, MissingExtraError, reason
from .candidate_search import Search
from .progress import Steps
from .ranking import outcome
from .schedule import HEAVY_IMPORT_S, Costs, Step, admit, installed, plan, refused
from .scoring import Evaluation, sort_key
from .task import Task

logger = logging.getLogger(__name__)

# Below this budget the search first checks that it covers an evaluation and a refit.
TIGHT_BUDGET_S = 20.0
PILOT_ROUNDS = 10  # boosting rounds of the fit that measures what a whole one costs
PILOT_ROWS = 20_000  # and the rows it is measured on
WARM_UP_ROWS = 500


def _single_fit(search: Search, step: Step, clock: Clock) -> Optional[Evaluation]:
    """When the budget cannot cover fitting the first configuration on the fitting part and
    again on every row, that configuration fitted once on every row, with nothing held out
    to measure it: the model is then as good as the budget allows. None otherwise."""
    from sklearn.base import clone

    algorithm, task = step.algorithm, search.task
    rows = len(task.X)
    if clock.seconds > TIGHT_BUDGET_S or algorithm.encoding != "booster" or step.config:
        return None
    # What a fit costs per row, measured on a sample: the encoding, and a few boosting
    # rounds scaled to the configuration's own.
    fit_rows = search.fit_index
    sample = fit_rows
    if len(sample) > PILOT_ROWS:
        sample = np.random.default_rng(search.seed).choice(fit_rows, PILOT_ROWS, replace=False)
    pipeline = algorithm.pipeline(search.seed, rows)
    rounds = pipeline.get_params()["model__booster__max_iter"]
    pilot = clone(pipeline).set_params(model__booster__max_iter=min(rounds, PILOT_ROUNDS))
    encoder, model = pilot.steps[0][1], pilot.steps[1][1]
    with warnings.catch_warnings(), cores.limit_to(cores.for_rows(len(fit_rows))):
        warnings.simplefilter("ignore", ConvergenceWarning)
        began = budget.now()
        encoded = encoder.fit_transform(task.X.iloc[sample], task.y[sample])
        encoded_at = budget.now()
        one_round = clone(model).set_params(booster__max_iter=1)
        try:  # a first fit pays for starting threads and loading code, once: untimed
            head = encoded.iloc[:WARM_UP_ROWS] if hasattr(encoded, "iloc") else encoded[:WARM_UP_ROWS]
            clone(one_round).fit(head, task.y[sample[:WARM_UP_ROWS]])
        except ValueError:  # a single class in those rows
            pass
        # One round times what every fit pays once (binning the columns); the pilot's
        # further rounds time a round, which the whole fit pays ``rounds`` times.
        fixed, per_round = _timed_rounds(one_round, model, encoded, task.y[sample])
        # A round has a part that grows with the rows and one that does not (growing the
        # trees over the bins): timed again on a quarter of the sample, the two are told
        # apart, where scaling the sample's rounds in proportion to the rows would take a
        # fit on five times the rows for about twice what it takes.
        small = len(sample) // 4
        per_round_small = per_round * small / len(sample)
        if len(sample) >= PILOT_ROWS and rows > len(sample):
            head = encoded.iloc[:small] if hasattr(encoded, "iloc") else encoded[:small]
            try:
                _, per_round_small = _timed_rounds(one_round, model, head,
                                                   task.y[sample[:small]])
            except ValueError:  # a single class in those rows: rounds in proportion
                pass
    encoding = encoded_at - began
    slope = max(0.0, (per_round - per_round_small) / (len(sample) - small))
    base = max(0.0, per_round - slope * len(sample))

    def seconds_on(n: int, of_rounds: int = rounds) -> float:
        """A fit of ``of_rounds`` rounds on ``n`` rows: encoding and binning in proportion
        to the rows, each round as the two pilots timed it."""
        return (encoding + fixed) * n / len(sample) + (base + slope * n) * of_rounds

    logger.info("pilot on %d rows: encoding %.3f s, binning %.3f s, a round %.4f s; a fit on "
                "all %d rows about %.2f s", len(sample), encoding, fixed, per_round, rows,
                seconds_on(rows))
    if seconds_on(len(fit_rows)) + seconds_on(rows) <= clock.left():
        return None
    if seconds_on(rows) <= (clock.seconds * (1 + schedule.REFIT_SLACK_SHARE)
                            + schedule.REFIT_SLACK_S):
        # The budget covers the default fit itself (within the slack a refit has): that is
        # the least a user gets, all its rounds, even where the pilot and the storing take
        # the run a little past it.
        kept = rounds
    else:
        # As many rounds as the budget leaves room for, after what follows the search; at
        # most halved, as a pilot of a few rounds on a busy machine can time them far too slow.
        room = clock.left() - schedule.reserve(clock) - seconds_on(rows, 0)
        one = seconds_on(rows, 1) - seconds_on(rows, 0)
        affordable = int(room / one) if one > 0 else rounds
        kept = max(PILOT_ROUNDS, rounds // 2, min(rounds, affordable))
    started = budget.now()
    with warnings.catch_warnings(), cores.limit_to(cores.for_rows(rows)):
        warnings.simplefilter("ignore", ConvergenceWarning)
        fitted = clone(pipeline).set_params(model__booster__max_iter=kept).fit(task.X, task.y)
    seconds = budget.now() - started
    note = (f"fitted once on all {rows} rows: the time budget of {clock.seconds:g} s covers "
            "one fit, not a fit to measure and another on every row, so nothing was held out "
            "and it has no figures")
    if kept < rounds:
        note += f"; boosting rounds cut from {rounds} to {kept} to keep within it"
    logger.warning("%s", note)
    if search.holdout_note in task.notes:  # there is no hold-out part any more
        task.notes.remove(search.holdout_note)
    task.notes.append(note)
    task.holdout_index = None
    return Evaluation(algorithm.name, "evaluated", fit_time=round(seconds, 4), template=pipeline,
                      model=fitted, seconds=seconds, on_every_row=True)


def _timed_rounds(one_round, model, X, y) -> Tuple[float, float]:
    """Seconds of a one-round fit (what every fit pays once, and a round) and of each
    further round of ``model``'s, on ``X``."""
    from sklearn.base import clone

    started = budget.now()
    clone(one_round).fit(X, y)
    one_at = budget.now()
    clone(model).fit(X, y)
    pilot_at = budget.now()
    fixed = one_at - started
    pilot_rounds = model.get_params()["booster__max_iter"]
    return fixed, max(0.0, (pilot_at - one_at) - fixed) / max(1, pilot_rounds - 1)


def run(task: Task, candidates: List[Algorithm], seed: int, with_ensemble: bool,
        strict: bool, metric: Optional[str] = None,
        clock: Optional[Clock] = None) -> Tuple[List[Evaluation], Search]:
    """Evaluate ``candidates`` (and the ensemble) within the clock's budget; best first.

    With ``strict`` (an algorithm asked for by name) a missing library or a failure raises;
    otherwise the algorithm is noted as skipped or failed and the search goes on. One row
    comes back per candidate that a caller may name: its best configuration.
    """
    search = Search(task, seed, metric, clock)
    search.refit_factor = schedule.ENSEMBLE_REFIT_FACTOR if with_ensemble else 1.0
    from . import cluster

    address = cluster.scheduler_address()
    if address is not None:
        return cluster.run(address, search, candidates, with_ensemble, strict, clock)
    steps = plan(search, candidates)
    tried: Dict[str, List[Evaluation]] = {a.name: [] for a in candidates}
    trouble: Dict[str, Evaluation] = {}
    unaffordable: Dict[str, str] = {}
    if clock is not None and with_ensemble and steps:
        try:
            single = _single_fit(search, steps[0], clock)
        except (DataError, MemoryError):
            raise
        except Exception as exc:  # the search below tries it again, with the others
            logger.warning("a single fit of %s failed: %s", steps[0].algorithm.name, exc)
            single = None
        if single is not None:
            tried[single.algorithm].append(single)
            with Steps(1) as bar:
                return outcome(search, candidates, tried, trouble, unaffordable, True, bar), search
    costs = Costs(cores.for_rows(len(search.fit_index)))
    best: Optional[Evaluation] = None
    app_type = task.app_type
    with Steps(len(steps) + int(with_ensemble)) as bar:
        for number, step in enumerate(steps):
            algorithm = step.algorithm
            bar.set_postfix_str(algorithm.name)
            bar.update()
            if algorithm.name in trouble:
                continue
            admission = admit(search, step, number == 0, costs, clock, best)
            if not admission.run:
                refused(step, admission, unaffordable)
                continue
            step, allowance = admission.step, admission.allowance
            try:
                if algorithm.extra in HEAVY_IMPORT_S and not installed(algorithm.extra):
                    raise MissingExtraError(f"{algorithm.extra} is not installed")
                algorithm.require()
                evaluation = search.evaluate(algorithm, step.balanced, step.config, allowance,
                                             step.sample_rows)
            except MissingExtraError as exc:
                if strict:
                    raise
                logger.info("skipping %s: %s", algorithm.name, exc)
                trouble[algorithm.name] = Evaluation(
                    algorithm.name, "skipped",
                    note=f"not installed: pip install \"Kestrove[{algorithm.extra}]\"")
                continue
            except (DataError, MemoryError):
                raise
            except Exception as exc:
                if strict:
                    raise
                logger.warning("%s failed: %s", algorithm.name, exc, exc_info=True)
                if not tried[algorithm.name]:
                    trouble[algorithm.name] = Evaluation(algorithm.name, "failed",
                                                         note=f"failed: {reason(exc)}")
                continue
            logger.info("%s evaluated in %.2f s", evaluation.label(), evaluation.seconds)
            tried[algorithm.name].append(evaluation)
            costs.measured(step, evaluation.seconds, len(search.fit_index))
            if best is None or sort_key(evaluation, app_type, search.metric) < sort_key(best, app_type, search.metric):
                best = evaluation
            bar.evaluated(evaluation, best)
        rows = outcome(search, candidates, tried, trouble, unaffordable, with_ensemble, bar)
    return rows, search
