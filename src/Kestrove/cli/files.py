"""The files a command reads and writes: checked before the work, written all or nothing."""

from __future__ import annotations

import argparse
import csv
import logging
import os
import stat
import tempfile
from pathlib import Path
from typing import Any, Callable, List, Optional, Sequence, Tuple

from .common import CommandError, one_line


def input_file(path: str) -> str:
    target = Path(path)
    if not target.exists():
        raise CommandError(f"no such file: {path}")
    if target.is_dir():
        raise CommandError(f"{path} is a folder, not a data file")
    return path


def default_output(source: str, suffix: str) -> Path:
    """``<source stem>.<suffix>`` in the current folder."""
    return Path(f"{Path(source).stem}.{suffix}")


#: ``-o -``: the output goes to standard output.
STDOUT = Path("-")


def is_stdout(path: Path) -> bool:
    return str(path) == "-"


def output_target(path: Path) -> Tuple[Path, bool]:
    """Where an output to ``path`` lands, and whether it is staged there.

    A symbolic link is followed: its target is written, the link stays. A regular file or a
    new path is written beside itself and renamed into place; anything else (a device such as
    /dev/null, a FIFO) is written through, since a rename would replace it with a file.
    """
    target = Path(os.path.realpath(path)) if os.path.islink(path) else path
    try:
        mode = os.stat(target).st_mode
    except (FileNotFoundError, NotADirectoryError):  # a new path; its folder is checked apart
        return target, True
    return target, stat.S_ISREG(mode) or stat.S_ISDIR(mode)


def check_writable(path: Path, what: str) -> None:
    """Fail now, before any work, if ``path`` cannot be written."""
    if is_stdout(path):
        return
    target, staged = output_target(path)
    if target.is_dir():
        raise CommandError(f"cannot write the {what} to {path}: it is a folder")
    if not staged:
        if not os.access(target, os.W_OK):
            raise CommandError(f"cannot write the {what} to {path}: it is not writable")
        return
    parent = target.parent
    if parent.exists() and not parent.is_dir():
        raise CommandError(f"cannot write the {what} to {path}: {parent} is not a folder")
    if not parent.is_dir():
        raise CommandError(f"cannot write the {what} to {path}: the folder {parent} does not exist")
    if target.exists() and not os.access(target, os.W_OK):
        raise CommandError(f"cannot write the {what} to {path}: the file is read-only")
    try:
        handle, probe = tempfile.mkstemp(dir=parent, prefix=f".{target.name}.", suffix=".tmp")
    except OSError as error:
        raise CommandError(f"cannot write the {what} to {path}: {error.strerror or error}") from None
    os.close(handle)
    os.unlink(probe)


def _current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_outputs(outputs: Sequence[Tuple[Path, Callable[[str], None]]]) -> None:
    """Write each output to a temporary file beside it, then move them all into place.

    An error while writing leaves every staged target as it was. An output to ``-`` is staged
    in the temporary folder and copied to standard output once every other output is in
    place; one to a device or FIFO is written through, before the others move into place.
    """
    import shutil
    import sys

    staged: List[Tuple[str, Path]] = []
    through: List[Tuple[Path, Callable[[str], None]]] = []
    mode = 0o666 & ~_current_umask()
    try:
        for path, write in outputs:
            folder: Optional[Path] = None  # the default temporary folder
            if is_stdout(path):
                target = path
            else:
                target, stage = output_target(path)
                if not stage:
                    through.append((target, write))
                    continue
                folder = target.parent
            handle, temp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=folder)
            os.close(handle)
            staged.append((temp, target))
            write(temp)
            os.chmod(temp, mode)  # mkstemp makes the file private; an output should not be
        for target, write in through:
            write(str(target))
        for temp, target in staged:
            if not is_stdout(target):
                os.replace(temp, target)
        for temp, target in staged:
            if is_stdout(target):
                sys.stdout.flush()
                with open(temp, "rb") as staged_file:
                    shutil.copyfileobj(staged_file, sys.stdout.buffer)
                sys.stdout.buffer.flush()
    finally:
        for temp, _ in staged:
            if os.path.exists(temp):
                os.unlink(temp)


#: What a spreadsheet takes for the start of a formula in a cell of text.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def keep_formulas(flag: bool = False) -> bool:
    """Whether text that a spreadsheet would run is written as it is (--keep-formulas, KESTROVE_CSV_FORMULAS)."""
    from ..bi import settings

    value = (settings.get("CSV_FORMULAS") or "escape").strip().lower()
    if value not in ("escape", "keep"):
        raise CommandError(f"KESTROVE_CSV_FORMULAS must be 'escape' or 'keep', not {value!r}")
    return flag or value == "keep"


