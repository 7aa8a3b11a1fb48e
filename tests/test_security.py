"""Secrets stay out of logs, exception texts, printed lines and mail."""

from __future__ import annotations

import csv
import json
import logging
import mailbox
import re
import subprocess
import unicodedata
from pathlib import Path

import pytest
from testkit import clean_env, command, make_account
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
from hypothesis import given, settings
from hypothesis import strategies as st
from sqlalchemy import text

import Kestrove
import Kestrove.Quillon as Q
from Kestrove.bi import crud, database, models
from Kestrove.bi.admin import auth
from Kestrove.bi.database import DatabaseUnavailableError, get_db_session, safe_url

SEASONAL_CSV = Path(Kestrove.__file__).parent / "data" / "seasonal.csv"
DB_PASSWORD = "db-pa55-S3CRET"
SMTP_PASSWORD = "smtp-pa55-S3CRET"
REFRESH_TOKEN = "refresh-S3CRET-token"
SECRET_KEY = "S1ExZbvbCc4pBwp9IGLqhBAJ0Ls8N1HIZ3qgzlbXo2Q="  # a Fernet key made for this test


@pytest.mark.parametrize(
    "url",
    [
        "postgresql+psycopg://kestrove@127.0.0.1:{port}/kestrove?password={secret}",
        "postgresql+psycopg://kestrove@127.0.0.1:{port}/kestrove?sslpassword={secret}&connect_timeout=5",
    ],
    ids=["password", "sslpassword"],
)
def test_database_password_is_masked_wherever_the_url_is_shown(url, kestrove_home, monkeypatch, unused_port):
    url = url.format(secret=DB_PASSWORD, port=unused_port)
    shown = safe_url(url)
    assert DB_PASSWORD not in shown and "***" in shown
    assert f"127.0.0.1:{unused_port}/kestrove" in shown  # still says which database
    monkeypatch.setenv("KESTROVE_DATABASE_URL", url)
    with pytest.raises(DatabaseUnavailableError) as caught:
        get_db_session().connection()
    assert DB_PASSWORD not in str(caught.value) and shown in str(caught.value)


@pytest.fixture
def account(kestrove_home):
    return make_account().token


def test_failed_token_lookup_quotes_neither_token_nor_digest(account):
    token = account
    db = get_db_session()
    db.execute(text("ALTER TABLE access_tokens RENAME TO access_tokens_gone"))
    db.commit()
    db.close()
    with pytest.raises(Exception) as caught:
        Q.train("y", "train.csv", token)
    message = str(caught.value)
    assert "access_tokens" in message  # the failing statement is still named
    assert token not in message and auth.token_digest(token) not in message


class RefusingLogin:
    async def handle_DATA(self, server, session, envelope):  # pragma: no cover - never reached
        return "250 OK"


def _refuse(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=False, handled=False)


@pytest.mark.postgres
def test_failing_job_reveals_no_secret(postgres_server, kestrove_home, monkeypatch, unused_port, caplog, capsys):
    """One failed job with every secret configured: DB password, SMTP login, refresh token, key.

    The SMTP server refuses the login, so the notice goes through the error path too.
    """
    url = postgres_server.create_database().replace("postgres@", f"postgres:{DB_PASSWORD}@")
    monkeypatch.setenv("KESTROVE_DATABASE_URL", url)  # the test cluster trusts loopback: unused
    monkeypatch.setenv("KESTROVE_SECRET_KEY", SECRET_KEY)
    controller = Controller(RefusingLogin(), hostname="127.0.0.1", port=unused_port,
                            authenticator=_refuse, auth_require_tls=False)
    controller.start()
    for name, value in {"HOST": "127.0.0.1", "PORT": str(unused_port), "SECURITY": "none",
                        "USER": "jobs", "PASSWORD": SMTP_PASSWORD, "TIMEOUT": "5"}.items():
        monkeypatch.setenv("KESTROVE_SMTP_" + name, value)
    caplog.set_level(logging.DEBUG)  # every logger, the database's own included
    try:
        db = get_db_session()
        user = auth.create_user(db, "ann@example.org", "ann")
        token, _ = auth.issue_token(db, user.user_id)
        record = models.OutlookRefreshToken()
        record.refresh_token = REFRESH_TOKEN
        db.add(record)
        db.commit()
        assert crud.get_active_outlook_refresh_token_record(db).refresh_token == REFRESH_TOKEN
        db.close()

        class Failing:
            def __init__(self, **options):
                pass

            def fit(self):
                raise RuntimeError("the engine failed")

        monkeypatch.setattr(Q, "KestroveQuillon", Failing)
        job = Q.train("y", "train.csv", token)
        result = job.fit()
    finally:
        controller.stop()
        database.dispose_engine()
        postgres_server.drop_database(url)

    assert result == (None, {"completion status": "job failed : the engine failed"})
    outbox = mailbox.Maildir(str(kestrove_home / "outbox"), create=False)
    assert len(outbox) == 1  # the refused login left the notice in the outbox
    written = [caplog.text, *capsys.readouterr(), repr(result), *(m.as_string() for m in outbox)]
    assert "opened database" in caplog.text and "the engine failed" in written[1]  # things were written
    secrets = [DB_PASSWORD, SMTP_PASSWORD, REFRESH_TOKEN, SECRET_KEY, token, auth.token_digest(token)]
    assert [(secret, where[:300]) for secret in secrets for where in written if secret in where] == []


