"""``kestrove train``, ``score``, ``run``, ``fe`` and ``fe-test``: the jobs, run for the command line."""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import re
import signal
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from .common import CommandError, JobFailed, algorithm_name, learner_list, metric_name, seconds
from .files import (add_reading_options, check_writable, default_output, frame_writer, input_file, is_stdout,
                    keep_formulas, read_csv, single_column_hint, sniff_delimiter, write_outputs)
from .leaderboard import print_evaluation
from .output import (JSON, captured_prints, mode, print_rules, progress_note, put, say,
                     stdout_taken)


def job_token(args: argparse.Namespace) -> str:
    from ..bi import settings

    token = args.token or settings.get("TOKEN")
    if not token:
        raise CommandError("no access token: set KESTROVE_TOKEN or give --token (create one with 'kestrove token new USER')")
    return token


def run_job(kind: str, make: Callable[[Any], Any]) -> Tuple[tuple, Dict[str, Any]]:
    """Build a job with ``make(Quillon)``, run it, and return its result items and status.

    The job prints its evaluation table and its errors; that text is kept from standard output
    (the command shows each thing once, in its own form), and so a closed pipe on standard
    output cannot break the job.
    """
    from .. import Quillon
    from ..bi.master_helper import get_current_time

    progress_note(f"{kind} job started")
    mail_notes()  # forget the notices of any earlier job in this process
    started = get_current_time()
    job = None
    with _interrupts_kept() as interrupts:
        with captured_prints():
            job = make(Quillon)
            result = job.fit()
    if interrupts:
        # The job's log block drops every exception, a Ctrl-C among them: the job returned.
        raise Interrupted(_what_was_stored(kind, job, started, result))
    return tuple(result[:-1]), result[-1]


class Interrupted(KeyboardInterrupt):
    """Ctrl-C that a job swallowed; the text says what the job had stored by then."""


@contextlib.contextmanager
def _interrupts_kept() -> Iterator[List[int]]:
    """Ctrl-C raises KeyboardInterrupt as usual, and is also counted in the list yielded."""
    seen: List[int] = []

    def interrupt(signum: int, frame: Any) -> None:
        seen.append(signum)
        raise KeyboardInterrupt

    try:
        previous = signal.getsignal(signal.SIGINT)
        if previous is signal.SIG_IGN:  # a caller that ignores Ctrl-C keeps it ignored
            yield seen
            return
        signal.signal(signal.SIGINT, interrupt)
    except ValueError:  # not the main thread: there Python delivers no signal anyway
        yield seen
        return
    try:
        yield seen
    finally:
        signal.signal(signal.SIGINT, previous)


def _what_was_stored(kind: str, job: Any, started: Any, result: tuple) -> str:
    status = result[-1] if isinstance(result, tuple) and result and isinstance(result[-1], dict) else {}
    if job_succeeded(status):
        slugs = [item for item in result[:-1] if isinstance(item, str)]
        done = "finished" + (f" ({', '.join(slugs)} stored)" if slugs else "")
    else:
        done = "failed"
    return f"the {kind} job had {done} when it was interrupted; its job-log entry {_entry_of(job, started)}"


def _entry_of(job: Any, started: Any) -> str:
    from sqlalchemy import select

    from ..bi.database import get_db_session
    from ..bi.models import Log

    try:
        with get_db_session() as db:
            query = select(Log.log_id).where(Log.request_datetime >= started)
            token_id = getattr(job, "token_id", None)
            if token_id is not None:
                query = query.where(Log.token_id == token_id)
            found = db.scalars(query.order_by(Log.log_id.desc())).first()
    except Exception as error:  # the answer is a courtesy; the interrupt is what counts
        logging.getLogger("Kestrove.cli").debug("job log not read after the interrupt: %s", error)
        return "could not be looked up"
    return f"is stored (id {found})" if found is not None else "was not stored"


def job_succeeded(status: Dict[str, Any]) -> bool:
    return status.get("completion status") == "success"


def failure_text(status: Dict[str, Any], terms: Optional[Dict[str, str]] = None) -> str:
    """The reason a job failed, with the job's parameter names put as the command's ``terms``."""
    text = str(status.get("completion status", ""))
    prefix = "job failed : "
    text = text[len(prefix):] if text.startswith(prefix) else text
    for name, term in (terms or {}).items():
        text = re.sub(rf"^{re.escape(name)}: ", "", text)
        text = re.sub(rf"\b{re.escape(name)}\b", term, text)
    if "codec can't decode" in text:
        text += "; give the file's encoding with --encoding (e.g. --encoding cp1252)"
    return text


