"""The ``kestrove`` command, end to end: every subcommand on a private data directory.

The commands run in this process through ``main(argv)`` (the ``cli`` fixture); the tests of
what only a process shows (the console script, exit statuses, a closed pipe, what importing
loads) start a real interpreter."""

from __future__ import annotations

import csv
import json
import os
import random
import re
import subprocess
import sys
import warnings
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Callable, Dict, List, Optional

import pytest
import testkit
from testkit import ok

import Kestrove

SEASONAL_CSV = Path(Kestrove.__file__).parent / "data" / "seasonal.csv"
# Quick algorithms keep the job tests to seconds.
FAST_ALGORITHM = "Naive Bayes"


def clean_env(home: Path) -> Dict[str, str]:
    # The suite's thread limit stays: it is not a setting any test here is about.
    return testkit.clean_env(home, keep=["KESTROVE_N_JOBS"])


_run_cli: Optional[Callable[..., subprocess.CompletedProcess]] = None


@pytest.fixture(scope="module", autouse=True)
def _in_process(cli):
    """Hands the session's in-process runner to ``kestrove`` (module fixtures such as ``site`` call it)."""
    global _run_cli
    _run_cli = cli
    yield
    _run_cli = None


def kestrove(*args: str, env: Dict[str, str], cwd: Path, python_code: Optional[str] = None,
             new_process: bool = False) -> subprocess.CompletedProcess:
    """``kestrove ARGS``: in this process, or in a new interpreter with ``new_process`` or ``python_code``."""
    if python_code is None and not new_process:
        assert _run_cli is not None
        return _run_cli(*args, env=env, cwd=cwd)
    command = [sys.executable, "-c", python_code, *args] if python_code else [sys.executable, "-m", "Kestrove", *args]
    return subprocess.run(command, env=env, cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)


def read_csv(path: Path) -> List[Dict[str, str]]:
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


def write_rows(path: Path, header: List[str], rows: List[list]) -> Path:
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)
    return path


def error_lines(stderr: str) -> List[str]:
    """Standard error without the one-line notes of a long job's steps."""
    return [line for line in stderr.splitlines() if not STEP_LINE.match(line)]


STEP_LINE = re.compile(r"kestrove: (?!error: |WARNING: |ERROR: )")


class Site:
    """A data directory with a user, a valid and a revoked token, and a work folder with data files."""

    def __init__(self, root: Path) -> None:
        self.home = root / "home"
        self.work = root / "work"
        self.work.mkdir(parents=True)
        self.env = clean_env(self.home)
        ok(kestrove("user", "add", "ann@example.org", "ann", env=self.env, cwd=self.work))
        self.token = ok(kestrove("token", "new", "ann", env=self.env, cwd=self.work)).strip()
        revoked = ok(kestrove("token", "new", "ann", env=self.env, cwd=self.work)).strip()
        ok(kestrove("token", "revoke", "2", env=self.env, cwd=self.work))
        self.revoked_token = revoked
        self.job_env = dict(self.env, KESTROVE_TOKEN=self.token)
        rng = random.Random(5)
        train, test = [], []
        for i in range(60):
            x1 = round(rng.uniform(0, 10), 2)
            colour = rng.choice(["red", "blue"])
            label = "yes" if x1 + (1.5 if colour == "red" else 0) + rng.gauss(0, 1) > 5.5 else "no"
            (train if i < 45 else test).append([x1, colour, label])
        self.train_csv = write_rows(self.work / "train.csv", ["x1", "colour", "label"], train)
        self.test_csv = write_rows(self.work / "test.csv", ["x1", "colour"], [row[:2] for row in test])
        self.test_rows = len(test)

    def run(self, *args: str, **kwargs) -> subprocess.CompletedProcess:
        return kestrove(*args, env=kwargs.pop("env", self.job_env), cwd=kwargs.pop("cwd", self.work), **kwargs)


@pytest.fixture(scope="module")
def site(tmp_path_factory) -> Site:
    return Site(tmp_path_factory.mktemp("site"))


@pytest.fixture(scope="module")
def model_slug(site) -> str:
    document = json.loads(ok(site.run("train", "train.csv", "--target", "label", "--label-level", "yes", "--json")))
    assert document["status"] == "success"
    assert document["completion_time"].endswith(" Seconds")
    assert document["label_level"] == "yes"
    assert any(row["status"] == "selected" for row in document["model_evaluation_metrics"])
    return document["slug"]


# ---------------------------------------------------------------------------------------------
# The command itself


@pytest.mark.parametrize(
    "words",
    [
        [], ["user"], ["user", "add"], ["users"], ["token"], ["token", "new"], ["token", "list"],
        ["token", "revoke"], ["train"], ["score"], ["run"], ["fe"], ["fe-test"], ["forecast"],
        ["logs"], ["mail"], ["demo"], ["report"], ["evaluate"], ["user", "deactivate"], ["user", "remove"],
        ["models"], ["models", "list"], ["models", "show"], ["models", "remove"], ["models", "prune"],
    ],
)
def test_every_command_has_help(words, tmp_path):
    out = ok(kestrove(*words, "--help", env=clean_env(tmp_path), cwd=tmp_path))
    assert out.startswith("usage: " + " ".join(["kestrove", *words]))
    assert not (tmp_path / "kestrove.db").exists()  # help touches no database


def test_console_script_and_bare_groups(tmp_path):
    script = Path(sys.executable).with_name("kestrove")
    result = subprocess.run([str(script), "--version"], stdout=subprocess.PIPE, text=True, env=clean_env(tmp_path))
    assert result.returncode == 0 and result.stdout.strip() == f"kestrove {Kestrove.__version__}"
    for words in ([], ["token"]):
        result = kestrove(*words, env=clean_env(tmp_path), cwd=tmp_path, new_process=True)
        assert result.returncode == 2 and result.stderr.startswith("usage: ")


