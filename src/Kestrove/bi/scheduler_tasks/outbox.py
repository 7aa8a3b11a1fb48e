"""The outbox: a Maildir folder in the package's home where failure notices are composed and kept.

Each mail is one file in ``outbox/new``. A mail that still has to go through an SMTP server
carries ``X-Kestrove-Outbox-State`` (pending, sending, may-have-been-delivered) and the reason
in ``X-Kestrove-Outbox-Reason``; a mail without that header was delivered here. Mail queued
under a key (a journal replay, say) is written once per key: a key that is in ``new`` or
``cur`` already is not queued again.

A retry claims a mail before it acts on it by renaming it to a name of its own
(``KEY+claimed-PID-TIME-NONCE``); the rename succeeds for one process only, and a mail that
vanished was claimed by another. Whether a claim is old is told by the times the folder's own
file system gives the claimed file and a fresh probe file, never by comparing the clocks of two
machines that share the folder. A claimed mail is changed only by :func:`replace_claimed`,
which gives up, leaving nothing behind, when the claim was taken over meanwhile.
"""

from __future__ import annotations

import mailbox
import os
import re
import time
import unicodedata
import uuid
from email import message_from_bytes
from email.message import EmailMessage
from email.policy import default as default_policy
from email.utils import format_datetime, formataddr, make_msgid, parseaddr
from pathlib import Path
from typing import List, NamedTuple, Optional, Tuple

from .. import settings
from ..master_helper import get_current_time, readable_text

DEFAULT_SENDER = "kestrove@localhost"

STATE = "X-Kestrove-Outbox-State"
REASON = "X-Kestrove-Outbox-Reason"
#: The address as given, when it was malformed; escaped to one line, never used as a header.
GIVEN_RECIPIENT = "X-Kestrove-Given-Recipient"
USER = "X-Kestrove-User"
#: Seconds the retry that marked a mail as sending may take to send it (its SMTP timeout).
LEASE = "X-Kestrove-Outbox-Lease"
PENDING, SENDING, MAYBE_DELIVERED, SENT = "pending", "sending", "may-have-been-delivered", "sent"
#: The state shown for a mail that was delivered to the outbox itself (no SMTP server).
NEW = "new"
OWN_HEADERS = (STATE, REASON, LEASE, GIVEN_RECIPIENT, USER)

#: What a key may be before it is used as a file name: no separators, no leading dot, short.
_KEY = re.compile(r"[A-Za-z0-9][A-Za-z0-9._=-]{0,199}")
CLAIM = "+claimed-"


def check_key(key: object) -> str:
    """``key`` if it is safe as one file name in a folder of ours; ValueError otherwise."""
    if not isinstance(key, str) or _KEY.fullmatch(key) is None:
        raise ValueError(f"the key {key!r} is not a plain name (letters, digits, '.', '_', '=', '-')")
    return key


def new_key() -> str:
    """A fresh key for a mail that has none of its own."""
    return f"{time.time_ns()}.{os.getpid()}.{uuid.uuid4().hex}"


def base_name(name: str) -> str:
    """The key of an outbox file name, without a claim or the flags of ``cur``."""
    return name.split(":", 1)[0].split(CLAIM, 1)[0]


def one_line(value: object) -> str:
    """Header-safe text: every control or line-breaking character becomes a space.

    Undecodable bytes in a name (a file's, say) are shown escaped, as the job log keeps them.
    """
    text = "" if value is None else readable_text(value)
    cleaned = "".join(" " if unicodedata.category(c) in ("Cc", "Zl", "Zp") else c for c in text)
    return " ".join(cleaned.split())


def parse_address(value: object, what: str) -> Tuple[str, str]:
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
    sender_name, sender = parse_address(settings.get("SMTP_SENDER", DEFAULT_SENDER), "sender")
    _, recipient = parse_address(email, "recipient")
    return compose(sender_name, sender, recipient, username, file_name, log_id, error, job_type, platform)


