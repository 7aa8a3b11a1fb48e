"""``kestrove train``, ``score``, ``run``, ``fe`` and ``fe-test``: the jobs, run for the command line."""

from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any, Callable, Dict, Tuple

from .common import CommandError, JobFailed
from .files import check_writable, default_output, frame_writer, input_file, read_csv, write_outputs
from .output import print_rules, print_status


def job_token(args: argparse.Namespace) -> str:
    from ..bi import settings

    token = args.token or settings.get("TOKEN")
    if not token:
        raise CommandError("no access token: set KESTROVE_TOKEN or give --token (create one with 'kestrove token new USER')")
    return token


def run_job(kind: str, make: Callable[[Any], Any]) -> Tuple[tuple, Dict[str, Any]]:
    """Build a job with ``make(Quillon)``, run it, and return its result items and status."""
    import shutil

    import pandas as pd

    from .. import Quillon

    # The jobs print their evaluation table; show all of its columns, wrapped to the terminal.
    pd.set_option("display.max_columns", None)
    pd.set_option("display.width", shutil.get_terminal_size().columns)
    job = make(Quillon)
    result = job.fit()
    return tuple(result[:-1]), result[-1]


def job_succeeded(status: Dict[str, Any]) -> bool:
    return status.get("completion status") == "success"


def failure_text(status: Dict[str, Any]) -> str:
    text = str(status.get("completion status", ""))
    prefix = "job failed : "
    return text[len(prefix):] if text.startswith(prefix) else text


def _finish(kind: str, status: Dict[str, Any]) -> int:
    print_status(status)
    if not job_succeeded(status):
        raise JobFailed(f"the {kind} job failed: {failure_text(status)}")
    return 0


def _job_options(args: argparse.Namespace) -> Dict[str, Any]:
    return {"platform": args.platform, "filename": args.filename, "model_directory": args.model_directory}


def _use_metric(args: argparse.Namespace) -> None:
    # The jobs pass no metric or time budget to the engine; it reads the settings.
    if args.metric:
        os.environ["KESTROVE_METRIC"] = args.metric
    if args.time_budget:
        os.environ["KESTROVE_TIME_BUDGET"] = args.time_budget


def cmd_train(args: argparse.Namespace) -> int:
    token = job_token(args)
    _use_metric(args)
    data = input_file(args.train_data)
    (slug,), status = run_job(
        "train",
        lambda Q: Q.train(
            target=args.target, train_data=data, token=token, label_level=args.label_level,
            app_type=args.app_type, **_job_options(args),
        ),
    )
    if job_succeeded(status):
        print(f"model slug: {slug}")
    return _finish("train", status)


def cmd_score(args: argparse.Namespace) -> int:
    token = job_token(args)
    data = input_file(args.test_data)
    output = Path(args.output) if args.output else default_output(data, "predictions.csv")
    check_writable(output, "predictions")
    (rules, predicted), status = run_job(
        "score",
        lambda Q: Q.score(
            test_data=data, training_slug=args.training_slug, token=token,
            prediction_algorithm=args.prediction_algorithm, **_job_options(args),
        ),
    )
    if job_succeeded(status):
        write_outputs([(output, frame_writer(predicted))])
        print_rules(rules)
        print(f"predictions: {len(predicted)} rows written to {output}")
    return _finish("score", status)


def cmd_run(args: argparse.Namespace) -> int:
    token = job_token(args)
    _use_metric(args)
    train_data = input_file(args.train_data)
    test_data = input_file(args.test_data)
    output = Path(args.output) if args.output else default_output(test_data, "predictions.csv")
    check_writable(output, "predictions")
    (slug, rules, predicted), status = run_job(
        "run",
        lambda Q: Q.quillon(
            target=args.target, train_data=train_data, test_data=test_data, token=token,
            label_level=args.label_level, app_type=args.app_type,
            prediction_algorithm=args.prediction_algorithm, **_job_options(args),
        ),
    )
    if job_succeeded(status):
        write_outputs([(output, frame_writer(predicted))])
        print(f"model slug: {slug}")
        print_rules(rules)
        print(f"predictions: {len(predicted)} rows written to {output}")
    return _finish("run", status)


def _fe_outputs(args: argparse.Namespace, source: str) -> Tuple[Path, Path]:
    linear = Path(args.linear_output) if args.linear_output else default_output(source, "linear.csv")
    tree = Path(args.tree_output) if args.tree_output else default_output(source, "tree.csv")
    if linear.resolve() == tree.resolve():
        raise CommandError(f"--linear-output and --tree-output name the same file: {linear}")
    check_writable(linear, "linear features")
    check_writable(tree, "tree features")
    return linear, tree


