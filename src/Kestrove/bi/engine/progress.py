"""What a training run tells while it runs: a bar on a terminal, and a log line per step.

The lines go to this module's logger at INFO (``Kestrove.bi.engine.progress``): a caller sees
them once it configures logging, and silences them by that logger's level. The bar is drawn
on standard error when it is a terminal, unless ``KESTROVE_PROGRESS`` is ``0``; tqdm is
imported only then.
"""

from __future__ import annotations

import contextlib
import logging
import sys
import threading
from contextvars import ContextVar
from typing import Any, Iterator, List, Optional

logger = logging.getLogger(__name__)

#: Seconds between redraws of the bar while one step runs (the time used keeps moving).
REDRAW_S = 0.5
BAR_COLUMNS = 16


#: Set by the command line for its run: False keeps the bar off (--quiet, --verbose); None
#: leaves it to the setting and the terminal.
bar_allowed: Optional[bool] = None


def bar_wanted() -> bool:
    from .. import settings

    if bar_allowed is False:
        return False
    given = (settings.get("PROGRESS") or "").strip().lower()
    if given in ("0", "off", "false", "no"):
        return False
    return bool(getattr(sys.stderr, "isatty", lambda: False)())


def _size() -> tuple:
    import os

    try:
        return tuple(os.get_terminal_size(sys.stderr.fileno()))
    except (OSError, ValueError, AttributeError):
        return 0, 0


def _figure(evaluation: Any, metric: Optional[str]) -> Optional[float]:
    if evaluation is None or metric is None:
        return None
    for scores in (evaluation.cv, evaluation.holdout):
        value = (scores or {}).get(metric)
        if isinstance(value, (int, float)) and value == value:
            return float(value)
    return None


class Reporter:
    """The progress of one training run: its step, the time used of its budget, the best so far."""

    def __init__(self, clock: Any = None, metric: Optional[str] = None) -> None:
        self.clock = clock
        self.metric = metric
        self.current = "preparing"
        self.best: Any = None
        self.done = 0
        self.total = 0
        self.bar: Any = None
        self._stop = threading.Event()
        self._redraw: Optional[threading.Thread] = None
        if bar_wanted():
            from tqdm.auto import tqdm

            # A terminal that reports no size (a fresh pseudo-terminal) would hide the bar.
            width, height = _size()
            self.bar = tqdm(total=None, desc="", file=sys.stderr, leave=False,
                            dynamic_ncols=width > 0, ncols=None if width > 0 else 100,
                            nrows=None if height > 0 else 24,
                            bar_format="Training {n_fmt}/{total_fmt} {bar:%d} {desc}" % BAR_COLUMNS)
            self._show()
            _bars.append(self.bar)
            self._redraw = threading.Thread(target=self._redraw_loop, name="kestrove-progress", daemon=True)
            self._redraw.start()

    # What a reader is told

    def used(self) -> str:
        if self.clock is None:
            return ""
        return f"{self.clock.elapsed():.0f} of {self.clock.seconds:.0f} s"

    def best_text(self, named: bool = True) -> str:
        value = _figure(self.best, self.metric)
        if value is None:
            return ""
        return f"best {self.metric} {value:.4g}" + (f" ({self.best.algorithm})" if named else "")

    def _postfix(self, width: Optional[int] = None) -> str:
        """The bar's text; within ``width`` columns of the whole line, the step's name gives
        way first and then the best one's name, so that the figures are never cut."""
        text = " | ".join(part for part in (self.current, self.used(), self.best_text()) if part)
        if width is None:
            return text
        room = width - len(f"Training {self.done}/{self.total} ") - BAR_COLUMNS - 2
        if len(text) <= room:
            return text
        tail = " | ".join(part for part in (self.used(), self.best_text(named=False)) if part)
        if len(tail) + 3 >= room:
            return self.best_text(named=False) or tail
        name_room = room - len(tail) - 3
        name = self.current if len(self.current) <= name_room else self.current[: max(1, name_room - 3)] + "..."
        return f"{name} | {tail}"

    def _show(self, refresh: bool = True) -> None:
        if self.bar is not None:
            width = _size()[0] or self.bar.ncols or 100
            self.bar.set_description_str(self._postfix(width), refresh=refresh)

    def _redraw_loop(self) -> None:
        while not self._stop.wait(REDRAW_S):
            try:
                self._show()
            except Exception:  # a closed stream ends the redraws, not the run
                return

    # What the run reports

    def add_steps(self, count: int) -> None:
        self.total += count
        if self.bar is not None:
            self.bar.total = self.total
            self._show()

    def fitting(self, name: str) -> None:
        """Step ``name`` starts now."""
        self.current = name
        self.done += 1
        if self.bar is not None:
            self.bar.update()
            self._show()  # drawn now: tqdm's own redraw waits out its interval, and a step can be shorter
        of = f" of {self.total}" if self.total >= self.done else ""
        used = f"; {self.used()} used" if self.clock is not None else ""
        best = f"; {self.best_text()}" if self.best_text() else ""
        logger.info("step %d%s: %s%s%s", self.done, of, name, used, best)

    def last(self, name: str) -> None:
        """Step ``name``, the run's announced last one, starts now (steps the search did
        not reach are passed over)."""
        if self.done < self.total - 1:
            if self.bar is not None:
                self.bar.update(self.total - 1 - self.done)
            self.done = self.total - 1
        self.fitting(name)

    def evaluated(self, evaluation: Any, best: Any) -> None:
        self.best = best
        self._show()

    def close(self) -> None:
        self._stop.set()
        if self._redraw is not None:
            self._redraw.join()
        if self.bar is not None:
            if self.bar in _bars:
                _bars.remove(self.bar)
            self.bar.close()
            self.bar = None


_bars: List[Any] = []  # the bars on the terminal now


@contextlib.contextmanager
def writing() -> Iterator[None]:
    """Clears the bar for a line written to the terminal, and draws it again after."""
    if not _bars:
        yield
        return
    with type(_bars[-1]).external_write_mode(file=sys.stderr):
        yield


# Per thread (and task): runs in two threads of one process each have their own.
_current: ContextVar[Optional[Reporter]] = ContextVar("kestrove_progress", default=None)


@contextlib.contextmanager
def run(clock: Any, metric: Optional[str]) -> Iterator[Reporter]:
    """The progress of a training run, shown until it ends."""
    reporter = Reporter(clock, metric)
    token = _current.set(reporter)
    try:
        yield reporter
    finally:
        _current.reset(token)
        reporter.close()


def current() -> Optional[Reporter]:
    return _current.get()


class Steps:
    """The search's steps within the run's progress (a run of its own outside one)."""

    def __init__(self, total: int) -> None:
        outer = _current.get()
        self._own = outer is None
        self.reporter = Reporter() if outer is None else outer
        self.reporter.add_steps(total)

    def __enter__(self) -> "Steps":
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._own:
            self.reporter.close()

    def set_postfix_str(self, name: str) -> None:
        self.reporter.fitting(name)

    def update(self) -> None:
        """Counted by ``set_postfix_str``, which names the step as it starts."""

    def evaluated(self, evaluation: Any, best: Any) -> None:
        self.reporter.evaluated(evaluation, best)


def evaluated(evaluation: Any, best: Any) -> None:
    """A step's evaluation came in; ``best`` is the best so far."""
    reporter = _current.get()
    if reporter is not None:
        reporter.evaluated(evaluation, best)