def _terms(args: argparse.Namespace, **files: Any) -> Dict[str, str]:
    """The job's parameter names and what the user gave for them on this command line."""
    terms = {name: str(path) for name, path in files.items()}
    terms["prediction_algorithm"] = "--algorithm"
    terms["expires_at"] = "--expires"
    if getattr(args, "metric", None):
        terms["KESTROVE_METRIC"] = "--metric"
    if getattr(args, "time_budget", None):
        terms["KESTROVE_TIME_BUDGET"] = "--time-budget"
    if getattr(args, "dask", None):
        terms["KESTROVE_DASK_SCHEDULER"] = "--dask"
    return terms


def too_large(path: str) -> bool:
    """Whether the jobs' reader refuses ``path`` for its size.

    Such a file is given to the job as a path, unread: the job refuses it, and the refusal is
    a failed job with its job-log row and failure mail.
    """
    from ..bi.engine.io import size_problem

    return size_problem(Path(path)) is not None


def job_data(args: argparse.Namespace, path: str) -> Any:
    """The data for a job: its path, or a frame read here when its delimiter or encoding is not the default."""
    if is_dataset(path):
        return path  # a Parquet dataset, read on the workers of a Dask cluster
    input_file(path)
    if too_large(path) or Path(path).suffix.lower() not in (".csv", ".txt"):
        return path
    if args.sep is None and args.encoding is None and sniff_delimiter(path, "utf-8") in (None, ","):
        return path
    return read_csv(path, args.sep, args.encoding)


def mail_notes() -> str:
    """What became of the failure mail of the job just run, as the end of its failure line."""
    import sys

    mail = sys.modules.get("Kestrove.bi.scheduler_tasks.subscription_mail")
    if mail is None:
        return ""  # no job of this process tried to send one
    notes = []
    for notice in mail.take_notices():
        if notice.outcome == "sent":
            notes.append(f"failure mail sent to {notice.where}")
        elif notice.outcome == "kept":
            where = "journal" if Path(notice.where).parent.name == "journal" else "outbox"
            notes.append(f"failure mail kept in the {where}: {notice.where}")
        else:
            notes.append(f"failure mail lost: {notice.where}")
    return "".join(f"; {note}" for note in notes)


def _finish(kind: str, status: Dict[str, Any], terms: Optional[Dict[str, str]] = None, hint: str = "") -> int:
    put("status", "success" if job_succeeded(status) else "failure")
    put("completion_time", status.get("completion time"))
    if not job_succeeded(status):
        raise JobFailed(f"the {kind} job failed: {failure_text(status, terms)}{hint}{mail_notes()}")
    say(f"{kind} job: {status.get('completion status')} in {status.get('completion time', '?')}")
    return 0


def _evaluation(args: argparse.Namespace, slug: str, records: Any) -> None:
    from ..bi.store import items as storage

    try:
        meta = storage.read_metadata(args.model_directory, slug, "model")[1]
    except Exception:  # the table still helps without its title
        meta = {}
    print_evaluation(records, meta, getattr(args, "label_level", None))


def _job_options(args: argparse.Namespace) -> Dict[str, Any]:
    return {"platform": args.platform, "filename": args.filename, "model_directory": args.model_directory}


def _use_metric(args: argparse.Namespace) -> None:
    # The jobs pass no metric, time budget or cluster to the engine; it reads the settings.
    # A run that names no label level describes the rarest class, where precision and
    # recall tell models apart (the jobs' own default, the most frequent, is kept for them).
    if args.label_level is None:
        os.environ.setdefault("KESTROVE_LABEL_LEVEL", "minority")
    if args.metric:
        os.environ["KESTROVE_METRIC"] = args.metric
    if args.time_budget:
        os.environ["KESTROVE_TIME_BUDGET"] = args.time_budget
    if args.dask:
        os.environ["KESTROVE_DASK_SCHEDULER"] = args.dask
    if args.include:
        os.environ["KESTROVE_INCLUDE"] = args.include
    if args.exclude:
        os.environ["KESTROVE_EXCLUDE"] = args.exclude


