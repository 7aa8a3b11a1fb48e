"""The files a command reads and writes: checked before the work, written all or nothing."""

from __future__ import annotations

import os
import tempfile
from pathlib import Path
from typing import Any, Callable, List, Sequence, Tuple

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


def check_writable(path: Path, what: str) -> None:
    """Fail now, before any work, if ``path`` cannot be written."""
    if path.is_dir():
        raise CommandError(f"cannot write the {what} to {path}: it is a folder")
    parent = path.parent
    if parent.exists() and not parent.is_dir():
        raise CommandError(f"cannot write the {what} to {path}: {parent} is not a folder")
    if not parent.is_dir():
        raise CommandError(f"cannot write the {what} to {path}: the folder {parent} does not exist")
    if path.exists() and not os.access(path, os.W_OK):
        raise CommandError(f"cannot write the {what} to {path}: the file is read-only")
    try:
        handle, probe = tempfile.mkstemp(dir=parent, prefix=f".{path.name}.", suffix=".tmp")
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

    An error while writing leaves every target as it was.
    """
    staged: List[Tuple[str, Path]] = []
    mode = 0o666 & ~_current_umask()
    try:
        for path, write in outputs:
            handle, temp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
            os.close(handle)
            staged.append((temp, path))
            write(temp)
            os.chmod(temp, mode)  # mkstemp makes the file private; an output should not be
        for temp, path in staged:
            os.replace(temp, path)
    finally:
        for temp, _ in staged:
            if os.path.exists(temp):
                os.unlink(temp)


def frame_writer(frame: Any) -> Callable[[str], None]:
    def write(temp: str) -> None:
        frame.to_csv(temp, index=False)

    return write


def read_csv(path: str) -> Any:
    import pandas as pd

    input_file(path)
    try:
        return pd.read_csv(path)
    except pd.errors.EmptyDataError:
        raise CommandError(f"{path} holds no data") from None
    except UnicodeDecodeError:
        raise CommandError(f"cannot parse {path} as CSV: it is not UTF-8 text") from None
    except (pd.errors.ParserError, ValueError) as error:
        raise CommandError(f"cannot parse {path} as CSV: {one_line(error)}") from None
