"""ORM models of the application database: job log, users, access tokens, mail tokens."""

from __future__ import annotations

import uuid
from contextvars import ContextVar
from datetime import datetime, timezone
from typing import Any, List, Optional, Tuple

from sqlalchemy import (
    Boolean,
    CheckConstraint,
    DateTime,
    ForeignKey,
    Index,
    Integer,
    String,
    Text,
    true,
)
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column, relationship
from sqlalchemy.types import TypeDecorator

from . import settings
from .master_helper import get_current_time

#: Version of the table layout below. Raise it with every change of a table and add the
#: step that upgrades the previous version to ``database.UPGRADES``.
SCHEMA_VERSION = 3


class UTCDateTime(TypeDecorator[datetime]):
    """A timestamp stored in UTC and always read back timezone-aware.

    SQLite keeps no offset, and PostgreSQL returns the session's zone; converting on the
    way in and out gives the same value on both. A naive value is taken to be UTC.
    """

    impl = DateTime(timezone=True)
    cache_ok = True

    def process_bind_param(self, value: Optional[datetime], dialect: Any) -> Optional[datetime]:
        if value is None:
            return None
        if not isinstance(value, datetime):
            raise TypeError(f"expected a datetime, got {type(value).__name__}")
        if value.tzinfo is None:
            value = value.replace(tzinfo=timezone.utc)
        value = value.astimezone(timezone.utc)
        if dialect.name == "sqlite":
            # The SQLite type writes the wall-clock digits only; they must be the UTC ones.
            return value.replace(tzinfo=None)
        return value

    def process_result_value(self, value: Optional[datetime], dialect: Any) -> Optional[datetime]:
        if value is None:
            return None
        if value.tzinfo is None:
            return value.replace(tzinfo=timezone.utc)
        return value.astimezone(timezone.utc)


class Base(DeclarativeBase):
    pass


class SchemaVersion(Base):
    """The single row that records which table layout the database holds."""

    __tablename__ = "kestrove_schema_version"
    __table_args__ = (CheckConstraint("id = 1", name="ck_kestrove_schema_version_single_row"),)

    id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=False)
    version: Mapped[int] = mapped_column(Integer, nullable=False)
    updated_at: Mapped[datetime] = mapped_column(UTCDateTime, nullable=False, default=get_current_time)


def new_entry_id() -> str:
    """A fresh job-log entry id: 128 random bits as hex."""
    return uuid.uuid4().hex


# The entry id that the running job's own log row is to carry, and that job's user: a job's
# engine names the id in what it stores before the job writes the row. Each run of a job has a
# context of its own, so an id it leaves unused is no later job's.
_reserved: ContextVar[Optional[Tuple[str, Any]]] = ContextVar("kestrove_job_entry", default=None)


def reserve_entry_id(user_id: Any) -> str:
    """A fresh entry id for the next log row of ``user_id`` made in this context."""
    entry_id = new_entry_id()
    _reserved.set((entry_id, user_id))
    return entry_id


def _take_reserved(user_id: Any) -> Optional[str]:
    held = _reserved.get()
    if held is None or held[1] != user_id:
        return None
    _reserved.set(None)  # one row only: entry ids are unique
    return held[0]


class Log(Base):
    """One row per job run."""

    __tablename__ = "job_log"
    __table_args__ = (
        CheckConstraint("run_status IN ('success', 'failure')", name="ck_job_log_run_status"),
        Index("ix_job_log_user_id", "user_id"),
        Index("ix_job_log_request_datetime", "request_datetime"),
        Index("ux_job_log_entry_id", "entry_id", unique=True),
    )

    log_id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    request_type: Mapped[str] = mapped_column(String(100), nullable=False)
    units: Mapped[int] = mapped_column(Integer, nullable=False)
    request_datetime: Mapped[datetime] = mapped_column(UTCDateTime, nullable=False)
    response_datetime: Mapped[datetime] = mapped_column(UTCDateTime, nullable=False)
    file_name: Mapped[Optional[str]] = mapped_column(Text, nullable=True)
    file_size: Mapped[Optional[str]] = mapped_column(String(100), nullable=True)
    # Plain ids, not foreign keys: a log row outlives the token and the user it names.
    token_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    user_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    platform: Mapped[str] = mapped_column(String(50), nullable=False)
    run_status: Mapped[str] = mapped_column(String(10), nullable=False)
    # Given when the row object is made, so a row kept in the local journal and written
    # later is recognised if an earlier attempt reached the database after all.
    entry_id: Mapped[Optional[str]] = mapped_column(String(32), nullable=True)
    # Why a failed job failed: the text of the error its failure row was written under.
    reason: Mapped[Optional[str]] = mapped_column(Text, nullable=True)

    def __init__(self, **fields: Any) -> None:
        if "entry_id" not in fields:
            fields["entry_id"] = _take_reserved(fields.get("user_id")) or new_entry_id()
        super().__init__(**fields)

    def __repr__(self) -> str:
        return f"Log(log_id={self.log_id!r}, request_type={self.request_type!r}, run_status={self.run_status!r})"


