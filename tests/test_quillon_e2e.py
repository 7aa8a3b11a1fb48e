"""Each job class end to end with the real collaborators: engine, SQLite job log, token, outbox."""

import mailbox

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import select
from testkit import make_account

import Kestrove.Quillon as Q
from Kestrove.bi import models
from Kestrove.bi.admin import auth
from Kestrove.bi.database import get_db_session


@pytest.fixture
def account(kestrove_home):
    made = make_account()
    return made.token, (made.user_id, made.token_id)


@pytest.fixture
def frames():
    rng = np.random.default_rng(0)
    n = 120
    x1, x2 = rng.normal(size=n), rng.normal(size=n)
    colour = rng.choice(["red", "green", "blue"], size=n)
    label = np.where(x1 + 0.5 * x2 + (colour == "red") > 0.3, "yes", "no")
    data = pd.DataFrame({"x1": x1, "x2": x2, "colour": colour, "label": label})
    return data.iloc[:90].reset_index(drop=True), data.iloc[90:].drop(columns="label").reset_index(drop=True)


def log_rows():
    db = get_db_session()
    try:
        return db.scalars(select(models.Log).order_by(models.Log.log_id)).all()
    finally:
        db.close()


def test_every_job_class_end_to_end(account, frames, tmp_path, capsys):
    token, (user_id, token_id) = account
    train_df, test_df = frames
    path = tmp_path / "train.csv"
    train_df.to_csv(path, index=False)
    models_dir = str(tmp_path / "models")
    algorithm = "Logistic Regression"

    slug, status = Q.train("label", str(path), token, model_directory=models_dir).fit()
    assert status["completion status"] == "success", status
    rules, predicted, status = Q.score(test_df, slug, token, model_directory=models_dir).fit()
    assert status["completion status"] == "success", status
    assert isinstance(predicted, pd.DataFrame) and len(predicted) == len(test_df)
    slug2, rules2, predicted2, status = Q.quillon(
        "label", train_df, test_df, token, prediction_algorithm=algorithm, platform="aws",
        model_directory=models_dir).fit()
    assert status["completion status"] == "success", status
    assert slug2 != slug and len(predicted2) == len(test_df)
    linear, tree, fe_slug, status = Q.AutoFE("label", train_df, token, platform="azure",
                                             filename="train", model_directory=models_dir).fit()
    assert status["completion status"] == "success", status
    linear_t, tree_t, status = Q.AutoFE_Test(test_df, fe_slug, token, model_directory=models_dir).fit()
    assert status["completion status"] == "success", status
    assert len(linear_t) == len(test_df) and len(tree_t) == len(test_df)

    rows = log_rows()
    assert [(r.request_type, r.run_status) for r in rows] == [
        ("quillon-train", "success"),
        ("quillon-score", "success"),
        ("quillon-train-test", "success"),
        ("auto-fe-train", "success"),
        ("auto-fe-test", "success"),
    ]
    assert all((r.user_id, r.token_id, r.units) == (user_id, token_id, 1) for r in rows)
    assert (rows[0].file_name, rows[0].file_size) == ("train.csv", f"{path.stat().st_size} bytes")
    assert rows[2].platform == "aws" and rows[2].file_name == "Not available"
    assert rows[3].file_name == "train" and rows[3].file_size.endswith(" bytes")
    assert all(r.request_datetime <= r.response_datetime for r in rows)
    assert "Not available" not in capsys.readouterr().err


def test_failing_job_logs_failure_and_mails_the_owner(account, frames, kestrove_home, capsys):
    token, (user_id, _) = account
    train_df, _ = frames
    slug, status = Q.train("no_such_column", train_df, token, model_directory=str(kestrove_home / "m")).fit()
    assert slug is None
    assert status["completion status"].startswith("job failed : ")
    reason = status["completion status"][len("job failed : "):]
    assert "no_such_column" in reason
    assert capsys.readouterr().out.strip().endswith(reason)
    (row,) = log_rows()
    assert (row.run_status, row.user_id) == ("failure", user_id)
    outbox = mailbox.Maildir(str(kestrove_home / "outbox"), create=False)
    (message,) = list(outbox)
    assert message["To"].endswith("ann@example.org>") or message["To"] == "ann@example.org"
    assert str(row.log_id) in message["Subject"]
    assert reason in message.get_payload(decode=True).decode()


def test_unknown_token_refused_at_construction(kestrove_home, frames):
    with pytest.raises(PermissionError):
        Q.train("label", frames[0], "not-a-token")
    assert log_rows() == []


