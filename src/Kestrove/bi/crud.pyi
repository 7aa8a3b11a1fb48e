"""Job log and record queries over an ORM session that the caller opens and ends."""

from datetime import timedelta as timedelta
from typing import Any, Optional

from sqlalchemy.orm import Session as Session

from . import models as models
from . import schemas as schemas
from .master_helper import get_current_time as get_current_time

def add_log(db: Session, token: Optional[str], log: schemas.LogCreate) -> int:
    """Add one job-log row built from the entry's fields, flush it, and return its log_id."""

def user_table_query(db: Session, **kwargs: Any) -> Optional[models.User]:
    """The first User whose email, username or user_id matches (datapoint='all'), or None."""

def get_active_outlook_refresh_token_record(db: Session) -> Optional[models.OutlookRefreshToken]:
    """The OutlookRefreshToken row marked active, or None (also when the query fails)."""
