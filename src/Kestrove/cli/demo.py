"""``kestrove demo``: every kind of job once, a failing one included, and a forecast.

It works in the configured data directory (``KESTROVE_HOME``): the demo user and its jobs go
to the configured database, models to the model folder, the failure mail to the outbox (or
the SMTP server, when one is configured), and the demo's own files to ``KESTROVE_HOME/demo``.
"""

from __future__ import annotations

import argparse
import time
from datetime import timedelta
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from .common import CommandError
from .files import frame_writer, write_outputs
from .forecasts import DEFAULT_LEVELS, run_forecast
from .jobs import failure_text, job_succeeded, run_job
from .logs import print_logs
from .output import print_table, put, say
from .report import write_report

DEMO_USER = "demo"
DEMO_EMAIL = "demo@example.org"
TARGET = "species"
#: A column the sample data does not have: the job that uses it fails for a plain reason.
MISSING_TARGET = "petal_colour"
#: The algorithm of the train-and-test job; one named algorithm keeps that job quick.
RUN_ALGORITHM = "Logistic Regression"

SEASONAL_CSV = Path(__file__).parent.with_name("data") / "seasonal.csv"
SEASONAL_COLUMN = "visitors"
SEASON, ALPHA, BETA, GAMMA, HORIZON = 12, 0.5, 0.1, 0.3, 24

STEPS = 8


def _step(number: int, text: str) -> None:
    say()
    say(f"[{number}/{STEPS}] {text}")


def _note(text: str) -> None:
    say(f"      {text}")


def _expect_success(kind: str, status: Dict[str, Any]) -> None:
    if not job_succeeded(status):
        raise CommandError(f"the demo's {kind} job failed: {failure_text(status)}")
    _note(f"{kind}: {status['completion status']} in {status.get('completion time', '?')}")


def _user_and_token() -> Tuple[int, str, int, bool]:
    from sqlalchemy import select

    from ..bi.admin.auth import create_user, issue_token
    from ..bi.database import get_db_session
    from ..bi.models import User

    with get_db_session() as db:
        user = db.scalars(select(User).where(User.username == DEMO_USER)).first()
        created = user is None
        if user is None:
            user = create_user(db, DEMO_EMAIL, DEMO_USER)
        elif not user.is_active:
            raise CommandError(f"the user '{DEMO_USER}' exists but is inactive; the demo needs it active")
        token, record = issue_token(db, user.user_id, expires_in=timedelta(hours=24))
        db.commit()
        return user.user_id, token, record.token_id, created


def _sample_data(folder: Path) -> Tuple[Path, Path, Any, Any]:
    from sklearn.datasets import load_iris
    from sklearn.model_selection import train_test_split

    iris = load_iris(as_frame=True)
    frame = iris.frame.rename(columns=lambda c: c.replace(" (cm)", "_cm").replace(" ", "_"))
    frame[TARGET] = [iris.target_names[i] for i in frame.pop("target")]
    train, test = train_test_split(frame, test_size=0.2, stratify=frame[TARGET], random_state=7)
    train = train.reset_index(drop=True)
    test = test.drop(columns=[TARGET]).reset_index(drop=True)
    train_path, test_path = folder / "iris_train.csv", folder / "iris_test.csv"
    write_outputs([(train_path, frame_writer(train)), (test_path, frame_writer(test))])
    return train_path, test_path, train, test


def _outbox_mail() -> List[Path]:
    from ..bi import settings

    folder = settings.outbox_dir() / "new"
    return sorted(folder.iterdir()) if folder.is_dir() else []


def _subject(path: Path) -> str:
    import email

    with open(path, "rb") as handle:
        return str(email.message_from_binary_file(handle).get("Subject", ""))