# ---------------------------------------------------------------------------------------------
# Names with control characters reach no terminal raw


def kestrove(*args: str, home, cwd, env=None):
    environment = {**clean_env(home), **(env or {}), "KESTROVE_HOME": str(home)}
    return subprocess.run(command(*args), env=environment, cwd=str(cwd),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)


@pytest.mark.parametrize(
    "raw, shown",
    [
        ("a\x1b]0;title\x07b", "a\\x1b]0;title\\x07b"),  # window title
        ("a\x1b[2Jb\rc\nd\te", "a\\x1b[2Jb\\rc\\nd\\te"),  # clear screen, CR, LF, tab
        ("a\x00b\x7fc\x85d\x9b31m", "a\\x00b\\x7fc\\x85d\\x9b31m"),  # NUL, DEL, C1 NEL and CSI
        ("a\u2028b\u2029c", "a\\u2028b\\u2029c"),  # line and paragraph separators
        ("b\udcffad", "b\\xffad"),  # an undecodable byte of a file name
        ("café ünïcode 中文", "café ünïcode 中文"),  # printable text stays as it is
    ],
)
def test_printable_escapes_every_control_character(raw, shown):
    from Kestrove.cli.output import printable

    assert printable(raw) == shown
    assert printable(shown) == shown  # escaped text stays as it is


HOSTILE = "ev\x1b]0;owned\x07il\x1b[2J\r\nkestrove: forged line"


def test_names_with_control_characters_are_escaped_on_every_command_line(tmp_path):
    """user add, users, a failing train's error line and the job log, on stdout and stderr."""
    home, work = tmp_path / "home", tmp_path / "work"
    work.mkdir()
    data = work / f"{HOSTILE}.csv"
    data.write_text("x,y\n1,2\n3,4\n")
    added = kestrove("user", "add", "ann@example.org", HOSTILE, home=home, cwd=work)
    token = kestrove("token", "new", "ann@example.org", home=home, cwd=work)
    train = kestrove("train", data.name, "--target", "nope", home=home, cwd=work,
                     env={"KESTROVE_TOKEN": token.stdout.strip()})
    users = kestrove("users", home=home, cwd=work)
    logs = kestrove("logs", home=home, cwd=work)
    usage = kestrove("users", HOSTILE, home=home, cwd=work)  # argparse quotes what it refuses
    assert [r.returncode for r in (added, token, train, users, logs, usage)] == [0, 0, 1, 0, 0, 2]
    escaped = "ev\\x1b]0;owned\\x07il\\x1b[2J\\r\\nkestrove: forged line"
    # The error line is one line already: its CR and LF are spaces; the rest is escaped.
    one_line = "is not in ev\\x1b]0;owned\\x07il\\x1b[2J kestrove: forged line.csv"
    for result, stream, shown, lines in [(added, "stdout", escaped, 1), (token, "stderr", escaped, 1),
                                         (train, "stderr", one_line, 2), (users, "stdout", escaped, 2),
                                         (logs, "stdout", escaped, 2), (usage, "stderr", escaped, 1)]:
        text = getattr(result, stream)
        assert shown in text, (result.args, text)
        assert not [c for c in result.stdout + result.stderr if c != "\n" and unicodedata.category(c) == "Cc"]
        assert not re.search(r"^kestrove: forged", text, re.M)
        assert len(text.splitlines()) == lines
    # The JSON document keeps the name exactly, in JSON's own escapes.
    listed = json.loads(kestrove("users", "--json", home=home, cwd=work).stdout)
    assert [u["username"] for u in listed["users"]] == [HOSTILE]
    logged = json.loads(kestrove("logs", "--json", home=home, cwd=work).stdout)
    assert [row["file"] for row in logged["logs"]] == [data.name]


# ---------------------------------------------------------------------------------------------
# Spreadsheet formulas in the CSV files the command writes

FORMULA = '=HYPERLINK("http://evil.example","click")'


def test_formulas_are_made_inert_in_a_copy_numbers_untouched():
    import pandas as pd

    from Kestrove.cli.files import without_formulas

    frame = pd.DataFrame({
        "x": [-1.5, 2.0, -3.0],
        "text": [FORMULA, "+1+2", None],
        "kind": pd.Categorical(["@SUM(A1)", "plain", "-2+3"]),
        "=cmd|' /C calc'!A0": ["\tx", "\r=1", "a=b"],
    })
    before = frame.copy(deep=True)
    out = without_formulas(frame)
    pd.testing.assert_frame_equal(frame, before)  # what the job returned stays as it was
    assert list(out.columns) == ["x", "text", "kind", "'=cmd|' /C calc'!A0"]
    assert out["x"].tolist() == [-1.5, 2.0, -3.0]
    assert out["text"].tolist()[:2] == ["'" + FORMULA, "'+1+2"] and out["text"].isna().tolist()[2]
    assert out["kind"].tolist() == ["'@SUM(A1)", "plain", "'-2+3"]
    assert out.iloc[:, 3].tolist() == ["'\tx", "'\r=1", "a=b"]


