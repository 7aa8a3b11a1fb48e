"""``kestrove mail`` and the failure line of a job: every kept mail shown, each sent once, the line says where."""

from __future__ import annotations

import asyncio
import collections
import json
import os
import subprocess
import sys

import pandas as pd
import pytest
from aiosmtpd.controller import Controller
from testkit import make_account

import Kestrove.Quillon as Q
from Kestrove import cli
from Kestrove.bi.scheduler_tasks import outbox, subscription_mail

ARGS = ("ann@example.org", "ann", "train.csv")


class Recorder:
    def __init__(self, delay=0.0):
        self.delay, self.subjects = delay, []

    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(self.delay)  # a server that takes a moment, so concurrent retries overlap
        for line in envelope.content.decode().splitlines():
            if line.startswith("Subject: "):
                self.subjects.append(line)
        return "250 OK"


@pytest.fixture
def smtp(kestrove_home, monkeypatch, unused_port):
    started = []

    def start(handler):
        controller = Controller(handler, hostname="127.0.0.1", port=unused_port)
        controller.start()
        started.append(controller)
        return handler

    for name, value in [("HOST", "127.0.0.1"), ("PORT", str(unused_port)), ("SECURITY", "none"), ("TIMEOUT", "10")]:
        monkeypatch.setenv("KESTROVE_SMTP_" + name, value)
    yield start
    for controller in started:
        controller.stop()


def test_concurrent_retries_deliver_every_kept_mail_exactly_once(smtp, kestrove_home, tmp_path):
    server = smtp(Recorder(delay=0.02))
    for log_id in range(40):
        assert outbox.queue_error_mail(f"entry-{log_id}", *ARGS, log_id, "boom", job_type="quillon-train")
    env = dict(os.environ, KESTROVE_HOME=str(kestrove_home))
    retries = [subprocess.Popen([sys.executable, "-m", "Kestrove", "mail", "--retry"], env=env, cwd=str(tmp_path),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(3)]
    results = [(retry.wait(timeout=300), *retry.communicate()) for retry in retries]
    assert [code for code, _, _ in results] == [0, 0, 0], results
    counts = collections.Counter(server.subjects)
    assert len(counts) == 40 and set(counts.values()) == {1}, counts
    assert sum(int(out.split()[0]) for _, out, _ in results) == 40  # each process counts what it sent
    assert list((kestrove_home / "outbox" / "new").iterdir()) == []
    assert len(list((kestrove_home / "outbox" / "cur").iterdir())) == 40


def run_cli(capsys, *argv):
    code = cli.main(list(argv))
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def test_mail_lists_every_mail_in_the_outbox_with_its_state(kestrove_home, monkeypatch, capsys):
    subscription_mail.send_error_notification_mail(*ARGS, 1, "boom")  # no server: delivered to the outbox
    monkeypatch.setenv("KESTROVE_SMTP_HOST", "127.0.0.1")
    for number, state in enumerate(["pending", "sending", "may-have-been-delivered"], start=2):
        outbox.queue_error_mail(f"entry-{number}", *ARGS, number, "boom")
        path = kestrove_home / "outbox" / "new" / f"entry-{number}"
        outbox.rewrite(path, outbox.mark(outbox.read(path), state, "a reason"))
    outbox.claim(kestrove_home / "outbox" / "new" / "entry-3")

    code, out, _ = run_cli(capsys, "mail", "--json")
    assert code == 0
    shown = {row["mail"].split("+")[0]: row for row in json.loads(out)["kept_mail"]}
    assert len(shown) == 4
    states = sorted(row["state"].split(" (")[0] for row in shown.values())
    assert states == ["may-have-been-delivered", "new", "pending", "sending"]
    assert shown["entry-3"]["state"] == f"sending (claimed by process {os.getpid()})"
    assert {row["to"] for row in shown.values()} == {"ann@example.org"}

    code, out, _ = run_cli(capsys, "mail")
    assert code == 0 and len(out.splitlines()) == 5 and "no mail" not in out


class FailingEngine:
    def __init__(self, **options):
        pass

    def fit(self):
        raise RuntimeError("engine broke")


@pytest.mark.parametrize("server", ["none", "listening", "away"])
def test_failure_line_says_where_the_failure_mail_went(server, smtp, kestrove_home, monkeypatch, capsys, tmp_path,
                                                       unused_port):  # fmt: skip
    if server == "listening":
        smtp(Recorder())
    elif server == "none":
        monkeypatch.delenv("KESTROVE_SMTP_HOST")
    else:
        monkeypatch.setenv("KESTROVE_SMTP_TIMEOUT", "0.5")
    monkeypatch.setattr(Q, "KestroveQuillon", FailingEngine)
    token = make_account().token
    data = tmp_path / "train.csv"
    pd.DataFrame({"y": [1, 0], "x": [1, 2]}).to_csv(data, index=False)

    code, _, err = run_cli(capsys, "train", str(data), "--target", "y", "--token", token)
    assert code == 1
    [line] = [line for line in err.splitlines() if "the train job failed" in line]
    if server == "listening":
        assert line.endswith("; failure mail sent to ann@example.org")
    else:
        [kept] = (kestrove_home / "outbox" / "new").iterdir()
        assert line.endswith(f"; failure mail kept in the outbox: {kept}")


def test_logs_replay_sets_an_unusable_item_aside_and_writes_the_rest(kestrove_home, capsys):
    from datetime import datetime, timezone

    from Kestrove.bi import journal, models

    now = datetime(2026, 3, 1, 8, 0, tzinfo=timezone.utc)
    good = dict(request_type="quillon-train", units=1, request_datetime=now, response_datetime=now,
                file_name="data.csv", file_size="10 bytes", token_id=None, user_id=None, platform="pypi",
                run_status="success", entry_id=models.new_entry_id())  # fmt: skip
    (kestrove_home / "journal").mkdir()
    (kestrove_home / "journal" / "00000000000000000001-bad.json").write_text("[]")
    journal.keep_log_entries([good], OSError("database is locked"))
    capsys.readouterr()

    code, out, err = run_cli(capsys, "logs", "--replay")
    assert code == 0, err
    assert out.startswith("1 job-log entry written") and "1 item(s) that cannot be used were set aside" in out
    assert "journal item 00000000000000000001-bad.json cannot be replayed (the item is list" in err
    assert (kestrove_home / "journal" / "unreadable" / "00000000000000000001-bad.json").read_text() == "[]"
    code, out, _ = run_cli(capsys, "logs")
    assert code == 0 and "data.csv" in out
