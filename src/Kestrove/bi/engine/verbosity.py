"""Whether the engine speaks during a fit of the estimators: by default it is silent.

The choice holds per thread and task (a context variable), not process-wide: a silent fit in
one thread does not mute a job, or a verbose fit, in another. Its log records are dropped at
the loggers of the package, so that no handler of the caller's sees them; a verbose fit
lowers the engine's loggers to INFO for its span, and the records that lowering lets through
from outside such a fit are dropped again, so that others see what they saw before.
"""

from __future__ import annotations

import contextlib
import logging
import sys
import threading
from contextvars import ContextVar
from typing import Iterator, Optional

PACKAGE = "Kestrove"
ENGINE = "Kestrove.bi.engine"

# None outside an estimator's fit; else whether that fit speaks.
_speaking: ContextVar[Optional[bool]] = ContextVar("kestrove_speaking", default=None)

_lock = threading.Lock()
_loud_fits = 0
_engine_level = logging.NOTSET  # the engine logger's own level before verbose fits lowered it
_floor = logging.WARNING  # the level that logger had in effect then
_handler: Optional[logging.Handler] = None


def _ours(name: str) -> bool:
    return name == PACKAGE or name.startswith(PACKAGE + ".")


class _Gate(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        speaking = _speaking.get()
        if speaking is not None:
            return speaking
        # Outside the estimators' fits: what the logger's level let through before.
        lowered = _loud_fits and (record.name == ENGINE or record.name.startswith(ENGINE + "."))
        return not lowered or record.levelno >= _floor


_GATE = _Gate()


def cover() -> None:
    """Put the gate on every logger of the package made so far (and on later ones when
    called again); a logger's filters see only the records made at it, hence each."""
    found = [logging.getLogger(name) for name, item in list(logging.Logger.manager.loggerDict.items())
             if isinstance(item, logging.Logger) and _ours(name)]
    for logger in [logging.getLogger(PACKAGE), logging.getLogger(ENGINE), *found]:
        if _GATE not in logger.filters:
            logger.addFilter(_GATE)


class _Heard(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        return bool(_speaking.get())


def _lower() -> None:
    global _loud_fits, _engine_level, _floor, _handler
    with _lock:
        if not _loud_fits:
            engine = logging.getLogger(ENGINE)
            _engine_level, _floor = engine.level, engine.getEffectiveLevel()
            if _floor > logging.INFO:
                engine.setLevel(logging.INFO)
            if not logging.getLogger().handlers:
                # Nothing is set up to show the lines: standard error shows them.
                _handler = logging.StreamHandler(sys.stderr)
                _handler.setFormatter(logging.Formatter("%(message)s"))
                _handler.addFilter(_Heard())
                logging.getLogger(PACKAGE).addHandler(_handler)
        _loud_fits += 1


def _restore() -> None:
    global _loud_fits, _handler
    with _lock:
        _loud_fits -= 1
        if not _loud_fits:
            logging.getLogger(ENGINE).setLevel(_engine_level)
            if _handler is not None:
                logging.getLogger(PACKAGE).removeHandler(_handler)
                _handler = None


@contextlib.contextmanager
def fitting(verbose: bool) -> Iterator[None]:
    """The span of one fit: silent, or with the engine's INFO lines and progress bar."""
    cover()
    token = _speaking.set(bool(verbose))
    if verbose:
        _lower()
    try:
        yield
    finally:
        if verbose:
            _restore()
        _speaking.reset(token)
        cover()  # the loggers of modules that the fit imported, for the next fit
