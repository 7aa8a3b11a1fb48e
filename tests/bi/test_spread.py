"""Training and scoring on a Parquet dataset that stays on the workers of a Dask cluster:
the model against a plain LightGBM fit of the same rows, predictions written by the
workers against the stored model on this machine, and the errors for a wrong input."""

from __future__ import annotations

import os

import numpy as np
import pandas as pd
import pytest

distributed = pytest.importorskip("distributed", reason="the dask extra is not installed")
pytest.importorskip("dask.dataframe", reason="dask.dataframe is not installed")
pytest.importorskip("pyarrow", reason="pyarrow is not installed")

from Kestrove.bi.engine import catalog, modelling, spread  # noqa: E402
from Kestrove.bi.engine.errors import DataError  # noqa: E402

pytestmark = pytest.mark.cluster

FILES = 4
ROWS_PER_FILE = 1_000


def rows(n, seed):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame(rng.normal(size=(n, 4)), columns=["x0", "x1", "x2", "x3"])
    data["colour"] = rng.choice(["red", "blue", "green", "grey"], size=n)
    data["y"] = (2 * data["x0"] + data["x1"] ** 2 - data["x2"] * (data["colour"] == "red")
                 + np.sin(3 * data["x3"]) + rng.normal(scale=0.3, size=n))
    return data


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """Several Parquet files whose rows carry an index of their own (not 0..n of each file)."""
    folder = tmp_path_factory.mktemp("spread") / "train"
    folder.mkdir()
    parts = []
    for i in range(FILES):
        part = rows(ROWS_PER_FILE, seed=i)
        part.index = pd.Index(np.arange(ROWS_PER_FILE) * FILES + i + 10_000, name="row")
        part.to_parquet(folder / f"part-{i:03d}.parquet")
        parts.append(part)
    return folder, pd.concat(parts)


@pytest.fixture(scope="module")
def dask_cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=":0") as local:
        with distributed.Client(local.scheduler_address, set_as_default=False) as client:
            client.wait_for_workers(2, timeout=30)
        yield local


@pytest.fixture
def on_cluster(dask_cluster, monkeypatch):
    monkeypatch.setenv("KESTROVE_DASK_SCHEDULER", dask_cluster.scheduler_address)
    return dask_cluster


@pytest.fixture(scope="module")
def trained(dataset, dask_cluster, tmp_path_factory):
    folder, _ = dataset
    models = tmp_path_factory.mktemp("models")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("KESTROVE_DASK_SCHEDULER", dask_cluster.scheduler_address)
        result = modelling.train(str(folder), "y", None, None, None, str(models), None)
    return result, models


def plain_lightgbm(frame, rounds, classify=False):
    """The reference: LightGBM on one machine, the same settings and rounds, the colour as a
    category."""
    import lightgbm

    X = frame.drop(columns="y").assign(colour=lambda f: f["colour"].astype("category"))
    learner = lightgbm.LGBMClassifier if classify else lightgbm.LGBMRegressor
    model = learner(random_state=0, verbose=-1, deterministic=True, n_jobs=1,
                    **dict(spread.BOOSTER_PARAMS, n_estimators=rounds))
    return model.fit(X, frame["y"]), X.dtypes["colour"]


def rounds_of(stored):
    return stored.estimator_.steps[-1][1].n_iter_


def test_the_spread_model_scores_as_well_as_lightgbm_on_the_same_rows(dataset, trained):
    from sklearn.metrics import r2_score

    _, frame = dataset
    result, models = trained
    (record,) = result["model_evaluation_results"]
    fresh = rows(3_000, seed=99)
    stored = catalog.load_model(result["model_slug"], str(models))
    assert 1 <= rounds_of(stored) < spread.ROUNDS  # chosen on the held-back rows
    reference, colours = plain_lightgbm(frame, rounds_of(stored))
    expected = reference.predict(fresh.drop(columns="y").astype({"colour": colours}))
    got = stored.predict(fresh.drop(columns="y"))
    r2, r2_reference = r2_score(fresh["y"], got), r2_score(fresh["y"], expected)
    # Fitted without the fifth it holds out and back, on histograms of two workers' rows, it may lose
    # a little to the fit on every row here, no more.
    assert r2 >= r2_reference - 0.01, (r2, r2_reference)
    assert np.sqrt(np.mean((got - expected) ** 2)) < 0.15 * fresh["y"].std()
    # The score it reports, on rows it held out, is the score it has on rows it never saw.
    assert record["status"] == "selected" and record["algorithm"] == "GBT Regression"
    assert abs(record["holdout_r2"] - r2) < 0.03
    meta = stored.metadata_
    assert meta["training_rows"] + meta["holdout_rows"] + meta["stopping_rows"] == FILES * ROWS_PER_FILE
    assert 0 < meta["holdout_rows"] < 0.2 * FILES * ROWS_PER_FILE