def cmd_train(args: argparse.Namespace) -> int:
    token = job_token(args)
    _use_metric(args)
    data = job_data(args, args.train_data)
    (slug,), status = run_job(
        "train",
        lambda Q: Q.train(
            target=args.target, train_data=data, token=token, label_level=args.label_level,
            app_type=args.app_type, **_job_options(args),
        ),
    )
    if job_succeeded(status):
        _evaluation(args, slug, status.get("model_evaluation_metrics"))
        put("slug", slug)
        say(f"model slug: {slug}")
    return _finish("train", status, _terms(args, train_data=args.train_data), _hint(data))


def is_dataset(path: str) -> bool:
    from ..bi.engine import spread
    return spread.is_dataset(path)


def cmd_score(args: argparse.Namespace) -> int:
    token = job_token(args)
    if args.dask:
        os.environ["KESTROVE_DASK_SCHEDULER"] = args.dask
    if is_dataset(args.test_data):
        return _score_dataset(args, token)
    data = job_data(args, args.test_data)
    output = Path(args.output) if args.output else default_output(args.test_data, "predictions.csv")
    check_writable(output, "predictions")
    _refuse_overwrite(args, output)
    keep = keep_formulas(args.keep_formulas)
    (rules, predicted), status = run_job(
        "score",
        lambda Q: Q.score(
            test_data=data, training_slug=args.training_slug, token=token,
            prediction_algorithm=args.prediction_algorithm, **_job_options(args),
        ),
    )
    if job_succeeded(status):
        write_outputs([(output, frame_writer(predicted, keep))])
        _text_in_numbers(predicted)
        print_rules(rules)
        _predictions_written(predicted, output)
    return _finish("score", status, _terms(args, test_data=args.test_data), _hint(data))


def _score_dataset(args: argparse.Namespace, token: str) -> int:
    """A Parquet dataset scored on the cluster: the workers write the predictions as Parquet."""
    if args.output:
        os.environ["KESTROVE_PREDICTIONS"] = args.output
    (_, summary), status = run_job(
        "score",
        lambda Q: Q.score(test_data=args.test_data, training_slug=args.training_slug, token=token,
                          prediction_algorithm=args.prediction_algorithm, **_job_options(args)),
    )
    if job_succeeded(status):
        rows, where = int(summary["rows"].iloc[0]), str(summary["predictions"].iloc[0])
        put("predictions", where)
        put("prediction_rows", rows)
        say(f"predictions: {rows} rows written as Parquet to {where}")
    return _finish("score", status, _terms(args, test_data=args.test_data))


def cmd_run(args: argparse.Namespace) -> int:
    token = job_token(args)
    _use_metric(args)
    train_data = job_data(args, args.train_data)
    test_data = job_data(args, args.test_data)
    output = Path(args.output) if args.output else default_output(args.test_data, "predictions.csv")
    check_writable(output, "predictions")
    _refuse_overwrite(args, output)
    keep = keep_formulas(args.keep_formulas)
    (slug, rules, predicted), status = run_job(
        "run",
        lambda Q: Q.quillon(
            target=args.target, train_data=train_data, test_data=test_data, token=token,
            label_level=args.label_level, app_type=args.app_type,
            prediction_algorithm=args.prediction_algorithm, **_job_options(args),
        ),
    )
    if job_succeeded(status):
        write_outputs([(output, frame_writer(predicted, keep))])
        _text_in_numbers(predicted)
        _evaluation(args, slug, status.get("model_evaluation_metrics"))
        put("slug", slug)
        say(f"model slug: {slug}")
        print_rules(rules)
        _predictions_written(predicted, output)
    return _finish("run", status, _terms(args, train_data=args.train_data, test_data=args.test_data),
                   _hint(train_data) or _hint(test_data))


def _text_in_numbers(predicted: Any) -> Dict[str, int]:
    """Columns numeric in training that held text here, as the job counted (and warned of) them."""
    found = dict(getattr(predicted, "attrs", {}).get("kestrove", {}).get("text_in_numeric_columns") or {})
    put("text_in_numeric_columns", found)
    return found


def _refuse_overwrite(args: argparse.Namespace, output: Path) -> None:
    if is_stdout(output):
        if mode() == JSON:
            raise CommandError("-o - and --json both need standard output: give -o a file name")
        stdout_taken()
        return
    if output.exists() and not args.force:
        raise CommandError(f"{output} exists; give --force to overwrite it, or -o for another file")


def _hint(data: Any) -> str:
    return "" if isinstance(data, str) else single_column_hint(data)