@pytest.mark.parametrize(
    "words, message",
    [
        (["user", "add", "x@example.org"], "kestrove user add: error: the following arguments are required: USERNAME"),
        (["logs", "--limit", "-1"], "kestrove logs: error: argument --limit: must not be negative, not -1"),
        (["logs", "--status", "maybe"], "kestrove logs: error: argument --status: invalid choice: 'maybe'"),
        (["forecast", "f.csv", "--column", "v", "--season", "0", "--alpha", "1", "--beta", "1", "--gamma", "1",
          "--horizon", "1"], "kestrove forecast: error: argument --season: must be at least 1, not 0"),
        (["logs", "--limit", "many"], "kestrove logs: error: argument --limit: invalid whole number value: 'many'"),
        (["frobnicate"], "kestrove: error: argument COMMAND: invalid choice: 'frobnicate'"),
    ],
)
def test_usage_errors_take_one_line(words, message, tmp_path):
    result = kestrove(*words, env=clean_env(tmp_path), cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith(message) and line.endswith("--help')")


def test_importing_the_command_stays_light(tmp_path):
    heavy = ["pandas", "numpy", "sqlalchemy", "sklearn", "matplotlib", "Kestrove.Quillon"]
    code = f"import sys, Kestrove.cli; print([m for m in {heavy!r} if m in sys.modules])"
    out = ok(subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=clean_env(tmp_path)))
    assert out.strip() == "[]"


def test_the_command_modules_import_no_circle():
    """Every import between the command's own modules, lazy ones included, points one way."""
    import ast

    folder = Path(Kestrove.__file__).parent / "cli"
    names = {path.stem for path in folder.glob("*.py")}
    edges = {}
    for name in names:
        tree = ast.parse((folder / f"{name}.py").read_text())
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                found |= {node.module} if node.module else {alias.name for alias in node.names}
        edges[name] = found & names
    done, stack = set(), []

    def visit(name):
        assert name not in stack, " -> ".join(stack + [name])
        if name not in done:
            stack.append(name)
            for other in edges[name]:
                visit(other)
            stack.pop()
            done.add(name)

    for name in sorted(names):
        visit(name)
    assert not (Path(Kestrove.__file__).parent / "demo.py").exists()


def test_debug_adds_the_traceback(site):
    for words in (["--debug", "token", "revoke", "77"], ["token", "revoke", "77", "--debug"]):
        result = site.run(*words)
        assert result.returncode == 1
        assert "Traceback (most recent call last)" in result.stderr
        assert result.stderr.rstrip().splitlines()[-1] == "kestrove: error: no access token with token_id 77"


# ---------------------------------------------------------------------------------------------
# Users, tokens and the data directory


EXPIRE_TOKEN_3 = """
from datetime import timedelta
from Kestrove.bi.database import get_db_session
from Kestrove.bi.master_helper import get_current_time
from Kestrove.bi.models import AccessToken
with get_db_session() as db:
    db.get(AccessToken, 3).expires_at = get_current_time() - timedelta(seconds=1)
    db.commit()
"""


def valid_counts(result: subprocess.CompletedProcess) -> Dict[str, str]:
    """USERNAME -> VALID TOKENS, from the table of `kestrove users`."""
    return {line.split()[1]: line.split()[-1] for line in ok(result).splitlines()[1:]}


def test_users_and_tokens(tmp_path):
    env, run = clean_env(tmp_path / "home"), lambda *a: kestrove(*a, env=env, cwd=tmp_path)
    assert ok(run("users")).startswith("no users yet")
    assert ok(run("user", "add", "bo@example.org", "bo")) == "user 1 added: bo <bo@example.org>\n"
    ok(run("user", "add", "cy@example.org", "cy"))

    issued = run("token", "new", "cy@example.org", "--expires", "2999-12-31")
    ok(issued)
    token = issued.stdout.strip()
    assert issued.stdout == token + "\n" and re.fullmatch(r"[A-Za-z0-9_-]{43}", token)
    assert "token 1 for cy, expires 3000-01-01 00:00:00 UTC" in issued.stderr
    assert token not in ok(run("token", "list")) + ok(run("users"))  # shown only once
    ok(run("token", "new", "--id", "1", "--expires", "2999-06-01T12:30:00+02:00"))
    ok(run("token", "new", "cy"))

    lines = ok(run("users")).splitlines()
    assert lines[0].split() == ["ID", "USERNAME", "EMAIL", "ACTIVE", "CREATED", "(UTC)", "VALID", "TOKENS"]
    assert [line.split()[:4] + line.split()[-1:] for line in lines[1:]] == [
        ["1", "bo", "bo@example.org", "yes", "1"],
        ["2", "cy", "cy@example.org", "yes", "2"],
    ]

    assert ok(run("token", "revoke", "1")).startswith("token 1 of user 2 revoked at ")
    listing = ok(run("token", "list", "--user", "cy")).splitlines()
    assert [(line.split()[0], line.split()[-1]) for line in listing[1:]] == [("1", "revoked"), ("3", "valid")]
    assert valid_counts(run("users")) == {"bo": "1", "cy": "1"}
    # Token 3 runs out: a revoked and an expired token are neither counted nor shown as valid.
    ok(kestrove(env=env, cwd=tmp_path, python_code=EXPIRE_TOKEN_3))
    listing = ok(run("token", "list")).splitlines()
    assert [(line.split()[0], line.split()[-1]) for line in listing[1:]] == [
        ("1", "revoked"), ("2", "valid"), ("3", "expired"),
    ]
    assert valid_counts(run("users")) == {"bo": "1", "cy": "0"}
    assert "2999-06-01 10:30:00" in ok(run("token", "list", "--user", "bo"))
    # Everything lives under KESTROVE_HOME.
    assert (tmp_path / "home" / "kestrove.db").is_file()


