import hashlib
import logging
from datetime import datetime, timedelta, timezone

import pytest
from sqlalchemy import text

from Kestrove.bi import models
from Kestrove.bi.admin import auth
from Kestrove.bi.database import get_db_session


@pytest.fixture
def user(session):
    created = auth.create_user(session, "ana@example.org", "ana")
    session.commit()
    return created


def issued(session, user, **expiry):
    token, record = auth.issue_token(session, user.user_id, **expiry)
    session.commit()
    return token, record


def test_issued_token_verifies_in_a_new_session(session, user):
    token, record = issued(session, user)
    with get_db_session() as other:
        found = auth.verify_token(token, other)
        assert (found.token_id, found.user_id) == (record.token_id, user.user_id)


def test_only_the_digest_is_stored(session, user, caplog):
    caplog.set_level(logging.DEBUG)
    token, record = issued(session, user, expires_in=timedelta(days=1))
    assert len(token) >= 43  # 32 random bytes in urlsafe base64
    rows = session.execute(text("SELECT * FROM access_tokens")).all()
    assert [row.token_digest for row in rows] == [hashlib.sha256(token.encode()).hexdigest()]
    assert all(token not in str(value) for row in rows for value in row)
    assert token not in caplog.text and token not in repr(record)


def test_tokens_are_distinct(session, user):
    tokens = {issued(session, user)[0] for _ in range(5)}
    assert len(tokens) == 5


def test_a_token_never_starts_with_a_dash(session, user, monkeypatch):
    drawn = iter(["-looks-like-an-option", "plain-token"])
    monkeypatch.setattr(auth.secrets, "token_urlsafe", lambda size: next(drawn))
    assert issued(session, user)[0] == "plain-token"


def refuse_revoked(session, user, token, record):
    auth.revoke_token(session, record.token_id)


def refuse_expired(session, user, token, record):
    record.expires_at = datetime.now(timezone.utc) - timedelta(seconds=1)


def refuse_inactive_user(session, user, token, record):
    user.is_active = False


@pytest.mark.parametrize(
    "spoil, reason",
    [(refuse_revoked, "revoked"), (refuse_expired, "expired"), (refuse_inactive_user, "inactive")],
)
def test_spoiled_token_is_refused_without_echo(session, user, spoil, reason):
    token, record = issued(session, user, expires_in=timedelta(hours=1))
    assert auth.verify_token(token, session) is record
    spoil(session, user, token, record)
    session.commit()
    with get_db_session() as other:
        with pytest.raises(auth.InvalidTokenError, match=reason) as caught:
            auth.verify_token(token, other)
    assert isinstance(caught.value, PermissionError)
    assert token not in str(caught.value) and token not in repr(caught.value)


@pytest.mark.parametrize(
    "token",
    [None, "", 42, b"bytes-token", ["list"], "unknown-" + "x" * 40, "\ud800surrogate", "ana@example.org"],
)
def test_unknown_or_non_text_token_is_refused(session, user, token):
    issued(session, user)
    with pytest.raises(auth.InvalidTokenError) as caught:
        auth.verify_token(token, session)
    if isinstance(token, str) and token:
        assert token not in str(caught.value)


def test_revoking_keeps_first_time_and_listing(session, user):
    other_user = auth.create_user(session, "ben@example.org", "ben")
    _, first = issued(session, user)
    _, second = issued(session, user)
    _, foreign = issued(session, other_user)
    revoked_at = auth.revoke_token(session, first.token_id).revoked_at
    assert auth.revoke_token(session, first.token_id).revoked_at == revoked_at
    session.commit()
    assert [t.token_id for t in auth.list_tokens(session, user.user_id)] == [first.token_id, second.token_id]
    assert auth.list_tokens(session, other_user.user_id) == [foreign]
    assert len(auth.list_tokens(session)) == 3
    assert [t.revoked_at is None for t in auth.list_tokens(session, user.user_id)] == [False, True]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda db, u: auth.issue_token(db, u.user_id, expires_at=datetime(2999, 1, 1)), ValueError),  # naive
        (lambda db, u: auth.issue_token(db, u.user_id, expires_in=timedelta(seconds=-1)), ValueError),
        (lambda db, u: auth.issue_token(db, u.user_id + 100), LookupError),
        (lambda db, u: auth.revoke_token(db, 12345), LookupError),
        (lambda db, u: auth.create_user(db, "no-at-sign", "x"), ValueError),
        (lambda db, u: auth.create_user(db, "x@example.org\r\nBcc: y@example.org", "x"), ValueError),
        (lambda db, u: auth.create_user(db, "x@example.org", "  "), ValueError),
    ],
    ids=["naive-expiry", "past-expiry", "no-user", "revoke-unknown", "email-no-at", "email-newline", "blank-name"],
)
def test_bad_requests(session, user, call, error):
    with pytest.raises(error):
        call(session, user)
    assert session.query(models.AccessToken).count() == 0


@pytest.mark.parametrize("offset, valid", [(-1, True), (0, False), (1, False)], ids=["before", "at", "after"])
def test_token_is_refused_from_the_moment_it_expires(session, user, monkeypatch, offset, valid):
    token, _ = issued(session, user, expires_in=timedelta(hours=1))
    with get_db_session() as other:
        [record] = auth.list_tokens(other, user.user_id)
        expires_at = record.expires_at  # as stored: the database's own precision
        now = expires_at + timedelta(microseconds=offset)
        monkeypatch.setattr(auth, "get_current_time", lambda: now)
        if valid:
            assert auth.verify_token(token, other).token_id == record.token_id
        else:
            with pytest.raises(auth.InvalidTokenError, match="expired"):
                auth.verify_token(token, other)


def test_checking_a_token_leaves_no_user_behind(session, user):
    # Only a job's own engine step names a user; a check of a token alone does not.
    token, _ = issued(session, user)
    auth.verify_token(token, session)
    assert auth.JOB_USER.get() is None and auth.job_username(session) is None
    token_var = auth.JOB_USER.set(user.user_id)
    try:
        assert auth.job_username(session) == "ana"
    finally:
        auth.JOB_USER.reset(token_var)