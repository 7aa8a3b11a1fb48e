"""Reading input data: a DataFrame as it is, or a data file chosen by its extension."""

from __future__ import annotations

import logging
import os
import sys
from collections import Counter
from pathlib import Path
from typing import Any, Optional

import numpy as np
import pandas as pd

from .errors import DataError, MissingExtraError

logger = logging.getLogger(__name__)

_READERS = {
    ".csv": "csv",
    ".tsv": "tsv",
    ".tab": "tsv",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".json": "json",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
}


def read_table(data: Any, what: str) -> pd.DataFrame:
    """The rows of ``data`` as a DataFrame with text column names.

    ``what`` names the argument in error messages ("train_data", "test_data", ...).
    """
    if isinstance(data, pd.DataFrame):
        frame = data
    elif isinstance(data, (str, os.PathLike)):
        frame = _read_file(Path(data), what)
    else:
        raise TypeError(
            f"{what} must be a pandas DataFrame or the path of a data file, "
            f"not {type(data).__name__}"
        )
    if frame.shape[1] == 0:
        raise DataError(f"{what} has no columns")
    if frame.shape[0] == 0:
        raise DataError(f"{what} has no rows")
    names = [str(c) for c in frame.columns]
    # Counted in one pass: a header of a million names is checked as fast as it is read.
    duplicates = sorted(n for n, times in Counter(names).items() if times > 1)
    if duplicates:
        raise DataError(f"{what} has duplicate column names: {', '.join(duplicates)}")
    if list(frame.columns) != names:
        frame = frame.set_axis(names, axis=1)
    infinite = _infinite_columns(frame)
    if infinite:
        # Checked here, once, so no estimator fails on them with its own message.
        raise DataError(
            f"{what} holds infinite values (inf or -inf) in the column{'s' if len(infinite) > 1 else ''} "
            f"{', '.join(infinite)}; replace them with finite numbers, or leave those cells empty "
            "to have them treated as missing"
        )
    return frame


def _infinite_columns(frame: pd.DataFrame) -> list:
    numeric = frame.select_dtypes(include="number")
    if numeric.shape[1] == 0:
        return []
    found = np.isinf(numeric.to_numpy(dtype="float64", na_value=np.nan)).any(axis=0)
    return [str(name) for name, bad in zip(numeric.columns, found) if bad]


#: Bytes of memory a byte of data file may take once read and prepared: a sparse numeric CSV
#: of mostly empty cells takes 7 times its size as a frame, before the engine's copies.
MEMORY_PER_FILE_BYTE = 8
_MB = 1 << 20


def _meminfo_available() -> Optional[int]:
    try:
        with open("/proc/meminfo") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _cgroup_room() -> Optional[int]:
    """What this process's memory cgroups still allow: the tightest limit less its usage."""
    try:
        with open("/proc/self/cgroup") as handle:
            lines = handle.read().splitlines()
    except OSError:
        return None
    root = Path("/sys/fs/cgroup")
    room = None
    for line in lines:
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        if fields[1] == "":  # v2
            base, names = root, ("memory.max", "memory.current")
        elif "memory" in fields[1].split(","):  # v1
            base, names = root / "memory", ("memory.limit_in_bytes", "memory.usage_in_bytes")
        else:
            continue
        folder = base / fields[2].lstrip("/")
        while True:
            try:
                limit, used = (int((folder / name).read_text().strip()) for name in names)
                left = max(0, limit - used)
                room = left if room is None else min(room, left)
            except (OSError, ValueError):  # no such files, or "max": no limit here
                pass
            if folder == base or folder == folder.parent:
                break
            folder = folder.parent
    return room


def _windows_available() -> Optional[int]:
    if sys.platform != "win32":  # the kernel32 call below exists on Windows alone
        return None
    import ctypes

    class MemoryStatus(ctypes.Structure):
        _fields_ = [("dwLength", ctypes.c_ulong), ("dwMemoryLoad", ctypes.c_ulong),
                    ("ullTotalPhys", ctypes.c_ulonglong), ("ullAvailPhys", ctypes.c_ulonglong),
                    ("ullTotalPageFile", ctypes.c_ulonglong), ("ullAvailPageFile", ctypes.c_ulonglong),
                    ("ullTotalVirtual", ctypes.c_ulonglong), ("ullAvailVirtual", ctypes.c_ulonglong),
                    ("ullAvailExtendedVirtual", ctypes.c_ulonglong)]

    status = MemoryStatus()
    status.dwLength = ctypes.sizeof(MemoryStatus)
    if not ctypes.windll.kernel32.GlobalMemoryStatusEx(ctypes.byref(status)):
        return None
    # A 32-bit process cannot use more than its address space, whatever the machine has.
    return min(status.ullAvailPhys, status.ullAvailVirtual)


def available_memory() -> Optional[int]:
    """Bytes of memory this process can still take, or None where that cannot be found."""
    if sys.platform == "win32":
        try:
            return _windows_available()
        except (OSError, AttributeError, ValueError):
            return None
    found = _meminfo_available()
    if found is None:
        try:  # free pages only (the page cache not counted): errs towards refusing less
            found = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        except (AttributeError, ValueError, OSError):
            found = None
    room = _cgroup_room()
    if room is not None:
        found = room if found is None else min(found, room)
    return found


