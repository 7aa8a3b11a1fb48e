import email
import email.policy
import logging
import mailbox
import socket
import time

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from Kestrove.bi.scheduler_tasks.subscription_mail import MailDeliveryError, send_error_notification_mail

ERROR_TEXT = "ValueError: target column 'y' missing\n  second line of the traceback"
PASSWORD = "pa55-w0rd-secret"
ARGS = ("ana@example.org", "Ana", "train.csv", 42, ERROR_TEXT)
KWARGS = {"job_type": "quillon-train", "platform": "azure"}


class Recorder:
    """An aiosmtpd handler that keeps what it receives and refuses recipients on demand."""

    def __init__(self, rcpt_replies=()):
        self.rcpt_replies = list(rcpt_replies)
        self.rcpt_calls = 0
        self.received = []

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.rcpt_calls += 1
        if self.rcpt_replies:
            return self.rcpt_replies.pop(0)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.content, policy=email.policy.default)
        self.received.append((envelope.mail_from, list(envelope.rcpt_tos), message))
        return "250 Message accepted"


def check_login(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=auth_data.login == b"ana" and auth_data.password == PASSWORD.encode(), handled=False)


@pytest.fixture
def smtp(kestrove_home, monkeypatch, unused_port):
    """Start an SMTP server on loopback and point the package at it."""
    controllers = []

    def start(handler, **options):
        controller = Controller(handler, hostname="127.0.0.1", port=unused_port, **options)
        controller.start()
        controllers.append(controller)
        monkeypatch.setenv("KESTROVE_SMTP_HOST", "127.0.0.1")
        monkeypatch.setenv("KESTROVE_SMTP_PORT", str(unused_port))
        monkeypatch.setenv("KESTROVE_SMTP_SECURITY", "none")
        monkeypatch.setenv("KESTROVE_SMTP_TIMEOUT", "5")
        monkeypatch.setenv("KESTROVE_SMTP_SENDER", "Kestrove <jobs@kestrove.example>")
        return handler

    yield start
    for controller in controllers:
        controller.stop()


def outbox(home):
    box = mailbox.Maildir(str(home / "outbox"), factory=None, create=False)
    return [email.message_from_bytes(box.get_bytes(key), policy=email.policy.default) for key in box.keys()]


def check_notice(message):
    assert message["To"] == "ana@example.org"
    assert "quillon-train" in message["Subject"] and "42" in message["Subject"]
    body = message.get_content()
    for part in ("Ana", "train.csv", "azure", "target column 'y' missing", "second line of the traceback"):
        assert part in body


def test_smtp_server_receives_headers_and_body(smtp, kestrove_home):
    server = smtp(Recorder())
    message_id = send_error_notification_mail(*ARGS, **KWARGS)
    [(sender, recipients, message)] = server.received
    assert (sender, recipients) == ("jobs@kestrove.example", ["ana@example.org"])
    assert message["From"] == "Kestrove <jobs@kestrove.example>"
    assert message["Message-ID"].strip() == message_id
    check_notice(message)
    assert not (kestrove_home / "outbox").exists()


def test_without_smtp_settings_mail_goes_to_the_outbox(kestrove_home):
    message_id = send_error_notification_mail("ana@example.org", "Anaïs", "données.csv", 7, "échec: 日本")
    [message] = outbox(kestrove_home)
    assert message["Message-ID"] == message_id
    assert "7" in message["Subject"]
    body = message.get_content()
    assert "Anaïs" in body and "données.csv" in body and "échec: 日本" in body


@pytest.mark.parametrize(
    "field", range(1, 7), ids=["username", "file_name", "log_id", "error", "job_type", "platform"]
)
def test_newlines_never_become_headers(kestrove_home, field):
    values = list(ARGS) + [KWARGS["job_type"], KWARGS["platform"]]
    values[field] = f"{values[field]}\r\nBcc: thief@example.org\nX-Injected: yes"
    send_error_notification_mail(*values[:5], job_type=values[5], platform=values[6])
    [message] = outbox(kestrove_home)
    assert message["Bcc"] is None and message["X-Injected"] is None
    assert set(message.keys()) == {
        "From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type", "Content-Transfer-Encoding",
    }  # fmt: skip


@pytest.mark.parametrize(
    "address", ["ana@example.org\r\nBcc: thief@example.org", "ana@example.org\nBcc: x@y.org", "no-address", None]
)
def test_bad_recipient_is_refused_before_anything_is_written(kestrove_home, address):
    with pytest.raises(ValueError, match="recipient"):
        send_error_notification_mail(address, *ARGS[1:], **KWARGS)
    assert not (kestrove_home / "outbox").exists()