def _predictions_written(predicted: Any, output: Path) -> None:
    put("predictions", str(output))
    put("prediction_rows", len(predicted))
    where = "standard output" if is_stdout(output) else output
    say(f"predictions: {len(predicted)} rows written to {where}")


def _fe_outputs(args: argparse.Namespace, source: str) -> Tuple[Path, Path]:
    linear = Path(args.linear_output) if args.linear_output else default_output(source, "linear.csv")
    tree = Path(args.tree_output) if args.tree_output else default_output(source, "tree.csv")
    if linear.resolve() == tree.resolve():
        raise CommandError(f"--linear-output and --tree-output name the same file: {linear}")
    check_writable(linear, "linear features")
    check_writable(tree, "tree features")
    return linear, tree


def _write_features(linear_df: Any, tree_df: Any, linear: Path, tree: Path, keep: bool) -> None:
    write_outputs([(linear, frame_writer(linear_df, keep)), (tree, frame_writer(tree_df, keep))])
    put("linear_features", str(linear))
    put("tree_features", str(tree))
    say(f"features for linear models: {linear}")
    say(f"features for tree models:   {tree}")


def cmd_fe(args: argparse.Namespace) -> int:
    token = job_token(args)
    frame = args.train_data if too_large(input_file(args.train_data)) else read_csv(args.train_data, args.sep, args.encoding)
    linear, tree = _fe_outputs(args, args.train_data)
    keep = keep_formulas(args.keep_formulas)
    (linear_df, tree_df, slug), status = run_job(
        "fe",
        lambda Q: Q.AutoFE(
            target=args.target, train_df=frame, token=token, app_type=args.app_type, **_job_options(args)
        ),
    )
    if job_succeeded(status):
        _write_features(linear_df, tree_df, linear, tree, keep)
        put("slug", slug)
        say(f"feature slug: {slug}")
    return _finish("fe", status, _terms(args, train_df=args.train_data, df=args.train_data), _hint(frame))


def cmd_fe_test(args: argparse.Namespace) -> int:
    token = job_token(args)
    frame = args.test_data if too_large(input_file(args.test_data)) else read_csv(args.test_data, args.sep, args.encoding)
    linear, tree = _fe_outputs(args, args.test_data)
    keep = keep_formulas(args.keep_formulas)
    (linear_df, tree_df), status = run_job(
        "fe-test",
        lambda Q: Q.AutoFE_Test(test_df=frame, fe_slug=args.fe_slug, token=token, **_job_options(args)),
    )
    if job_succeeded(status):
        _write_features(linear_df, tree_df, linear, tree, keep)
    return _finish("fe-test", status, _terms(args, test_df=args.test_data, df=args.test_data), _hint(frame))


def _add_job_options(parser: argparse.ArgumentParser) -> None:
    add_reading_options(parser)
    group = parser.add_argument_group("job options")
    group.add_argument(
        "--token",
        help="access token (default: $KESTROVE_TOKEN; prefer the variable, since a command line "
        "is visible to other users of the machine)",
    )
    group.add_argument("--platform", help='platform name recorded with the job: "azure", "aws", ... (default: pypi)')
    group.add_argument("--filename", help="name of the data set, recorded on platform azure")
    group.add_argument(
        "--model-directory", metavar="DIR",
        help="folder of stored models, or a URL such as s3://bucket/prefix (default: $KESTROVE_MODEL_DIR or KESTROVE_HOME/models)"
    )


def _add_training_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--target", required=True, help="column to predict")
    parser.add_argument("--label-level", metavar="LEVEL",
                        help="class that precision, recall, f1 and roc_auc describe against the others "
                        "(default: the least frequent class; KESTROVE_LABEL_LEVEL=frequent makes it the "
                        "most frequent)")
    parser.add_argument("--app-type", choices=("classification", "regression"), help="kind of problem (default: detected from the target)")
    parser.add_argument(
        "--metric", metavar="NAME", type=metric_name,
        help="cross-validated metric that ranks the algorithms, e.g. balanced_accuracy, log_loss, "
        "rmse (default: $KESTROVE_METRIC, else accuracy, log_loss where a class holds under 10 %% "
        "of the rows, or r2)",
    )
    parser.add_argument(
        "--time-budget", metavar="SECONDS", type=seconds,
        help="seconds that training may take, final fit included (default: $KESTROVE_TIME_BUDGET, "
        "else picked from the data's size)",
    )
    parser.add_argument(
        "--dask", metavar="ADDRESS",
        help="run the search's evaluations on the Dask cluster of this scheduler, e.g. "
        "tcp://host:8786 (default: $KESTROVE_DASK_SCHEDULER, else on this machine)",
    )
    parser.add_argument(
        "--include", metavar="NAMES", type=learner_list,
        help="learners the search may try, comma-separated, named as the evaluation table shows "
        "them, e.g. 'Random Forest,Adaboost,Ensemble' (default: $KESTROVE_INCLUDE, else all)",
    )
    parser.add_argument(
        "--exclude", metavar="NAMES", type=learner_list,
        help="learners the search leaves out, comma-separated (default: $KESTROVE_EXCLUDE)",
    )


