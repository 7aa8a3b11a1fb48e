"""``kestrove report``: one self-contained HTML page about a stored model.

The page needs nothing but itself: its figures are PNG images inline as data URIs, its style
sits in the page, and it holds no script.
"""

from __future__ import annotations

import argparse
import base64
import html
import io
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

from .common import CommandError
from .files import add_reading_options, check_writable, write_outputs
from .output import put, say

STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 70em; color: #222; padding: 0 1em; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; font-size: 0.85em; }
th, td { padding: 0.2em 0.6em; border-bottom: 1px solid #eee; text-align: right; white-space: nowrap; }
th:first-child, td:first-child, td.text { text-align: left; }
th.note, td.note { text-align: left; white-space: normal; min-width: 20em; }
tr.selected { background: #eef5ff; font-weight: 600; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; }
dt { color: #666; } dd { margin: 0; }
.figures { display: flex; flex-wrap: wrap; gap: 1em; }
.figures img { max-width: 100%; border: 1px solid #eee; }
.scroll { overflow-x: auto; }
.note { color: #666; font-size: 0.9em; }
li { margin: 0.3em 0; }
"""


def _figure_module() -> Any:
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise CommandError('the report draws its figures with matplotlib, which is not installed: pip install "Kestrove[plot]"') from None
    return Figure


def _png(Figure: Any, draw: Callable[[Any], None], size=(5.0, 4.0)) -> str:
    figure = Figure(figsize=size)
    axes = figure.subplots()
    draw(axes)
    figure.tight_layout()
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=96)
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def _img(uri: str, alt: str) -> str:
    return f'<img src="{uri}" alt="{html.escape(alt)}">'


def _confusion(Figure: Any, d: Dict[str, Any]) -> str:
    import numpy as np

    matrix = np.asarray(d["confusion_matrix"])
    classes = d["classes"]

    def draw(ax: Any) -> None:
        ax.imshow(matrix, cmap="Blues")
        ticks = range(len(classes))
        ax.set_xticks(list(ticks), classes, rotation=45 if len(classes) > 3 else 0, ha="right" if len(classes) > 3 else "center")
        ax.set_yticks(list(ticks), classes)
        ax.set_xlabel("predicted")
        ax.set_ylabel("actual")
        ax.set_title(f"Confusion matrix ({d['holdout_rows']} hold-out rows)")
        top = matrix.max() or 1
        for i in ticks:
            for j in ticks:
                ax.text(j, i, str(matrix[i, j]), ha="center", va="center", color="white" if matrix[i, j] > top / 2 else "black")

    side = min(9.0, 3.5 + 0.4 * len(classes))
    return _img(_png(Figure, draw, (side, side * 0.85)), "confusion matrix")


def _roc(Figure: Any, d: Dict[str, Any]) -> str:
    roc = d["roc"]

    def draw(ax: Any) -> None:
        ax.plot(roc["fpr"], roc["tpr"], color="tab:blue", label=f"AUC {roc['auc']:.3f}")
        ax.plot([0, 1], [0, 1], color="grey", linestyle=":", linewidth=1)
        ax.set_xlabel("false positive rate")
        ax.set_ylabel("true positive rate")
        ax.set_title(f"ROC curve: '{d['positive_class']}' against the others")
        ax.legend(loc="lower right")

    return _img(_png(Figure, draw), "ROC curve")


def _precision_recall(Figure: Any, d: Dict[str, Any]) -> str:
    pr = d["precision_recall"]

    def draw(ax: Any) -> None:
        ax.plot(pr["recall"], pr["precision"], color="tab:orange", label=f"average precision {pr['average_precision']:.3f}")
        ax.axhline(pr["base_rate"], color="grey", linestyle=":", linewidth=1, label="share of the class")
        ax.set_xlabel("recall")
        ax.set_ylabel("precision")
        ax.set_ylim(0, 1.02)
        ax.set_title(f"Precision and recall: '{d['positive_class']}'")
        ax.legend(loc="lower left")

    return _img(_png(Figure, draw), "precision-recall curve")


def _regression_plots(Figure: Any, d: Dict[str, Any]) -> List[str]:
    actual, predicted = d["actual"], d["predicted"]
    residuals = [a - p for a, p in zip(actual, predicted)]
    low, high = min(actual + predicted), max(actual + predicted)

    def scatter(ax: Any) -> None:
        ax.scatter(actual, predicted, s=10, alpha=0.6)
        ax.plot([low, high], [low, high], color="grey", linestyle=":", linewidth=1)
        ax.set_xlabel("actual")
        ax.set_ylabel("predicted")
        ax.set_title(f"Predicted against actual ({d['sampled_rows']} hold-out rows)")

    def residual(ax: Any) -> None:
        ax.scatter(predicted, residuals, s=10, alpha=0.6, color="tab:green")
        ax.axhline(0, color="grey", linestyle=":", linewidth=1)
        ax.set_xlabel("predicted")
        ax.set_ylabel("actual - predicted")
        ax.set_title("Residuals")

    return [_img(_png(Figure, scatter), "predicted against actual"), _img(_png(Figure, residual), "residuals")]


def _importance(Figure: Any, d: Dict[str, Any]) -> str:
    columns = list(reversed(d["columns"]))

    def draw(ax: Any) -> None:
        names = [c["column"] for c in columns]
        ax.barh(range(len(columns)), [c["mean"] for c in columns], xerr=[c["std"] for c in columns], color="tab:purple")
        ax.set_yticks(range(len(columns)), names)
        ax.set_xlabel(f"drop in {d['scoring']} when the column is shuffled")
        ax.set_title("Permutation feature importance")

    return _img(_png(Figure, draw, (7.0, 1.5 + 0.3 * len(columns))), "permutation feature importance")


def _cell(value: Any) -> str:
    if value is None:
        return "-"
    if isinstance(value, float):
        return "-" if value != value else f"{value:.4f}"
    return html.escape(str(value))


def _leading(meta: Dict[str, Any]) -> List[str]:
    """The leaderboard's first columns, whatever the width: the ranking figure and the times."""
    primary = meta.get("primary_metric") or ("accuracy" if meta.get("app_type") == "classification" else "r2")
    return ["algorithm", "status", f"cv_{primary}", "fit_time_s", "predict_time_s", f"holdout_{primary}"]


_TIMES = {"fit_time_s": "fit ms", "predict_time_s": "predict ms"}


def _ms(value: Any) -> str:
    if not isinstance(value, (int, float)) or value != value:
        return "-"
    ms = value * 1000
    return "&lt;0.1" if 0 < ms < 0.1 else (f"{ms:.1f}" if ms < 100 else f"{ms:.0f}")


def _leaderboard(records: List[Dict[str, Any]], meta: Dict[str, Any]) -> str:
    """The evaluated learners: the ranking figure, fit and predict times first, then the notes
    (wrapped; an ensemble's members are named there), so that a window of a laptop's width
    shows them; the other figures follow."""
    if not records:
        return "<p>No evaluation is stored with this model.</p>"
    times = meta.get("predict_time_s") or {}
    records = [dict(r, predict_time_s=times.get(r.get("algorithm"))) for r in records]
    present = [k for k in records[0] if k not in ("data_notes", "note")] + ["predict_time_s"]
    lead = [k for k in _leading(meta) if k in present]
    keys = lead + ["note"] + [k for k in dict.fromkeys(present) if k not in lead]
    head = "".join('<th class="note">note</th>' if k == "note" else f"<th>{html.escape(_TIMES.get(k, k))}</th>"
                   for k in keys)
    rows = []
    for r in records:
        cls = ' class="selected"' if r.get("status") == "selected" else ""
        cells = "".join(
            f'<td class="note">{_cell(r.get(k))}</td>' if k == "note"
            else f'<td class="text">{_cell(r.get(k))}</td>' if k == "status"
            else f"<td>{_ms(r.get(k))}</td>" if k in _TIMES
            else f"<td>{_cell(r.get(k))}</td>"
            for k in keys
        )
        rows.append(f"<tr{cls}>{cells}</tr>")
    return f'<div class="scroll"><table class="leaderboard"><tr>{head}</tr>{"".join(rows)}</table></div>'


def render(slug: str, meta: Dict[str, Any], measured: Optional[Dict[str, Any]] = None,
           source: Optional[str] = None) -> str:
    """The report page of a model from its stored metadata; ``measured`` is permutation
    importance measured now on the labelled rows of ``source``, shown instead of the stored one."""
    Figure = _figure_module()
    d = meta.get("diagnostics") or {}
    classify = meta.get("app_type") == "classification"
    facts = [
        ("model", slug), ("target", meta.get("target")), ("task", meta.get("app_type")),
        ("chosen algorithm", meta.get("algorithm")), ("ranked by", meta.get("primary_metric")),
        ("training rows", meta.get("training_rows")), ("created", meta.get("created_at") or meta.get("created")),
    ]
    if classify:
        facts.append(("classes", ", ".join(map(str, meta.get("classes") or []))))
        facts.append(("label level", meta.get("label_level")))
    parts = [
        f"<h1>Model report: {html.escape(slug)}</h1>",
        "<dl>" + "".join(f"<dt>{html.escape(k)}</dt><dd>{_cell(v)}</dd>" for k, v in facts if v is not None) + "</dl>",
        "<h2>Leaderboard</h2>",
    ]
    legend = ("cv_: cross-validated; holdout_: on rows kept out of the search; fit ms: milliseconds to fit "
              "on the fitting part; predict ms: to predict the hold-out rows.")
    if classify:
        from .leaderboard import level_rule_text

        legend += (f" precision, recall, f1 and roc_auc describe the class '{meta.get('label_level')}' against "
                   f"the others ({level_rule_text(meta)}; 'kestrove evaluate' gives every class's figures on "
                   "labelled data); balanced_accuracy and macro_* average over the classes.")
    parts.append(f'<p class="note">{html.escape(legend)}</p>')
    parts.append(_leaderboard(meta.get("metrics") or [], meta))
    if not d:
        parts.append("<h2>Figures</h2><p>This model was stored without the figures of a report "
                     "(it has no hold-out part, or it predates them); train it again to have them.</p>")
        if measured is not None:
            parts.append("<h2>Permutation feature importance</h2>")
            parts.append(_measured_note(measured, source, None))
            parts.append(f'<div class="figures">{_importance(Figure, measured)}</div>')
    else:
        figures: List[str] = []
        if classify and "confusion_matrix" in d:
            figures.append(_confusion(Figure, d))
            if "roc" in d:
                figures += [_roc(Figure, d), _precision_recall(Figure, d)]
        elif not classify and "actual" in d:
            figures += _regression_plots(Figure, d)
        parts.append(f"<h2>Hold-out figures of {html.escape(str(meta.get('algorithm')))}</h2>")
        parts.append(f'<div class="figures">{"".join(figures)}</div>' if figures else "<p>No hold-out figures.</p>")
        importance = d.get("permutation_importance")
        parts.append("<h2>Permutation feature importance</h2>")
        if measured is not None:
            parts.append(_measured_note(measured, source, importance))
            parts.append(f'<div class="figures">{_importance(Figure, measured)}</div>')
        elif importance and importance.get("columns"):
            parts.append(f'<p class="note">The chosen model fitted without the hold-out rows, then each column of '
                         f'{importance["rows"]} hold-out rows shuffled {importance["repeats"]} times.</p>')
            parts.append(f'<div class="figures">{_importance(Figure, importance)}</div>')
        elif importance and importance.get("skipped"):
            parts.append(f"<p>Not measured: {html.escape(str(importance['skipped']))}. "
                         f"'kestrove report {html.escape(slug)} --importance FILE' measures it on the "
                         f"labelled rows of a data file.</p>")
        else:
            parts.append("<p>Not measured.</p>")
        rules = d.get("prediction_rules")
        parts.append("<h2>Prediction rules</h2>")
        if rules:
            parts.append('<p class="note">Leaves of a small tree that imitates the model on the hold-out rows.</p><ol>'
                         + "".join(f"<li>{html.escape(str(r))}</li>" for r in rules) + "</ol>")
        else:
            parts.append("<p>None stored.</p>")
    body = "\n".join(parts)
    return (f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">'
            f"<title>Kestrove model {html.escape(slug)}</title><style>{STYLE}</style></head>\n"
            f"<body>\n{body}\n</body></html>\n")


def _measured_note(measured: Dict[str, Any], source: Optional[str], stored: Any) -> str:
    refused = sum(r["rows"] for r in measured.get("refused") or ())
    text = (f"Measured after training on {measured['rows']} labelled rows of {source or 'the data given'}"
            + (f" ({refused} refused: {'; '.join(r['reason'] for r in measured['refused'])})" if refused else "")
            + f": the stored model's predictions with each column shuffled {measured['repeats']} times.")
    if stored and stored.get("skipped"):
        text += f" In training it was not measured: {stored['skipped']}."
    elif stored and stored.get("columns"):
        text += f" In training it was measured on {stored['rows']} hold-out rows."
    return f'<p class="note">{html.escape(text)}</p>'


def write_report(slug: str, model_directory: Optional[str], output: Path,
                 importance_data: Any = None, source: Optional[str] = None) -> Dict[str, Any]:
    """Write the report of ``slug`` to ``output``; with ``importance_data`` (labelled rows),
    permutation importance is measured on them for the page. What was measured, if anything."""
    from ..bi.store import items as storage

    check_writable(output, "report")
    meta = storage.read_metadata(model_directory, slug, "model")[1]
    measured = None
    if importance_data is not None:
        from ..bi.engine.labelled import importance

        measured = importance(slug, importance_data, model_directory)
    page = render(slug, meta, measured, source)

    def write(temp: str) -> None:
        with open(temp, "w", encoding="utf-8") as handle:
            handle.write(page)

    write_outputs([(output, write)])
    return measured or {}


def cmd_report(args: argparse.Namespace) -> int:
    output = Path(args.output) if args.output else Path(f"{args.slug}.report.html")
    data = None
    if args.importance:
        from .evaluate import labelled_data

        data = labelled_data(args, args.importance)
    measured = write_report(args.slug, args.model_directory, output, data, args.importance)
    put("report", str(output))
    if measured:
        put("permutation_importance", measured)
        top = ", ".join(f"{c['column']} {c['mean']:.4g}" for c in measured["columns"][:3])
        say(f"permutation importance measured on {measured['rows']} rows of {args.importance} "
            f"({measured['scoring']} lost when a column is shuffled): {top}"
            + (f" and {len(measured['columns']) - 3} more" if len(measured["columns"]) > 3 else ""))
    say(f"report written to {output}")
    return 0


def register(commands: Any) -> None:
    sub = commands.add("report", cmd_report, "Write an HTML page about a stored model: leaderboard, figures, importance, rules.")
    sub.add_argument("slug", metavar="SLUG", help="model slug printed by 'kestrove train'")
    sub.add_argument("-o", "--output", metavar="HTML", help="report file (default: <slug>.report.html)")
    sub.add_argument(
        "--importance", metavar="FILE",
        help="measure permutation importance now, on the labelled rows of this data file (it must "
        "hold the target column), and show it in the report; for a model whose training had no "
        "time left to measure it")
    sub.add_argument(
        "--model-directory", metavar="DIR",
        help="folder of stored models, or a URL such as s3://bucket/prefix (default: $KESTROVE_MODEL_DIR or KESTROVE_HOME/models)"
    )
    add_reading_options(sub)