def _write_features(linear_df: Any, tree_df: Any, linear: Path, tree: Path) -> None:
    write_outputs([(linear, frame_writer(linear_df)), (tree, frame_writer(tree_df))])
    print(f"features for linear models: {linear}")
    print(f"features for tree models:   {tree}")


def cmd_fe(args: argparse.Namespace) -> int:
    token = job_token(args)
    frame = read_csv(args.train_data)
    linear, tree = _fe_outputs(args, args.train_data)
    (linear_df, tree_df, slug), status = run_job(
        "fe",
        lambda Q: Q.AutoFE(
            target=args.target, train_df=frame, token=token, app_type=args.app_type, **_job_options(args)
        ),
    )
    if job_succeeded(status):
        _write_features(linear_df, tree_df, linear, tree)
        print(f"feature slug: {slug}")
    return _finish("fe", status)


def cmd_fe_test(args: argparse.Namespace) -> int:
    token = job_token(args)
    frame = read_csv(args.test_data)
    linear, tree = _fe_outputs(args, args.test_data)
    (linear_df, tree_df), status = run_job(
        "fe-test",
        lambda Q: Q.AutoFE_Test(test_df=frame, fe_slug=args.fe_slug, token=token, **_job_options(args)),
    )
    if job_succeeded(status):
        _write_features(linear_df, tree_df, linear, tree)
    return _finish("fe-test", status)


def _add_job_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("job options")
    group.add_argument(
        "--token",
        help="access token (default: $KESTROVE_TOKEN; prefer the variable, since a command line "
        "is visible to other users of the machine)",
    )
    group.add_argument("--platform", help='platform name recorded with the job: "azure", "aws", ... (default: pypi)')
    group.add_argument("--filename", help="name of the data set, recorded on platform azure")
    group.add_argument(
        "--model-directory", metavar="DIR", help="folder of stored models (default: $KESTROVE_MODEL_DIR or KESTROVE_HOME/models)"
    )


def _add_training_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--target", required=True, help="column to predict")
    parser.add_argument("--label-level", metavar="LEVEL", help="class that the evaluation metrics refer to (default: the most frequent)")
    parser.add_argument("--app-type", choices=("classification", "regression"), help="kind of problem (default: detected from the target)")
    parser.add_argument(
        "--metric", metavar="NAME",
        help="cross-validated metric that ranks the algorithms, e.g. balanced_accuracy, log_loss, "
        "rmse (default: $KESTROVE_METRIC, else accuracy or r2)",
    )
    parser.add_argument(
        "--time-budget", metavar="SECONDS",
        help="seconds that training may take, final fit included (default: $KESTROVE_TIME_BUDGET, "
        "else picked from the data's size)",
    )


def _add_algorithm_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--prediction-algorithm", "--algorithm", metavar="NAME",
        help="algorithm to predict with, e.g. 'Random Forest' or 'Linear Regression' (default: the best one)",
    )


def _add_fe_outputs(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--linear-output", metavar="CSV", help="features for linear models (default: <input stem>.linear.csv)")
    parser.add_argument("--tree-output", metavar="CSV", help="features for tree models (default: <input stem>.tree.csv)")


def register(commands: Any) -> None:
    sub = commands.add("train", cmd_train, "Train models on a data file and store the best one.")
    sub.add_argument("train_data", metavar="TRAIN_DATA", help="CSV (or TSV, JSON, Parquet) file with the target column")
    _add_training_options(sub)
    _add_job_options(sub)

    sub = commands.add("score", cmd_score, "Predict with a stored model and write the predictions as CSV.")
    sub.add_argument("test_data", metavar="TEST_DATA", help="data file to predict for")
    sub.add_argument("--training-slug", required=True, metavar="SLUG", help="model slug printed by 'kestrove train'")
    _add_algorithm_option(sub)
    sub.add_argument("-o", "--output", metavar="CSV", help="predictions file (default: <input stem>.predictions.csv)")
    _add_job_options(sub)

    sub = commands.add("run", cmd_run, "Train, evaluate and predict in one job.")
    sub.add_argument("train_data", metavar="TRAIN_DATA", help="data file with the target column")
    sub.add_argument("test_data", metavar="TEST_DATA", help="data file to predict for")
    _add_training_options(sub)
    _add_algorithm_option(sub)
    sub.add_argument("-o", "--output", metavar="CSV", help="predictions file (default: <test stem>.predictions.csv)")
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