def compose(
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
    job = one_line(job_type) or "job"
    message = EmailMessage()
    message["From"] = formataddr((one_line(sender_name), sender))
    if recipient is not None:
        message["To"] = recipient
    message["Subject"] = f"Kestrove {job} failed (log {one_line(log_id) or 'not stored'})"
    message["Date"] = format_datetime(get_current_time())
    message["Message-ID"] = make_msgid(domain=sender.rpartition("@")[2])
    body = "\n".join(
        [
            f"Hello {one_line(username) or 'there'},",
            "",
            "A Kestrove job of yours failed.",
            "",
            f"Job type:   {job}",
            f"Log entry:  {one_line(log_id) or 'not stored'}",
            f"Input file: {one_line(file_name) or 'not available'}",
            f"Platform:   {one_line(platform) or 'not given'}",
            "",
            "Error:",
            "" if error is None else readable_text(error).replace("\r\n", "\n").replace("\r", "\n"),
            "",
        ]
    )
    message.set_content(body, cte="7bit" if body.isascii() else "quoted-printable")
    return message


def open_outbox() -> Tuple[Path, mailbox.Maildir]:
    folder = settings.outbox_dir()
    return folder, mailbox.Maildir(str(folder), factory=None, create=True)


def as_bytes(message: EmailMessage) -> bytes:
    return message.as_bytes(policy=message.policy.clone(linesep="\n"))


def _names(folder: Path) -> List[str]:
    try:
        return os.listdir(folder)
    except FileNotFoundError:
        return []


def write_new(folder: Path, data: bytes, key: str) -> bool:
    """Put a mail under ``new/key`` unless a mail of that key is kept already (new, claimed or cur)."""
    check_key(key)
    for sub in ("new", "cur"):
        if any(base_name(name) == key for name in _names(folder / sub)):
            return False
    temporary = folder / "tmp" / f"{key}.{os.getpid()}.{uuid.uuid4().hex[:8]}"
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


def mark(message: EmailMessage, state: Optional[str], reason: Optional[str],
         lease: Optional[float] = None) -> EmailMessage:
    for header in (STATE, REASON, LEASE):
        del message[header]
    if state is not None:
        message[STATE] = state
    if reason is not None:
        message[REASON] = one_line(reason)[:900]
    if lease is not None:
        message[LEASE] = f"{lease:g}"
    return message


def lease_of(message: EmailMessage) -> float:
    """The sending retry's own timeout as it noted it; 0 when it noted none."""
    try:
        return max(0.0, float(str(message.get(LEASE) or 0)))
    except ValueError:
        return 0.0


def queue_message_bytes(data: bytes, key: str) -> bool:
    """Move a mail kept elsewhere into the outbox under ``key``; False if it is there already."""
    folder, _ = open_outbox()
    return write_new(folder, data, key)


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
    message = kept_message(email, username, file_name, log_id, error, job_type, platform)
    if settings.get("SMTP_HOST") or STATE in message:
        mark(message, PENDING, message.get(REASON) or reason)
    folder, _ = open_outbox()
    return write_new(folder, as_bytes(message), key)


def kept_message(
    email: object, username: object, file_name: object, log_id: object, error: object, job_type: object,
    platform: object,
) -> EmailMessage:
    """The notice, built even when an address is malformed; that is then noted for a later retry."""
    problems = []
    try:
        sender_name, sender = parse_address(settings.get("SMTP_SENDER", DEFAULT_SENDER), "sender")
    except ValueError as problem:
        problems.append(str(problem))
        sender_name, sender = "", DEFAULT_SENDER
    recipient: Optional[str]
    try:
        _, recipient = parse_address(email, "recipient")
    except ValueError as problem:
        problems.append(str(problem))
        recipient = None
    message = compose(sender_name, sender, recipient, username, file_name, log_id, error, job_type, platform)
    if username is not None:
        message[USER] = one_line(username)
    if recipient is None:
        message[GIVEN_RECIPIENT] = one_line(repr(email))
    if problems:
        mark(message, PENDING, "; ".join(problems))
    return message


def read(path: Path) -> EmailMessage:
    return message_from_bytes(path.read_bytes(), policy=default_policy)


def rewrite(path: Path, message: EmailMessage) -> None:
    """Replace a mail's file with ``message``, staged in ``tmp`` and renamed over it.

    Only for a file no other retry can take (in ``cur``, or not claimed); see :func:`replace_claimed`.
    """
    temporary = path.parent.parent / "tmp" / f"{base_name(path.name)}.rewrite.{os.getpid()}.{uuid.uuid4().hex[:8]}"
    with open(temporary, "wb") as handle:
        handle.write(as_bytes(message))
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)


class Claim(NamedTuple):
    """Who holds a claimed mail: the process id and the claim's time (seconds since the epoch)."""

    pid: int
    since: float


def claim_of(name: str) -> Optional[Claim]:
    if CLAIM not in name:
        return None
    try:
        pid, since_ns, _ = name.split(CLAIM, 1)[1].split("-", 2)
        return Claim(int(pid), int(since_ns) / 1e9)
    except ValueError:
        return Claim(0, 0.0)  # a claim of a foreign format: treat as old


