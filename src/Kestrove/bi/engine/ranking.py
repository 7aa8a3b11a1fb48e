"""The outcome of a search: one row per candidate, best first, and the guard that keeps the
first booster's defaults when the winner beats them only by noise.
"""

from __future__ import annotations

import logging
from typing import Dict, List, Optional

import numpy as np

from .algorithms import ENSEMBLE, Algorithm
from .errors import EngineError
from .candidate_search import Search
from .schedule import plan
from .scoring import Evaluation, best_of, better, normalised_proba, ranked_by_cv, row_scores, sort_key

logger = logging.getLogger(__name__)

# Metrics that are a mean over rows, so that the noise of a difference between two candidates
# can be told from the rows they were judged on.
PER_ROW = {"accuracy", "balanced_accuracy", "log_loss", "r2", "rmse", "mae"}


def _row_gains(search: Search, first: Evaluation, second: Evaluation,
               on_holdout: bool = False) -> Optional[np.ndarray]:
    """Row by row, how much better ``first`` did than ``second`` on the rows that rank
    them (the out-of-fold or validation rows, else, or with ``on_holdout``, the hold-out
    part); None when the metric is not a mean over rows or either lacks those outputs."""
    by_cv = bool(first.cv) and bool(second.cv) and not on_holdout
    a, b = (first.oof, second.oof) if by_cv else (first.hold, second.hold)
    if a is None or b is None or search.metric not in PER_ROW:
        return None
    y = search.task.y[search.cv_index if by_cv else search.hold_index]
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if search.classify:
        if search.metric == "log_loss":
            a, b = normalised_proba(a), normalised_proba(b)
        return row_scores(search.metric, y, a) - row_scores(search.metric, y, b)
    y = y.astype(np.float64)
    if search.metric == "mae":
        return np.abs(b - y) - np.abs(a - y)
    return (b - y) ** 2 - (a - y) ** 2


def within_noise(search: Search, top: Evaluation, reference: Evaluation,
                 on_holdout: bool = False) -> Optional[str]:
    """Why ``top`` should not replace ``reference``: its gain on the rows that rank them
    (with ``on_holdout``, on the hold-out part) is within one standard error of the
    row-by-row differences. None when the gain is clear, or cannot be told."""
    gains = _row_gains(search, top, reference, on_holdout)
    if gains is None or len(gains) < 2:
        return None
    mean, error = float(gains.mean()), float(gains.std(ddof=1) / np.sqrt(len(gains)))
    if mean > error:
        return None
    return (f"{top.label()} ranked above it by a margin within noise "
            f"({mean:+.4g} per row, standard error {error:.2g})")


def _first_booster(search: Search, candidates: List[Algorithm],
                   tried: Dict[str, List[Evaluation]]) -> Optional[Evaluation]:
    """The evaluation of the plan's first step (the booster with its defaults), if made;
    None when the caller left the boosters out (the first step is then no reference)."""
    steps = plan(search, candidates)
    if not steps or steps[0].algorithm.encoding != "booster":
        return None
    first = steps[0]
    return next((e for e in tried.get(first.algorithm.name, ())
                 if e.status == "evaluated" and e.config == "default" and not e.balanced), None)


def outcome(search: Search, candidates: List[Algorithm], tried: Dict[str, List[Evaluation]],
            trouble: Dict[str, Evaluation], unaffordable: Dict[str, str], with_ensemble: bool,
            bar) -> List[Evaluation]:
    """One row per named candidate (its best configuration) and the ensemble; best first."""
    app_type = search.task.app_type
    pool = [e for runs in tried.values() for e in runs]
    by_cv = ranked_by_cv(pool)
    rows: List[Evaluation] = []
    for algorithm in candidates:
        # A learner that callers cannot name (the classification booster) is listed when it
        # was evaluated, so that the table holds everything the search measured.
        if not algorithm.named and not tried[algorithm.name]:
            continue
        if tried[algorithm.name]:
            rows.append(best_of(tried[algorithm.name], app_type, search.metric, by_cv))
        elif algorithm.name in trouble:
            rows.append(trouble[algorithm.name])
        else:
            rows.append(Evaluation(algorithm.name, "skipped", note=unaffordable.get(
                algorithm.name, "not tried: the time budget ran out first")))
    if with_ensemble:
        bar.set_postfix_str(ENSEMBLE)
        rows.append(search.ensemble(pool))
        bar.update()
    by_cv = ranked_by_cv(rows)
    rows.sort(key=lambda e: sort_key(e, app_type, search.metric, by_cv))
    if not any(e.status == "evaluated" for e in rows):
        notes = "; ".join(f"{e.algorithm}: {e.note}" for e in rows)
        raise EngineError(f"no algorithm could be evaluated ({notes})")
    # On small data (cross-validated, no validation part) the best of many candidates wins
    # partly by luck: the first booster, with its defaults, stays the choice unless the
    # winner beats it by more than noise.
    reference = None if search.validation else _first_booster(search, candidates, tried)
    if (reference is not None and rows[0] is not reference
            and bool(reference.cv) == bool(rows[0].cv)):
        reason = within_noise(search, rows[0], reference)
        if reason is not None:
            logger.info("keeping the first booster's defaults: %s", reason)
            reference.note = "; ".join(([reference.note] if reference.note else []) + [reason])
            rows = [reference] + [e for e in rows if e.algorithm != reference.algorithm]
    return _no_worse_than_first(search, rows, _first_booster(search, candidates, tried))


def _no_worse_than_first(search: Search, rows: List[Evaluation],
                         first: Optional[Evaluation]) -> List[Evaluation]:
    """``rows`` with the first booster (its defaults) ahead of a winner that scores below it
    on the hold-out part: whatever the budget, the chosen model is never worse on the rows
    that no candidate was ranked on than the model a default fit would have given. Where
    the metric is a mean over rows, only by more than noise: a small hold-out part with a
    rare class would otherwise overrule the ranking by the luck of a few rows."""
    if first is None or rows[0] is first or not first.holdout:
        return rows
    if not better(first.holdout, rows[0].holdout, search.metric):
        return rows
    if within_noise(search, first, rows[0], on_holdout=True):
        return rows
    reason = (f"{rows[0].label()} ranked above it but scored below it on the hold-out part "
              f"({search.metric} {_shown(rows[0].holdout.get(search.metric))} against "
              f"{_shown(first.holdout.get(search.metric))})")
    logger.info("keeping the first booster's defaults: %s", reason)
    first.note = "; ".join(([first.note] if first.note else []) + [reason])
    return [first] + [e for e in rows if e.algorithm != first.algorithm]


def _shown(value: Optional[float]) -> str:
    return "none" if value is None else f"{value:.4g}"
