"""Validated entries that the jobs hand to the data layer."""

from __future__ import annotations

from typing import Literal, Optional

from pydantic import AwareDatetime, BaseModel, ConfigDict, field_validator

from .master_helper import readable_text


class LogCreate(BaseModel):
    """One job-log entry, checked before anything reaches the database.

    Validation is strict: a value of the wrong type is refused, never coerced (``"1"`` or
    ``True`` is not a valid ``units``, an ISO text is not a datetime). Times must carry a
    timezone, so a stored row never depends on a machine's local clock.

    The file name is the one exception: it is whatever the caller named its data, so it is
    stored as readable text (see :func:`readable_text`) rather than refused, and the run
    keeps its row.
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

    @field_validator("file_name", mode="before")
    @classmethod
    def _file_name_as_text(cls, value: object) -> object:
        return None if value is None else readable_text(value)
