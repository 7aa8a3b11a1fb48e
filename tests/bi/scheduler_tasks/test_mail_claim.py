"""Two retries on hosts whose clocks differ, sharing one outbox: each kept mail goes out once.

Each host is a thread with a clock of its own (``time.time`` answers per thread); host A is
held at a seam (just before it marks the mail as sending, or in the send itself) while host
B, its clock two hours ahead, runs a whole retry. A real SMTP server on loopback counts the
deliveries of the mail's Message-ID.
"""

from __future__ import annotations

import email
import email.policy
import threading
import time

import pytest
from aiosmtpd.controller import Controller

from Kestrove.bi.scheduler_tasks import outbox, subscription_mail

AHEAD = 7200.0


class Recorder:
    def __init__(self):
        self.message_ids = []

    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.content, policy=email.policy.default)
        self.message_ids.append(message["Message-ID"])
        return "250 OK"


@pytest.fixture
def server(kestrove_home, monkeypatch, unused_port):
    recorder = Recorder()
    controller = Controller(recorder, hostname="127.0.0.1", port=unused_port)
    controller.start()
    for name, value in [("HOST", "127.0.0.1"), ("PORT", str(unused_port)), ("SECURITY", "none"), ("TIMEOUT", "10")]:
        monkeypatch.setenv("KESTROVE_SMTP_" + name, value)
    yield recorder
    controller.stop()


class Hosts:
    """Per-thread clocks, and a hold for host A at a named seam of the retry."""

    def __init__(self, monkeypatch):
        self.offsets, self.labels = {}, {}
        self.held, self.go = threading.Event(), threading.Event()
        real_time, real_time_ns = time.time, time.time_ns
        monkeypatch.setattr(time, "time", lambda: real_time() + self.offset())
        monkeypatch.setattr(time, "time_ns", lambda: real_time_ns() + int(self.offset() * 1e9))

    def offset(self):
        return self.offsets.get(threading.get_ident(), 0.0)

    def label(self):
        return self.labels.get(threading.get_ident())

    def hold_a(self):
        if self.label() == "A":
            self.held.set()
            assert self.go.wait(60), "host A was never let go"

    def run(self, offset, results, label):
        def body():
            self.offsets[threading.get_ident()] = offset
            self.labels[threading.get_ident()] = label
            try:
                results[label] = subscription_mail.retry_kept_mail()
            except BaseException as error:  # handed to the test below
                results[label] = error
                self.held.set()

        thread = threading.Thread(target=body, name=f"host-{label}")
        thread.start()
        return thread


@pytest.mark.parametrize(
    "seam, folder_age, senders",
    [
        # A is held a moment after claiming: B's clock says hours, the outbox's says seconds.
        ("mark", 0.0, {"A": 1, "B": 0}),
        # A was held past the claim's stale time by the outbox's own clock: B takes it over,
        # and A, finding its claim gone, neither sends nor brings the claim back.
        ("mark", AHEAD, {"A": 0, "B": 1}),
        # A is held while sending: B does not take the mail for one its sender left.
        ("deliver", 0.0, {"A": 1, "B": 0}),
    ],
    ids=["held-after-claim", "claim-taken-over", "held-in-the-send"],
)
def test_hosts_with_clocks_hours_apart_send_a_mail_once(server, kestrove_home, monkeypatch, seam, folder_age,
                                                         senders):  # fmt: skip
    assert outbox.queue_error_mail("entry-1", "ann@example.org", "ann", "train.csv", 7, "boom")
    hosts = Hosts(monkeypatch)
    if seam == "mark":
        real_mark = subscription_mail.mark

        def mark(message, state, *args, **kwargs):
            if state == subscription_mail.SENDING:
                hosts.hold_a()
            return real_mark(message, state, *args, **kwargs)

        monkeypatch.setattr(subscription_mail, "mark", mark)
    else:
        real_deliver = subscription_mail._deliver

        def deliver(*args):
            hosts.hold_a()
            return real_deliver(*args)

        monkeypatch.setattr(subscription_mail, "_deliver", deliver)
    # What the outbox's file system says the time is, as host B sees it.
    real_folder_time = getattr(outbox, "folder_time", None)
    monkeypatch.setattr(subscription_mail, "folder_time", lambda folder: real_folder_time(folder) + (
        folder_age if hosts.label() == "B" else 0.0), raising=False)

    results = {}
    a = hosts.run(0.0, results, "A")
    assert hosts.held.wait(60), "host A never reached the seam"
    assert not isinstance(results.get("A"), BaseException), results
    b = hosts.run(AHEAD, results, "B")
    b.join(60)
    hosts.go.set()
    a.join(60)
    assert not a.is_alive() and not b.is_alive()
    for label in "AB":
        assert not isinstance(results[label], BaseException), results[label]

    assert len(server.message_ids) == 1, server.message_ids
    assert {label: results[label].sent for label in "AB"} == senders
    assert sorted(p.name for p in (kestrove_home / "outbox" / "new").iterdir()) == []
    [done] = (kestrove_home / "outbox" / "cur").iterdir()
    assert outbox.read(done)["X-Kestrove-Outbox-State"] == "sent"
