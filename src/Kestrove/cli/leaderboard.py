"""The evaluation table as ``train`` and ``models show`` print it: the ranking metric, fit and
predict times first, in the terminal's width, under a title that says which class the per-class
figures describe."""

from __future__ import annotations

from typing import Any, Dict, List

from .output import TEXT, fit_columns, format_table, mode, put, say, terminal_width


#: The evaluation columns in the order they are given room; the rest of a row is its note.
_PRIORITY = {
    "classification": ("accuracy", "balanced_accuracy", "macro_f1", "precision", "recall", "f1", "roc_auc",
                       "macro_precision", "macro_recall", "log_loss"),
    "regression": ("r2", "rmse", "mae"),
}


def _with_timings(records: Any, meta: Dict[str, Any]) -> List[Dict[str, Any]]:
    """The records with the predict times the metadata keeps beside them."""
    predict = meta.get("predict_time_s") or {}
    return [dict(r, predict_time_s=predict.get(r.get("algorithm"))) for r in records]


def level_rule_text(meta: Dict[str, Any], given: Any = None) -> str:
    """How a model's label level was chosen, as a note in brackets says it."""
    rule = meta.get("label_level_rule")
    if given is not None or rule == "given":
        return "the level given with --label-level"
    if rule is None:  # a model stored before the rule was kept
        return "the level given to train, by default the most frequent class"
    return f"by default the {rule} class; --label-level picks another"


def level_note(meta: Dict[str, Any], given: Any = None) -> str:
    """Which class the per-class figures describe, and how that class was chosen."""
    level = meta.get("label_level")
    chosen = level_rule_text(meta, given)
    return (f"precision, recall, f1 and roc_auc describe the class '{level}' against the others "
            f"({chosen}); balanced_accuracy and macro_* average over the "
            f"{len(meta.get('classes') or [])} classes.")


def print_evaluation(records: Any, meta: Dict[str, Any], label_level: Any = None) -> None:
    """The evaluation table in the terminal's width, under a title that says what it measures.

    The ranking metric, the fit time and the predict time come first, so that a narrow terminal
    still shows them; the other metrics follow as they fit.
    """
    put("model_evaluation_metrics", records)
    put("label_level", meta.get("label_level"))
    show_evaluation(records, meta, label_level)


def show_evaluation(records: Any, meta: Dict[str, Any], label_level: Any = None) -> None:
    """The text of :func:`print_evaluation`, for a terminal; nothing in JSON mode."""
    import textwrap

    if mode() != TEXT or not records:
        return
    records = _with_timings(records, meta)
    app_type = meta.get("app_type", "classification")
    primary = meta.get("primary_metric") or _PRIORITY[app_type][0]
    names = [n for n in _PRIORITY.get(app_type, ()) if n != primary]
    keys = (["algorithm", "status", f"cv_{primary}", "fit_time_s", "predict_time_s", f"holdout_{primary}"]
            + [f"cv_{n}" for n in names])
    keys = [k for k in keys if any(r.get(k) is not None for r in records) or k in ("algorithm", "status")]
    headers = [_header(k) for k in keys]
    rows = [[milliseconds(r.get(k)) if k in _TIMES else r.get(k) for k in keys] for r in records]
    width = terminal_width()
    shown = fit_columns(headers, rows, width, keep=2)
    lines = format_table([headers[i] for i in shown], [[r[i] for i in shown] for r in rows], right=range(2, len(shown)))
    room = width - max(len(line) for line in lines) - 2
    if room >= 12 and len(shown) == len(keys):
        notes = [str(r.get("note") or "") for r in records]
        lines = [lines[0].ljust(width - room) + "note"] + [
            line.ljust(width - room) + (n if len(n) <= room else n[: room - 3] + "...") if n else line
            for line, n in zip(lines[1:], notes)
        ]
    title = f"Cross-validated evaluation, ranked by {primary}."
    if app_type == "classification":
        title += " " + level_note(meta, label_level)
    for line in textwrap.wrap(title, width) + lines:
        say(line.rstrip())
    timed = [k for k in _TIMES if k in keys]
    hold = meta.get("holdout_rows")
    data_notes = next((r.get("data_notes") for r in records if r.get("data_notes")), None)
    left_out = len(keys) - len(shown)
    for text in ([f"fit ms: milliseconds to fit on the fitting part; predict ms: to predict the "
                  f"{hold} hold-out rows"] if timed and hold else []) + (
            [f"data notes: {data_notes}"] if data_notes else []) + (
            [f"({left_out} more columns left out to fit {width} columns; --json gives every metric)"] if left_out else []):
        for line in textwrap.wrap(text, width):
            say(line)
    say()


_TIMES = {"fit_time_s": "fit ms", "predict_time_s": "predict ms"}


def milliseconds(seconds: Any) -> Any:
    """Seconds as milliseconds for a table cell: a positive time never shows as 0."""
    if not isinstance(seconds, (int, float)):
        return seconds
    ms = seconds * 1000
    if 0 < ms < 0.1:
        return "<0.1"
    return f"{ms:.1f}" if ms < 100 else f"{ms:.0f}"


def _header(key: str) -> str:
    if key in _TIMES:
        return _TIMES[key]
    if key.startswith("cv_"):
        return key[3:]
    return key.replace("_", " ") if key.startswith("holdout") else key
