"""Training, storing and scoring models: the work behind ``KestroveQuillon.fit``."""

from __future__ import annotations

import logging
import warnings
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning

from ..store import items
from . import budget, cores, diagnostics, progress, schedule, scoring, search, spread
from .algorithms import (
    ENSEMBLE,
    Algorithm,
    WeightedEnsemble,
    extras_of,
    interrupts_reach_caller,
    set_threads,
    settled,
    time_limited,
)
from .budget import Clock
from .errors import AlgorithmError, CorruptModelError, DataError, EngineError
from .candidate_search import Search
from .features import TabularEncoder, encoders_of, numeric_columns, text_in_numbers
from .io import read_table
from .learners import ALGORITHMS, BOOSTING, check_task, lookup, search_plan
from .rules import holdout_sample, prediction_rules
from .task import CLASSIFICATION, MAX_SEARCH_COLUMNS, Task, build_task

logger = logging.getLogger(__name__)

SEED = 42
MAX_SHOWN_LEVELS = 5


def trained_by() -> Optional[str]:
    """The Kestrove user whose job this is (its verified token's user); None outside a job."""
    from ..admin.auth import JOB_USER, job_username
    from ..database import get_db_session

    from sqlalchemy.exc import SQLAlchemyError

    if JOB_USER.get() is None:
        return None
    try:
        with get_db_session() as db:
            return job_username(db)
    except SQLAlchemyError as error:  # the model is still worth storing without its owner
        logger.warning("the job's user could not be looked up; the model names no owner: %s", error)
        return None


def job_entry_id() -> Optional[str]:
    """Inside a job, the entry id its log row will carry, so that the model names its job."""
    from ..admin.auth import JOB_USER
    from ..models import reserve_entry_id

    user_id = JOB_USER.get()
    return None if user_id is None else reserve_entry_id(user_id)


def data_file(data: Any) -> Optional[str]:
    """The name of the file the data came from; None for a frame."""
    import os

    return os.path.basename(os.fspath(data)) if isinstance(data, (str, os.PathLike)) else None


def seconds_text(value: float) -> str:
    """A duration for a note: never "0 s" for a positive time."""
    if value <= 0:
        return "no time"
    if value < 1:
        return "under 1 s"
    return f"{value:.1f} s" if value < 10 else f"{value:.0f} s"


def _fit_final(best: scoring.Evaluation, task: Task, clock: Clock, found: Search):
    """The chosen model fitted on every row, or, when the budget cannot cover that, the
    fits on the fitting part that the search already made."""
    classify = task.app_type == CLASSIFICATION
    if best.on_every_row:
        if best.algorithm == ENSEMBLE:
            return WeightedEnsemble.prefitted([p.model for p in best.parts], best.weights,
                                              classify, task.y)
        return best.model
    needed = schedule.refit_seconds(best, task, found)
    left = (clock.left() - schedule.reserve(clock)
            + schedule.REFIT_SLACK_SHARE * clock.seconds + schedule.REFIT_SLACK_S)
    gained = schedule.refit_gain(task, found)
    if gained < schedule.REFIT_MIN_GAIN:
        note = (f"the model was fitted on the {len(found.fit_index)} rows of the fitting part: "
                f"refitting it on all {len(task.X)} would add only {gained:.1%} of the rows")
    elif needed <= left:
        # Leaf-wise members stop at the time left, each in proportion to its fit in the
        # search; the check below keeps the search's fit if one stopped too soon.
        total = sum(p.fit_time or 0.0 for p in (best.parts or [best])) or 1.0
        with warnings.catch_warnings(), cores.limit_to(cores.for_rows(len(task.X))):
            warnings.simplefilter("ignore", ConvergenceWarning)
            if best.algorithm == ENSEMBLE:
                members = [time_limited(settled(p.template, p.model), left * (p.fit_time or 0.0) / total)
                           for p in best.parts]
                model = WeightedEnsemble(members=members, weights=best.weights, classify=classify)
                model.fit(task.X, task.y)
            else:
                model = clone(time_limited(settled(best.template, best.model), left)).fit(task.X, task.y)
        return _checked_refit(model, best, task, found)
    else:
        note = (f"the model was fitted on the {len(found.fit_index)} rows of the fitting part only: "
                f"refitting it on all {len(task.X)} rows would take about {seconds_text(needed)}, and "
                f"the time budget leaves {seconds_text(left)}")
    logger.warning("%s", note)
    task.notes.append(note)
    if best.algorithm == ENSEMBLE:
        return WeightedEnsemble.prefitted([p.model for p in best.parts], best.weights, classify,
                                          task.y[found.fit_index])
    return best.model


