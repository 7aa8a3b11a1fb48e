"""Error mail to the owner of a failed job.

With ``KESTROVE_SMTP_HOST`` set, the mail goes through that server (see the settings
module for port, security, login, sender and timeout). Without it, the mail is written to
a Maildir outbox in the package's home folder, where any mail reader can open it.

A mail that cannot go out (the server does not take it, or an address is malformed) is
kept in the outbox too, with the header ``X-Kestrove-Outbox-State: pending`` and the
reason in ``X-Kestrove-Outbox-Reason``; :func:`retry_kept_mail` (``kestrove mail
--retry``) sends those. A mail is sent at most once: when the connection breaks after the
message itself went out, the server may have it, so it is kept as
``may-have-been-delivered`` and never sent again by itself. When the outbox cannot be
written, the mail goes to the local journal and reaches the outbox on its replay.
"""

from __future__ import annotations

import logging
import mailbox
import os
import smtplib
import socket
import ssl
import time
import unicodedata
from email import message_from_bytes
from email.message import EmailMessage
from email.policy import default as default_policy
from email.utils import format_datetime, formataddr, make_msgid, parseaddr
from pathlib import Path
from typing import Any, List, NamedTuple, Optional, Tuple

from .. import settings
from ..master_helper import get_current_time, readable_text

logger = logging.getLogger(__name__)

DEFAULT_SENDER = "kestrove@localhost"
DEFAULT_TIMEOUT = 30.0
_DEFAULT_PORTS = {"starttls": 587, "ssl": 465, "none": 25}
#: Pauses between attempts after a temporary failure; each is cut short by the timeout.
RETRY_DELAYS = (0.25, 1.0)


class MailDeliveryError(RuntimeError):
    """The SMTP server did not take the mail. Never holds the SMTP password.

    ``temporary`` tells whether the server or network may take it later; ``outbox_path``
    is the copy kept in the outbox, if one could be written.
    """

    def __init__(
        self, message: str, *, temporary: bool, outbox_path: Optional[Path] = None, may_have_been_delivered: bool = False
    ) -> None:
        super().__init__(message)
        self.temporary = temporary
        self.outbox_path = outbox_path
        #: The message went out before the connection broke: sending it again could duplicate it.
        self.may_have_been_delivered = may_have_been_delivered


STATE = "X-Kestrove-Outbox-State"
REASON = "X-Kestrove-Outbox-Reason"
#: The address as given, when it was malformed; escaped to one line, never used as a header.
GIVEN_RECIPIENT = "X-Kestrove-Given-Recipient"
USER = "X-Kestrove-User"
PENDING, SENDING, MAYBE_DELIVERED, SENT = "pending", "sending", "may-have-been-delivered", "sent"
_OWN_HEADERS = (STATE, REASON, GIVEN_RECIPIENT, USER)


class _SMTPConfig(NamedTuple):
    host: str
    port: int
    security: str
    user: Optional[str]
    password: Optional[str]
    timeout: float

    def where(self) -> str:
        return f"{self.host}:{self.port}"


def _one_line(value: object) -> str:
    """Header-safe text: every control or line-breaking character becomes a space.

    Undecodable bytes in a name (a file's, say) are shown escaped, as the job log keeps them.
    """
    text = "" if value is None else readable_text(value)
    cleaned = "".join(" " if unicodedata.category(c) in ("Cc", "Zl", "Zp") else c for c in text)
    return " ".join(cleaned.split())


def _address(value: object, what: str) -> Tuple[str, str]:
    """(display name, address) of a single mailbox, refusing anything that could add headers."""
    if not isinstance(value, str) or any(unicodedata.category(c) in ("Cc", "Zl", "Zp") for c in value):
        raise ValueError(f"the {what} address must be one line of text")
    name, address = parseaddr(value)
    local, at, domain = address.rpartition("@")
    if not at or not local or not domain or any(c.isspace() for c in address):
        raise ValueError(f"the {what} address {value!r} is not an e-mail address")
    return name, address


def build_error_message(
    email: str,
    username: object,
    file_name: object,
    log_id: object,
    error: object,
    job_type: object = None,
    platform: object = None,
) -> EmailMessage:
    """The plain-text notice of one failed job."""
    sender_name, sender = _address(settings.get("SMTP_SENDER", DEFAULT_SENDER), "sender")
    _, recipient = _address(email, "recipient")
    return _compose(sender_name, sender, recipient, username, file_name, log_id, error, job_type, platform)


