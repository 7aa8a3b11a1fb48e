"""The time budget of a training run: from KESTROVE_TIME_BUDGET, or picked from the data's size."""

from __future__ import annotations

import logging
import time
from typing import Optional, Tuple

from .errors import SettingError

logger = logging.getLogger(__name__)

# The default grows with the number of cells: small data finishes its whole plan long
# before, 10^6 rows by 10 columns get about four minutes.
DEFAULT_MIN_S = 60.0
DEFAULT_MAX_S = 900.0
CELLS_PER_SECOND = 50_000


def default_budget(rows: int, columns: int) -> float:
    return float(min(DEFAULT_MAX_S, max(DEFAULT_MIN_S, DEFAULT_MIN_S + rows * columns / CELLS_PER_SECOND)))


def chosen_budget(rows: int, columns: int) -> Tuple[float, str]:
    """Seconds the whole run may take (KESTROVE_TIME_BUDGET, else the size-based default)
    and the line that tells the user so, for the caller to log once the data is checked."""
    from .. import settings

    given = settings.get("TIME_BUDGET")
    if given is None:
        seconds = default_budget(rows, columns)
        return seconds, (f"time budget {seconds:.0f} s, picked for {rows} rows by {columns} "
                         "columns (set KESTROVE_TIME_BUDGET to choose another)")
    try:
        seconds = float(given.strip())
    except ValueError:
        seconds = float("nan")
    if not seconds > 0 or seconds == float("inf"):
        raise SettingError(f"KESTROVE_TIME_BUDGET must be a number of seconds above 0, not {given!r}")
    return seconds, f"time budget {seconds:g} s, as given"


def time_budget(rows: int, columns: int) -> float:
    """Seconds the whole run may take: KESTROVE_TIME_BUDGET, else the size-based default."""
    seconds, said = chosen_budget(rows, columns)
    logger.info("%s", said)
    return seconds


class Timer:
    """Where the engine reads the time of every measurement and deadline it decides from:
    the process's monotonic clock. A test puts another in ``timer`` (one whose time moves by
    fixed amounts) so that those decisions do not hang on the machine's speed."""

    def now(self) -> float:
        return time.perf_counter()


timer = Timer()


def now() -> float:
    """Seconds on the engine's clock, for differences only."""
    return timer.now()


class Clock:
    """Seconds spent and left of a budget that started when the clock was made."""

    def __init__(self, seconds: float, started: Optional[float] = None):
        self.seconds = seconds
        self.started = now() if started is None else started

    def elapsed(self) -> float:
        return now() - self.started

    def left(self) -> float:
        return self.seconds - self.elapsed()
