"""What the commands print: text for a terminal, one JSON document, or nothing but errors.

``configure`` picks the mode once per command. In JSON mode the commands put their results in
one document that ``finish`` prints; text lines and tables are left out.

Every text line goes through ``printable``, on standard output and standard error alike: a
file or user name cannot move the cursor, retitle the window or forge a line of its own.
"""

from __future__ import annotations

import contextlib
import io
import json
import logging
import shutil
import sys
import unicodedata
from datetime import datetime, timezone
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence

from ..bi.master_helper import readable_text

TEXT, JSON, QUIET = "text", "json", "quiet"
_mode = TEXT
_document: Dict[str, Any] = {}
_stdout_taken = False


def configure(as_json: bool = False, quiet: bool = False) -> None:
    global _mode
    global _stdout_taken
    _mode = JSON if as_json else QUIET if quiet else TEXT
    _stdout_taken = False
    _document.clear()


def mode() -> str:
    return _mode


#: What a terminal would act on instead of showing: C0, DEL and C1 controls, line and
#: paragraph separators (the characters the failure mail keeps out of its lines).
_CONTROL = ("Cc", "Zl", "Zp")
_NAMED = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escape(c: str) -> str:
    if unicodedata.category(c) not in _CONTROL:
        return c
    code = ord(c)
    return _NAMED.get(c) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")


def printable(value: object) -> str:
    """``value`` as text a terminal shows as it is: each control character as an escape.

    ESC becomes ``\\x1b``, a line feed ``\\n``; undecodable bytes of a file name are shown
    as ``\\xff``, as the job log keeps them. Escaped text is left as it is.
    """
    text = readable_text(value)
    if text.isprintable():
        return text
    return "".join(_escape(c) for c in text)


def say(text: str = "") -> None:
    """A line for the reader at a terminal."""
    if _mode == TEXT:
        print(printable(text), file=sys.stderr if _stdout_taken else sys.stdout, flush=True)


def note(text: str) -> None:
    """A line on standard error, in every mode: errors and notes that are no result."""
    print(printable(text), file=sys.stderr, flush=True)


def stdout_taken() -> None:
    """Standard output carries a data file (``-o -``): the text lines go to standard error."""
    global _stdout_taken
    _stdout_taken = True


def put(key: str, value: Any) -> None:
    """A result for the JSON document."""
    _document[key] = value


def _finite(value: Any) -> Any:
    """The value with NaN and infinities as null, which strict JSON readers accept."""
    if isinstance(value, float):
        return value if value == value and value not in (float("inf"), float("-inf")) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


def dumps(value: Any, indent: Optional[int] = 2) -> str:
    return json.dumps(_finite(value), indent=indent, default=str, ensure_ascii=False, allow_nan=False)


def finish(error: Optional[str] = None) -> None:
    """Print the JSON document, once, at the end of the command."""
    if _mode != JSON:
        return
    if error is not None:
        _document["error"] = error
    print(dumps(_document), flush=True)
    _document.clear()


def terminal_width() -> int:
    return max(40, shutil.get_terminal_size((100, 24)).columns)


def utc_text(value: Optional[datetime]) -> str:
    if value is None:
        return "-"
    return value.astimezone(timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def _cell(value: object) -> str:
    if value is None:
        return "-"
    if isinstance(value, float):
        return "-" if value != value else f"{value:.3f}"
    return printable(value)  # escaped before the widths are measured


def format_table(headers: Optional[Sequence[str]], rows: Iterable[Sequence[object]], right: Iterable[int] = ()) -> List[str]:
    """Columns padded to their widest cell; the columns in ``right`` are right-aligned."""
    cells = [[printable(c) for c in headers]] if headers else []
    cells += [[_cell(c) for c in row] for row in rows]
    if not cells:
        return []
    widths = [max(len(row[i]) for row in cells) for i in range(len(cells[0]))]
    right = set(right)
    return [
        "  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))).rstrip()
        for row in cells
    ]


def print_table(headers: Optional[Sequence[str]], rows: Iterable[Sequence[object]], right: Iterable[int] = (),
                key: Optional[str] = None) -> None:
    """A table as text, or, in JSON mode, as a list of records under ``key``."""
    rows = [list(r) for r in rows]
    if _mode == JSON:
        if key is not None and headers:
            names = [h.lower().replace(" (utc)", "").replace(" ", "_") for h in headers]
            put(key, [dict(zip(names, r)) for r in rows])
        return
    for line in format_table(headers, rows, right):
        say(line)


def fit_columns(headers: Sequence[str], rows: Sequence[Sequence[object]], width: int, keep: int = 1) -> List[int]:
    """The indexes of the leading columns that fit in ``width``; the first ``keep`` always do."""
    chosen: List[int] = []
    used = 0
    for i, header in enumerate(headers):
        need = max([len(header)] + [len(_cell(r[i])) for r in rows]) + (2 if chosen else 0)
        if i >= keep and used + need > width:
            break
        chosen.append(i)
        used += need
    return chosen


def print_rules(rules: Any) -> None:
    put("prediction_rules", rules)
    say("prediction rules:")
    if isinstance(rules, (list, tuple)) and all(isinstance(r, str) for r in rules):
        for rule in rules:
            say(f"  {rule}")
    else:
        say(f"  {dumps(rules, indent=None)}")


def progress_note(text: str) -> None:
    """One line on standard error, for the step that starts now (not in JSON or quiet mode)."""
    if _mode == TEXT and not getattr(sys.stderr, "isatty", lambda: False)():
        note(f"kestrove: {text}")


@contextlib.contextmanager
def captured_prints() -> Iterator[None]:
    """Keep what the library prints off standard output; ``--debug`` logs it."""
    buffer = io.StringIO()
    try:
        with contextlib.redirect_stdout(buffer):
            yield
    finally:
        text = buffer.getvalue().strip()
        if text:
            logging.getLogger("Kestrove.cli").debug("the library printed:\n%s", text)
