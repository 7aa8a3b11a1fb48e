"""Error mail to the owner of a failed job.

With ``KESTROVE_SMTP_HOST`` set, the mail goes through that server (see the settings
module for port, security, login, sender and timeout). Without it, the mail is written to
a Maildir outbox in the package's home folder, where any mail reader can open it. A mail
that the server does not take is also kept there, so no notice is lost, and the caller
gets a :class:`MailDeliveryError`.
"""

from __future__ import annotations

import logging
import mailbox
import smtplib
import socket
import ssl
import time
import unicodedata
from email.message import EmailMessage
from email.utils import format_datetime, formataddr, make_msgid, parseaddr
from pathlib import Path
from typing import Any, NamedTuple, Optional, Tuple

from .. import settings
from ..master_helper import get_current_time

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

    def __init__(self, message: str, *, temporary: bool, outbox_path: Optional[Path] = None) -> None:
        super().__init__(message)
        self.temporary = temporary
        self.outbox_path = outbox_path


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
    """Header-safe text: every control or line-breaking character becomes a space."""
    text = "" if value is None else str(value)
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
    job = _one_line(job_type) or "job"
    message = EmailMessage()
    message["From"] = formataddr((_one_line(sender_name), sender))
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
            "" if error is None else str(error).replace("\r\n", "\n").replace("\r", "\n"),
            "",
        ]
    )
    message.set_content(body, cte="7bit" if body.isascii() else "quoted-printable")
    return message


def _store_in_outbox(message: EmailMessage) -> Path:
    folder = settings.outbox_dir()
    box = mailbox.Maildir(str(folder), create=True)
    key = box.add(message)
    return folder / "new" / key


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
        client.send_message(message, from_addr=sender, to_addrs=[recipient])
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
    (temporary failures are retried within ``KESTROVE_SMTP_TIMEOUT`` first).
    """
    message = build_error_message(email, username, file_name, log_id, error, job_type, platform)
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
        try:
            failure.outbox_path = _store_in_outbox(message)
        except OSError as error:
            logger.error("error mail for log %s not kept in the outbox either: %s", log_id, error)
        else:
            failure.args = (f"{failure.args[0]}; a copy is in the outbox {failure.outbox_path}",)
        raise
    logger.info("error mail for log %s sent through %s", log_id, config.where())
    return message_id