def _compose(
    sender_name: str,
    sender: str,
    recipient: Optional[str],
    username: object,
    file_name: object,
    log_id: object,
    error: object,
    job_type: object,
    platform: object,
) -> EmailMessage:
    job = _one_line(job_type) or "job"
    message = EmailMessage()
    message["From"] = formataddr((_one_line(sender_name), sender))
    if recipient is not None:
        message["To"] = recipient
    message["Subject"] = f"Kestrove {job} failed (log {_one_line(log_id) or 'not stored'})"
    message["Date"] = format_datetime(get_current_time())
    message["Message-ID"] = make_msgid(domain=sender.rpartition("@")[2])
    body = "\n".join(
        [
            f"Hello {_one_line(username) or 'there'},",
            "",
            "A Kestrove job of yours failed.",
            "",
            f"Job type:   {job}",
            f"Log entry:  {_one_line(log_id) or 'not stored'}",
            f"Input file: {_one_line(file_name) or 'not available'}",
            f"Platform:   {_one_line(platform) or 'not given'}",
            "",
            "Error:",
            "" if error is None else readable_text(error).replace("\r\n", "\n").replace("\r", "\n"),
            "",
        ]
    )
    message.set_content(body, cte="7bit" if body.isascii() else "quoted-printable")
    return message


def _outbox() -> Tuple[Path, mailbox.Maildir]:
    folder = settings.outbox_dir()
    return folder, mailbox.Maildir(str(folder), factory=None, create=True)


def _as_bytes(message: EmailMessage) -> bytes:
    return message.as_bytes(policy=message.policy.clone(linesep="\n"))


def _write_new(folder: Path, data: bytes, key: str) -> bool:
    """Put a mail under ``new/key`` unless a mail of that key is kept already (new or cur)."""
    for sub in ("new", "cur"):
        if any(name == key or name.startswith(key + ":") for name in os.listdir(folder / sub)):
            return False
    temporary = folder / "tmp" / f"{key}.{os.getpid()}"
    with open(temporary, "wb") as handle:
        handle.write(data)
        handle.flush()
        os.fsync(handle.fileno())
    try:
        os.link(temporary, folder / "new" / key)  # fails if another process put it there first
    except FileExistsError:
        return False
    finally:
        temporary.unlink()
    return True


def _mark(message: EmailMessage, state: Optional[str], reason: Optional[str]) -> EmailMessage:
    for header in (STATE, REASON):
        del message[header]
    if state is not None:
        message[STATE] = state
    if reason is not None:
        message[REASON] = _one_line(reason)[:900]
    return message


def _store_in_outbox(message: EmailMessage, state: Optional[str] = None, reason: Optional[str] = None) -> Path:
    """Keep a mail in the outbox; when the outbox cannot be written, in the journal."""
    _mark(message, state, reason)
    try:
        folder, box = _outbox()
        key = box.add(message)
        return folder / "new" / key
    except OSError as error:
        from .. import journal

        key = make_msgid().strip("<>").replace("@", "-").replace("/", "-")
        why = f"{reason}; " if reason else ""
        kept = journal.keep_message(_as_bytes(message), key, f"{why}the outbox cannot be written: {error}")
        if kept is None:
            raise
        journal.warn(f"the outbox cannot be written ({error}); the mail is kept in the journal {kept}")
        return kept


def queue_message_bytes(data: bytes, key: str) -> bool:
    """Move a mail kept elsewhere into the outbox under ``key``; False if it is there already."""
    folder, _ = _outbox()
    return _write_new(folder, data, key)


def queue_error_mail(
    key: str,
    email: str,
    username: object,
    file_name: object,
    log_id: object,
    error: object,
    job_type: object = None,
    platform: object = None,
    reason: str = "",
) -> bool:
    """Put the notice of a failed job into the outbox once under ``key``; returns whether it was new.

    With an SMTP server configured it waits there as pending for :func:`retry_kept_mail`;
    without one the outbox is where mail goes, so it is simply delivered there.
    """
    message = _kept_message(email, username, file_name, log_id, error, job_type, platform)
    if settings.get("SMTP_HOST") or STATE in message:
        _mark(message, PENDING, message.get(REASON) or reason)
    folder, _ = _outbox()
    return _write_new(folder, _as_bytes(message), key)