def input_limit() -> Optional[int]:
    """The largest data file read, in bytes: ``KESTROVE_MAX_INPUT_MB``, or the memory available
    over ``MEMORY_PER_FILE_BYTE``; None when neither is known."""
    from .. import settings

    configured = settings.get("MAX_INPUT_MB")
    if configured is not None:
        try:
            megabytes = float(configured)
        except ValueError:
            megabytes = float("nan")
        if not megabytes >= 0:
            raise ValueError(f"KESTROVE_MAX_INPUT_MB must be a number of megabytes, not {configured!r}")
        return int(megabytes * _MB)
    memory = available_memory()
    return None if memory is None else memory // MEMORY_PER_FILE_BYTE


def _size_text(size: int) -> str:
    for unit, scale in (("GB", 1 << 30), ("MB", _MB), ("KB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:,.1f} {unit}"
    return f"{size} bytes"


#: Bytes a value of each Parquet physical type takes once read (text: its stored bytes).
_PARQUET_WIDTHS = {"BOOLEAN": 1, "INT32": 4, "FLOAT": 4, "INT64": 8, "DOUBLE": 8, "INT96": 12}


def _parquet_read_size(path: Path) -> Optional[int]:
    """Bytes the rows of a Parquet file take once read, from its footer: rows times each
    column's width, or the row groups' uncompressed size where that is larger (text)."""
    try:
        import pyarrow.parquet as pq

        meta = pq.ParquetFile(path).metadata
        schema = meta.schema
        width = sum(_PARQUET_WIDTHS.get(schema.column(i).physical_type, 0) for i in range(meta.num_columns))
        stored = sum(meta.row_group(i).total_byte_size for i in range(meta.num_row_groups))
    except ImportError:
        return None
    except Exception as error:  # not a Parquet footer: the reader says what is wrong
        logger.debug("no Parquet footer read from %s: %s", path, error)
        return None
    return max(meta.num_rows * width, stored)


def size_problem(path: Path) -> Optional[str]:
    """Why the data file ``path`` is too large to read into the memory left, or cannot be
    sized before it is read; None if neither."""
    import stat

    try:
        status = path.stat()
    except OSError:
        return None  # the reader says what is wrong with it
    if stat.S_ISDIR(status.st_mode):
        return None
    if not stat.S_ISREG(status.st_mode):
        # A device or FIFO says nothing of what it holds (/dev/zero never ends).
        return (f"'{path.name}' is not a regular file but a device, FIFO or socket, whose size cannot "
                "be checked before reading it; copy the data to a file first")
    limit = input_limit()
    if limit is None:
        logger.debug("available memory unknown: %s is read without a size check", path)
        return None
    from .. import settings

    source = ("that KESTROVE_MAX_INPUT_MB allows" if settings.get("MAX_INPUT_MB") is not None else
              f"that the free memory allows (a file may take {MEMORY_PER_FILE_BYTE} times its size once read)")
    advice = "use a sample of its rows or fewer columns, or set KESTROVE_MAX_INPUT_MB"
    size = status.st_size
    if size > limit:
        return f"the file '{path.name}' is {_size_text(size)}, more than the {_size_text(limit)} {source}; {advice}"
    if _READERS.get(path.suffix.lower()) == "parquet":
        # A compressed file can hold far more than its size: its footer says how much.
        read = _parquet_read_size(path)
        if read is not None and read > limit:
            return (f"the file '{path.name}' holds {_size_text(read)} of values once read "
                    f"({_size_text(size)} compressed), more than the {_size_text(limit)} {source}; {advice}")
    return None


def _read_file(path: Path, what: str) -> pd.DataFrame:
    if path.exists():
        problem = size_problem(path)  # before reading: a file larger than memory would end the process
        if problem:
            raise DataError(f"{what}: {problem}")
    kind = _READERS.get(path.suffix.lower())
    if kind is None:
        known = ", ".join(sorted(_READERS))
        raise DataError(
            f"{what}: cannot read '{path.name}': unsupported file type "
            f"'{path.suffix or '(none)'}'; use one of {known}"
        )
    if not path.is_file():
        raise FileNotFoundError(f"{what}: no such data file: {path}")
    logger.debug("reading %s as %s", path, kind)
    try:
        if kind == "csv":
            return pd.read_csv(path)
        if kind == "tsv":
            return pd.read_csv(path, sep="\t")
        if kind == "parquet":
            return _read_parquet(path)
        if kind == "jsonl":
            return pd.read_json(path, lines=True)
        try:
            return pd.read_json(path)
        except ValueError:
            # One JSON object per line is common enough to accept under .json too.
            return pd.read_json(path, lines=True)
    except pd.errors.EmptyDataError:
        raise DataError(f"{what}: the file '{path.name}' holds no data") from None
    except (ValueError, pd.errors.ParserError, UnicodeDecodeError) as exc:
        raise DataError(f"{what}: cannot read '{path.name}' as {kind}: {exc}") from exc


def _read_parquet(path: Path) -> pd.DataFrame:
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        raise MissingExtraError(
            "reading Parquet files needs pyarrow: pip install \"Kestrove[parquet]\""
        ) from None
    return pd.read_parquet(path)