def test_predictions_and_feature_files_carry_no_live_formula(tmp_path):
    home, work = tmp_path / "home", tmp_path / "work"
    work.mkdir()
    rows = [[x, FORMULA if i % 3 == 0 else "red", "+yes" if x > 0 else "no"]
            for i, x in enumerate([round(-5 + i * 0.37, 2) for i in range(30)])]
    with open(work / "data.csv", "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["x1", "colour", "label"])
        writer.writerows(rows)
    assert kestrove("user", "add", "ann@example.org", "ann", home=home, cwd=work).returncode == 0
    env = {"KESTROVE_TOKEN": kestrove("token", "new", "ann", home=home, cwd=work).stdout.strip(),
           "KESTROVE_TIME_BUDGET": "5"}

    def written(*options: str, setting: str = "") -> list:
        job_env = dict(env, KESTROVE_CSV_FORMULAS=setting) if setting else env
        done = kestrove("run", "data.csv", "data.csv", "--target", "label", "--algorithm", "Naive Bayes",
                        "-o", "p.csv", "--force", *options, home=home, cwd=work, env=job_env)
        assert done.returncode == 0, done.stderr
        with open(work / "p.csv", newline="") as handle:
            return list(csv.DictReader(handle))

    escaped = written()
    assert {r["colour"] for r in escaped} == {"'" + FORMULA, "red"}
    assert {r["predicted_label"] for r in escaped} <= {"'+yes", "no"} and escaped[-1]["predicted_label"] == "'+yes"
    assert escaped[0]["x1"] == "-5.0"  # a number is no formula
    for kept in (written("--keep-formulas"), written(setting="keep")):
        assert {r["colour"] for r in kept} == {FORMULA, "red"} and kept[-1]["label"] == "+yes"
    done = kestrove("fe", "data.csv", "--target", "label", home=home, cwd=work, env=env)
    assert done.returncode == 0, done.stderr
    for name in ("data.linear.csv", "data.tree.csv"):
        with open(work / name, newline="") as handle:
            cells = [c for row in csv.reader(handle) for c in row]
        assert not [c for c in cells if c.startswith(("=", "+", "@"))], name
        assert "'+yes" in cells


# Text a row can hold: line breaks, quotes, delimiters, formula starts, after spaces too.
_CELL_TEXT = st.text(alphabet=st.sampled_from(list(" ab,;\"'\r\n\t=+-@1")), max_size=8)


@settings(max_examples=200, deadline=None)
@given(names=st.lists(_CELL_TEXT, min_size=1, max_size=4, unique=True),
       rows=st.lists(st.lists(_CELL_TEXT, min_size=4, max_size=4), min_size=1, max_size=6))
def test_a_written_csv_reads_back_row_for_row_with_no_live_formula(tmp_path_factory, names, rows):
    import pandas as pd

    from Kestrove.cli.files import frame_writer

    frame = pd.DataFrame([r[:len(names)] for r in rows], columns=names, dtype=object)
    path = tmp_path_factory.mktemp("csv") / "out.csv"
    frame_writer(frame, keep=False)(str(path))
    with open(path, newline="") as handle:
        read = list(csv.reader(handle))
    assert len(read) == 1 + len(rows) and all(len(r) == len(names) for r in read)
    for written, original in zip((c for r in read for c in r), list(names) + [c for r in rows for c in r[:len(names)]]):
        assert written in (original, "'" + original)
        assert not written.lstrip(" ").startswith(("=", "+", "-", "@", "\t", "\r"))
    kept = tmp_path_factory.mktemp("csv") / "kept.csv"
    frame_writer(frame, keep=True)(str(kept))
    with open(kept, newline="") as handle:
        assert list(csv.reader(handle)) == [list(names)] + [r[:len(names)] for r in rows]


def test_the_forecast_file_s_header_carries_no_live_formula(tmp_path):
    with open(SEASONAL_CSV, newline="") as handle:
        rows = list(csv.reader(handle))
    rows[0] = [rows[0][0], FORMULA]
    with open(tmp_path / "s.csv", "w", newline="") as handle:
        csv.writer(handle).writerows(rows)
    done = kestrove("forecast", "s.csv", "--column", FORMULA, "--season", "12", "--fit", "--horizon", "2",
                    "-o", "f.csv", home=tmp_path / "home", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "f.csv", newline="") as handle:
        assert next(csv.reader(handle))[:2] == ["month", "'" + FORMULA]
