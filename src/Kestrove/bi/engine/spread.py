"""Training and scoring on a Parquet dataset that stays on the workers of a Dask cluster.

A folder or an ``s3://`` URL given as the data is read with ``dask.dataframe.read_parquet``
on the workers of the scheduler that KESTROVE_DASK_SCHEDULER names; the client reads only
the files' footers, a sample of rows for the encoding, and the hold-out figures. The
encoder (the booster's encoding) is fitted on that sample and applied partition by
partition on the workers; LightGBM's Dask learner fits the leaf-wise booster there on the
training part, and a random share of each partition, held out, gives the reported score.
The stored model is the pipeline a one-machine run stores (encoder, then the booster as
its model text), so scoring and loading it need no cluster. Scoring a dataset predicts
partition by partition on the workers and writes the rows with their predictions as Parquet.

There is no search here: one booster configuration, its number of rounds chosen on a further
random share of every partition held back for it (the Dask learner stops on no rows itself).
"""

from __future__ import annotations

import logging
import os
import warnings
from pathlib import Path
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from . import budget
from .errors import AlgorithmError, DataError, MissingExtraError

logger = logging.getLogger(__name__)

#: Share of each partition's rows held out for the reported score, and their most in all;
#: as much again is held back to choose the number of rounds on.
HOLDOUT_SHARE = 0.1
HOLDOUT_MAX_ROWS = 100_000
#: Rows brought to the client to fit the encoder on (category levels, date columns).
ENCODER_SAMPLE_ROWS = 50_000
#: Most rounds; the rounds kept are those of least loss on the rows held back for it.
ROUNDS = 2000
#: The booster's settings, as ``lightgbm``'s scikit-learn estimators name them.
BOOSTER_PARAMS: Dict[str, Any] = dict(
    n_estimators=ROUNDS, learning_rate=0.1, num_leaves=63, min_child_samples=20,
    subsample=0.8, subsample_freq=1, colsample_bytree=0.8, reg_lambda=1.0,
)
REGRESSION_NAME = "GBT Regression"
CLASSIFICATION_NAME = "Gradient Boosting"
_PARQUET_SUFFIXES = (".parquet", ".pq", ".parq")


def is_dataset(data: Any) -> bool:
    """Whether ``data`` names a dataset of many files: a folder, or a URL (``s3://...``)."""
    from .. import settings

    if not isinstance(data, (str, os.PathLike)):
        return False
    text = os.fspath(data)
    return isinstance(text, str) and (settings.is_url(text) or Path(text).is_dir())


def _address(data: Any, what: str) -> str:
    from .cluster import scheduler_address

    address = scheduler_address()
    if address is None:
        raise DataError(
            f"{what} names a Parquet dataset ({os.fspath(data)}), which is read and fitted on the "
            "workers of a Dask cluster: set KESTROVE_DASK_SCHEDULER to a scheduler's address "
            "(tcp://host:8786), or give a single data file to work on this machine")
    return address


def _libraries():
    try:
        import dask.dataframe as dd
        import lightgbm.dask as lgb_dask
    except ImportError as exc:
        raise MissingExtraError(
            f"a Parquet dataset on a Dask cluster needs dask.dataframe and lightgbm.dask ({exc}): "
            "pip install \"Kestrove[dask,parquet]\"") from None
    return dd, lgb_dask


def _storage_options(path: str) -> Optional[Dict[str, Any]]:
    from .. import settings

    endpoint = settings.get("S3_ENDPOINT_URL")
    if endpoint and path.split("://", 1)[0].lower() in ("s3", "s3a"):
        return {"client_kwargs": {"endpoint_url": endpoint}}
    return None


def read_dataset(data: Any, what: str):
    """The dataset as a Dask frame; an error that says so when it is not Parquet."""
    from .. import settings

    dd, _ = _libraries()
    path = os.fspath(data)
    if not settings.is_url(path):
        files = [p for p in Path(path).rglob("*") if p.is_file() and not p.name.startswith((".", "_"))]
        if not any(p.suffix.lower() in _PARQUET_SUFFIXES for p in files):
            raise DataError(
                f"{what}: the folder '{path}' is not a Parquet dataset: it holds no .parquet files "
                f"({len(files)} other file{'s' if len(files) != 1 else ''}); a folder is read as a "
                "dataset of Parquet files")
    try:
        frame = dd.read_parquet(path, storage_options=_storage_options(path))
    except Exception as exc:  # noqa: BLE001 - a wrong URL, a driver missing, a file not Parquet
        raise DataError(f"{what}: cannot read '{path}' as a Parquet dataset "
                        f"({type(exc).__name__}: {exc})") from None
    names = [str(c) for c in frame.columns]
    if len(set(names)) != len(names):
        raise DataError(f"{what} has duplicate column names")
    if list(frame.columns) != names:
        frame = frame.rename(columns=dict(zip(frame.columns, names)))
    return frame


