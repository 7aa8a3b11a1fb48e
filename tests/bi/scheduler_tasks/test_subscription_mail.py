import datetime
import email
import email.policy
import ipaddress
import logging
import mailbox
import re
import smtplib
import socket
import ssl
import time
from pathlib import Path

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from Kestrove.bi.scheduler_tasks.subscription_mail import (
    MailDeliveryError,
    retry_kept_mail,
    send_error_notification_mail,
)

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
def test_bad_recipient_is_refused_and_kept_without_becoming_a_header(kestrove_home, address):
    with pytest.raises(ValueError, match="recipient"):
        send_error_notification_mail(address, *ARGS[1:], **KWARGS)
    [kept] = outbox(kestrove_home)
    assert kept["To"] is None and kept["Bcc"] is None
    assert kept["X-Kestrove-Outbox-State"] == "pending"
    assert "recipient" in kept["X-Kestrove-Outbox-Reason"]
    assert "\n" not in kept["X-Kestrove-Given-Recipient"]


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
        check_kept_copy(kestrove_home, caught.value)
    assert server.rcpt_calls == attempts


def check_kept_copy(home, failure):
    """The error names the kept copy: a delivered file in the Maildir's new/, the whole mail."""
    named = Path(re.search(r"a copy is in the outbox (.+)$", str(failure)).group(1))
    assert named == failure.outbox_path
    assert named.is_file()
    assert named.parent == home / "outbox" / "new"
    box = mailbox.Maildir(str(home / "outbox"), factory=None, create=False)
    assert list(box.keys()) == [named.name]
    kept = email.message_from_bytes(box.get_bytes(named.name), policy=email.policy.default)
    assert named.read_bytes() == box.get_bytes(named.name)
    check_notice(kept)
    assert kept.get_content().rstrip().endswith("second line of the traceback")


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


def test_silent_server_is_bounded_by_the_timeout(kestrove_home, monkeypatch, pace):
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
    assert 0.9 <= elapsed < 1 + pace.allow(0.3)
    assert len(outbox(kestrove_home)) == 1


@pytest.mark.parametrize("timeout, min_attempts", [(0.3, 1), (1.0, 2)])
def test_temporary_refusals_are_not_retried_past_the_timeout(smtp, monkeypatch, timeout, min_attempts, pace):
    server = smtp(Recorder(rcpt_replies=["451 4.3.0 busy"] * 100))  # refuses for ever
    # A time-out that leaves room for as many attempts at this machine's present speed as
    # the given one leaves on a quiet machine.
    timeout = round(pace.allow(timeout), 2)
    monkeypatch.setenv("KESTROVE_SMTP_TIMEOUT", str(timeout))
    started = time.monotonic()
    with pytest.raises(MailDeliveryError, match="451|no answer within the timeout") as caught:
        send_error_notification_mail(*ARGS, **KWARGS)
    elapsed = time.monotonic() - started
    assert caught.value.temporary
    assert server.rcpt_calls >= min_attempts
    assert elapsed < timeout + pace.allow(0.2), f"{elapsed:.2f} s on a timeout of {timeout} s"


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


# ---------------------------------------------------------------------------------------------
# Transport security: a loopback server whose certificate the client must verify


def _key():
    from cryptography.hazmat.primitives.asymmetric import ec

    return ec.generate_private_key(ec.SECP256R1())


def _certificate(subject_key, issuer_key, issuer_name, subject_name, names):
    """A certificate that strict verification accepts; a CA's when ``names`` is None."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.x509.oid import ExtendedKeyUsageOID

    ca = names is None
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject_name)
        .issuer_name(issuer_name)
        .public_key(subject_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=ca, crl_sign=ca,
                          encipher_only=False, decipher_only=False),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_key.public_key()), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
    )
    if not ca:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
        builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """Two CAs; server certificates signed by the first, for loopback and for another host name."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.x509.oid import NameOID

    folder = tmp_path_factory.mktemp("tls")
    pem = serialization.Encoding.PEM
    ca_key = None
    for label in ("ca", "other-ca"):
        key = _key()
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"Kestrove test {label}")])
        (folder / f"{label}.pem").write_bytes(_certificate(key, key, name, name, None).public_bytes(pem))
        if ca_key is None:
            ca_key, ca_name = key, name
    loopback = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    for label, names in (("loopback", loopback), ("elsewhere", [x509.DNSName("mail.elsewhere.example")])):
        key = _key()
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, label)])
        cert = _certificate(key, ca_key, ca_name, subject, names)
        (folder / f"{label}.pem").write_bytes(
            cert.public_bytes(pem)
            + key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
        )
    return folder