def _kept_message(
    email: object, username: object, file_name: object, log_id: object, error: object, job_type: object,
    platform: object,
) -> EmailMessage:
    """The notice, built even when an address is malformed; that is then noted for a later retry."""
    problems = []
    try:
        sender_name, sender = _address(settings.get("SMTP_SENDER", DEFAULT_SENDER), "sender")
    except ValueError as problem:
        problems.append(str(problem))
        sender_name, sender = "", DEFAULT_SENDER
    recipient: Optional[str]
    try:
        _, recipient = _address(email, "recipient")
    except ValueError as problem:
        problems.append(str(problem))
        recipient = None
    message = _compose(sender_name, sender, recipient, username, file_name, log_id, error, job_type, platform)
    if username is not None:
        message[USER] = _one_line(username)
    if recipient is None:
        message[GIVEN_RECIPIENT] = _one_line(repr(email))
    if problems:
        _mark(message, PENDING, "; ".join(problems))
    return message


def _smtp_config(host: str) -> _SMTPConfig:
    security = (settings.get("SMTP_SECURITY", "starttls") or "").lower()
    if security not in _DEFAULT_PORTS:
        raise MailDeliveryError(
            f"KESTROVE_SMTP_SECURITY must be one of {', '.join(_DEFAULT_PORTS)}, not {security!r}", temporary=False
        )
    try:
        port = int(settings.get("SMTP_PORT") or _DEFAULT_PORTS[security])
        timeout = float(settings.get("SMTP_TIMEOUT") or DEFAULT_TIMEOUT)
    except ValueError:
        raise MailDeliveryError(
            "KESTROVE_SMTP_PORT and KESTROVE_SMTP_TIMEOUT must be numbers", temporary=False
        ) from None
    if not 0 < port < 65536 or not timeout > 0:
        raise MailDeliveryError("KESTROVE_SMTP_PORT or KESTROVE_SMTP_TIMEOUT is out of range", temporary=False)
    return _SMTPConfig(host, port, security, settings.get("SMTP_USER"), settings.get("SMTP_PASSWORD"), timeout)


class _DeadlineMixin:
    """Bounds every command of a session by one deadline, not a fresh timeout per read."""

    deadline: float = float("inf")
    sock: Any
    _host: str

    def connect(self, host: str = "localhost", port: int = 0, source_address: Any = None) -> Any:
        # starttls() and SMTP_SSL check the certificate against the host given to the
        # constructor; ours gets none, so name the host connected to.
        self._host = host
        return super().connect(host, port, source_address)  # type: ignore[misc]

    def send(self, s: Any) -> None:
        remaining = self.deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("the SMTP timeout ran out")
        if self.sock is not None:
            self.sock.settimeout(remaining)
        super().send(s)  # type: ignore[misc]
        # data() sends the whole message, ending in CRLF.CRLF, in one call after the 354.
        if self._in_data and isinstance(s, bytes) and s.endswith(b"\r\n.\r\n"):
            self.message_sent = True

    message_sent = False
    _in_data = False

    def data(self, msg: Any) -> Any:
        self._in_data = True
        try:
            return super().data(msg)  # type: ignore[misc]
        finally:
            self._in_data = False


class _SentThenLost(Exception):
    """The connection failed after the message went out: the server may have it."""

    def __init__(self, error: BaseException) -> None:
        super().__init__(str(error))
        self.error = error


class _SMTP(_DeadlineMixin, smtplib.SMTP):
    pass


class _SMTPSSL(_DeadlineMixin, smtplib.SMTP_SSL):
    pass


def _is_temporary(error: BaseException) -> bool:
    if isinstance(error, smtplib.SMTPRecipientsRefused):
        return all(400 <= code < 500 for code, _ in error.recipients.values())
    if isinstance(error, smtplib.SMTPResponseException):
        return 400 <= error.smtp_code < 500
    if isinstance(error, smtplib.SMTPServerDisconnected):
        return True
    if isinstance(error, (smtplib.SMTPException, ssl.SSLError)):
        return False  # no STARTTLS or login offered, bad certificate: retrying will not help
    return isinstance(error, (OSError, socket.timeout))