def _checked_refit(model, best: scoring.Evaluation, task: Task, found: Search):
    """The refit on every row, unless it scores below the search's own fit on the hold-out
    rows. Those rows are in the refit's training data, so this is a guard against a refit gone
    wrong (too few rounds, a fit cut short), never a measure of the refit: no figure of it is
    reported, and the model's figures stay the search's."""
    hold = found.hold_index
    if best.hold is None or not len(hold):
        return model
    outputs = scoring.outputs(model, task.X.iloc[hold],
                             task.class_count if found.classify else None)
    refit = found.scores_of(task.y[hold], outputs)
    if scoring.better(best.holdout, refit, found.metric):
        note = (f"the refit on all {len(task.X)} rows scored below the search's fit on the "
                f"hold-out part, although it trained on those rows ({found.metric} "
                f"{refit.get(found.metric)} against {best.holdout.get(found.metric)}): "
                f"it went wrong, and the search's fit on the {len(found.fit_index)} rows of the "
                f"fitting part is kept")
        logger.warning("%s", note)
        task.notes.append(note)
        return _holdout_model(best, task, found)
    logger.info("refit on all %d rows kept", len(task.X))
    return model


def _holdout_model(best: scoring.Evaluation, task: Task, found: Search):
    """The chosen model as the search fitted it, without the hold-out rows: what the report
    measures on them, at no extra fitting time."""
    if best.algorithm == ENSEMBLE:
        return WeightedEnsemble.prefitted([p.model for p in best.parts], best.weights,
                                          task.app_type == CLASSIFICATION, task.y[found.fit_index])
    return best.model


class _Counter:
    """A file that keeps only the count of what is written to it."""

    def __init__(self):
        self.size = 0

    def write(self, data) -> int:
        # Bytes, or a buffer of an array's memory (protocol 5), which has no len() of bytes.
        size = memoryview(data).nbytes
        self.size += size
        return size


def _pickled_size(model) -> int:
    # Counted as written: a big forest's pickle is never held in memory whole.
    import pickle

    counter = _Counter()
    pickle.dump(model, counter, protocol=pickle.HIGHEST_PROTOCOL)
    return counter.size


# Room for the search's other candidates in a slug, by pickled size: as much as the chosen
# model's own, and at least this much, so that a slug stays within about twice its model.
CANDIDATES_FLOOR_MB = 8.0


def _candidates_cap_mb(model_bytes: int = 0) -> float:
    """KESTROVE_CANDIDATES_MB, or the room that the chosen model's pickled size makes."""
    from .. import settings

    given = settings.get("CANDIDATES_MB")
    if given is None:
        return max(CANDIDATES_FLOOR_MB, model_bytes / 1e6)
    try:
        return max(0.0, float(given))
    except ValueError:
        raise AlgorithmError(f"KESTROVE_CANDIDATES_MB must be a number of megabytes, not {given!r}") from None


# Fitted state that only further fitting reads: the optimiser's moments (twice the weights)
# and the best weights so far, which are coefs_ once fitting is over.
_FIT_ONLY = ("_optimizer", "_best_coefs", "_best_intercepts")