def test_the_workers_write_one_prediction_per_row_in_the_input_order(dataset, trained, on_cluster,
                                                                       tmp_path, monkeypatch):
    import dask.dataframe as dd

    folder, frame = dataset
    result, models = trained
    out = tmp_path / "predicted"
    monkeypatch.setenv("KESTROVE_PREDICTIONS", str(out))
    scored = modelling.score(str(folder), result["model_slug"], None, str(models))
    summary = scored["predicted data"]
    assert summary.to_dict("records") == [{"predictions": str(out), "rows": len(frame),
                                           "partitions": FILES}]
    written = dd.read_parquet(str(out)).compute()
    pd.testing.assert_index_equal(written.index, frame.index)
    # (dask reads text as its own string type)
    pd.testing.assert_frame_equal(written[frame.columns], frame, check_dtype=False)
    here = catalog.load_model(result["model_slug"], str(models)).predict(frame.drop(columns="y"))
    np.testing.assert_allclose(written["predicted_y"].to_numpy(), here, rtol=1e-12)
    # A second run does not write over the first.
    with pytest.raises(DataError, match="exists and is not empty"):
        modelling.score(str(folder), result["model_slug"], None, str(models))


def test_a_class_target_is_fitted_and_scored_with_its_class_names(on_cluster, tmp_path):
    from sklearn.metrics import accuracy_score

    folder = tmp_path / "classes"
    folder.mkdir()
    data, fresh = rows(3_000, seed=5), rows(2_000, seed=98)
    cut = data["y"].median()
    data["y"], truth = (np.where(f["y"] > cut, "high", "low") for f in (data, fresh))
    for i, start in enumerate(range(0, len(data), 1_000)):
        data.iloc[start:start + 1_000].to_parquet(folder / f"part-{i}.parquet", index=False)
    result = modelling.train(str(folder), "y", None, "low", None, str(tmp_path / "models"), None)
    stored = catalog.load_model(result["model_slug"], str(tmp_path / "models"))
    assert list(stored.classes_) == ["high", "low"]
    assert stored.metadata_["label_level"] == "low"
    reference, colours = plain_lightgbm(data, rounds_of(stored), classify=True)
    expected = reference.predict(fresh.drop(columns="y").astype({"colour": colours}))
    got = stored.predict(fresh.drop(columns="y"))
    assert accuracy_score(truth, got) >= accuracy_score(truth, expected) - 0.02


def test_a_dataset_needs_a_scheduler(dataset, monkeypatch, tmp_path):
    folder, _ = dataset
    monkeypatch.delenv("KESTROVE_DASK_SCHEDULER", raising=False)
    with pytest.raises(DataError, match="Parquet dataset .* KESTROVE_DASK_SCHEDULER"):
        modelling.train(str(folder), "y", None, None, None, str(tmp_path), None)


@pytest.mark.parametrize("files, message", [
    ({"a.csv": b"x,y\n1,2\n"}, "is not a Parquet dataset: it holds no .parquet files"),
    ({"a.parquet": b"not parquet at all"}, "cannot read .* as a Parquet dataset"),
], ids=["no parquet files", "a damaged file"])
def test_a_folder_that_is_not_a_parquet_dataset_is_refused(on_cluster, tmp_path, files, message):
    folder = tmp_path / "data"
    folder.mkdir()
    for name, content in files.items():
        (folder / name).write_bytes(content)
    with pytest.raises(DataError, match=message):
        modelling.train(str(folder), "y", None, None, None, str(tmp_path / "models"), None)


def test_the_commands_train_and_score_a_dataset_on_the_cluster(dataset, on_cluster, cli, tmp_path):
    import dask.dataframe as dd

    folder, frame = dataset
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVE_")}
    env["KESTROVE_HOME"] = str(tmp_path)
    address = on_cluster.scheduler_address
    assert cli("user", "add", "ann@example.org", "ann", env=env).returncode == 0
    token = cli("token", "new", "ann", env=env).stdout.strip()
    trained = cli("train", str(folder), "--target", "y", "--token", token, "--dask", address, env=env)
    assert trained.returncode == 0, trained.stderr
    slug = trained.stdout.split("model slug: ")[1].split()[0]
    out = tmp_path / "out"
    scored = cli("score", str(folder), "--training-slug", slug, "--token", token, "--dask", address,
                 "-o", str(out), env=env)
    assert scored.returncode == 0, scored.stderr
    assert f"predictions: {len(frame)} rows written as Parquet to {out}" in scored.stdout
    assert len(dd.read_parquet(str(out))) == len(frame)
    without = cli("score", str(folder), "--training-slug", slug, "--token", token, env=env)
    assert without.returncode == 1
    assert "names a Parquet dataset" in without.stderr and "KESTROVE_DASK_SCHEDULER" in without.stderr
    failures = cli("logs", "--status", "failure", env=env).stdout.splitlines()
    assert len(failures) == 2 and failures[1].split()[4:6] == ["quillon-score", "failure"]
