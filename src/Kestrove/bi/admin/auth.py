"""Users and their access tokens.

A token is 256 random bits from :mod:`secrets`, shown to its owner once when issued. The
database keeps only its SHA-256 digest, so a copy of the database lets no one act as a
user. These functions work inside the caller's session: they flush, the caller commits.
"""

from __future__ import annotations

import hashlib
import logging
import secrets
from contextvars import ContextVar
from datetime import datetime, timedelta
from typing import List, Optional, Tuple

from sqlalchemy import select
from sqlalchemy.orm import Session

from ..master_helper import get_current_time
from ..models import AccessToken, User

logger = logging.getLogger(__name__)

#: Random bytes in a token: 256 bits.
TOKEN_BYTES = 32

#: The user id of the job running in this thread or task: each run of a job sets it in a
#: context of its own, so what the engine stores names that job's user and no other. None
#: outside a job (the engine called directly).
JOB_USER: ContextVar[Optional[int]] = ContextVar("kestrove_job_user", default=None)


def job_username(db: Session) -> Optional[str]:
    """The user name of the job running here, or None outside a job."""
    user_id = JOB_USER.get()
    if user_id is None:
        return None
    return db.scalar(select(User.username).where(User.user_id == user_id))


class InvalidTokenError(PermissionError):
    """An access token was refused. The text says why, never what the token was."""

    def __init__(self, reason: str) -> None:
        super().__init__(f"access token refused: {reason}")
        self.reason = reason


def token_digest(token: str) -> str:
    """The SHA-256 digest of a token, as the hex text kept in the database."""
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def create_user(db: Session, email: str, username: str, *, is_active: bool = True) -> User:
    """Add a user; returns the new row, with ``user_id`` assigned."""
    if not isinstance(email, str) or "@" not in email or any(c.isspace() or ord(c) < 32 for c in email):
        raise ValueError("an e-mail address needs an '@' and no spaces or control characters")
    if not isinstance(username, str) or not username.strip():
        raise ValueError("a user name must be non-empty text")
    user = User(email=email, username=username, is_active=is_active)
    db.add(user)
    db.flush()
    logger.info("created user %d (%s)", user.user_id, username)
    return user


def issue_token(
    db: Session,
    user_id: int,
    *,
    expires_at: Optional[datetime] = None,
    expires_in: Optional[timedelta] = None,
) -> Tuple[str, AccessToken]:
    """Issue a token to a user. Returns the token text, which is not kept anywhere, and its record.

    ``expires_at`` (a timezone-aware time) or ``expires_in`` (from now) set an expiry;
    without either the token is valid until revoked.
    """
    if expires_at is not None and expires_in is not None:
        raise ValueError("give expires_at or expires_in, not both")
    now = get_current_time()
    if expires_in is not None:
        expires_at = now + expires_in
    if expires_at is not None:
        if expires_at.tzinfo is None:
            raise ValueError("expires_at must be timezone-aware")
        if expires_at <= now:
            raise ValueError("expires_at lies in the past")
    if db.get(User, user_id) is None:
        raise LookupError(f"no user with user_id {user_id}")
    token = secrets.token_urlsafe(TOKEN_BYTES)
    while token.startswith("-"):  # after --token on a command line it would read as an option
        token = secrets.token_urlsafe(TOKEN_BYTES)
    record = AccessToken(user_id=user_id, token_digest=token_digest(token), created_at=now, expires_at=expires_at)
    db.add(record)
    db.flush()
    logger.info("issued access token %d to user %d", record.token_id, user_id)
    return token, record


def list_tokens(db: Session, user_id: Optional[int] = None) -> List[AccessToken]:
    """The token records of one user, or of everyone, oldest first."""
    query = select(AccessToken).order_by(AccessToken.token_id)
    if user_id is not None:
        query = query.where(AccessToken.user_id == user_id)
    return list(db.scalars(query))


def revoke_token(db: Session, token_id: int) -> AccessToken:
    """Revoke a token for good; revoking it again keeps the first revocation time."""
    record = db.get(AccessToken, token_id)
    if record is None:
        raise LookupError(f"no access token with token_id {token_id}")
    if record.revoked_at is None:
        record.revoked_at = get_current_time()
        db.flush()
        logger.info("revoked access token %d", token_id)
    return record


def verify_token(token: object, db: Session) -> AccessToken:
    """The record of a valid token: known, not revoked, not expired, of an active user.

    Anything else, including a token that is not text, raises :class:`InvalidTokenError`.
    So does an instance of a ``str`` subclass: the job log takes a plain ``str`` only, and
    a subclass can change what comparing, hashing or encoding the token does.
    """
    if token is None:
        raise InvalidTokenError("no access token given")
    if type(token) is not str:
        if isinstance(token, str):
            raise InvalidTokenError(
                f"the access token must be a plain str, not an instance of the subclass {type(token).__name__}; "
                "pass str(token)"
            )
        raise InvalidTokenError("the access token is not text")
    if not token:
        raise InvalidTokenError("no access token given")
    try:
        digest = token_digest(token)
    except UnicodeEncodeError:
        raise InvalidTokenError("unknown token") from None
    row = db.execute(
        select(AccessToken, User.is_active).join(User).where(AccessToken.token_digest == digest)
    ).one_or_none()
    if row is None:
        raise InvalidTokenError("unknown token")
    record, user_active = row
    if record.revoked_at is not None:
        reason = "revoked"
    elif record.expires_at is not None and record.expires_at <= get_current_time():
        reason = "expired"
    elif not user_active:
        reason = "its user is inactive"
    else:
        return record
    logger.info("access token %d refused: %s", record.token_id, reason)
    raise InvalidTokenError(reason)