#: Line ends of the CSV files the commands write. With CR LF, the csv module quotes a cell
#: holding a bare CR or LF, so that no reader splits a row at it.
LINE_END = "\r\n"


def inert(value: Any) -> Any:
    """``value``, with a leading ``'`` if it is text a spreadsheet would run as a formula
    (leading spaces do not stop a spreadsheet from taking it as one)."""
    if isinstance(value, str) and value.lstrip(" ").startswith(FORMULA_STARTS):
        return "'" + value
    return value


def without_formulas(frame: Any) -> Any:
    """A copy of ``frame`` in which no text cell or column name starts a spreadsheet formula.

    Such text gets a leading ``'``, which a spreadsheet shows as text and does not run; number
    columns, and ``frame`` itself, stay as they are.
    """
    import pandas as pd

    out = frame.copy(deep=False)
    for i in range(out.shape[1]):
        column = out.iloc[:, i]
        if pd.api.types.is_numeric_dtype(column) or pd.api.types.is_datetime64_any_dtype(column):
            continue
        if isinstance(column.dtype, pd.CategoricalDtype):
            column = column.astype(object)
        out.isetitem(i, column.map(inert))
    out.columns = [inert(c) for c in out.columns]
    return out


def frame_writer(frame: Any, keep: Optional[bool] = None) -> Callable[[str], None]:
    """Writes ``frame`` as CSV; text that would run as a formula escaped unless ``keep``."""
    def write(temp: str) -> None:
        shown = frame if (keep_formulas() if keep is None else keep) else without_formulas(frame)
        shown.to_csv(temp, index=False, lineterminator=LINE_END)

    return write


_DELIMITERS = ",;\t|"
_NAMES = {",": "comma", ";": "semicolon", "\t": "tab", "|": "vertical bar"}


def sniff_delimiter(path: str, encoding: str) -> Optional[str]:
    """The delimiter of a delimited text file, from its first lines; None when unclear."""
    try:
        with open(path, encoding=encoding, errors="replace", newline="") as handle:
            sample = handle.read(64 * 1024)
    except OSError:
        return None
    try:
        return csv.Sniffer().sniff(sample, delimiters=_DELIMITERS).delimiter
    except csv.Error:
        return None


def read_csv(path: str, sep: Optional[str] = None, encoding: Optional[str] = None) -> Any:
    """A delimited text file as a frame: the delimiter sniffed unless ``sep`` names it."""
    import pandas as pd

    from ..bi.engine.io import size_problem

    input_file(path)
    problem = size_problem(Path(path))
    if problem:
        raise CommandError(f"cannot read {path}: {problem}")
    encoding = encoding or "utf-8"
    try:
        "".encode(encoding)
    except LookupError:
        raise CommandError(f"--encoding {encoding!r} is not a text encoding (try utf-8, cp1252 or latin-1)") from None
    if sep is None:
        sep = sniff_delimiter(path, encoding) or ","
    try:
        frame = pd.read_csv(path, sep=sep, encoding=encoding)
    except pd.errors.EmptyDataError:
        raise CommandError(f"{path} holds no data") from None
    except UnicodeDecodeError:
        raise CommandError(
            f"cannot read {path}: it is not {encoding} text; give its encoding with --encoding (e.g. --encoding cp1252)"
        ) from None
    except (pd.errors.ParserError, ValueError) as error:
        raise CommandError(f"cannot parse {path} as CSV: {one_line(error)}") from None
    if sep != ",":
        logging.getLogger("Kestrove.cli").info("read %s with the %s as delimiter", path, _NAMES.get(sep, repr(sep)))
    return frame


def single_column_hint(frame: Any) -> str:
    """Why a column may be missing: the file was read as one column holding its delimiter."""
    if frame is None or frame.shape[1] != 1:
        return ""
    name = str(frame.columns[0])
    found = [d for d in _DELIMITERS if d in name]
    if not found:
        return ""
    return f" (the file was read as a single column '{name[:40]}'; give its delimiter with --sep)"


def add_reading_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("reading a CSV file")
    group.add_argument("--sep", metavar="CHAR", help="column delimiter (default: guessed from the file: comma, semicolon, tab or |)")
    group.add_argument("--encoding", metavar="NAME", help="text encoding, e.g. cp1252 or latin-1 (default: utf-8)")
