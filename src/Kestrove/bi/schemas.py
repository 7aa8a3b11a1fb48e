"""Validated entries that the jobs hand to the data layer."""

from __future__ import annotations

from typing import Literal, Optional

from pydantic import AwareDatetime, BaseModel, ConfigDict


class LogCreate(BaseModel):
    """One job-log entry, checked before anything reaches the database.

    Validation is strict: a value of the wrong type is refused, never coerced (``"1"`` or
    ``True`` is not a valid ``units``, an ISO text is not a datetime). Times must carry a
    timezone, so a stored row never depends on a machine's local clock.
    """

    model_config = ConfigDict(strict=True, extra="forbid")

    request_type: str
    units: int
    request_datetime: AwareDatetime
    response_datetime: AwareDatetime
    file_name: Optional[str]
    file_size: Optional[str]
    token_id: Optional[int]
    user_id: Optional[int]
    platform: str
    run_status: Literal["success", "failure"]
