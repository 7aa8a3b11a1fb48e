"""What the commands print: tables, the status document, prediction rules and times."""

from __future__ import annotations

import json
from datetime import datetime, timezone
from typing import Any, Dict, Iterable, Optional, Sequence


def utc_text(value: Optional[datetime]) -> str:
    if value is None:
        return "-"
    return value.astimezone(timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def print_table(headers: Optional[Sequence[str]], rows: Iterable[Sequence[object]], right: Iterable[int] = ()) -> None:
    """Columns padded to their widest cell; the columns in ``right`` are right-aligned."""
    cells = [[str(c) for c in headers]] if headers else []
    cells += [["-" if c is None else str(c) for c in row] for row in rows]
    if not cells:
        return
    widths = [max(len(row[i]) for row in cells) for i in range(len(cells[0]))]
    right = set(right)
    for row in cells:
        parts = [c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))]
        print("  ".join(parts).rstrip())


def print_status(status: Dict[str, Any]) -> None:
    print(json.dumps(status, indent=2, default=str))


def print_rules(rules: Any) -> None:
    print("prediction rules:")
    if isinstance(rules, (list, tuple)) and all(isinstance(r, str) for r in rules):
        for rule in rules:
            print(f"  {rule}")
    else:
        print(f"  {json.dumps(rules, default=str)}")