def server_context(certificates, label):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(str(certificates / f"{label}.pem"))
    return context


def tls_server(smtp, monkeypatch, certificates, security, label):
    context = server_context(certificates, label)
    if security == "ssl":
        server = smtp(Recorder(), ssl_context=context)
    else:
        server = smtp(Recorder(), tls_context=context, require_starttls=True)
    monkeypatch.setenv("KESTROVE_SMTP_SECURITY", security)
    return server


@pytest.mark.parametrize("security", ["starttls", "ssl"])
def test_untrusted_certificate_is_refused(smtp, kestrove_home, monkeypatch, certificates, security):
    # The client's trust store holds only an unrelated CA: the server's certificate is unknown.
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates / "other-ca.pem"))
    server = tls_server(smtp, monkeypatch, certificates, security, "loopback")
    with pytest.raises(MailDeliveryError, match="certificate verify failed") as caught:
        send_error_notification_mail(*ARGS, **KWARGS)
    assert not caught.value.temporary
    assert server.received == [] and server.rcpt_calls == 0
    check_kept_copy(kestrove_home, caught.value)


@pytest.mark.parametrize("security", ["starttls", "ssl"])
def test_certificate_for_another_host_is_refused(smtp, kestrove_home, monkeypatch, certificates, security):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates / "ca.pem"))
    server = tls_server(smtp, monkeypatch, certificates, security, "elsewhere")
    with pytest.raises(MailDeliveryError, match="certificate verify failed.*(Hostname|IP address) mismatch") as caught:
        send_error_notification_mail(*ARGS, **KWARGS)
    assert not caught.value.temporary
    assert server.received == [] and server.rcpt_calls == 0


@pytest.mark.parametrize("security", ["starttls", "ssl"])
def test_trusted_certificate_is_accepted(smtp, kestrove_home, monkeypatch, certificates, security):
    # SSL_CERT_FILE replaces the system's trust store for the default context.
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates / "ca.pem"))
    server = tls_server(smtp, monkeypatch, certificates, security, "loopback")
    send_error_notification_mail(*ARGS, **KWARGS)
    [(_, _, message)] = server.received
    check_notice(message)
    assert not (kestrove_home / "outbox").exists()


@pytest.mark.parametrize("security, port", [("starttls", 587), ("ssl", 465), ("none", 25)])
def test_each_security_mode_has_its_default_port(kestrove_home, monkeypatch, security, port):
    addresses = []

    def refuse(address, *args, **kwargs):
        addresses.append(address)
        raise ConnectionRefusedError(111, "Connection refused")

    monkeypatch.setattr(smtplib.socket, "create_connection", refuse)
    monkeypatch.setenv("KESTROVE_SMTP_HOST", "mail.example.org")
    monkeypatch.setenv("KESTROVE_SMTP_SECURITY", security)
    monkeypatch.setenv("KESTROVE_SMTP_TIMEOUT", "0.1")  # one attempt
    with pytest.raises(MailDeliveryError, match=f"mail.example.org:{port} "):
        send_error_notification_mail(*ARGS, **KWARGS)
    assert addresses == [("mail.example.org", port)]
    monkeypatch.setenv("KESTROVE_SMTP_PORT", "2525")
    with pytest.raises(MailDeliveryError):
        send_error_notification_mail(*ARGS, **KWARGS)
    assert addresses[1:] == [("mail.example.org", 2525)]


# ---------------------------------------------------------------------------------------------
# Kept mail: what cannot go out now waits in the outbox, and is sent at most once


def point_at(monkeypatch, port):
    for name, value in [("HOST", "127.0.0.1"), ("PORT", str(port)), ("SECURITY", "none"), ("TIMEOUT", "5"),
                        ("SENDER", "Kestrove <jobs@kestrove.example>")]:  # fmt: skip
        monkeypatch.setenv("KESTROVE_SMTP_" + name, value)


def test_connection_lost_after_the_data_is_never_a_second_delivery(kestrove_home, monkeypatch, drops_after_data):
    point_at(monkeypatch, drops_after_data.port)
    with pytest.raises(MailDeliveryError, match="may have been delivered") as caught:
        send_error_notification_mail(*ARGS, **KWARGS)
    assert caught.value.may_have_been_delivered
    [kept] = outbox(kestrove_home)
    assert kept["X-Kestrove-Outbox-State"] == "may-have-been-delivered"
    assert retry_kept_mail().sent == 0
    assert drops_after_data.received == 1