def _claimed_name(path: Path) -> Path:
    return path.parent / f"{base_name(path.name)}{CLAIM}{os.getpid()}-{time.time_ns()}-{uuid.uuid4().hex[:8]}"


def claim(path: Path) -> Optional[Path]:
    """Rename a mail to a name of this process's own; None when another process took it first."""
    target = _claimed_name(path)
    try:
        os.rename(path, target)
    except FileNotFoundError:
        return None
    try:
        os.utime(target)  # the claim's time, set by the folder's file system (see claim_time)
    except FileNotFoundError:
        pass  # taken over already; the caller finds it gone
    return target


def claim_time(status: os.stat_result) -> float:
    """When a claimed file was last claimed or changed, by the clock of its file system.

    A rename sets the change time (ctime) at once; Windows has no such time, so there the
    touch after the rename in :func:`claim` gives the modification time.
    """
    return status.st_mtime if os.name == "nt" else max(status.st_mtime, status.st_ctime)


def folder_time(folder: Path) -> float:
    """Now, by the clock of the file system that holds the outbox (its server, when shared).

    A probe file written in ``tmp`` gets its time where the claimed files get theirs, so
    comparing the two never compares this machine's clock with another's.
    """
    probe = folder / "tmp" / f"probe.{os.getpid()}.{uuid.uuid4().hex[:8]}"
    fd = os.open(str(probe), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, b"\n")
        return os.fstat(fd).st_mtime
    finally:
        os.close(fd)
        probe.unlink()


class Held(NamedTuple):
    """A claimed mail as this process wrote it: its path and the file's identity."""

    path: Path
    token: Tuple[int, int]


def _identity(status: os.stat_result) -> Tuple[int, int]:
    return status.st_dev, status.st_ino


def replace_claimed(path: Path, message: EmailMessage) -> Optional[Held]:
    """Put ``message`` in place of the claimed mail ``path``, under a fresh claimed name.

    The new text is linked in under its own name first and the old claim removed after; when
    the old claim is gone, another retry took it over, and the new file is removed again:
    None, nothing of this process's is left and the caller must leave the mail alone. A
    rename over ``path`` would instead bring back a claim that another retry had taken.
    """
    folder = path.parent.parent
    temporary = folder / "tmp" / f"{base_name(path.name)}.rewrite.{os.getpid()}.{uuid.uuid4().hex[:8]}"
    target = _claimed_name(path)
    with open(temporary, "wb") as handle:
        handle.write(as_bytes(message))
        handle.flush()
        os.fsync(handle.fileno())
        token = _identity(os.fstat(handle.fileno()))
    try:
        os.link(temporary, target)
    finally:
        temporary.unlink()
    try:
        os.unlink(path)
    except FileNotFoundError:
        os.unlink(target)
        return None
    return Held(target, token)


def still_held(held: Held) -> bool:
    """Whether the claimed file is still the one this process wrote, under its name."""
    try:
        return _identity(os.stat(held.path)) == held.token
    except FileNotFoundError:
        return False


def release(path: Path) -> Optional[Path]:
    """Give a claimed mail its own name back, for the next retry; None if it is gone."""
    target = path.parent / base_name(path.name)
    try:
        os.rename(path, target)
    except FileNotFoundError:
        return None
    except FileExistsError:  # Windows: a mail of the same key was queued meanwhile; keep the claimed name
        return path
    return target


class Kept(NamedTuple):
    """One mail in ``outbox/new`` as :func:`listing` shows it."""

    path: Path
    state: str
    to: Optional[str]
    reason: Optional[str]
    claim: Optional[Claim]


def listing() -> List[Kept]:
    """Every mail in ``outbox/new``, oldest first, with its state; ``new`` when it has none."""
    folder = settings.outbox_dir() / "new"
    found = []
    for name in _names(folder):
        path = folder / name
        try:
            mtime = path.stat().st_mtime
            message = read(path)
        except FileNotFoundError:
            continue  # sent or claimed meanwhile
        except OSError as error:
            found.append((0.0, name, Kept(path, "unreadable", None, str(error), claim_of(name))))
            continue
        found.append((mtime, name, Kept(path, str(message.get(STATE) or NEW), message.get("To"),
                                        message.get(REASON), claim_of(name))))
    return [kept for _, _, kept in sorted(found, key=lambda item: item[:2])]
