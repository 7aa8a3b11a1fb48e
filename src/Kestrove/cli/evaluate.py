"""``kestrove evaluate``: a stored model's figures on a labelled data file."""

from __future__ import annotations

import argparse
import textwrap
from typing import Any, Dict, List

from .output import format_table, put, say, terminal_width
from .summary import cut, number

#: The figures shown, in this order after the ranking metric; the per-class ones are in their table.
_SHOWN = {
    "classification": ("accuracy", "balanced_accuracy", "log_loss", "roc_auc", "macro_precision",
                       "macro_recall", "macro_f1"),
    "regression": ("r2", "rmse", "mae"),
}
_OF_THE_LEVEL = ("precision", "recall", "f1", "roc_auc")


def labelled_data(args: argparse.Namespace, path: str) -> Any:
    """The data file as the jobs read it: its path, or a frame when --sep or --encoding is needed."""
    from .jobs import job_data

    return job_data(args, path)


def refusal_lines(refused: List[Dict[str, Any]]) -> List[str]:
    lines = []
    for r in refused:
        rows = ", ".join(map(str, r["first_rows"])) + (", ..." if r["rows"] > len(r["first_rows"]) else "")
        lines.append(f"  {r['rows']} row{'' if r['rows'] == 1 else 's'}: {r['reason']} "
                     f"(data row{'' if len(r['first_rows']) == 1 else 's'} {rows})")
    return lines


def _figure_lines(found: Dict[str, Any]) -> List[List[Any]]:
    figures = found["figures"]
    ranked = found.get("ranked_by")
    names = [ranked] if ranked in figures else []
    names += [n for n in _SHOWN[found["task"]] if n != ranked]
    trained = found.get("in_training") or {}
    rows = []
    for name in names:
        value = figures.get(name)
        notes = []
        if name == ranked:
            notes.append("ranking metric" + (
                f"; {number(trained['cv'])} cross-validated in training" if trained.get("cv") is not None else ""))
        if name in _OF_THE_LEVEL and found["task"] == "classification":
            notes.append(f"class '{found['label_level']}' against the others")
        rows.append([name, "-" if value is None else f"{value:.4f}", "; ".join(notes)])
    return rows


def print_evaluation(found: Dict[str, Any], source: str) -> None:
    width = terminal_width()
    refused = found["refused"]
    say(f"model {found['slug']} ({found['algorithm']}, predicting '{found['target']}') on {source}:")
    say(f"{found['rows_used']} of {found['rows']} rows used"
        + (f"; {sum(r['rows'] for r in refused)} refused:" if refused else ""))
    for line in refusal_lines(refused):
        say(line)
    unseen = found.get("unseen_categories") or {}
    if unseen:
        say("categories never seen in training, scored as missing: "
            + ", ".join(f"{c} ({n} rows)" for c, n in unseen.items()))
    say()
    for line in format_table(["figure", "value", ""], _figure_lines(found), right=[1]):
        say(cut(line.rstrip(), width))
    per_class = found.get("per_class")
    if per_class:
        say()
        for line in textwrap.wrap(
                "Each class against the others (precision, recall and f1 of the predicted class; "
                "roc_auc of the class's probability). The model's label level, "
                f"'{found['label_level']}' ({found['label_level_rule']}), is the class that the "
                "single-class figures above and of its training describe.", width):
            say(line)
        rows = [[str(c["class"]), *(("-" if c[k] is None else f"{c[k]:.4f}")
                                    for k in ("precision", "recall", "f1", "roc_auc")), c["rows"]]
                for c in per_class]
        for line in format_table(["class", "precision", "recall", "f1", "roc_auc", "rows"], rows,
                                 right=range(1, 6)):
            say(line.rstrip())


def cmd_evaluate(args: argparse.Namespace) -> int:
    from ..bi.engine.labelled import evaluate

    found = evaluate(args.slug, labelled_data(args, args.data), args.model_directory)
    for key, value in found.items():
        put(key, value)
    print_evaluation(found, args.data)
    return 0


def register(commands: Any) -> None:
    from .files import add_reading_options

    sub = commands.add(
        "evaluate", cmd_evaluate,
        "Measure a stored model on a labelled data file; the metric it was ranked on, accuracy, "
        "balanced accuracy, log loss, ROC AUC and each class's precision, recall and f1 (R2, "
        "RMSE and MAE for regression), with the rows used and those refused and why. The "
        "single-class figures of the summary describe the model's label level (--label-level "
        "of train; by default the least frequent class); the table of classes gives every class.")
    sub.add_argument("slug", metavar="SLUG", help="model slug printed by 'kestrove train'")
    sub.add_argument("data", metavar="FILE", help="data file with the model's columns and its target column")
    sub.add_argument(
        "--model-directory", metavar="DIR",
        help="folder of stored models, or a URL such as s3://bucket/prefix (default: $KESTROVE_MODEL_DIR or KESTROVE_HOME/models)"
    )
    add_reading_options(sub)