def test_infinite_feature_values_are_one_data_error_naming_the_columns(account, frames, tmp_path, capsys):
    token, _ = account
    train_df, _ = frames
    train_df = train_df.assign(x1=train_df["x1"].where(train_df.index != 3, np.inf),
                               x2=train_df["x2"].where(train_df.index != 5, -np.inf))
    _, status = Q.train("label", train_df, token, model_directory=str(tmp_path / "models")).fit()
    text = status["completion status"]
    assert text.startswith("job failed : train_data holds infinite values") and "columns x1, x2;" in text
    assert capsys.readouterr().out.splitlines() == [text[len("job failed : "):]]
    assert [(r.run_status) for r in log_rows()] == ["failure"]


@pytest.mark.parametrize("raised", [MemoryError(), MemoryError("Unable to allocate 7.45 GiB for an array")])
def test_running_out_of_memory_says_so_and_what_to_try(raised, account, frames, tmp_path, monkeypatch, capsys):
    from Kestrove.bi.engine import modelling

    def exhausted(*args, **kwargs):
        raise raised

    monkeypatch.setattr(modelling, "train", exhausted)
    token, _ = account
    _, status = Q.train("label", frames[0], token, model_directory=str(tmp_path / "models")).fit()
    text = status["completion status"]
    assert text.startswith("job failed : out of memory while training") and "KESTROVE_N_JOBS=1" in text
    assert str(raised) in text
    assert [r.run_status for r in log_rows()] == ["failure"]


def test_each_stored_model_names_the_user_of_its_own_job(account, frames, tmp_path, monkeypatch):
    from Kestrove.bi.engine import modelling
    from Kestrove.bi.store import items

    monkeypatch.setenv("KESTROVE_INCLUDE", "Logistic Regression")
    db = get_db_session()
    try:
        bob = auth.create_user(db, "bob@example.org", "bob")
        bob_token, _ = auth.issue_token(db, bob.user_id)
        db.commit()
    finally:
        db.close()
    train_df, _ = frames
    models_dir = str(tmp_path / "models")
    # Both built before either runs: the second check of a token must not rename the first job.
    jobs = [Q.train("label", train_df, token, model_directory=models_dir) for token in (account[0], bob_token)]
    refused = Q.train("no-such-column", train_df, bob_token, model_directory=models_dir)
    slugs = []
    for job in jobs:
        slug, status = job.fit()
        assert status["completion status"] == "success", status
        slugs.append(slug)
    assert refused.fit()[-1]["completion status"].startswith("job failed")
    owners = [items.read_metadata(models_dir, slug, "model")[1]["trained_by"] for slug in slugs]
    assert owners == ["ann", "bob"]
    # After the jobs, and after a failed one, the engine called directly names nobody.
    assert auth.JOB_USER.get() is None
    direct = modelling.train(train_df, "label", None, None, None, models_dir, None)
    assert items.read_metadata(models_dir, direct["model_slug"], "model")[1]["trained_by"] is None


def test_a_damaged_booster_text_fails_score_with_its_row_and_mail(account, frames, kestrove_home,
                                                                   tmp_path, monkeypatch, capsys):
    # LightGBM given this text unchecked ends the process: no row, no mail, no status.
    pytest.importorskip("lightgbm")
    import skops.io as sio

    from Kestrove.bi.engine.lightboost import LeafBooster
    from Kestrove.bi.store import items, seal

    monkeypatch.setenv("KESTROVE_INCLUDE", "Logistic Regression")
    token, (user_id, _) = account
    train_df, test_df = frames
    models_dir = tmp_path / "models"
    slug, status = Q.train("label", train_df, token, model_directory=str(models_dir)).fit()
    assert status["completion status"] == "success", status
    # The store rewritten with its seal, as a hand-edited folder or S3 object would be: the
    # model's last step a booster whose text is cut in half.
    objects, meta = items.load(models_dir, slug, "model")
    pipeline = objects["model"]
    columns = [c["name"] for c in meta["columns"]]
    booster = LeafBooster(classify=True, num_leaves=7, max_rounds=3).fit(
        pipeline[:-1].transform(train_df[columns]), train_df["label"].to_numpy())
    booster.model_text_ = booster.model_text_[:len(booster.model_text_) // 2]
    pipeline.steps[-1] = (pipeline.steps[-1][0], booster)
    sio.dump(objects, models_dir / slug / seal.OBJECTS)
    seal.seal(models_dir / slug, slug)

    rules, predicted, status = Q.score(test_df, slug, token, model_directory=str(models_dir)).fit()
    assert rules is None and predicted is None
    reason = status["completion status"]
    assert reason.startswith("job failed : ") and "model text is damaged" in reason, reason
    rows = log_rows()
    assert [(r.request_type, r.run_status) for r in rows][-1] == ("quillon-score", "failure")
    outbox = mailbox.Maildir(str(kestrove_home / "outbox"), create=False)
    (message,) = list(outbox)
    assert str(rows[-1].log_id) in message["Subject"]
    assert "model text is damaged" in message.get_payload(decode=True).decode()
