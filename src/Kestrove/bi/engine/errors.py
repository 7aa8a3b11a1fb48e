"""Exceptions of the modelling engine; each message says what to change."""

from __future__ import annotations


class EngineError(Exception):
    """Base class of every error that the engine raises on purpose."""


class DataError(EngineError, ValueError):
    """The input data cannot be used as given (missing column, empty frame, ...)."""


class AlgorithmError(EngineError, ValueError):
    """An unknown algorithm name, or one that does not fit the task."""


class SettingError(EngineError, ValueError):
    """A KESTROVE_ setting whose value the engine cannot use."""


class ClusterError(EngineError, RuntimeError):
    """The Dask cluster that the search was to run on cannot be reached, or failed it."""


class MissingExtraError(EngineError, ImportError):
    """An algorithm needs an optional library that is not installed."""


class SlugError(EngineError, ValueError):
    """A slug that is not of our format."""


class ModelNotFoundError(EngineError, FileNotFoundError):
    """No stored model or feature set under that slug."""


class ModelStoreError(EngineError, RuntimeError):
    """A stored model folder that cannot be trusted or read."""


class CorruptModelError(ModelStoreError):
    """The stored folder is damaged or was altered after it was written."""


class UnsafeModelError(ModelStoreError):
    """The stored file refers to types that loading would have to trust blindly."""


class IncompatibleModelError(ModelStoreError):
    """The model was saved by library versions this installation cannot load."""


class OutOfMemoryError(EngineError, MemoryError):
    """Memory ran out during the engine's work; the text says where and what to try."""


def out_of_memory(error: MemoryError, step: str) -> OutOfMemoryError:
    """The error to raise for a bare MemoryError, which usually carries no text at all."""
    return OutOfMemoryError(memory_advice(error, step))


def memory_advice(error: MemoryError, step: str = "") -> str:
    if str(error).startswith("out of memory"):
        return str(error)
    detail = f" ({error})" if str(error) else ""  # numpy says how much it tried to allocate
    where = f" while {step}" if step else ""
    return (
        f"out of memory{where}{detail}: the data, or the models fitted on it, need more memory "
        "than this machine has free; try a sample of the rows or fewer columns, KESTROVE_N_JOBS=1 "
        "so that fewer models are fitted at once, or a machine with more memory"
    )


def reason(error: BaseException) -> str:
    """What an error says, for a note in the evaluation table: its text, not its class."""
    text = " ".join(str(error).split())
    return text or "it stopped without a message"