def run_demo() -> int:
    from ..bi import settings
    from ..bi.database import get_db_session, safe_url
    from ..bi.master_helper import get_current_time

    started, started_at = time.monotonic(), get_current_time()
    home = settings.home()
    folder = home / "demo"
    folder.mkdir(exist_ok=True)
    say(f"Kestrove demo in the data directory {home}")

    _step(1, "A demo user and an access token")
    user_id, token, token_id, created = _user_and_token()
    _note(f"user '{DEMO_USER}' <{DEMO_EMAIL}> {'created' if created else 'already there'} (id {user_id})")
    _note(f"access token {token_id} issued to it, valid for 24 hours (not shown; 'kestrove token new demo' makes one for you)")

    _step(2, "Sample data: the iris flowers bundled with scikit-learn")
    train_path, test_path, train_frame, test_frame = _sample_data(folder)
    _note(f"{len(train_frame)} training rows with the target '{TARGET}': {train_path}")
    _note(f"{len(test_frame)} test rows without it:             {test_path}")

    _step(3, f"train: models for '{TARGET}', the best one chosen by cross-validation")
    (slug,), status = run_job(
        "train", lambda Q: Q.train(target=TARGET, train_data=str(train_path), token=token)
    )
    _expect_success("train", status)
    _note(f"model slug: {slug}")
    report = folder / "iris.report.html" if _have_matplotlib() else None
    if report is not None:
        write_report(slug, None, report)
        _note(f"its report, a page to open in a browser: {report}")

    _step(4, "score: predictions of the stored model for the test rows")
    (rules, predicted), status = run_job(
        "score", lambda Q: Q.score(test_data=str(test_path), training_slug=slug, token=token)
    )
    _expect_success("score", status)
    predictions = folder / "iris_test.predictions.csv"
    write_outputs([(predictions, frame_writer(predicted))])
    for rule in list(rules)[:3] if isinstance(rules, (list, tuple)) else []:
        _note(f"rule: {rule}")
    _note(f"{len(predicted)} predictions: {predictions}")

    _step(5, f"run (quillon): train, evaluate and predict in one job, with '{RUN_ALGORITHM}'")
    (run_slug, _, run_predicted), status = run_job(
        "run",
        lambda Q: Q.quillon(
            target=TARGET, train_data=str(train_path), test_data=str(test_path), token=token,
            label_level="virginica", prediction_algorithm=RUN_ALGORITHM,
        ),
    )
    _expect_success("run", status)
    run_predictions = folder / "iris_test.run-predictions.csv"
    write_outputs([(run_predictions, frame_writer(run_predicted))])
    _note(f"model slug: {run_slug}; {len(run_predicted)} predictions: {run_predictions}")

    _step(6, "fe and fe-test: engineered features of the training rows, then of the test rows")
    (linear, tree, fe_slug), status = run_job(
        "fe", lambda Q: Q.AutoFE(target=TARGET, train_df=train_frame, token=token)
    )
    _expect_success("fe", status)
    (linear_test, tree_test), status = run_job(
        "fe-test", lambda Q: Q.AutoFE_Test(test_df=test_frame, fe_slug=fe_slug, token=token)
    )
    _expect_success("fe-test", status)
    outputs = {
        "iris_train.linear.csv": linear, "iris_train.tree.csv": tree,
        "iris_test.linear.csv": linear_test, "iris_test.tree.csv": tree_test,
    }
    write_outputs([(folder / name, frame_writer(frame)) for name, frame in outputs.items()])
    _note(f"feature slug: {fe_slug}")
    for name, frame in outputs.items():
        _note(f"{frame.shape[0]} rows x {frame.shape[1]} columns: {folder / name}")

    _step(7, f"A job that fails: train on the column '{MISSING_TARGET}', which the data lack")
    mail_before = set(_outbox_mail())
    _, status = run_job(
        "train", lambda Q: Q.train(target=MISSING_TARGET, train_data=str(train_path), token=token)
    )
    if job_succeeded(status):
        raise CommandError("the demo's failing job did not fail")
    _note(f"status: {status['completion status']}")
    failure_log = _latest_failure(user_id)
    _note(f"job-log entry {failure_log} records the failure")
    new_mail = [p for p in _outbox_mail() if p not in mail_before]
    if new_mail:
        _note(f"failure mail to {DEMO_EMAIL}: {new_mail[-1]}")
        _note(f"subject: {_subject(new_mail[-1])}")
    elif settings.get("SMTP_HOST"):
        _note(f"failure mail to {DEMO_EMAIL} handed to the SMTP server {settings.get('SMTP_HOST')}")
    else:
        _note("no failure mail was written (see the warnings above)")

    _step(8, f"A Holt-Winters forecast of the monthly series shipped with the package ({SEASONAL_CSV.name})")
    forecast_csv = folder / "seasonal.forecast.csv"
    plot = folder / "seasonal.forecast.png" if _have_matplotlib() else None
    run = run_forecast(
        str(SEASONAL_CSV), SEASONAL_COLUMN, SEASON, ALPHA, BETA, GAMMA, HORIZON, forecast_csv, plot
    )
    _note(f"{len(run.series)} months fitted, {run.horizon} forecast (season {SEASON}, "
          f"alpha {ALPHA}, beta {BETA}, gamma {GAMMA}), with "
          f"{' and '.join(f'{level:g} %' for level in DEFAULT_LEVELS)} intervals: {forecast_csv}")
    _note(f"plot: {plot}" if plot else 'no plot: matplotlib is not installed (pip install "Kestrove[plot]")')

    say()
    say("The job log of this demo, newest first:")
    with get_db_session() as db:
        print_logs(db, user_id=user_id, since=started_at)

    say()
    say("Where things are:")
    print_table(
        None,
        [
            ("data directory", home),
            ("database", safe_url(settings.database_url())),
            ("models", settings.model_dir()),
            ("outbox (failure mail)", settings.outbox_dir()),
            ("demo files", folder),
        ]
        # the report's path closes the output; here only why there is none
        + ([] if report else [("model report", 'none: matplotlib is not installed (pip install "Kestrove[plot]")')]),
    )
    say()
    say(f"Done in {time.monotonic() - started:.0f} seconds. Next: 'kestrove logs', 'kestrove users', "
          "'kestrove --help'.")
    put("demo_files", str(folder))
    put("report", str(report) if report is not None else None)
    if report is not None:
        say(f"The model's report: {report}")
    return 0


def _latest_failure(user_id: int) -> Optional[int]:
    from sqlalchemy import select

    from ..bi.database import get_db_session
    from ..bi.models import Log

    with get_db_session() as db:
        return db.scalars(
            select(Log.log_id).where(Log.user_id == user_id, Log.run_status == "failure").order_by(Log.log_id.desc())
        ).first()


def _have_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def cmd_demo(args: argparse.Namespace) -> int:
    return run_demo()


def register(commands: Any) -> None:
    commands.add(
        "demo", cmd_demo,
        "Run every kind of job on sample data, a failing one included, and a forecast; "
        "print what was done and where the files are.",
    )