def test_revoke_twice_deactivate_and_remove(tmp_path):
    env, run = clean_env(tmp_path / "home"), lambda *a, **kw: kestrove(*a, env=dict(env, **kw), cwd=tmp_path)
    ok(run("user", "add", "eve@example.org", "eve"))
    token = ok(run("token", "new", "eve")).strip()
    ok(run("token", "revoke", "1"))
    assert ok(run("token", "revoke", "1")).startswith("token 1 was already revoked, at ")
    token = ok(run("token", "new", "--id", "1")).strip()
    write_rows(tmp_path / "t.csv", ["x", "y"], [[i, i % 2] for i in range(20)])
    assert run("train", "t.csv", "--target", "nope", KESTROVE_TOKEN=token).returncode == 1  # one logged job
    assert "deactivated" in ok(run("user", "deactivate", "eve"))
    refused = run("train", "t.csv", "--target", "y", KESTROVE_TOKEN=token)
    assert refused.returncode == 1 and "access token refused" in refused.stderr
    assert "removed" in ok(run("user", "remove", "--id", "1"))
    assert ok(run("users")).startswith("no users yet")
    kept = ok(run("logs", "--user-id", "1")).splitlines()
    assert len(kept) == 2 and kept[1].split()[5:7] == ["failure", "1"]


def test_a_relative_home_is_resolved_and_said(tmp_path):
    (tmp_path / "a").mkdir()
    env = dict(clean_env(tmp_path), KESTROVE_HOME="data")
    result = kestrove("user", "add", "ida@example.org", "ida", env=env, cwd=tmp_path / "a")
    assert f"KESTROVE_HOME 'data' is relative; this command uses {tmp_path / 'a' / 'data'}" in ok(result) + result.stderr
    assert (tmp_path / "a" / "data" / "kestrove.db").is_file()


# ---------------------------------------------------------------------------------------------
# Bad input: one line on stderr, exit 1, no output file and no temporary left behind


def _bad_csv(site: Site) -> str:
    (site.work / "bad.csv").write_text('a,b\n1,2\n3,4,5,6\n"unterminated\n')
    return "bad.csv"


def _words_csv(site: Site) -> str:
    write_rows(site.work / "words.csv", ["v"], [["1"], ["2"], ["three"], ["4"]])
    return "words.csv"


def _a_folder(site: Site) -> str:
    (site.work / "folder").mkdir(exist_ok=True)
    return "folder"


def _semicolon_csv(site: Site) -> str:
    text = site.train_csv.read_text().replace(",", ";")
    (site.work / "semicolon.csv").write_text(text)
    return "semicolon.csv"


def _cp1252_csv(site: Site) -> str:
    text = site.train_csv.read_text().replace("red", "rouge fonc\u00e9")
    (site.work / "cp1252.csv").write_bytes(text.encode("cp1252"))
    return "cp1252.csv"


def _old_output(site: Site) -> str:
    (site.work / "old.csv").write_text("kept\n")
    return "old.csv"


BAD_INPUT = [
    # (what, setup, command words, extra environment, expected message)
    ("unknown user", None, ["token", "new", "nobody"], {}, "no user 'nobody'"),
    ("unknown user in logs", None, ["logs", "--user", "nobody@example.org"], {}, "no user 'nobody@example.org'"),
    ("taken user name", None, ["user", "add", "other@example.org", "ann"], {}, "user 1 already has that user name"),
    ("bad address", None, ["user", "add", "no-at-sign", "dan"], {}, "an e-mail address needs an '@'"),
    ("unknown token id", None, ["token", "revoke", "99"], {}, "no access token with token_id 99"),
    ("expiry in the past", None, ["token", "new", "ann", "--expires", "2001-01-01"], {}, "--expires 2001-01-01 lies in the past"),
    ("expiry not a date", None, ["token", "new", "ann", "--expires", "soon"], {}, "--expires 'soon' is not a date"),
    ("missing token", None, ["train", "train.csv", "--target", "label"], {"KESTROVE_TOKEN": ""}, "no access token: set KESTROVE_TOKEN"),
    ("unknown token", None, ["train", "train.csv", "--target", "label", "--token", "forged"], {}, "access token refused: unknown token"),
    ("revoked token", None, ["fe", "train.csv", "--target", "label"], {"KESTROVE_TOKEN": "revoked"}, "access token refused: revoked"),
    ("missing data file", None, ["score", "nothing.csv", "--training-slug", "x"], {}, "no such file: nothing.csv"),
    ("unparsable CSV, read by the command", _bad_csv, ["fe", "{0}", "--target", "a"], {}, "cannot parse bad.csv as CSV: Error tokenizing data"),
    ("unparsable CSV, read by the job", _bad_csv, ["train", "{0}", "--target", "a"], {}, "the train job failed: cannot read 'bad.csv'"),
    ("missing forecast column", None, ["forecast", "train.csv", "--column", "nope", "--season", "2", "--alpha", ".5", "--beta", ".5", "--gamma", ".5", "--horizon", "1"], {}, "column 'nope' is not in train.csv; its columns are: x1, colour, label"),
    ("non-numeric forecast column", _words_csv, ["forecast", "{0}", "--column", "v", "--season", "1", "--alpha", ".5", "--beta", ".5", "--gamma", ".5", "--horizon", "1"], {}, "holds values that are not numbers, such as 'three' (data row 3)"),
    ("output in a missing folder", None, ["run", "train.csv", "test.csv", "--target", "label", "-o", "missing/p.csv"], {}, "cannot write the predictions to missing/p.csv: the folder missing does not exist"),
    ("output under a file", None, ["forecast", "train.csv", "--column", "x1", "--season", "2", "--alpha", ".5", "--beta", ".5", "--gamma", ".5", "--horizon", "1", "-o", "test.csv/f.csv"], {}, "cannot write the forecast to test.csv/f.csv: test.csv is not a folder"),
    ("semicolons read with --sep ,", _semicolon_csv, ["fe", "{0}", "--target", "label", "--sep", ","], {}, "(the file was read as a single column 'x1;colour;label'; give its delimiter with --sep)"),
    ("cp1252 text without --encoding", _cp1252_csv, ["fe", "{0}", "--target", "label"], {}, "cannot read cp1252.csv: it is not utf-8 text; give its encoding with --encoding"),
    ("cp1252 text, read by the job", _cp1252_csv, ["train", "{0}", "--target", "label"], {}, "give the file's encoding with --encoding"),
    ("unknown encoding", None, ["fe", "train.csv", "--target", "label", "--encoding", "klingon"], {}, "--encoding 'klingon' is not a text encoding"),
    ("a user id given as a name", None, ["token", "new", "1"], {}, "no user '1': give a user name or an e-mail address ('kestrove users' lists them); for the user with id 1, give --id 1"),
    ("predictions that exist", _old_output, ["run", "train.csv", "test.csv", "--target", "label", "-o", "{0}"], {}, "old.csv exists; give --force to overwrite it"),
    ("output is a folder", _a_folder, ["fe-test", "test.csv", "--fe-slug", "x", "--tree-output", "{0}"], {}, "cannot write the tree features to folder: it is a folder"),
]