def test_kept_mail_is_sent_by_a_retry_once(smtp, kestrove_home, monkeypatch, unused_port):
    point_at(monkeypatch, unused_port)  # nothing listens yet
    with pytest.raises(MailDeliveryError):
        send_error_notification_mail(*ARGS, **KWARGS)
    [kept] = outbox(kestrove_home)
    assert kept["X-Kestrove-Outbox-State"] == "pending" and "ConnectionRefusedError" in kept["X-Kestrove-Outbox-Reason"]
    server = smtp(Recorder())
    assert retry_kept_mail()[:3] == (1, 0, 0)
    assert retry_kept_mail()[:3] == (0, 0, 0)
    [(_, recipients, message)] = server.received
    assert recipients == ["ana@example.org"] and message["X-Kestrove-Outbox-State"] is None
    check_notice(message)


def test_mail_kept_for_a_malformed_sender_goes_once_the_sender_is_fixed(smtp, kestrove_home, monkeypatch):
    server = smtp(Recorder())
    monkeypatch.setenv("KESTROVE_SMTP_SENDER", "jobs at kestrove")
    with pytest.raises(ValueError, match="sender"):
        send_error_notification_mail(*ARGS, **KWARGS)
    assert retry_kept_mail().failed == 1 and server.received == []
    monkeypatch.setenv("KESTROVE_SMTP_SENDER", "Kestrove <jobs@kestrove.example>")
    assert retry_kept_mail().sent == 1
    assert retry_kept_mail().sent == 0
    [(sender, _, message)] = server.received
    assert sender == "jobs@kestrove.example" and message["From"] == "Kestrove <jobs@kestrove.example>"


def test_retry_stopped_while_sending_leaves_the_mail_as_maybe_delivered(smtp, kestrove_home, monkeypatch):
    server = smtp(Recorder())
    monkeypatch.setenv("KESTROVE_SMTP_SENDER", "broken")
    with pytest.raises(ValueError):
        send_error_notification_mail(*ARGS, **KWARGS)
    [path] = (kestrove_home / "outbox" / "new").iterdir()
    path.write_bytes(path.read_bytes().replace(b"X-Kestrove-Outbox-State: pending", b"X-Kestrove-Outbox-State: sending"))
    monkeypatch.setenv("KESTROVE_SMTP_SENDER", "jobs@kestrove.example")
    assert retry_kept_mail()[:3] == (0, 0, 1)
    assert retry_kept_mail()[:3] == (0, 0, 0)
    assert server.received == []


def test_unwritable_outbox_keeps_the_mail_in_the_journal(kestrove_home, capsys):
    from Kestrove.bi import database, journal

    (kestrove_home / "outbox").write_text("in the way")
    send_error_notification_mail(*ARGS, **KWARGS)
    assert "kept in the journal" in capsys.readouterr().err
    [_] = journal.pending()
    (kestrove_home / "outbox").unlink()
    assert journal.replay(database.get_engine()).messages_moved == 1
    assert journal.replay(database.get_engine()).messages_moved == 0
    [message] = outbox(kestrove_home)
    check_notice(message)


def test_a_key_sent_already_is_not_queued_and_sent_again(smtp, kestrove_home):
    from Kestrove.bi.scheduler_tasks.outbox import queue_error_mail

    server = smtp(Recorder())
    assert queue_error_mail("entry-1", *ARGS, **KWARGS)
    assert retry_kept_mail().sent == 1
    assert not queue_error_mail("entry-1", *ARGS, **KWARGS)  # it is in cur/ now
    assert retry_kept_mail().sent == 0
    assert len(server.received) == 1


@pytest.mark.parametrize("key", ["../../../../x", "a/b", ".hidden", "", "x" * 201, "a\nb", None])
def test_a_key_that_is_no_plain_name_is_refused_before_any_file_is_made(kestrove_home, key):
    from Kestrove.bi import journal
    from Kestrove.bi.scheduler_tasks.outbox import queue_error_mail

    with pytest.raises(ValueError, match="not a plain name"):
        queue_error_mail(key, *ARGS, **KWARGS)
    assert journal.keep_message(b"Subject: x\n\nbody\n", key, "outbox away") is None
    made = [p for p in kestrove_home.parent.rglob("*") if p.is_file()]
    assert made == []


def test_a_notice_that_neither_the_outbox_nor_the_journal_takes_is_reported_lost(kestrove_home, capsys, caplog):
    from Kestrove.bi.scheduler_tasks.subscription_mail import take_notices

    (kestrove_home / "outbox").write_text("in the way")
    (kestrove_home / "journal").write_text("in the way")
    take_notices()
    with pytest.raises(OSError):
        send_error_notification_mail(*ARGS, **KWARGS)
    err = capsys.readouterr().err
    assert "could not be kept in the outbox" in err and "it is lost" in err and "(log 42)" in err
    assert "it is lost" in caplog.text
    [notice] = take_notices()
    assert notice.outcome == "lost"