def lean(objects: Any, seen: Optional[set] = None) -> None:
    """Drop, in place, what only further fitting reads from the fitted estimators in
    ``objects``; what predicting reads stays as it is."""
    from sklearn.base import BaseEstimator
    from sklearn.neural_network import MLPClassifier, MLPRegressor

    seen = set() if seen is None else seen
    if id(objects) in seen:
        return
    seen.add(id(objects))
    if isinstance(objects, dict):
        inner = list(objects.values())
    elif isinstance(objects, (list, tuple)):
        inner = list(objects)
    elif isinstance(objects, BaseEstimator):
        if isinstance(objects, (MLPClassifier, MLPRegressor)):
            for name in _FIT_ONLY:
                objects.__dict__.pop(name, None)
        inner = list(vars(objects).values())
    else:
        return
    for value in inner:
        lean(value, seen)


# Rough cost of storing one candidate: skops' fixed cost per object tree, and its rate on
# fitted trees; used only to keep the save within what the time budget leaves.
STORE_SECONDS_EACH = 0.05
STORE_BYTES_PER_S = 20e6
STORE_SLACK_SHARE = 0.02
STORE_SLACK_S = 0.25


def _other_candidates(evaluations: List[scoring.Evaluation], best: scoring.Evaluation, task: Task,
                      found: Search, clock: Optional[Clock] = None, cap_mb: Optional[float] = None,
                      inside: Any = None):
    """The evaluated candidates other than the chosen one, as the search fitted them (without the
    hold-out rows), best first while their pickled size stays within the cap; and the names left out.
    A candidate that is itself a member of the chosen model ``inside`` is stored with it, at no cost."""
    members = {id(m) for m in _members(inside)}
    cap = (_candidates_cap_mb() if cap_mb is None else cap_mb) * 1e6
    kept: Dict[str, Any] = {}
    left_out: List[str] = []
    used = 0
    seconds = 0.0
    # What the budget leaves after the chosen model's own storing, which costs about as much.
    # Small candidates cost next to nothing to keep: a little past a spent budget is allowed.
    room = np.inf if clock is None else (max(clock.left(), STORE_SLACK_SHARE * clock.seconds
                                             + STORE_SLACK_S) - STORE_SECONDS_EACH)
    for evaluation in evaluations:
        if evaluation is best or evaluation.status != "evaluated" or evaluation.algorithm in kept:
            continue
        try:
            model = _holdout_model(evaluation, task, found)
            size = (0 if id(model) in members else _pickled_size(model)) if model is not None else None
        except Exception:  # noqa: BLE001 - a candidate that cannot be kept is only left out
            size = None
        cost = STORE_SECONDS_EACH + (size or 0) / STORE_BYTES_PER_S
        if size is None or used + size > cap or seconds + cost > room:
            left_out.append(evaluation.algorithm)
            continue
        kept[evaluation.algorithm] = model
        used += size
        seconds += cost
    if left_out and room < np.inf and seconds + STORE_SECONDS_EACH > room:
        logger.info("not storing %s: the time budget leaves %.1f s", ", ".join(left_out),
                    max(0.0, room))
    return kept, left_out


def _members(model: Any) -> List[Any]:
    members = getattr(model, "members_", None)
    return list(members) if isinstance(members, list) else []


def _apart(model: Any, candidates: Dict[str, Any]) -> Tuple[Dict[str, Any], Dict[str, int]]:
    """The candidates to store on their own, and where in the chosen ensemble's members the
    others are: one fitted object stored twice would be written, and loaded, twice."""
    where = {id(m): i for i, m in enumerate(_members(model))}
    inside = {name: where[id(c)] for name, c in candidates.items() if id(c) in where}
    return {n: c for n, c in candidates.items() if n not in inside}, inside


def stored_candidate(objects: Dict[str, Any], meta: Dict[str, Any], name: str) -> Any:
    """A stored candidate by name, from the candidates or from the chosen model's members."""
    own = objects.get("candidates") or {}
    if name in own:
        return own[name]
    index = (meta.get("candidates_in_model") or {}).get(name)
    members = _members(objects["model"])
    if not isinstance(index, int) or not 0 <= index < len(members):
        raise CorruptModelError(f"the stored objects of '{meta.get('slug')}' lack the candidate '{name}'")
    return members[index]