@pytest.mark.parametrize("what, setup, words, extra_env, message", BAD_INPUT, ids=[case[0] for case in BAD_INPUT])
def test_bad_input(site, what, setup, words, extra_env, message):
    name = setup(site) if setup else ""
    env = dict(site.job_env, **extra_env)
    if env.get("KESTROVE_TOKEN") == "revoked":
        env["KESTROVE_TOKEN"] = site.revoked_token
    before = sorted(p.name for p in site.work.rglob("*"))
    result = site.run(*[w.format(name) for w in words], env=env)
    assert result.returncode == 1, result.stdout + result.stderr
    lines = error_lines(result.stderr)
    assert len(lines) == 1 and lines[0].startswith("kestrove: error: "), result.stderr
    assert message in lines[0]
    assert sorted(p.name for p in site.work.rglob("*")) == before


def test_a_failed_job_is_logged_and_mailed(site):
    outbox = site.home / "outbox" / "new"
    mails_before = set(outbox.iterdir()) if outbox.is_dir() else set()
    files_before = sorted(site.work.iterdir())
    result = site.run("run", "train.csv", "test.csv", "--target", "colour_of_sky", "-o", "never.csv")
    assert result.returncode == 1
    # The reason is told once, on standard error.
    (line,) = error_lines(result.stderr)
    assert line.startswith("kestrove: error: the run job failed: target column 'colour_of_sky' is not in")
    assert result.stdout == "" and result.stderr.count("colour_of_sky") == 1
    assert sorted(site.work.iterdir()) == files_before
    failures = ok(site.run("logs", "--status", "failure", "--limit", "1")).splitlines()
    assert failures[1].split()[4:7] == ["quillon-train-test", "failure", "ann"]
    (mail,) = set(outbox.iterdir()) - mails_before
    text = mail.read_text()
    assert "To: ann@example.org" in text and "colour_of_sky" in text


def test_input_file_whose_name_is_not_utf8_is_logged_with_its_bytes_escaped(site):
    name = os.fsdecode(b"\xff-train.csv")
    (site.work / name).write_bytes(site.train_csv.read_bytes())
    result = site.run("train", name, "--target", "colour_of_sky")  # fails quickly, and is mailed
    assert result.returncode == 1
    failures = ok(site.run("logs", "--status", "failure", "--limit", "1")).splitlines()
    assert failures[1].split()[4:8] == ["quillon-train", "failure", "ann", "pypi"]
    assert " \\xff-train.csv " in failures[1]
    mails = sorted((site.home / "outbox" / "new").iterdir(), key=lambda p: p.stat().st_mtime)
    assert "Input file: \\xff-train.csv" in mails[-1].read_text()