@pytest.mark.parametrize(
    "state, lease, age, outcome",
    [
        ("sending", None, 10, (0, 0, 0)),  # another retry is sending it now: left alone
        ("sending", None, 600, (0, 0, 1)),  # left by a retry that stopped mid-delivery: never resent
        ("sending", 900, 600, (0, 0, 0)),  # its sender's own timeout, longer than ours, is still running
        ("sending", 900, 1100, (0, 0, 1)),
        ("pending", None, 10, (0, 0, 0)),  # just claimed by another retry
        ("pending", None, 7200, (1, 0, 0)),  # a claim that a stopped retry left behind
    ],
)
def test_a_claimed_mail_is_left_to_its_retry_until_that_retry_is_clearly_gone(smtp, kestrove_home, monkeypatch, state,
                                                                                lease, age, outcome):  # fmt: skip
    from Kestrove.bi.scheduler_tasks import outbox, subscription_mail

    server = smtp(Recorder())
    outbox.queue_error_mail("entry-1", *ARGS, **KWARGS)
    path = kestrove_home / "outbox" / "new" / "entry-1"
    outbox.rewrite(path, outbox.mark(outbox.read(path), state, None, lease=lease))
    path.rename(path.with_name(f"entry-1+claimed-99999-{time.time_ns()}-abcd"))
    # The claim's age is told by the outbox's file-system clock, here ``age`` seconds on.
    monkeypatch.setattr(subscription_mail, "folder_time", lambda folder: outbox.folder_time(folder) + age)
    assert retry_kept_mail()[:3] == outcome
    assert len(server.received) == outcome[0]
    [kept] = [outbox.read(p) for p in (kestrove_home / "outbox").glob("*/entry-1*")]
    expected = {(0, 0, 0): state, (0, 0, 1): "may-have-been-delivered", (1, 0, 0): "sent"}[outcome]
    assert kept["X-Kestrove-Outbox-State"] == expected


class _StoppedMidSend(BaseException):
    """The sending retry's process ends while the mail is on its way."""


@pytest.mark.parametrize("age, state", [(600, "sending"), (1100, "may-have-been-delivered")])
def test_a_retry_with_a_long_timeout_keeps_its_mail_from_a_retry_with_a_short_one(smtp, kestrove_home, monkeypatch,
                                                                                   age, state):  # fmt: skip
    from Kestrove.bi.scheduler_tasks import outbox, subscription_mail

    server = smtp(Recorder())
    outbox.queue_error_mail("entry-1", *ARGS, **KWARGS)
    # The first retry may take 900 s to send; it stops in the send, leaving the mail claimed.
    monkeypatch.setenv("KESTROVE_SMTP_TIMEOUT", "900")

    def stopped(*args):
        raise _StoppedMidSend()

    deliver = subscription_mail._deliver
    monkeypatch.setattr(subscription_mail, "_deliver", stopped)
    with pytest.raises(_StoppedMidSend):
        retry_kept_mail()
    monkeypatch.setattr(subscription_mail, "_deliver", deliver)
    monkeypatch.setenv("KESTROVE_SMTP_TIMEOUT", "5")
    # A second retry with its own timeout of 5 s, ``age`` seconds on by the outbox's clock:
    # past its own timeout and the margin, but not past the first retry's.
    monkeypatch.setattr(subscription_mail, "folder_time", lambda folder: outbox.folder_time(folder) + age)
    assert retry_kept_mail()[:3] == ((0, 0, 0) if state == "sending" else (0, 0, 1))
    assert server.received == []
    [kept] = [outbox.read(p) for p in (kestrove_home / "outbox").glob("*/entry-1*")]
    assert kept["X-Kestrove-Outbox-State"] == state


def test_an_overlong_reply_is_reported_and_the_mail_kept(smtp, kestrove_home):
    # smtplib refuses a reply line past its limit with an error whose text is a str, not bytes.
    server = smtp(Recorder(rcpt_replies=["550 " + "x" * 9000]))
    with pytest.raises(MailDeliveryError, match="after 1 attempt.*500 Line too long") as caught:
        send_error_notification_mail(*ARGS, **KWARGS)
    assert not caught.value.temporary
    assert server.rcpt_calls == 1 and server.received == []
    [kept] = outbox(kestrove_home)
    assert "Line too long" in kept["X-Kestrove-Outbox-Reason"]