def _connected(address: str):
    from .cluster import connect, connect_timeout

    return connect(address, connect_timeout())


def _encoded(frame: pd.DataFrame, encoder) -> pd.DataFrame:
    """A partition in the booster's encoding, single precision as the booster reads it."""
    return encoder.transform(frame).astype("float32")


def _class_codes(y: pd.Series, codes: Dict[Any, int]) -> pd.Series:
    # Numpy's integers: LightGBM refuses a label of pyarrow's, which text columns map to.
    return pd.Series(y.map(codes).to_numpy(np.int64), index=y.index, name=y.name)


def _booster(model, classify: bool, classes: int, rounds: int):
    """The fitted Dask learner's first ``rounds`` rounds as the engine's own booster (its
    model text), for the store."""
    from .lightboost import LeafBooster

    local = model.to_local()
    booster = LeafBooster(classify=classify, num_leaves=BOOSTER_PARAMS["num_leaves"],
                          learning_rate=BOOSTER_PARAMS["learning_rate"],
                          min_child_samples=BOOSTER_PARAMS["min_child_samples"],
                          max_rounds=ROUNDS, subsample=BOOSTER_PARAMS["subsample"],
                          colsample=BOOSTER_PARAMS["colsample_bytree"],
                          reg_lambda=BOOSTER_PARAMS["reg_lambda"], early_stopping=False)
    # Fitted on frames, the booster keeps pandas' category lists, which are none here: the
    # encoding has made every column a number, as the arrays a one-machine fit takes.
    local.booster_.pandas_categorical = None
    booster.model_text_ = local.booster_.model_to_string(num_iteration=rounds)
    booster.n_iter_ = int(rounds)
    booster.stopped_early_ = False
    booster.n_features_in_ = int(local.n_features_in_)
    if classify:
        booster.classes_ = np.arange(classes)
    booster.check_text()
    return booster


def _categories(names, encoder) -> List[int]:
    """The encoded columns split as categories, as the one-machine booster splits them: the
    category codes, unless there are more than it takes as categories."""
    from .features import CATEGORY_PREFIX
    from .lightboost import MAX_CATEGORY_CODE

    levels = {f"{CATEGORY_PREFIX}{name}": len(found) for name, found in encoder.levels_.items()}
    return [i for i, name in enumerate(names)
            if name in levels and levels[name] - 1 <= MAX_CATEGORY_CODE]


def _fit(lgb_dask, client, fit: tuple, stop: tuple, classify: bool, seed: int, encoder):
    """The Dask learner fitted on ``fit`` (X, y), and the rounds of least loss on ``stop``."""
    learner = lgb_dask.DaskLGBMClassifier if classify else lgb_dask.DaskLGBMRegressor
    model = learner(client=client, random_state=seed, deterministic=True, verbose=-1,
                    **BOOSTER_PARAMS)
    with warnings.catch_warnings():
        # The Dask learner gives each worker its own threads and says so for n_jobs.
        warnings.filterwarnings("ignore", message="Parameter n_jobs will be ignored")
        model.fit(*fit, categorical_feature=_categories(fit[0].columns, encoder),
                  **_stopping_rows(model, stop))
    # One metric, the objective's own loss (l2, binary or multiclass log loss).
    (curve,) = next(iter(model.evals_result_.values())).values()
    return model, int(np.argmin(curve)) + 1


def _stopping_rows(model, stop: tuple) -> Dict[str, Any]:
    import inspect

    # eval_X and eval_y from LightGBM 4.7 on, which warns of eval_set; eval_set before.
    if "eval_X" in inspect.signature(model.fit).parameters:
        return {"eval_X": (stop[0],), "eval_y": (stop[1],)}
    return {"eval_set": [stop]}


def _hold_share(rows: int) -> float:
    return min(HOLDOUT_SHARE, HOLDOUT_MAX_ROWS / max(rows, 1))


def _target_of(frame, target: Any, what: str) -> str:
    name = str(target) if target is not None else None
    if name is None or name not in frame.columns:
        raise DataError(f"{what} has no column '{target}' to predict; its columns are "
                        + ", ".join(map(str, frame.columns)))
    if len(frame.columns) < 2:
        raise DataError(f"{what} has no feature columns besides the target '{name}'")
    return name


