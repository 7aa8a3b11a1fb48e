"""Small helpers shared by the jobs and the data layer; imports nothing heavy."""

from __future__ import annotations

from datetime import datetime, timezone


def get_current_time() -> datetime:
    """The current time as a timezone-aware UTC datetime."""
    return datetime.now(timezone.utc)


def readable_text(value: object) -> str:
    """Text that any database and any mail can store, keeping every character visible.

    A name decoded from undecodable bytes (``os.fsdecode`` turns byte ``0xff`` into
    ``\\udcff``) gets its bytes back as ``\\xff``; any other lone surrogate becomes
    ``\\udxxx`` and a NUL ``\\x00``, which neither UTF-8 nor PostgreSQL text can hold.
    A value that is not text is stored as its ``str``.
    """
    text = value if type(value) is str else str(value)
    if text.isascii() and "\x00" not in text:
        return text
    out = []
    for c in text:
        code = ord(c)
        if 0xDC80 <= code <= 0xDCFF:
            out.append(f"\\x{code - 0xDC00:02x}")
        elif 0xD800 <= code <= 0xDFFF:
            out.append(f"\\u{code:04x}")
        elif code == 0:
            out.append("\\x00")
        else:
            out.append(c)
    return "".join(out)