def _describe(error: BaseException, config: _SMTPConfig) -> str:
    if isinstance(error, smtplib.SMTPRecipientsRefused):
        text = "; ".join(
            f"recipient {address} refused: {code} {reply.decode('utf-8', 'replace')}"
            for address, (code, reply) in error.recipients.items()
        )
    elif isinstance(error, smtplib.SMTPAuthenticationError):
        text = f"login as {config.user!r} refused: {error.smtp_code} {error.smtp_error.decode('utf-8', 'replace')}"
    elif isinstance(error, smtplib.SMTPResponseException):
        text = f"{error.smtp_code} {error.smtp_error.decode('utf-8', 'replace')}"
    elif isinstance(error, socket.timeout) or isinstance(error.__context__, socket.timeout):
        # smtplib reports a reply that never came as a lost connection
        text = f"no answer within the timeout of {config.timeout:g} s"
    else:
        text = f"{type(error).__name__}: {error}"
    if config.password:
        text = text.replace(config.password, "***")
    return text


def _send_once(message: EmailMessage, recipient: str, sender: str, config: _SMTPConfig, deadline: float) -> None:
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        raise socket.timeout("the SMTP timeout ran out")
    context = ssl.create_default_context()
    # gethostname needs no name lookup, which the deadline could not bound.
    options: dict = {"timeout": remaining, "local_hostname": socket.gethostname()}
    client = _SMTPSSL(context=context, **options) if config.security == "ssl" else _SMTP(**options)
    client.deadline = deadline
    try:
        code, reply = client.connect(config.host, config.port)
        if code != 220:
            # connect() hands back a refusing greeting instead of raising: 4xx is retried, 5xx is final.
            raise smtplib.SMTPConnectError(code, reply)
        if config.security == "starttls":
            client.starttls(context=context)
            client.ehlo()
        if config.user:
            client.login(config.user, config.password or "")
        try:
            client.send_message(message, from_addr=sender, to_addrs=[recipient])
        except (smtplib.SMTPServerDisconnected, OSError) as error:
            if client.message_sent:
                raise _SentThenLost(error) from error
            raise
        try:
            client.quit()
        except (smtplib.SMTPException, OSError):
            pass  # the server has the mail already
    finally:
        client.close()


def _deliver(message: EmailMessage, recipient: str, sender: str, config: _SMTPConfig) -> None:
    deadline = time.monotonic() + config.timeout
    attempt = 0
    while True:
        attempt += 1
        try:
            _send_once(message, recipient, sender, config, deadline)
            return
        except _SentThenLost as lost:
            raise MailDeliveryError(
                f"the connection to {config.where()} broke after the mail was sent "
                f"({_describe(lost.error, config)}); it may have been delivered, so it is not sent again",
                temporary=False,
                may_have_been_delivered=True,
            ) from lost.error
        except Exception as error:
            temporary = _is_temporary(error)
            reason = _describe(error, config)
            delay = RETRY_DELAYS[attempt - 1] if attempt <= len(RETRY_DELAYS) else None
            if not temporary or delay is None or time.monotonic() + delay >= deadline:
                raise MailDeliveryError(
                    f"mail not delivered through {config.where()} after {attempt} attempt(s): {reason}",
                    temporary=temporary,
                ) from error
            logger.warning("temporary SMTP failure at %s (attempt %d): %s; retrying", config.where(), attempt, reason)
            time.sleep(delay)


def send_error_notification_mail(
    email: str,
    username: object,
    file_name: object,
    log_id: object,
    error: object,
    job_type: object = None,
    platform: object = None,
) -> str:
    """Tell a user that a job failed. Returns the Message-ID of the mail.

    Raises :class:`ValueError` for an address that is not one, and
    :class:`MailDeliveryError` when the configured SMTP server does not take the mail
    (temporary failures are retried within ``KESTROVE_SMTP_TIMEOUT`` first). Either way
    the notice is kept in the outbox with the reason, for :func:`retry_kept_mail`.
    """
    try:
        message = build_error_message(email, username, file_name, log_id, error, job_type, platform)
    except ValueError as problem:
        kept = _kept_message(email, username, file_name, log_id, error, job_type, platform)
        try:
            path = _store_in_outbox(kept, PENDING, kept[REASON])
        except OSError as failure:
            logger.error("error mail for log %s not kept: %s", log_id, failure)
        else:
            logger.warning("error mail for log %s not sent (%s); kept in %s", log_id, problem, path)
        raise
    message_id = str(message["Message-ID"])
    host = settings.get("SMTP_HOST")
    if not host:
        path = _store_in_outbox(message)
        logger.info("error mail for log %s written to the outbox %s", log_id, path)
        return message_id
    _, recipient = _address(email, "recipient")
    _, sender = _address(settings.get("SMTP_SENDER", DEFAULT_SENDER), "sender")
    try:
        config = _smtp_config(host)
        _deliver(message, recipient, sender, config)
    except MailDeliveryError as failure:
        state = MAYBE_DELIVERED if failure.may_have_been_delivered else PENDING
        try:
            failure.outbox_path = _store_in_outbox(message, state, str(failure))
        except OSError as error:
            logger.error("error mail for log %s not kept in the outbox either: %s", log_id, error)
        else:
            failure.args = (f"{failure.args[0]}; a copy is in the outbox {failure.outbox_path}",)
        raise
    logger.info("error mail for log %s sent through %s", log_id, config.where())
    return message_id


