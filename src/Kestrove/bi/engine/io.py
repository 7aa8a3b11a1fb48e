"""Reading input data: a DataFrame as it is, or a data file chosen by its extension."""

from __future__ import annotations

import logging
import os
from pathlib import Path
from typing import Any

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
    duplicates = sorted({n for n in names if names.count(n) > 1})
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


def _read_file(path: Path, what: str) -> pd.DataFrame:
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
