"""How many threads the engine may run: the cores that this process may use.

The native thread pools (BLAS, OpenMP) are held to the budget as well: on a shared machine
or inside a CPU-limited container, starting a thread per installed core only makes them
wait on each other. Small fits run on one thread (their pools would spend more time
waking threads than working); cross-validation folds share the budget side by side.
"""

from __future__ import annotations

import contextlib
import logging
import math
import os
from pathlib import Path
from typing import Iterator, List, Optional

from .errors import SettingError

logger = logging.getLogger(__name__)

CGROUP_ROOT = Path("/sys/fs/cgroup")
PROC_CGROUP = Path("/proc/self/cgroup")


def _read(path: Path) -> Optional[str]:
    try:
        return path.read_text().strip()
    except (OSError, UnicodeDecodeError):
        return None


def _quota(text: Optional[str], period_text: Optional[str] = None) -> Optional[int]:
    """Whole cores from a quota and its period (cgroup v2 gives both on one line)."""
    if not text:
        return None
    parts = text.split()
    quota = parts[0]
    period = parts[1] if len(parts) > 1 else period_text
    try:
        quota_us, period_us = int(quota), int(period or "")
    except ValueError:  # "max", or no period: no limit
        return None
    if quota_us <= 0 or period_us <= 0:
        return None
    return max(1, math.ceil(quota_us / period_us))


def _own_cgroups() -> Iterator[Path]:
    """The folders of this process's cgroups and of their parents, nearest first."""
    lines = (_read(PROC_CGROUP) or "").splitlines()
    seen = set()
    for line in lines:
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        controllers, relative = fields[1], fields[2].lstrip("/")
        if controllers == "":
            bases = [CGROUP_ROOT]
        elif "cpu" in controllers.split(","):
            bases = [CGROUP_ROOT / "cpu", CGROUP_ROOT / "cpu,cpuacct", CGROUP_ROOT / controllers]
        else:
            continue
        for base in bases:
            folder = base / relative if relative else base
            while True:
                if folder not in seen:
                    seen.add(folder)
                    yield folder
                if folder == base:
                    break
                folder = folder.parent
    for base in (CGROUP_ROOT, CGROUP_ROOT / "cpu", CGROUP_ROOT / "cpu,cpuacct"):
        if base not in seen:
            yield base


def cgroup_cores() -> Optional[int]:
    """The CPU quota of this process's cgroups in whole cores, or None without a readable one."""
    found: List[int] = []
    for folder in _own_cgroups():
        v2 = _quota(_read(folder / "cpu.max"))
        v1 = _quota(_read(folder / "cpu.cfs_quota_us"), _read(folder / "cpu.cfs_period_us"))
        found.extend(q for q in (v2, v1) if q is not None)
    return min(found) if found else None


def machine_cores() -> int:
    """Cores this process may run on: its affinity mask, then its cgroup's CPU quota."""
    count = os.cpu_count() or 1
    affinity = getattr(os, "sched_getaffinity", None)
    if affinity is not None:
        try:
            count = len(affinity(0)) or count
        except OSError:
            pass
    quota = cgroup_cores()
    if quota is not None:
        count = min(count, quota)
    return max(1, count)


def available() -> int:
    """Threads the engine may run at once: KESTROVE_N_JOBS, else the cores it may use."""
    from .. import settings

    given = settings.get("N_JOBS")
    if given is None:
        return machine_cores()
    try:
        value = int(given.strip())
    except ValueError:
        value = 0
    if value < 1:
        raise SettingError(f"KESTROVE_N_JOBS must be a whole number of threads, 1 or more, not {given!r}")
    return value


# Below this many rows a fit gets one thread.
THREADED_ROWS = 5_000


def for_rows(rows: int) -> int:
    """Threads worth giving one fit on ``rows`` rows."""
    return available() if rows >= THREADED_ROWS else 1


@contextlib.contextmanager
def limit_to(count: int) -> Iterator[int]:
    """Hold the native thread pools of the calling thread to ``count`` threads."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=max(1, count)):
        yield count


@contextlib.contextmanager
def limit() -> Iterator[int]:
    """Hold the native thread pools (BLAS, OpenMP) to the engine's thread budget."""
    from threadpoolctl import threadpool_limits

    count = available()
    logger.debug("running on at most %d threads", count)
    with threadpool_limits(limits=count):
        yield count