class User(Base):
    """A user of the package; owns access tokens and receives failure mail."""

    __tablename__ = "users"

    user_id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    email: Mapped[str] = mapped_column(String(320), nullable=False, unique=True)
    username: Mapped[str] = mapped_column(String(150), nullable=False, unique=True)
    created_at: Mapped[datetime] = mapped_column(UTCDateTime, nullable=False, default=get_current_time)
    is_active: Mapped[bool] = mapped_column(Boolean, nullable=False, default=True, server_default=true())

    tokens: Mapped[List[AccessToken]] = relationship(back_populates="user", cascade="all, delete-orphan")

    def __repr__(self) -> str:
        return f"User(user_id={self.user_id!r}, username={self.username!r})"


class AccessToken(Base):
    """An access token of a user, kept only as the SHA-256 digest of the token text."""

    __tablename__ = "access_tokens"

    token_id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    user_id: Mapped[int] = mapped_column(
        Integer, ForeignKey("users.user_id", ondelete="CASCADE"), nullable=False, index=True
    )
    token_digest: Mapped[str] = mapped_column(String(64), nullable=False, unique=True)
    created_at: Mapped[datetime] = mapped_column(UTCDateTime, nullable=False, default=get_current_time)
    expires_at: Mapped[Optional[datetime]] = mapped_column(UTCDateTime, nullable=True)
    revoked_at: Mapped[Optional[datetime]] = mapped_column(UTCDateTime, nullable=True)

    user: Mapped[User] = relationship(back_populates="tokens")

    def __repr__(self) -> str:
        # Never the digest: it is what a stolen token is matched against.
        return f"AccessToken(token_id={self.token_id!r}, user_id={self.user_id!r})"


class SecretKeyError(RuntimeError):
    """The key that protects stored secrets is missing, malformed or not the one used."""


def _fernet() -> Any:
    key = settings.get("SECRET_KEY")
    if not key:
        raise SecretKeyError(
            "KESTROVE_SECRET_KEY is not set; it must hold a Fernet key "
            "(urlsafe base64 of 32 bytes) to store or read refresh tokens"
        )
    from cryptography.fernet import Fernet

    try:
        return Fernet(key.encode("ascii"))
    except (ValueError, UnicodeEncodeError):
        # The key itself is not quoted: it is a secret.
        raise SecretKeyError("KESTROVE_SECRET_KEY is not a valid Fernet key (urlsafe base64 of 32 bytes)") from None


class OutlookRefreshToken(Base):
    """A stored refresh token of the mail account; one row is marked active.

    Only the encrypted form is a column. Read and write the clear text through the
    ``refresh_token`` property, which uses the key in ``KESTROVE_SECRET_KEY``.
    """

    __tablename__ = "outlook_refresh_tokens"

    id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    encrypted_refresh_token: Mapped[str] = mapped_column(Text, nullable=False)
    is_active: Mapped[bool] = mapped_column(Boolean, nullable=False, default=True, server_default=true())
    created_at: Mapped[datetime] = mapped_column(UTCDateTime, nullable=False, default=get_current_time)

    @property
    def refresh_token(self) -> str:
        from cryptography.fernet import InvalidToken

        try:
            return _fernet().decrypt(self.encrypted_refresh_token.encode("ascii")).decode("utf-8")
        except InvalidToken:
            raise SecretKeyError(
                f"refresh token {self.id} cannot be decrypted with the key in KESTROVE_SECRET_KEY"
            ) from None

    @refresh_token.setter
    def refresh_token(self, value: str) -> None:
        if not isinstance(value, str):
            raise TypeError(f"a refresh token must be str, not {type(value).__name__}")
        self.encrypted_refresh_token = _fernet().encrypt(value.encode("utf-8")).decode("ascii")

    def __repr__(self) -> str:
        return f"OutlookRefreshToken(id={self.id!r}, is_active={self.is_active!r})"
