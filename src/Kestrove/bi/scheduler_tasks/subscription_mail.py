"""Error mail to the owner of a failed job.

With ``KESTROVE_SMTP_HOST`` set, the mail goes through that server (see the settings
module for port, security, login, sender and timeout). Without it, the mail is written to
a Maildir outbox in the package's home folder (:mod:`.outbox`), where any mail reader can
open it.

A mail that cannot go out (the server does not take it, or an address is malformed) is
kept in the outbox too, with the header ``X-Kestrove-Outbox-State: pending`` and the
reason in ``X-Kestrove-Outbox-Reason``; :func:`retry_kept_mail` (``kestrove mail
--retry``) sends those. A mail is sent at most once: each retry claims a mail by renaming
it before it reads and sends it, so concurrent retries never send one mail twice; when
the connection breaks after the message itself went out, the server may have it, so it
is kept as ``may-have-been-delivered`` and never sent again by itself. When the outbox
cannot be written, the mail goes to the local journal and reaches the outbox on its replay.
"""

from __future__ import annotations

import functools
import logging
import os
import smtplib
import socket
import ssl
import threading
import time
from email.message import EmailMessage
from email.utils import formataddr, parseaddr
from pathlib import Path
from typing import Any, List, NamedTuple, Optional, Tuple, Union

from .. import database, journal, settings
from .outbox import (DEFAULT_SENDER, GIVEN_RECIPIENT, MAYBE_DELIVERED, OWN_HEADERS, PENDING, REASON, SENDING, SENT,
                     STATE, USER, as_bytes, base_name, build_error_message, claim, claim_of, claim_time, folder_time,
                     kept_message, lease_of, mark, new_key, one_line, open_outbox, parse_address, queue_error_mail,
                     queue_message_bytes, read, release, replace_claimed, rewrite, still_held)

__all__ = [
    "DEFAULT_SENDER", "GIVEN_RECIPIENT", "MAYBE_DELIVERED", "PENDING", "REASON", "SENDING", "SENT", "STATE", "USER",
    "MailDeliveryError", "RetryReport", "build_error_message", "queue_error_mail", "queue_message_bytes",
    "retry_kept_mail", "send_error_notification_mail", "take_notices",
]  # fmt: skip

logger = logging.getLogger(__name__)

DEFAULT_TIMEOUT = 30.0
_DEFAULT_PORTS = {"starttls": 587, "ssl": 465, "none": 25}
#: Pauses between attempts after a temporary failure; each is cut short by the timeout.
RETRY_DELAYS = (0.25, 1.0)
#: Seconds past the sending retry's SMTP timeout (or this one's, if longer) after which a mail
#: still claimed as sending was left by a retry that stopped.
STALE_SENDING_MARGIN = 120.0
#: Seconds after which a claim on a pending mail is one that a stopped retry left.
STALE_PENDING_CLAIM = 3600.0
#: Both are told by the outbox's file-system clock (see :func:`outbox.folder_time`).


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


class _SMTPConfig(NamedTuple):
    host: str
    port: int
    security: str
    user: Optional[str]
    password: Optional[str]
    timeout: float

    def where(self) -> str:
        return f"{self.host}:{self.port}"

class Notice(NamedTuple):
    """What became of one failure notice: ``sent`` (to an address), ``kept`` (at a path) or ``lost``."""

    outcome: str
    where: str


_notices: List[Notice] = []
_notices_lock = threading.Lock()


def _note(outcome: str, where: object) -> None:
    with _notices_lock:
        _notices.append(Notice(outcome, str(where)))
        del _notices[:-100]


def take_notices() -> List[Notice]:
    """The outcomes of the notices sent since the last call, oldest first."""
    with _notices_lock:
        taken = list(_notices)
        _notices.clear()
    return taken


def _store_in_outbox(message: EmailMessage, state: Optional[str] = None, reason: Optional[str] = None) -> Path:
    """Keep a mail in the outbox; when the outbox cannot be written, in the journal."""
    mark(message, state, reason)
    try:
        folder, box = open_outbox()
        key = box.add(message)
        return folder / "new" / key
    except OSError as error:
        why = f"{reason}; " if reason else ""
        what = f"{one_line(message.get('Subject'))!r} to {one_line(message.get('To') or message.get(GIVEN_RECIPIENT))}"
        kept = journal.keep_message(as_bytes(message), new_key(), f"{why}the outbox cannot be written: {error}",
                                    what=what)
        if kept is None:
            raise
        journal.warn(f"the outbox cannot be written ({error}); the mail is kept in the journal {kept}")
        return kept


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