def learner_names(given: Any, what: str) -> Optional[List[str]]:
    """Learner names as the leaderboard shows them, from a list or a comma-separated text;
    an unknown name raises with the known ones."""
    if given is None:
        return None
    items = given.split(",") if isinstance(given, str) else list(given)
    known = {name.casefold(): name for name in (*ALGORITHMS, BOOSTING.name, ENSEMBLE)}
    names: List[str] = []
    for item in items:
        folded = " ".join(str(item).split()).casefold()
        if not folded:
            continue
        if folded not in known:
            raise AlgorithmError(f"{what}: unknown learner {str(item).strip()!r}; the learners are "
                                 f"{', '.join(repr(n) for n in sorted(known.values()))}")
        names.append(known[folded])
    return names


def _learners_setting(name: str, given: Any) -> Optional[List[str]]:
    if given is None:
        from .. import settings

        given = settings.get(name)
    return learner_names(given, f"KESTROVE_{name}" if isinstance(given, str) else name.lower())


def choose_learners(candidates: List[Algorithm], with_ensemble: bool, app_type: str,
                    include: Optional[List[str]], exclude: Optional[List[str]]):
    """The search's candidates and ensemble, kept to ``include`` and without ``exclude``."""
    if include is None and not exclude:
        return candidates, with_ensemble

    def kept(name: str) -> bool:
        return (include is None or name in include) and name not in (exclude or ())

    chosen = [a for a in candidates if kept(a.name)]
    if not chosen:
        raise AlgorithmError(
            f"the learners chosen leave none for {app_type}; the {app_type} learners are "
            f"{', '.join(repr(a.name) for a in candidates)}")
    return chosen, with_ensemble and kept(ENSEMBLE)


def _plan(chosen: Optional[Algorithm], app_type: str, include: Optional[List[str]] = None,
          exclude: Optional[List[str]] = None):
    """Candidates, whether to add the ensemble, and whether failures are fatal."""
    if chosen is None or chosen.name == ENSEMBLE:
        return (*choose_learners(search_plan(app_type), True, app_type, include, exclude), False)
    chosen.require()
    return [chosen], False, True