def train(data: Any, target: Any, app_type: Any, label_level: Any, prediction_algorithm: Any,
          model_directory: Any, platform: Any, seed: int, trained_by: Optional[str] = None,
          entry_id: Optional[str] = None) -> Dict[str, Any]:
    """Train the booster on the dataset ``data`` on the cluster and store it; the model result."""
    from ..store import items
    from . import scoring, task as tasks
    from .features import TabularEncoder
    from sklearn.pipeline import Pipeline

    address = _address(data, "train_data")
    started = budget.now()
    _, lgb_dask = _libraries()
    client = _connected(address)
    try:
        with client.as_current():
            frame = read_dataset(data, "train_data")
            name = _target_of(frame, target, "train_data")
            frame = frame.dropna(subset=[name])
            rows = int(len(frame))
            if rows < tasks.MIN_ROWS:
                raise DataError(f"train_data has {rows} usable rows; training needs at least {tasks.MIN_ROWS}")
            share = _hold_share(rows)
            fitting, stop, held = frame.random_split([1.0 - 2 * share, share, share], random_state=seed)
            sample = fitting.sample(frac=min(1.0, ENCODER_SAMPLE_ROWS / rows), random_state=seed).compute()
            kind = tasks.check_app_type(app_type, sample[name], name)
            algorithm = REGRESSION_NAME if kind == tasks.REGRESSION else CLASSIFICATION_NAME
            if prediction_algorithm is not None and str(prediction_algorithm).strip() != algorithm:
                raise AlgorithmError(
                    f"on a Parquet dataset on a Dask cluster only the booster '{algorithm}' is "
                    f"trained, not {prediction_algorithm!r}: leave prediction_algorithm empty")
            classify = kind == tasks.CLASSIFICATION
            classes: List[Any] = []
            level, positive = None, 0
            y_fit, y_stop = fitting[name], stop[name]
            if classify:
                counts = frame[name].value_counts().compute().sort_index()
                classes = counts.index.tolist()
                if len(classes) < 2:
                    raise DataError(f"target column '{name}' has a single class; classification needs at least two")
                positive = (int(np.argmax(counts.to_numpy())) if label_level is None
                            else tasks._match_level(label_level, classes))
                level = classes[positive]
                codes = {c: i for i, c in enumerate(classes)}
                y_fit, y_stop = (y.map_partitions(_class_codes, codes, meta=(name, "int64"))
                                 for y in (y_fit, y_stop))
            elif label_level is not None:
                logger.info("label_level is not used for regression")
            features = sample.drop(columns=[name])
            encoder = TabularEncoder(kind="booster", target=kind).fit(features)
            meta = _encoded(features.iloc[:1], encoder).iloc[:0]
            X_fit, X_stop = (part.drop(columns=[name]).map_partitions(_encoded, encoder, meta=meta)
                             for part in (fitting, stop))
            fit_started = budget.now()
            fitted, rounds = _fit(lgb_dask, client, (X_fit, y_fit), (X_stop, y_stop), classify, seed,
                                  encoder)
            fit_time = budget.now() - fit_started
            booster = _booster(fitted, classify, len(classes), rounds)
            model = Pipeline([("encode", encoder), ("model", booster)])
            figures, hold_rows = _hold_figures(client, held, name, model, classify, classes, positive)
            stop_rows = int(len(stop))
    finally:
        client.close()
    note = (f"one booster fitted on the workers, no search: {rounds} of {ROUNDS} rounds kept, "
            "those of least loss on a share of rows held back for it")
    data_note = (f"a Parquet dataset of {rows} rows on the workers of {address}: the hold-out "
                 f"figures are on {hold_rows} rows held out at random from every partition, as "
                 f"many held back to choose the rounds on, the encoding fitted on a sample of "
                 f"{len(sample)} rows")
    record: Dict[str, Any] = {"algorithm": algorithm, "status": "selected"}
    names = scoring.CLASSIFICATION_METRICS if classify else scoring.REGRESSION_METRICS
    for metric in names:
        record[f"cv_{metric}"] = None
    for metric in names:
        record[f"holdout_{metric}"] = figures.get(metric)
    record.update(fit_time_s=fit_time, note=note, data_notes=data_note)
    metric = "accuracy" if classify else "r2"
    metadata = {
        "app_type": kind, "algorithm": algorithm, "class_weighted": False, "target": name,
        "label_level": level, "classes": classes if classify else None, "primary_metric": metric,
        "platform": platform, "trained_by": trained_by, "job_entry_id": entry_id,
        "data_file": os.path.basename(os.fspath(data).rstrip("/")), "seed": seed,
        "training_rows": rows - hold_rows - stop_rows,
        "columns": [{"name": c, "dtype": str(features[c].dtype)} for c in encoder.used_columns()],
        "ignored_columns": list(encoder.ignored_), "dropped_columns": {},
        "data_notes": [data_note], "metrics": [record], "predict_time_s": {},
        "holdout_rows": int(hold_rows), "stopping_rows": stop_rows, "stored_candidates": [], "candidates_left_out": [],
        "spread": {"scheduler": address, "rows": rows, "seconds": budget.now() - started},
    }
    slug = items.save(model_directory, "model", {"model": model}, metadata)
    return {"model_evaluation_results": [record], "model_slug": slug}


