"""Short lines for a stored item's metadata: counts and the leading few of every array.

``models show`` prints a page a reader can scan; the arrays themselves (every ROC point,
rule and importance) are for ``--json``.
"""

from __future__ import annotations

import json
from typing import Any, Dict, List, Tuple

from .common import one_line

#: How many items of a long list a line names before it says how many more there are.
LEADING = 3


def number(value: Any) -> str:
    """A figure as a reader wants it: whole numbers as they are, others to 4 significant digits."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, int) or float(value).is_integer():
        return str(int(value))
    return f"{value:.4g}"


def _scalar(value: Any) -> bool:
    return value is None or isinstance(value, (str, int, float, bool))


def _plain(value: Any) -> str:
    if value is None:
        return "-"
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return number(value)
    if isinstance(value, str):
        return one_line(value)
    return json.dumps(value, ensure_ascii=False, default=str)


def cut(text: str, room: int) -> str:
    return text if len(text) <= room else text[: max(1, room - 3)] + "..."


def value_text(value: Any, room: int) -> str:
    """One line of at most ``room`` characters that summarises ``value``."""
    if _scalar(value):
        return cut(_plain(value), room)
    items = list(value.items()) if isinstance(value, dict) else list(value)
    if not items:
        return "none"
    if isinstance(value, dict):
        whole = ", ".join(f"{k}: {_plain(v)}" for k, v in items)
    else:
        whole = ", ".join(_plain(v) for v in items)
    if len(whole) <= room and all(_scalar(v) for v in (value.values() if isinstance(value, dict) else items)):
        return whole
    if isinstance(value, dict):
        return cut(f"{len(items)} entries: " + ", ".join(str(k) for k, _ in items), room)
    if items and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in items):
        return f"{len(items)} values, {number(min(items))} to {number(max(items))}"
    if items and all(_scalar(v) for v in items):
        head = ", ".join(_plain(v) for v in items[:LEADING])
        more = f" and {len(items) - LEADING} more" if len(items) > LEADING else ""
        return cut(f"{len(items)}: {head}{more}", room)
    return f"{len(items)} entries"


def _importance(found: Dict[str, Any], room: int) -> str:
    if "skipped" in found:
        return cut(f"skipped: {found['skipped']}", room)
    columns = found.get("columns") or []
    top = ", ".join(f"{c.get('column')} {number(c.get('mean'))}" for c in columns[:LEADING])
    more = f" and {len(columns) - LEADING} more" if len(columns) > LEADING else ""
    return cut(f"top {min(LEADING, len(columns))} of {len(columns)} columns by {found.get('scoring')} "
               f"lost: {top}{more}", room)


def _confusion(matrix: List[List[Any]]) -> str:
    right = sum(row[i] for i, row in enumerate(matrix) if i < len(row))
    total = sum(sum(row) for row in matrix)
    return f"{len(matrix)} x {len(matrix)}, {number(right)} of {number(total)} rows on the diagonal"


def diagnostics_lines(found: Dict[str, Any], room: int) -> List[Tuple[str, str]]:
    """The report's hold-out figures, one short line each."""
    lines: List[Tuple[str, str]] = []
    for key, value in found.items():
        if key == "confusion_matrix" and isinstance(value, list):
            text = _confusion(value)
        elif key == "roc" and isinstance(value, dict):
            text = f"auc {number(value.get('auc'))}, {len(value.get('fpr') or [])} points"
        elif key == "precision_recall" and isinstance(value, dict):
            text = (f"average precision {number(value.get('average_precision'))}, base rate "
                    f"{number(value.get('base_rate'))}, {len(value.get('recall') or [])} points")
        elif key == "prediction_rules" and isinstance(value, list):
            text = f"{len(value)} rules" + (f"; first: {value[0]}" if value else "")
        elif key == "permutation_importance" and isinstance(value, dict):
            text = _importance(value, room)
        else:
            text = value_text(value, room)
        lines.append((f"  {key.replace('_', ' ')}:", cut(text, room)))
    return lines
