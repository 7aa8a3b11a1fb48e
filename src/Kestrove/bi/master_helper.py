"""Small helpers shared by the jobs and the data layer; imports nothing heavy."""

from __future__ import annotations

from datetime import datetime, timezone


def get_current_time() -> datetime:
    """The current time as a timezone-aware UTC datetime."""
    return datetime.now(timezone.utc)