@pytest.mark.parametrize(
    "replies, delivered, attempts",
    [
        (["451 4.3.0 try again later"], True, 2),
        (["451 4.3.0 busy"] * 5, False, 3),
        (["550 5.1.1 no such mailbox"], False, 1),
    ],
    ids=["temporary-then-accepted", "temporary-every-time", "permanent"],
)
def test_refusals_are_retried_only_when_temporary(smtp, kestrove_home, replies, delivered, attempts):
    server = smtp(Recorder(rcpt_replies=replies))
    if delivered:
        send_error_notification_mail(*ARGS, **KWARGS)
        check_notice(server.received[0][2])
        assert not (kestrove_home / "outbox").exists()
    else:
        with pytest.raises(MailDeliveryError, match=replies[0][:3]) as caught:
            send_error_notification_mail(*ARGS, **KWARGS)
        assert caught.value.temporary == replies[0].startswith("4")
        assert server.received == []
        # The notice is not lost: a copy waits in the outbox.
        [kept] = outbox(kestrove_home)
        check_notice(kept)
        assert str(caught.value.outbox_path) in str(caught.value)
    assert server.rcpt_calls == attempts


@pytest.mark.parametrize("password, delivered", [(PASSWORD, True), ("wrong-" + PASSWORD, False)])
def test_login(smtp, monkeypatch, caplog, password, delivered):
    caplog.set_level(logging.DEBUG)
    server = smtp(Recorder(), authenticator=check_login, auth_require_tls=False)
    monkeypatch.setenv("KESTROVE_SMTP_USER", "ana")
    monkeypatch.setenv("KESTROVE_SMTP_PASSWORD", password)
    if delivered:
        send_error_notification_mail(*ARGS, **KWARGS)
        assert len(server.received) == 1
    else:
        with pytest.raises(MailDeliveryError, match="login as 'ana' refused: 535") as caught:
            send_error_notification_mail(*ARGS, **KWARGS)
        assert not caught.value.temporary
        texts = [str(caught.value), repr(caught.value), str(caught.value.__cause__)]
        assert all(password not in t and PASSWORD not in t for t in texts)
        assert server.received == []
    assert password not in caplog.text


def test_starttls_never_falls_back_to_clear_text(smtp, monkeypatch):
    server = smtp(Recorder())  # offers no STARTTLS
    monkeypatch.setenv("KESTROVE_SMTP_SECURITY", "starttls")
    with pytest.raises(MailDeliveryError, match="STARTTLS") as caught:
        send_error_notification_mail(*ARGS, **KWARGS)
    assert not caught.value.temporary
    assert server.received == [] and server.rcpt_calls == 0


def test_silent_server_is_bounded_by_the_timeout(kestrove_home, monkeypatch):
    with socket.socket() as silent:  # takes connections and never says a word
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        monkeypatch.setenv("KESTROVE_SMTP_HOST", "127.0.0.1")
        monkeypatch.setenv("KESTROVE_SMTP_PORT", str(silent.getsockname()[1]))
        monkeypatch.setenv("KESTROVE_SMTP_SECURITY", "none")
        monkeypatch.setenv("KESTROVE_SMTP_TIMEOUT", "1")
        started = time.monotonic()
        with pytest.raises(MailDeliveryError, match="no answer within the timeout of 1 s") as caught:
            send_error_notification_mail(*ARGS, **KWARGS)
        elapsed = time.monotonic() - started
    assert caught.value.temporary
    assert 0.9 <= elapsed < 2.5
    assert len(outbox(kestrove_home)) == 1


def test_closed_port_is_retried_then_reported(kestrove_home, monkeypatch, unused_port):
    monkeypatch.setenv("KESTROVE_SMTP_HOST", "127.0.0.1")
    monkeypatch.setenv("KESTROVE_SMTP_PORT", str(unused_port))
    monkeypatch.setenv("KESTROVE_SMTP_SECURITY", "none")
    expected = f"127.0.0.1:{unused_port} after 3 attempt.*ConnectionRefused"
    with pytest.raises(MailDeliveryError, match=expected) as caught:
        send_error_notification_mail(*ARGS, **KWARGS)
    assert caught.value.temporary


@pytest.mark.parametrize(
    "name, value, message",
    [("SMTP_SECURITY", "tls", "KESTROVE_SMTP_SECURITY must be one of"), ("SMTP_PORT", "smtp", "must be numbers")],
)
def test_bad_settings_are_reported_and_the_mail_kept(kestrove_home, monkeypatch, name, value, message):
    monkeypatch.setenv("KESTROVE_SMTP_HOST", "127.0.0.1")
    monkeypatch.setenv("KESTROVE_" + name, value)
    with pytest.raises(MailDeliveryError, match=message):
        send_error_notification_mail(*ARGS, **KWARGS)
    assert len(outbox(kestrove_home)) == 1