class RetryReport(NamedTuple):
    sent: int
    failed: int
    may_have_been_delivered: int
    problems: List[str]


def _rewrite(path: Path, message: EmailMessage) -> None:
    temporary = path.parent.parent / "tmp" / f"{path.name.split(':')[0]}.rewrite.{os.getpid()}"
    with open(temporary, "wb") as handle:
        handle.write(_as_bytes(message))
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)


def _current_address(username: Optional[str]) -> Optional[str]:
    """The address the database now holds for a user whose kept address was malformed."""
    if not username:
        return None
    try:
        from ..database import get_db_session
        from ..models import User
        from sqlalchemy import select

        with get_db_session() as db:
            return db.scalar(select(User.email).where(User.username == username))
    except Exception as error:
        logger.warning("cannot look up the address of %s: %s", username, error)
        return None


def retry_kept_mail() -> RetryReport:
    """Send each kept mail that is pending, once; a mail that may have arrived is never resent.

    A mail is marked as being sent before it goes, so a crash during the attempt leaves it
    as ``may-have-been-delivered`` rather than sending it twice.
    """
    from .. import journal

    journal.replay_quietly()  # mail the journal holds joins the outbox first
    host = settings.get("SMTP_HOST")
    folder = settings.outbox_dir()
    sent = failed = maybe = 0
    problems: List[str] = []
    if not (folder / "new").is_dir():
        return RetryReport(0, 0, 0, [])
    if not host:
        raise MailDeliveryError("KESTROVE_SMTP_HOST is not set: kept mail has nowhere to go", temporary=False)
    config = _smtp_config(host)
    for name in sorted(os.listdir(folder / "new"), key=lambda n: (folder / "new" / n).stat().st_mtime):
        path = folder / "new" / name
        try:
            message = message_from_bytes(path.read_bytes(), policy=default_policy)
        except OSError as error:
            problems.append(f"{name}: {error}")
            continue
        state = message.get(STATE)
        if state == SENDING:
            # An earlier retry stopped mid-delivery.
            _rewrite(path, _mark(message, MAYBE_DELIVERED, "a retry stopped while sending it"))
            maybe += 1
            continue
        if state != PENDING:
            continue
        try:
            _, sender_address = _address(settings.get("SMTP_SENDER", DEFAULT_SENDER), "sender")
            sender_name, _ = parseaddr(settings.get("SMTP_SENDER", DEFAULT_SENDER) or "")
            recipient = message.get("To")
            if recipient is None:
                recipient = _current_address(message.get(USER))
            _, recipient = _address(recipient, "recipient")
        except ValueError as problem:
            _rewrite(path, _mark(message, PENDING, str(problem)))
            problems.append(f"{name}: {problem}")
            failed += 1
            continue
        _rewrite(path, _mark(message, SENDING, message.get(REASON)))
        outgoing = message_from_bytes(path.read_bytes(), policy=default_policy)
        for header in (*_OWN_HEADERS, "From", "To"):
            del outgoing[header]
        outgoing["From"] = formataddr((_one_line(sender_name), sender_address))
        outgoing["To"] = recipient
        try:
            _deliver(outgoing, recipient, sender_address, config)  # type: ignore[arg-type]
        except MailDeliveryError as failure:
            if failure.may_have_been_delivered:
                _rewrite(path, _mark(message, MAYBE_DELIVERED, str(failure)))
                maybe += 1
            else:
                _rewrite(path, _mark(message, PENDING, str(failure)))
                failed += 1
            problems.append(f"{name}: {failure}")
            continue
        _rewrite(path, _mark(message, SENT, None))
        os.replace(path, folder / "cur" / f"{name}:2,S")
        sent += 1
        logger.info("kept mail %s sent through %s", name, config.where())
    return RetryReport(sent, failed, maybe, problems)