def _predicted(frame: pd.DataFrame, model, columns: List[str], target: str, classify: bool,
               classes: List[Any]) -> pd.DataFrame:
    """A partition with its predictions, in the columns that scoring on one machine adds."""
    from .algorithms import set_threads

    out = frame.copy()
    set_threads(model, 1)  # a worker's thread runs one partition at a time
    rows = len(frame)
    if classify:
        proba = (np.asarray(model.predict_proba(frame[columns]), dtype=np.float64) if rows
                 else np.zeros((0, len(classes))))
        labels = pd.Series(classes)
        out[_free(f"predicted_{target}", out.columns)] = labels.iloc[np.argmax(proba, axis=1)].to_numpy()
        for i, level in enumerate(classes):
            out[_free(f"probability_{level}", out.columns)] = proba[:, i]
    else:
        predicted = np.asarray(model.predict(frame[columns]), dtype=np.float64) if rows else np.zeros(0)
        out[_free(f"predicted_{target}", out.columns)] = predicted
    return out


def _free(base: str, taken) -> str:
    name = base
    while name in taken:
        name += "_"
    return name


def _sent(client, model):
    # Sent to every worker once, not inside the graph: a model of many rounds is megabytes.
    return client.scatter(model, broadcast=True, hash=False)


def _hold_figures(client, held, name: str, model, classify: bool, classes: List[Any], positive: int):
    """The figures of the held-out rows, predicted on the workers; only truth and prediction
    (or probabilities) come to the client."""
    from . import scoring

    columns = [c for c in held.columns if c != name]
    meta = _predicted(held._meta, model, columns, name, classify, classes)
    added = [c for c in meta.columns if c not in held.columns]
    out = held.map_partitions(_predicted, _sent(client, model), columns, name, classify, classes, meta=meta)
    got = out[[name] + added].compute()
    if not len(got):
        return {}, 0
    if classify:
        codes = pd.Series(got[name]).map({c: i for i, c in enumerate(classes)}).to_numpy(np.int64)
        return scoring.classification_scores(codes, got[added[1:]].to_numpy(np.float64), positive), len(got)
    return scoring.regression_scores(got[name].to_numpy(np.float64), got[added[0]].to_numpy(np.float64)), len(got)


def default_output(data: Any) -> str:
    """Where a dataset's predictions go unless KESTROVE_PREDICTIONS says: beside it."""
    return os.fspath(data).rstrip("/\\") + "-predictions"


def _check_output(where: str) -> None:
    from .. import settings

    if not settings.is_url(where) and Path(where).exists() and (
            not Path(where).is_dir() or any(Path(where).iterdir())):
        raise DataError(f"the predictions' folder '{where}' exists and is not empty; set "
                        "KESTROVE_PREDICTIONS to another folder, or remove it first")


def score(data: Any, model, meta: Dict[str, Any]) -> Dict[str, Any]:
    """Predict for the dataset ``data`` on the workers and write it, with its predictions, as
    Parquet to KESTROVE_PREDICTIONS; the score result, whose predicted data says where."""
    from .. import settings

    address = _address(data, "test_data")
    where = settings.get("PREDICTIONS") or default_output(data)
    _check_output(where)
    target = meta["target"]
    classify = meta["app_type"] == "classification"
    classes = list(meta.get("classes") or [])
    columns = [c["name"] for c in meta["columns"]]
    client = _connected(address)
    try:
        with client.as_current():
            frame = read_dataset(data, "test_data")
            missing = [c for c in columns if c not in frame.columns]
            if missing:
                raise DataError(f"test_data lacks columns the model was trained on: {', '.join(missing)}")
            shape = _predicted(frame._meta, model, columns, target, classify, classes)
            out = frame.map_partitions(_predicted, _sent(client, model), columns, target, classify, classes,
                                       meta=shape)
            out.to_parquet(where, storage_options=_storage_options(where), write_index=True)
            rows = int(len(frame))
            partitions = int(frame.npartitions)
    finally:
        client.close()
    logger.info("%d rows and their predictions written to %s in %d partitions", rows, where, partitions)
    predicted = pd.DataFrame({"predictions": [where], "rows": [rows], "partitions": [partitions]})
    metadata: Dict[str, Any] = {"unseen_categories": {}, "text_in_numeric_columns": {},
                "algorithm": meta.get("algorithm"), "predictions": where, "rows": rows}
    predicted.attrs["kestrove"] = metadata
    return {"prediction rules": None, "predicted data": predicted, "metadata": metadata}