def _reply_text(reply: Union[bytes, str]) -> str:
    # A server's reply is bytes; smtplib's own refusals (a reply line too long) are text.
    return reply.decode("utf-8", "replace") if isinstance(reply, bytes) else reply


def _describe(error: BaseException, config: _SMTPConfig) -> str:
    if isinstance(error, smtplib.SMTPRecipientsRefused):
        text = "; ".join(
            f"recipient {address} refused: {code} {_reply_text(reply)}"
            for address, (code, reply) in error.recipients.items()
        )
    elif isinstance(error, smtplib.SMTPAuthenticationError):
        text = f"login as {config.user!r} refused: {error.smtp_code} {_reply_text(error.smtp_error)}"
    elif isinstance(error, smtplib.SMTPResponseException):
        text = f"{error.smtp_code} {_reply_text(error.smtp_error)}"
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
        kept = kept_message(email, username, file_name, log_id, error, job_type, platform)
        try:
            path = _store_in_outbox(kept, PENDING, kept[REASON])
        except OSError as failure:
            _note("lost", failure)
            logger.error("error mail for log %s not kept: %s", log_id, failure)
        else:
            _note("kept", path)
            logger.warning("error mail for log %s not sent (%s); kept in %s", log_id, problem, path)
        raise
    message_id = str(message["Message-ID"])
    host = settings.get("SMTP_HOST")
    if not host:
        try:
            path = _store_in_outbox(message)
        except OSError as failure:
            _note("lost", failure)
            raise
        _note("kept", path)
        logger.info("error mail for log %s written to the outbox %s", log_id, path)
        return message_id
    _, recipient = parse_address(email, "recipient")
    _, sender = parse_address(settings.get("SMTP_SENDER", DEFAULT_SENDER), "sender")
    try:
        config = _smtp_config(host)
        _deliver(message, recipient, sender, config)
    except MailDeliveryError as failure:
        state = MAYBE_DELIVERED if failure.may_have_been_delivered else PENDING
        try:
            failure.outbox_path = _store_in_outbox(message, state, str(failure))
        except OSError as error:
            _note("lost", error)
            logger.error("error mail for log %s not kept in the outbox either: %s", log_id, error)
        else:
            _note("kept", failure.outbox_path)
            failure.args = (f"{failure.args[0]}; a copy is in the outbox {failure.outbox_path}",)
        raise
    _note("sent", recipient)
    logger.info("error mail for log %s sent through %s", log_id, config.where())
    return message_id



class RetryReport(NamedTuple):
    sent: int
    failed: int
    may_have_been_delivered: int
    problems: List[str]


def _current_address(username: Optional[str]) -> Optional[str]:
    """The address the database now holds for a user whose kept address was malformed."""
    if not username:
        return None
    try:
        from sqlalchemy import select

        from ..models import User

        with database.get_db_session() as db:
            return db.scalar(select(User.email).where(User.username == username))
    except Exception as error:
        logger.warning("cannot look up the address of %s: %s", username, error)
        return None


def _oldest_first(folder: Path) -> List[str]:
    dated = []
    for name in os.listdir(folder):
        try:
            dated.append(((folder / name).stat().st_mtime, name))
        except FileNotFoundError:
            continue  # another retry took it meanwhile
    return [name for _, name in sorted(dated)]


def _left_behind(name: str, path: Path, message: Any, timeout: float, now: Any) -> bool:
    """Whether a mail claimed by some retry was left by one that stopped (it is not in progress).

    ``now()`` is the outbox's file-system time; the claim's age is told by that clock alone.
    """
    if claim_of(name) is None:
        return True
    try:
        age = now() - claim_time(path.stat())
    except FileNotFoundError:
        return False
    if message.get(STATE) == SENDING:
        # The sender sends within its own timeout of marking the mail; it noted that timeout.
        return age > max(timeout, lease_of(message)) + STALE_SENDING_MARGIN
    return age > STALE_PENDING_CLAIM