def train(train_data: Any, target: Any, app_type: Any, label_level: Any,
          prediction_algorithm: Any, model_directory: Any, platform: Any,
          seed: int = SEED, include: Any = None, exclude: Any = None) -> Dict[str, Any]:
    if spread.is_dataset(train_data):
        return spread.train(train_data, target, app_type, label_level, prediction_algorithm,
                            model_directory, platform, seed, trained_by(), job_entry_id())
    started = budget.now()
    entry_id = job_entry_id()
    include = _learners_setting("INCLUDE", include)
    exclude = _learners_setting("EXCLUDE", exclude)
    frame = read_table(train_data, "train_data")
    chosen = None if prediction_algorithm is None else lookup(prediction_algorithm)
    if chosen is not None and app_type is None:
        app_type = chosen.task
    # The budget counts from the start, and is set before the task is built: screening wide
    # data is part of the run, picked for the width that the search will see at most.
    width = min(max(1, frame.shape[1] - 1), MAX_SEARCH_COLUMNS)
    seconds, said = budget.chosen_budget(len(frame), width)
    clock = Clock(seconds, started)
    task = build_task(frame, target, app_type, label_level, clock=clock)
    budget.logger.info("%s", said)
    if chosen is not None:
        check_task(chosen, task.app_type)
    metric = scoring.ranking_metric(task.app_type, task.y, task.notes)
    candidates, with_ensemble, strict = _plan(chosen, task.app_type, include, exclude)
    with progress.run(clock, metric) as shown:
        shown.add_steps(1)  # the final fit, announced with the search's steps
        with cores.limit() as threads, interrupts_reach_caller():
            logger.info("training on at most %d thread%s", threads, "" if threads == 1 else "s")
            evaluations, found = search.run(task, candidates, seed, with_ensemble, strict, metric,
                                            clock)
        if chosen is None:
            best = evaluations[0]
        else:
            best = next(e for e in evaluations if e.algorithm == chosen.name)
            if best.status != "evaluated":
                raise EngineError(f"'{chosen.name}' could not be trained: {best.note}")
        figure = best.cv.get(metric)
        logger.info("selected %s (cv %s = %s)", best.algorithm, metric,
                    f"{figure:.4g}" if isinstance(figure, float) else figure)
        found.release()
        shown.evaluated(best, best)
        shown.last(f"final fit of {best.algorithm}")
        with cores.limit(), interrupts_reach_caller():
            model = _fit_final(best, task, clock, found)
    logger.info("trained in %.1f s of a %.0f s budget", clock.elapsed(), clock.seconds)
    records = [e.record(task.app_type, e is best) for e in evaluations]
    for record, evaluation in zip(records, evaluations):
        # What holds for the whole run is told once, beside the chosen model.
        record["data_notes"] = "; ".join(task.notes) if evaluation is best and task.notes else None
    encoder = next(encoders_of(model))
    metadata = {
        "app_type": task.app_type,
        "algorithm": best.algorithm,
        "class_weighted": best.balanced or any(best.member_balanced),
        "target": task.target,
        "label_level": task.label_level,
        "label_level_rule": task.label_rule if task.app_type == CLASSIFICATION else None,
        "classes": task.classes,
        "primary_metric": metric,
        "platform": platform,
        "trained_by": trained_by(),
        "job_entry_id": entry_id,
        "data_file": data_file(train_data),
        "seed": seed,
        "training_rows": int(len(task.X)),
        "columns": [{"name": c, "dtype": str(task.X[c].dtype)} for c in encoder.used_columns()],
        "ignored_columns": list(task.dropped_columns) + list(encoder.ignored_),
        "dropped_columns": dict(task.dropped_columns),
        "data_notes": list(task.notes),
        "metrics": records,
        # Kept beside the records, which the jobs return and print as they are.
        "predict_time_s": {e.algorithm: e.predict_time for e in evaluations if e.predict_time is not None},
        "holdout_rows": int(len(found.hold_index)),
    }
    # The report's figures, from the hold-out rows of the search.
    metadata["diagnostics"] = diagnostics.compute(task, best, _holdout_model(best, task, found), seed,
                                                  clock.left() - schedule.reserve(clock))
    objects: Dict[str, Any] = {"model": model}
    if task.holdout_index is not None:
        # Kept so that the rules of later batches can be checked against known outcomes.
        hold = task.holdout_index
        objects["rules_holdout"] = holdout_sample(task.X.iloc[hold], task.y[hold], encoder, seed)
        metadata["rules_holdout_rows"] = int(len(objects["rules_holdout"]["truth"]))
    lean(model)
    cap_mb = _candidates_cap_mb(_pickled_size(model))
    candidates, left_out = _other_candidates(evaluations, best, task, found, clock, cap_mb,
                                             inside=model)
    lean(candidates)
    apart, inside = _apart(model, candidates)
    if apart:
        objects["candidates"] = apart
    if inside:
        metadata["candidates_in_model"] = inside
    metadata["stored_candidates"] = sorted(candidates)
    metadata["candidates_left_out"] = left_out
    metadata["candidates_cap_mb"] = round(cap_mb, 6)
    extras = sorted(set(extras_of(model)).union(*(extras_of(c) for c in candidates.values())))
    slug = items.save(model_directory, "model", objects, metadata, extras=extras)
    return {"model_evaluation_results": records, "model_slug": slug}


def check_columns(frame: pd.DataFrame, columns: List[str], what: str,
                  source: str = "the model was trained on") -> None:
    missing = [c for c in columns if c not in frame.columns]
    if missing:
        raise DataError(f"{what} lacks columns {source}: {', '.join(missing)}")


