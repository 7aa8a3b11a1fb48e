from datetime import datetime, timedelta, timezone

import pytest
from cryptography.fernet import Fernet
from pydantic import ValidationError
from sqlalchemy import inspect, select, text
from sqlalchemy.exc import IntegrityError

from Kestrove.bi import models, schemas
from Kestrove.bi.database import get_db_session

START = datetime(2024, 3, 1, 12, 30, 15, 123456, tzinfo=timezone.utc)
# Same kind of instant in another zone: must come back as the same moment.
END = datetime(2024, 3, 1, 14, 31, 0, 654321, tzinfo=timezone(timedelta(hours=2)))


def entry_fields(**changes):
    fields = dict(
        request_type="quillon-train",
        units=1,
        request_datetime=START,
        response_datetime=END,
        file_name="train.csv",
        file_size="1234 bytes",
        token_id=7,
        user_id=3,
        platform="pypi",
        run_status="success",
    )
    fields.update(changes)
    return fields


class TestLogCreate:
    def test_has_exactly_the_ten_fields(self):
        assert list(schemas.LogCreate.model_fields) == list(entry_fields())

    @pytest.mark.parametrize(
        "changes",
        [{}, {"file_name": None}, {"file_size": None, "token_id": None, "user_id": None}, {"run_status": "failure"}],
    )
    def test_accepts_valid_entries_unchanged(self, changes):
        entry = schemas.LogCreate(**entry_fields(**changes))
        assert entry.model_dump() == entry_fields(**changes)

    @pytest.mark.parametrize(
        "field, value",
        [
            ("units", "1"),
            ("units", True),
            ("units", 1.0),
            ("token_id", "7"),
            ("request_type", None),
            ("platform", 3),
            ("file_size", 1234),
            ("request_datetime", "2024-03-01T12:30:15+00:00"),
            ("response_datetime", datetime(2024, 3, 1, 12, 0)),  # naive: no zone, no fixed instant
            ("run_status", "ok"),
            ("run_status", "SUCCESS"),
        ],
    )
    def test_refuses_wrong_types_naming_the_field(self, field, value):
        with pytest.raises(ValidationError) as caught:
            schemas.LogCreate(**entry_fields(**{field: value}))
        assert [error["loc"] for error in caught.value.errors()] == [(field,)]

    def test_refuses_missing_and_unknown_fields(self):
        fields = entry_fields(extra="x")
        del fields["platform"]
        with pytest.raises(ValidationError) as caught:
            schemas.LogCreate(**fields)
        assert sorted(error["loc"] for error in caught.value.errors()) == [("extra",), ("platform",)]


class TestTables:
    def test_layout(self, session):
        inspector = inspect(session.get_bind())
        assert {"job_log", "users", "access_tokens", "outlook_refresh_tokens", "kestrove_schema_version"} <= set(
            inspector.get_table_names()
        )
        assert {c["name"] for c in inspector.get_columns("job_log")} == {"log_id", "entry_id", "reason", *entry_fields()}
        indexes = inspector.get_indexes("job_log")
        indexed = {tuple(index["column_names"]) for index in indexes}
        assert {("user_id",), ("request_datetime",)} <= indexed
        assert [index["unique"] for index in indexes if index["column_names"] == ["entry_id"]] in ([1], [True])
        token_columns = {c["name"] for c in inspector.get_columns("access_tokens")}
        assert token_columns == {"token_id", "user_id", "token_digest", "created_at", "expires_at", "revoked_at"}

    def test_log_row_keeps_every_field_and_gets_a_key(self, session):
        entry = schemas.LogCreate(**entry_fields(file_name=None))
        first = models.Log(**entry.model_dump())
        second = models.Log(**entry.model_dump())
        session.add_all([first, second])
        session.commit()
        assert first.log_id is not None and second.log_id is not None and first.log_id != second.log_id

        with get_db_session() as other:
            stored = other.get(models.Log, first.log_id)
            for name, value in entry.model_dump().items():
                assert getattr(stored, name) == value, name
            assert stored.request_datetime.utcoffset() == timedelta(0)
            assert stored.response_datetime.utcoffset() == timedelta(0)

    @pytest.mark.parametrize(
        "row",
        [
            lambda: models.Log(**entry_fields(run_status="pending")),
            lambda: models.User(email="a@example.org", username="a2"),  # e-mail taken
            lambda: models.User(email="b@example.org", username="a"),  # user name taken
            lambda: models.AccessToken(user_id=999, token_digest="0" * 64),  # no such user
        ],
        ids=["run-status", "email", "username", "token-owner"],
    )
    def test_constraints(self, session, row):
        session.add(models.User(email="a@example.org", username="a"))
        session.commit()
        session.add(row())
        with pytest.raises(IntegrityError):
            session.commit()

    def test_user_defaults(self, session):
        user = models.User(email="c@example.org", username="c")
        session.add(user)
        session.commit()
        assert user.is_active is True
        assert user.created_at.tzinfo is not None


class TestOutlookRefreshToken:
    @pytest.fixture
    def secret_key(self, monkeypatch):
        key = Fernet.generate_key().decode()
        monkeypatch.setenv("KESTROVE_SECRET_KEY", key)
        return key

    def test_stored_encrypted_and_read_back(self, session, secret_key):
        secret = "M.R3_BAY.refresh-token-value"
        session.add(models.OutlookRefreshToken(refresh_token=secret, is_active=True))
        session.commit()
        raw = session.execute(text("SELECT encrypted_refresh_token FROM outlook_refresh_tokens")).scalar_one()
        assert secret not in raw
        with get_db_session() as other:
            record = other.scalars(select(models.OutlookRefreshToken)).one()
            assert record.refresh_token == secret
            assert record.is_active is True

    def test_key_problems_are_clear_and_quote_no_secret(self, kestrove_home, monkeypatch, secret_key):
        record = models.OutlookRefreshToken(refresh_token="secret-one")
        monkeypatch.setenv("KESTROVE_SECRET_KEY", Fernet.generate_key().decode())
        with pytest.raises(models.SecretKeyError, match="cannot be decrypted") as caught:
            record.refresh_token
        assert record.encrypted_refresh_token not in str(caught.value)

        monkeypatch.setenv("KESTROVE_SECRET_KEY", "not-a-key")
        with pytest.raises(models.SecretKeyError, match="not a valid Fernet key") as caught:
            record.refresh_token = "secret-two"
        assert "not-a-key" not in str(caught.value)

        monkeypatch.delenv("KESTROVE_SECRET_KEY")
        with pytest.raises(models.SecretKeyError, match="KESTROVE_SECRET_KEY is not set"):
            models.OutlookRefreshToken(refresh_token="secret-three")


def test_a_reserved_entry_id_goes_to_one_row_of_its_user():
    import contextvars

    from Kestrove.bi.models import Log, reserve_entry_id

    def in_a_job():
        reserved = reserve_entry_id(1)
        assert Log(user_id=2).entry_id != reserved  # another user's row does not take it
        assert Log(user_id=1).entry_id == reserved
        assert Log(user_id=1).entry_id != reserved  # entry ids stay unique
        return reserve_entry_id(1)

    left = contextvars.copy_context().run(in_a_job)
    assert Log(user_id=1).entry_id not in (None, left)  # an id left in a job's context stays there