def _put_back(mine: Path, message: EmailMessage) -> bool:
    """Write a claimed mail's new state and give it its name back; False if it was taken over."""
    held = replace_claimed(mine, message)
    if held is None:
        logger.info("kept mail %s was taken over by another retry; it is left to that one", mine.name)
        return False
    release(held.path)
    return True


def _sender() -> Tuple[str, str]:
    _, address = parse_address(settings.get("SMTP_SENDER", DEFAULT_SENDER), "sender")
    name, _ = parseaddr(settings.get("SMTP_SENDER", DEFAULT_SENDER) or "")
    return name, address


def retry_kept_mail() -> RetryReport:
    """Send each kept mail that is pending, once; a mail that may have arrived is never resent.

    Each mail is claimed (renamed to a name of this process) before it is read, so of several
    retries at once exactly one acts on it; a mail that vanished was taken by another. It is
    marked as being sent before it goes, so a crash during the attempt leaves it as
    ``sending`` (later ``may-have-been-delivered``) rather than sending it twice. A retry
    that stalled until another took its claim over finds its claim gone when it marks the
    mail or just before it sends, and leaves the mail to the other.
    """
    database.replay_journal_quietly()  # mail the journal holds joins the outbox first
    host = settings.get("SMTP_HOST")
    folder = settings.outbox_dir()
    sent = failed = maybe = 0
    problems: List[str] = []
    if not (folder / "new").is_dir():
        return RetryReport(0, 0, 0, [])
    if not host:
        raise MailDeliveryError("KESTROVE_SMTP_HOST is not set: kept mail has nowhere to go", temporary=False)
    config = _smtp_config(host)
    now = functools.partial(folder_time, folder)
    for name in _oldest_first(folder / "new"):
        path = folder / "new" / name
        try:
            kept = read(path)
            if kept.get(STATE) not in (PENDING, SENDING) or not _left_behind(name, path, kept, config.timeout, now):
                continue
        except FileNotFoundError:
            continue
        except OSError as error:
            problems.append(f"{name}: {error}")
            continue
        mine = claim(path)
        if mine is None:
            continue  # another retry has it
        try:
            message = read(mine)
        except FileNotFoundError:
            continue  # taken over at once by a retry that judged it left behind
        state = message.get(STATE)
        if state == SENDING:
            # An earlier retry stopped mid-delivery.
            if _put_back(mine, mark(message, MAYBE_DELIVERED, "a retry stopped while sending it")):
                maybe += 1
            continue
        if state != PENDING:
            release(mine)
            continue
        try:
            sender_name, sender_address = _sender()
            recipient = message.get("To")
            if recipient is None:
                recipient = _current_address(message.get(USER))
            _, recipient = parse_address(recipient, "recipient")
        except ValueError as problem:
            if _put_back(mine, mark(message, PENDING, str(problem))):
                problems.append(f"{name}: {problem}")
                failed += 1
            continue
        held = replace_claimed(mine, mark(message, SENDING, message.get(REASON), lease=config.timeout))
        if held is None:
            logger.info("kept mail %s was taken over by another retry before it was sent", name)
            continue
        mine = held.path
        outgoing = read(mine)
        for header in (*OWN_HEADERS, "From", "To"):
            del outgoing[header]
        outgoing["From"] = formataddr((one_line(sender_name), sender_address))
        outgoing["To"] = recipient
        if not still_held(held):
            logger.info("kept mail %s was taken over by another retry before it was sent", name)
            continue
        try:
            _deliver(outgoing, recipient, sender_address, config)
        except MailDeliveryError as failure:
            if failure.may_have_been_delivered:
                _put_back(mine, mark(message, MAYBE_DELIVERED, str(failure)))
                maybe += 1
            else:
                _put_back(mine, mark(message, PENDING, str(failure)))
                failed += 1
            problems.append(f"{name}: {failure}")
            continue
        sent += 1
        done = folder / "cur" / f"{base_name(name)}:2,S"
        try:
            os.replace(mine, done)
        except FileNotFoundError:
            # Taken over as left behind while this retry stalled: it stays marked, never resent.
            logger.warning("kept mail %s was sent, but another retry had marked it meanwhile", name)
            continue
        rewrite(done, mark(message, SENT, None))
        logger.info("kept mail %s sent through %s", name, config.where())
    return RetryReport(sent, failed, maybe, problems)