def report_unseen(encoder: TabularEncoder, frame: pd.DataFrame, what: str) -> Dict[str, int]:
    """Count, by column, the category values training never held; they are scored as missing."""
    counts = encoder.unseen_counts(frame)
    if counts:
        levels = encoder.unseen_levels(frame)
        shown = "; ".join(
            f"{col}: {counts[col]} rows ({', '.join(map(repr, levels[col][:MAX_SHOWN_LEVELS]))}"
            + (f" and {len(levels[col]) - MAX_SHOWN_LEVELS} more" if len(levels[col]) > MAX_SHOWN_LEVELS else "")
            + ")"
            for col in counts
        )
        logger.warning("%s holds categories never seen in training, scored as missing values: %s",
                       what, shown)
    return counts


def _free_name(base: str, taken) -> str:
    name = base
    while name in taken:
        name += "_"
    return name


def score(test_data: Any, training_slug: Any, prediction_algorithm: Any,
          model_directory: Any) -> Dict[str, Any]:
    stored = items.read_metadata(model_directory, training_slug, "model")
    meta = stored[1]
    candidate = None
    if prediction_algorithm is not None:
        stored_names = meta.get("stored_candidates") or []
        # A learner of the search that callers cannot train by name (the classification
        # booster) still scores by the name the table gives it, from a slug that keeps it.
        if isinstance(prediction_algorithm, str) and prediction_algorithm in (
                [meta.get("algorithm")] + list(stored_names)) and prediction_algorithm not in ALGORITHMS:
            named = Algorithm(prediction_algorithm, meta["app_type"], None, None)
        else:
            named = lookup(prediction_algorithm)
        if named.name != meta.get("algorithm"):
            stored_names = meta.get("stored_candidates") or []
            if named.name not in stored_names:
                kept = ", ".join(repr(n) for n in [meta.get("algorithm")] + list(stored_names))
                raise AlgorithmError(
                    f"model '{training_slug}' was trained with '{meta.get('algorithm')}' and keeps "
                    f"{kept}; it cannot predict with '{named.name}': leave prediction_algorithm "
                    f"empty, name one of those, or train anew"
                )
            candidate = named.name
    if spread.is_dataset(test_data):
        objects, meta = items.load(model_directory, training_slug, "model", metadata=stored)
        return spread.score(test_data, objects["model"] if candidate is None
                            else objects["candidates"][candidate], meta)
    frame = read_table(test_data, "test_data")
    columns = [c["name"] for c in meta["columns"]]
    check_columns(frame, columns, "test_data")
    objects, meta = items.load(model_directory, training_slug, "model", metadata=stored)
    # Another candidate of the search, fitted without the hold-out rows (the chosen model saw them all).
    model = objects["model"] if candidate is None else stored_candidate(objects, meta, candidate)
    X = frame[columns]
    encoder = next(encoders_of(model))
    unseen = report_unseen(encoder, X, "test_data")
    text = text_in_numbers(X, numeric_columns(meta["columns"]), "test_data")
    target = meta["target"]
    out = frame.copy()
    set_threads(model, len(X))
    with warnings.catch_warnings(), cores.limit_to(cores.for_rows(len(X))):
        warnings.simplefilter("ignore", ConvergenceWarning)
        if meta["app_type"] == CLASSIFICATION:
            proba = np.asarray(model.predict_proba(X), dtype=np.float64)
            classes = meta["classes"]
            predicted = pd.Series(classes).iloc[np.argmax(proba, axis=1)].to_numpy()
            out[_free_name(f"predicted_{target}", out.columns)] = predicted
            for i, level in enumerate(classes):
                out[_free_name(f"probability_{level}", out.columns)] = proba[:, i]
        else:
            predicted = np.asarray(model.predict(X), dtype=np.float64)
            out[_free_name(f"predicted_{target}", out.columns)] = predicted
    rules = prediction_rules(X, predicted, encoder, meta["app_type"], target,
                             int(meta.get("seed", SEED)), holdout=objects.get("rules_holdout"),
                             classes=meta.get("classes"))
    metadata = {"unseen_categories": unseen, "text_in_numeric_columns": text,
                "algorithm": candidate or meta.get("algorithm")}
    out.attrs["kestrove"] = metadata
    return {"prediction rules": rules, "predicted data": out, "metadata": metadata}