def test_out_of_memory_says_what_ran_out_and_what_to_try(tmp_path):
    code = (
        "import sys, Kestrove.cli.logs as logs\n"
        "def exhausted(args): raise MemoryError()\n"
        "logs.cmd_logs = exhausted\n"
        "from Kestrove.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    result = kestrove("logs", env=clean_env(tmp_path), cwd=tmp_path, python_code=code)
    assert result.returncode == 1
    [line] = result.stderr.splitlines()
    assert line.startswith("kestrove: error: out of memory: ") and "MemoryError" not in line
    assert "KESTROVE_N_JOBS=1" in line and "sample" in line


def test_replay_and_retry_write_each_kept_entry_and_mail_once(kestrove_home, tmp_path, unused_port):
    from aiosmtpd.controller import Controller

    from Kestrove.bi import database, journal
    from Kestrove.bi.admin import auth

    with database.get_db_session() as db:
        user = auth.create_user(db, "ann@example.org", "ann")
        db.commit()
        user_id = user.user_id
    database.dispose_engine()
    now = datetime(2026, 3, 1, 8, 0, tzinfo=timezone.utc)
    entry = dict(request_type="quillon-train", units=1, request_datetime=now, response_datetime=now,
                 file_name="data.csv", file_size="10 bytes", token_id=1, user_id=user_id, platform="pypi",
                 run_status="failure", entry_id="e" * 32, mail_error="engine broke")
    journal.keep_log_entries([entry], OSError("database is locked"))

    received = []

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            received.append(envelope.rcpt_tos)
            return "250 OK"

    controller = Controller(Handler(), hostname="127.0.0.1", port=unused_port)
    controller.start()
    try:
        env = dict(clean_env(kestrove_home), KESTROVE_SMTP_HOST="127.0.0.1", KESTROVE_SMTP_PORT=str(unused_port),
                   KESTROVE_SMTP_SECURITY="none")
        listed = kestrove("logs", env=env, cwd=tmp_path)  # listing leaves the journal alone
        assert listed.returncode == 0 and "quillon-train" not in listed.stdout
        assert "1 job-log item(s) wait in the local journal" in listed.stderr
        first = ok(kestrove("logs", "--replay", env=env, cwd=tmp_path))
        assert first.startswith("1 job-log entry written, 0 already stored, 1 failure mail(s)")
        assert ok(kestrove("logs", "--replay", env=env, cwd=tmp_path)) == "the journal is empty: nothing to replay\n"
        assert " pending " in ok(kestrove("mail", env=env, cwd=tmp_path)).splitlines()[1]
        assert ok(kestrove("mail", "--retry", env=env, cwd=tmp_path)).startswith("1 kept mail(s) sent")
        assert ok(kestrove("mail", "--retry", env=env, cwd=tmp_path)).startswith("0 kept mail(s) sent")
    finally:
        controller.stop()
    assert received == [["ann@example.org"]]
    rows = ok(kestrove("logs", env=clean_env(kestrove_home), cwd=tmp_path)).splitlines()[1:]
    assert [row.split()[4:6] for row in rows] == [["quillon-train", "failure"]]


# ---------------------------------------------------------------------------------------------
# Jobs


def test_train_then_score(site, model_slug):
    out = ok(site.run("score", "test.csv", "--training-slug", model_slug))
    assert re.search(r"^score job: success in \d+ Seconds$", out, re.M)
    assert "prediction rules:\n  " in out
    predictions = read_csv(site.work / "test.predictions.csv")
    assert len(predictions) == site.test_rows
    assert {row["predicted_label"] for row in predictions} <= {"yes", "no"}
    assert [row["x1"] for row in predictions] == [row["x1"] for row in read_csv(site.test_csv)]


def test_run_trains_and_predicts(site):
    out = ok(site.run(
        "run", "train.csv", "test.csv", "--target", "label", "--label-level", "yes",
        "--algorithm", FAST_ALGORITHM, "--output", "run.csv", "--platform", "aws",
    ))
    assert re.search(r"^model slug: \S+$", out, re.M)
    assert "run job: success" in out
    assert len(read_csv(site.work / "run.csv")) == site.test_rows
    newest = ok(site.run("logs", "--limit", "1")).splitlines()[1].split()
    assert newest[4:8] == ["quillon-train-test", "success", "ann", "aws"]
    assert newest[8:11] == ["train.csv", f"{site.train_csv.stat().st_size}", "bytes"]
    # the run's model, its target and ranking figure
    assert newest[11] == re.search(r"^model slug: (\S+)$", out, re.M).group(1)
    assert newest[13] == "accuracy" and re.fullmatch(r"[01](\.\d+)?", newest[14])


def test_models_list_show_remove_and_prune(site, model_slug, tmp_path):
    import shutil

    shelf = tmp_path / "shelf"
    shelf.mkdir()
    shutil.copytree(site.home / "models" / model_slug, shelf / model_slug)
    old = "fe-20200101-000000-0123456789abcdef"  # its age is in its name: pruned unread
    (shelf / old).mkdir()
    where = ["--model-directory", str(shelf)]
    meta = json.loads((shelf / model_slug / "metadata.json").read_text())
    listed = ok(site.run("models", *where)).splitlines()
    assert listed[0].split() == ["SLUG", "KIND", "OWNER", "CREATED", "(UTC)", "TASK", "TARGET", "ALGORITHM", "CV",
                                 "METRIC", "DATA", "FILE", "LOG", "SIZE"]
    row = next(line for line in listed if line.startswith(model_slug))
    assert re.search(rf"model .* classification +{re.escape(meta['target'])} +{re.escape(meta['algorithm'])} "
                     rf"+accuracy [01]\.\d{{3}} +\S+ +(\d+|-) +[\d.]+ [kM]B", row), row
    assert any(line.startswith(f"{old}: '{old}' has no manifest.json") for line in listed)
    document = json.loads(ok(site.run("models", "--json", *where)))
    assert {m["slug"]: m["problem"] is None for m in document["models"]} == {model_slug: True, old: False}
    assert ok(site.run("models", "show", model_slug, "--quiet", *where)) == ""
    shown = ok(site.run("models", "show", model_slug, *where))
    assert re.search(r"^label_level: +yes$", shown, re.M) and re.search(r"^seal: +every file matches", shown, re.M)
    table = shown[shown.index("evaluation:"):].splitlines()
    header = next(line for line in table if line.startswith("algorithm "))
    assert header.split()[:3] == ["algorithm", "status", "accuracy"]
    assert sum(" selected " in line for line in table) == 1
    assert ok(site.run("models", "prune", "--older-than", "30d", *where)).startswith(f"removed {old} (0 B, created 2020-01-01")
    assert ok(site.run("models", "remove", model_slug, *where)).startswith(f"removed {model_slug} (")
    assert list(shelf.iterdir()) == []
    assert ok(site.run("models", *where)) == "no stored models or feature encoders\n"
    result = site.run("models", "show", model_slug, *where)
    assert result.returncode == 1 and "nothing is stored as" in result.stderr


def test_fe_then_fe_test(site):
    out = ok(site.run("fe", "train.csv", "--target", "label"))
    assert "fe job: success" in out
    slug = re.search(r"^feature slug: (\S+)$", out, re.M).group(1)
    for name in ("train.linear.csv", "train.tree.csv"):
        rows = read_csv(site.work / name)
        assert len(rows) == 45 and "label" in rows[0]

    out = ok(site.run("fe-test", "test.csv", "--fe-slug", slug, "--linear-output", "lin.csv", "--tree-output", "tree.csv"))
    assert "fe-test job: success" in out
    assert len(read_csv(site.work / "lin.csv")) == len(read_csv(site.work / "tree.csv")) == site.test_rows


@pytest.mark.parametrize("sep, encoding, options", [(";", "utf-8", []), ("\t", "utf-8", []), (",", "cp1252", ["--encoding", "cp1252"])])
def test_delimiters_and_encodings(site, sep, encoding, options):
    text = site.train_csv.read_text().replace(",", sep).replace("red", "rouge fonc\u00e9")
    (site.work / "other.csv").write_bytes(text.encode(encoding))
    out = ok(site.run("fe", "other.csv", "--target", "label", *options))
    assert "rouge fonc\u00e9" in (site.work / "other.tree.csv").read_text() + (site.work / "other.linear.csv").read_text()
    assert "fe job: success" in out
    if sep == ";":  # the training job reads it too
        ok(site.run("run", "other.csv", "test.csv", "--target", "label", "--algorithm", FAST_ALGORITHM, "-o", "o.csv"))


@pytest.mark.parametrize("columns", [64, 250])
def test_evaluation_table_fits_the_terminal_and_names_the_class(site, columns):
    result = site.run("train", "train.csv", "--target", "label", "--label-level", "no",
                      env=dict(site.job_env, COLUMNS=str(columns)))
    lines = ok(result).splitlines()
    assert max(len(line) for line in lines) <= columns
    text = " ".join(result.stdout.split())
    assert "precision, recall, f1 and roc_auc describe the class 'no' against the others" in text
    header = next(line for line in lines if line.startswith("algorithm "))
    assert ("macro_f1" in header) == (columns == 250)
    assert text.count("model slug: ") == 1 and text.count("train job: success") == 1
    # Standard error is not a terminal here: one line per step instead of a progress bar.
    assert "kestrove: train job started" in result.stderr and f"{FAST_ALGORITHM} evaluated in" in result.stderr


@pytest.mark.parametrize("words", [["users"], ["token", "list"], ["logs"], ["user", "add", "zo@example.org", "Zo\u00eb"]])
def test_json_is_one_document_and_keeps_text(tmp_path, words):
    env = clean_env(tmp_path / "home")
    ok(kestrove("user", "add", "zoe@example.org", "Zo\u00eb", env=env, cwd=tmp_path))
    ok(kestrove("token", "new", "Zo\u00eb", env=env, cwd=tmp_path))
    result = kestrove(*words, "--json", env=env, cwd=tmp_path)
    document = json.loads(result.stdout)
    if words == ["users"]:
        assert "Zo\u00eb" in result.stdout and document["users"][0]["username"] == "Zo\u00eb"
    if document.get("error"):
        assert result.returncode == 1 and "already has that user name" in document["error"]
    else:
        assert ok(result)


def test_quiet_prints_only_errors(site, model_slug):
    result = site.run("score", "test.csv", "--training-slug", model_slug, "-o", "quiet.csv", "--quiet")
    assert (ok(result), result.stderr) == ("", "")
    result = site.run("train", "train.csv", "--target", "sky", "--quiet")
    assert result.stdout == "" and result.stderr.startswith("kestrove: error: the train job failed: target column 'sky'")


def test_a_closed_pipe_cannot_fail_the_job(site):
    read, write = os.pipe()
    os.close(read)
    try:
        subprocess.run([sys.executable, "-m", "Kestrove", "train", "train.csv", "--target", "label", "--platform", "aws"],
                       stdout=write, stderr=subprocess.DEVNULL,
                       env=site.job_env, cwd=str(site.work), timeout=600)
    finally:
        os.close(write)
    newest = ok(site.run("logs", "--limit", "1")).splitlines()[1].split()
    assert newest[4:8] == ["quillon-train", "success", "ann", "aws"]


def test_text_in_a_numeric_column_is_reported(site, model_slug):
    with open(site.test_csv, newline="") as handle:
        rows = list(csv.reader(handle))
    for row in rows[1:4]:
        row[0] = row[0].replace(".", ",")
    write_rows(site.work / "text.csv", rows[0], rows[1:])
    result = site.run("score", "text.csv", "--training-slug", model_slug)
    ok(result)
    assert f"column 'x1' of test_data: 3 of {site.test_rows} values are not numbers (such as '{rows[1][0]}')" in result.stderr


# ---------------------------------------------------------------------------------------------
# Forecasts


def test_forecast_writes_fit_forecast_and_plot(site):
    out = ok(site.run(
        "forecast", str(SEASONAL_CSV), "--column", "visitors", "--season", "12",
        "--alpha", "0.6", "--beta", "0.05", "--gamma", "0.3", "--horizon", "5", "--plot", "plot.png",
    ))
    assert "alpha 0.6 (given)  beta 0.05 (given)  gamma 0.3 (given)" in out
    assert "TIME SERIES INITIALIZATION DONE" not in out  # the library's own line is kept off the output
    rows = read_csv(site.work / "seasonal.forecast.csv")
    observed = [float(r["visitors"]) for r in read_csv(SEASONAL_CSV)]
    from Kestrove.bi.algorithms.seasonix import TimeSeriesAnalysis

    expected = TimeSeriesAnalysis().triple_exponential_smoothing(observed, 12, 0.6, 0.05, 0.3, 5)
    n = len(observed)
    assert len(rows) == n + 5
    assert [float(r["fitted"]) for r in rows[:n]] == pytest.approx(expected[:n], rel=1e-12)
    assert [float(r["forecast"]) for r in rows[n:]] == pytest.approx(expected[n:], rel=1e-12)
    assert all(r["forecast"] == "" for r in rows[:n]) and all(r["visitors"] == r["fitted"] == "" for r in rows[n:])
    assert (site.work / "plot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    (site.work / "plot.png").unlink()
    (site.work / "seasonal.forecast.csv").unlink()


def test_forecast_plot_without_matplotlib(site):
    code = (
        "import sys; sys.modules['matplotlib'] = None\n"
        "from Kestrove.cli import main; sys.exit(main(sys.argv[1:]))"
    )
    result = site.run(
        "forecast", str(SEASONAL_CSV), "--column", "visitors", "--season", "12", "--alpha", ".5",
        "--beta", ".5", "--gamma", ".5", "--horizon", "3", "--plot", "p.png", python_code=code,
    )
    assert result.returncode == 1
    assert result.stderr == 'kestrove: error: --plot needs matplotlib, which is not installed: pip install "Kestrove[plot]"\n'
    assert not (site.work / "seasonal.forecast.csv").exists() and not (site.work / "p.png").exists()


# ---------------------------------------------------------------------------------------------
# Model reports


CHROMIUM, CHROMEDRIVER = Path("/usr/bin/chromium"), Path("/usr/bin/chromedriver")


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver")
    if not (CHROMIUM.exists() and CHROMEDRIVER.exists()):
        pytest.skip("needs Debian's chromium and chromium-driver")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,2000"):
        options.add_argument(argument)
    options.binary_location = str(CHROMIUM)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is not ours to check: keep a sanitizer preload of the test run away from it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(str(CHROMEDRIVER), env=env), options=options)
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def regression_slug(site) -> str:
    rng = random.Random(3)
    rows = [[round(x, 3), round(3 * x + rng.gauss(0, 1), 3)] for x in (rng.uniform(0, 10) for _ in range(80))]
    write_rows(site.work / "line.csv", ["x", "y"], rows)
    out = ok(site.run("run", "line.csv", "line.csv", "--target", "y", "--algorithm", "Linear Regression", "-o", "l.csv", "--json"))
    return json.loads(out)["slug"]


@pytest.mark.parametrize("kind, images", [
    ("classification", ["confusion matrix", "ROC curve", "precision-recall curve", "permutation feature importance"]),
    ("regression", ["predicted against actual", "residuals", "permutation feature importance"]),
])
def test_report_page_in_a_browser(site, browser, request, tmp_path, kind, images):
    slug = request.getfixturevalue("model_slug" if kind == "classification" else "regression_slug")
    page = tmp_path / "report.html"
    assert ok(site.run("report", slug, "-o", str(page))) == f"report written to {page}\n"
    text = page.read_text()
    assert not re.search(r"(src|href)=\"(?!data:)", text)  # nothing to fetch: every image is inline
    assert "Leaderboard" in text and "Prediction rules" in text and "<li>IF " in text
    browser.get_log("browser")  # empty what earlier pages left
    browser.get(page.as_uri())
    drawn = browser.execute_script("return Array.from(document.images).map(i => [i.alt, i.complete && i.naturalWidth > 0])")
    assert drawn == [[alt, True] for alt in images]
    assert browser.get_log("browser") == []
    assert browser.save_screenshot(str(tmp_path / "report.png"))
    assert (tmp_path / "report.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_report_leaderboard_shows_score_times_and_notes_in_a_1280_pixel_window(site, browser, model_slug, tmp_path):
    page = tmp_path / "board.html"
    ok(site.run("report", model_slug, "-o", str(page)))
    browser.get(page.as_uri())
    # What a reader sees of the leaderboard without scrolling it sideways: each heading's
    # right edge against the edge of its scrolling box and of the window.
    seen = browser.execute_script("""
        const table = document.querySelector('table');
        const box = table.parentElement.getBoundingClientRect();
        const edge = Math.min(box.right, window.innerWidth);
        return Array.from(table.rows[0].cells).map(c => [c.textContent, c.getBoundingClientRect().right <= edge]);
    """)
    assert browser.execute_script("return window.innerWidth") <= 1280
    in_view = [name for name, visible in seen if visible]
    assert in_view[:7] == ["algorithm", "status", "cv_accuracy", "fit ms", "predict ms", "holdout_accuracy", "note"], seen
    cells = browser.execute_script("return Array.from(document.querySelector('tr.selected').cells).map(c => c.textContent)")
    assert re.fullmatch(r"0\.\d{4}|1\.0000", cells[2]) and all(re.fullmatch(r"<0\.1|\d+(\.\d)?", c) for c in cells[3:5]), cells


def test_report_figures_are_stored_compactly_and_a_missing_model_is_said(site, model_slug, tmp_path):
    folder = site.home / "models" / model_slug
    meta = json.loads((folder / "metadata.json").read_text())
    figures = meta["diagnostics"]
    assert len(json.dumps(figures)) < 20_000
    assert sum(map(sum, figures["confusion_matrix"])) == figures["holdout_rows"] > 0
    assert figures["positive_class"] == "yes" and figures["classes"] == meta["classes"]
    for x, y in (("fpr", "tpr"), ("recall", "precision")):
        curve = figures["roc" if x == "fpr" else "precision_recall"]
        assert len(curve[x]) == len(curve[y]) and curve[x] == sorted(curve[x])
    assert {c["column"] for c in figures["permutation_importance"]["columns"]} == {"x1", "colour"}
    result = site.run("report", "model-20990101-000000-0000000000000000", "-o", str(tmp_path / "r.html"))
    assert result.returncode == 1 and "no stored model" in result.stderr


# ---------------------------------------------------------------------------------------------
# The job log


@pytest.fixture
def logged_home(kestrove_home):
    """A data directory with two users and five job-log entries of known times."""
    from Kestrove.bi import crud, database, schemas
    from Kestrove.bi.admin import auth

    t0 = datetime(2026, 3, 1, 8, 0, tzinfo=timezone.utc)
    entries = [  # (minutes after t0, type, status, user, seconds taken)
        (0, "quillon-train", "success", 1, 12),
        (30, "quillon-score", "failure", 2, 1),
        (10, "auto-fe-train", "success", 2, 3),
        (50, "auto-fe-test", "success", 1, 2),
        (40, "quillon-train-test", "failure", 1, 125),
    ]
    with database.get_db_session() as db:
        auth.create_user(db, "ann@example.org", "ann")
        auth.create_user(db, "bo@example.org", "bo")
        for minutes, kind, status, user, seconds in entries:
            start = t0 + timedelta(minutes=minutes)
            crud.add_log(db, None, schemas.LogCreate(
                request_type=kind, units=1, request_datetime=start,
                response_datetime=start + timedelta(seconds=seconds), file_name="data.csv",
                file_size="1234 bytes", token_id=None, user_id=user, platform="pypi", run_status=status,
            ))
        db.commit()
    return kestrove_home


@pytest.mark.parametrize(
    "options, types",
    [
        ([], ["auto-fe-test", "quillon-train-test", "quillon-score", "auto-fe-train", "quillon-train"]),
        (["--status", "failure"], ["quillon-train-test", "quillon-score"]),
        (["--user", "bo"], ["quillon-score", "auto-fe-train"]),
        (["--user", "ann@example.org", "--status", "success"], ["auto-fe-test", "quillon-train"]),
        (["--user-id", "2", "--limit", "1"], ["quillon-score"]),
        (["--limit", "2"], ["auto-fe-test", "quillon-train-test"]),
    ],
)
def test_logs_newest_first_with_filters(logged_home, tmp_path, options, types):
    lines = ok(kestrove("logs", *options, env=clean_env(logged_home), cwd=tmp_path)).splitlines()
    header, rows = lines[0], lines[1:]
    assert [row.split()[4] for row in rows] == types
    # Aligned: every column starts where its heading does (right-aligned ones end there).
    for heading in ("TYPE", "STATUS", "USER", "PLATFORM", "FILE", "SIZE"):
        start = header.index(heading)
        assert all(row[start - 1] == " " and row[start] != " " for row in rows), heading
    end = header.index("SECONDS") + len("SECONDS")
    assert all(row[end - 1] != " " and row[end] == " " for row in rows)
    if "quillon-train-test" in types:
        row = rows[types.index("quillon-train-test")]
        assert "2026-03-01 08:40:00" in row and " 125.0 " in row and " ann " in row


def test_logs_on_a_terminal_that_cannot_show_a_name(logged_home, tmp_path):
    from Kestrove.bi import crud, database, schemas

    with database.get_db_session() as db:
        moment = datetime(2026, 3, 2, tzinfo=timezone.utc)
        crud.add_log(db, None, schemas.LogCreate(
            request_type="quillon-train", units=1, request_datetime=moment, response_datetime=moment,
            file_name="prix€.csv", file_size="1 bytes", token_id=None, user_id=1, platform="pypi",
            run_status="success"))
        db.commit()
    env = dict(clean_env(logged_home), PYTHONIOENCODING="latin-1")
    shown = ok(kestrove("logs", "--limit", "1", env=env, cwd=tmp_path, new_process=True))
    assert "prix\\u20ac.csv" in shown


@pytest.mark.parametrize("args, status, message", [
    (["logs", "--since", "99999999d"], 2, "'99999999d' reaches back before the year 1"),
    (["models", "prune", "--older-than", "99999999999d"], 1, "is longer than any age a date can hold"),
])
def test_an_age_past_what_a_date_holds_is_refused(tmp_path, args, status, message):
    done = kestrove(*args, env=clean_env(tmp_path / "home"), cwd=tmp_path)
    assert done.returncode == status and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


def test_logs_when_empty(tmp_path):
    assert ok(kestrove("logs", env=clean_env(tmp_path), cwd=tmp_path)) == "no job-log entries\n"


# ---------------------------------------------------------------------------------------------
# The demo


def test_demo_on_a_fresh_data_directory(tmp_path):
    home = tmp_path / "fresh"
    out = ok(kestrove("demo", env=clean_env(home), cwd=tmp_path))
    for step in range(1, 9):
        assert f"[{step}/8]" in out
    demo = home / "demo"
    for name in ("iris_train.csv", "iris_test.csv", "iris_test.predictions.csv", "iris_test.run-predictions.csv",
                 "iris_train.linear.csv", "iris_test.tree.csv", "seasonal.forecast.csv", "seasonal.forecast.png"):
        assert (demo / name).is_file(), name
    assert str(demo) in out
    assert len(read_csv(demo / "iris_test.predictions.csv")) == 30
    (mail,) = (home / "outbox" / "new").iterdir()
    assert f"failure mail to demo@example.org: {mail}" in out
    assert "petal_colour" in mail.read_text()
    assert any((home / "models").iterdir())
    # The demo's closing log table holds its six jobs, the failing one newest.
    table = out[out.index("The job log of this demo"):].splitlines()[2:8]
    assert [(row.split()[4], row.split()[5]) for row in table] == [
        ("quillon-train", "failure"), ("auto-fe-test", "success"), ("auto-fe-train", "success"),
        ("quillon-train-test", "success"), ("quillon-score", "success"), ("quillon-train", "success"),
    ]
    assert list(tmp_path.iterdir()) == [home]  # nothing written outside the data directory
    assert out.rstrip().splitlines()[-1] == f"The model's report: {demo / 'iris.report.html'}"
    assert (demo / "iris.report.html").read_text().startswith("<!DOCTYPE html>")
    assert "with 80 % and 95 % intervals" in out
    _check_demo_forecast(demo / "seasonal.forecast.csv")


def _check_demo_forecast(path: Path) -> None:
    """The demo's forecast bands against statsmodels' for the same model and starting state."""
    pd = pytest.importorskip("pandas")
    ets = pytest.importorskip("statsmodels.tsa.exponential_smoothing.ets")
    from Kestrove.bi.algorithms.forecasting import fit_additive
    from Kestrove.cli import demo

    table = pd.read_csv(path)
    observed = table[table[demo.SEASONAL_COLUMN].notna()]
    ahead = table[table["forecast"].notna()]
    assert [c for c in table.columns if c.startswith(("lower", "upper"))] == [
        "lower_80", "upper_80", "lower_95", "upper_95"]
    series = observed[demo.SEASONAL_COLUMN].to_numpy(float)
    fit = fit_additive(series, demo.SEASON, demo.ALPHA, demo.BETA, demo.GAMMA, initial="specified")
    y = pd.Series(series[fit.start:])
    season = [fit.seasonals[(fit.start + k) % demo.SEASON] for k in range(demo.SEASON)]
    a, b, g = demo.ALPHA, demo.BETA, demo.GAMMA
    with warnings.catch_warnings():  # what newer numpy deprecates inside statsmodels
        warnings.simplefilter("ignore", DeprecationWarning)
        model = ets.ETSModel(y, error="add", trend="add", seasonal="add", seasonal_periods=demo.SEASON,
                             initialization_method="known", initial_level=fit.level,
                             initial_trend=fit.trend, initial_seasonal=season)
        smoothed = model.smooth([a, a * b, g * (1 - a)])
        predicted = smoothed.get_prediction(start=len(y), end=len(y) + len(ahead) - 1)
        frames = {level: predicted.summary_frame(alpha=1 - level / 100) for level in (80, 95)}
    assert smoothed.fittedvalues.to_numpy() == pytest.approx(observed["one_step"].to_numpy()[fit.start:])
    for level, frame in frames.items():
        assert ahead[f"lower_{level}"].to_numpy() == pytest.approx(frame["pi_lower"].to_numpy(), rel=1e-9)
        assert ahead[f"upper_{level}"].to_numpy() == pytest.approx(frame["pi_upper"].to_numpy(), rel=1e-9)