def _add_algorithm_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--prediction-algorithm", "--algorithm", metavar="NAME", type=algorithm_name,
        help="algorithm to predict with, e.g. 'Random Forest' or 'Linear Regression' (default: the best one)",
    )


def _add_fe_outputs(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--linear-output", metavar="CSV", help="features for linear models (default: <input stem>.linear.csv)")
    parser.add_argument("--tree-output", metavar="CSV", help="features for tree models (default: <input stem>.tree.csv)")
    _add_formula_option(parser)


def _add_formula_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--keep-formulas", action="store_true",
        help="write text cells that begin with = + - @ as they are (default: with a leading ' so that a "
        "spreadsheet shows them as text and does not run them; also KESTROVE_CSV_FORMULAS=keep)",
    )


def register(commands: Any) -> None:
    sub = commands.add("train", cmd_train, "Train models on a data file and store the best one.")
    sub.add_argument("train_data", metavar="TRAIN_DATA",
                     help="CSV (or TSV, JSON, Parquet) file with the target column; or, with --dask, a "
                     "Parquet dataset (a folder or s3:// URL) read and fitted on the cluster's workers")
    _add_training_options(sub)
    _add_job_options(sub)

    sub = commands.add("score", cmd_score, "Predict with a stored model and write the predictions as CSV.")
    sub.add_argument("test_data", metavar="TEST_DATA", help="data file to predict for")
    sub.add_argument("--training-slug", required=True, metavar="SLUG", help="model slug printed by 'kestrove train'")
    _add_algorithm_option(sub)
    sub.add_argument("-o", "--output", metavar="CSV",
                     help="predictions file, '-' for standard output (default: <input stem>.predictions.csv); "
                     "for a Parquet dataset, the folder or URL of the predictions (default: <dataset>-predictions)")
    sub.add_argument("--dask", metavar="ADDRESS",
                     help="scheduler whose workers score a Parquet dataset (a folder or s3:// URL) "
                     "partition by partition (default: $KESTROVE_DASK_SCHEDULER)")
    sub.add_argument("--force", action="store_true", help="overwrite the predictions file if it exists")
    _add_formula_option(sub)
    _add_job_options(sub)

    sub = commands.add("run", cmd_run, "Train, evaluate and predict in one job.")
    sub.add_argument("train_data", metavar="TRAIN_DATA", help="data file with the target column")
    sub.add_argument("test_data", metavar="TEST_DATA", help="data file to predict for")
    _add_training_options(sub)
    _add_algorithm_option(sub)
    sub.add_argument("-o", "--output", metavar="CSV",
                     help="predictions file, '-' for standard output (default: <test stem>.predictions.csv)")
    sub.add_argument("--force", action="store_true", help="overwrite the predictions file if it exists")
    _add_formula_option(sub)
    _add_job_options(sub)

    sub = commands.add("fe", cmd_fe, "Engineer features of a training CSV file.")
    sub.add_argument("train_data", metavar="TRAIN_CSV", help="CSV file with the target column")
    sub.add_argument("--target", required=True, help="target column, kept as it is")
    sub.add_argument("--app-type", choices=("classification", "regression"), help="kind of problem (default: detected)")
    _add_fe_outputs(sub)
    _add_job_options(sub)

    sub = commands.add("fe-test", cmd_fe_test, "Apply the feature engineering of an 'fe' run to a test CSV file.")
    sub.add_argument("test_data", metavar="TEST_CSV")
    sub.add_argument("--fe-slug", required=True, metavar="SLUG", help="feature slug printed by 'kestrove fe'")
    _add_fe_outputs(sub)
    _add_job_options(sub)
