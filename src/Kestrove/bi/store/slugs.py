"""Slugs: the names of stored items, and of the hidden folders that saves stage them in."""

from __future__ import annotations

import re
import secrets
from datetime import datetime, timezone
from typing import Any, Optional

from ..engine.errors import SlugError

KINDS = ("model", "fe")
SLUG = re.compile(r"(model|fe)-([0-9]{8})-([0-9]{6})-([0-9a-f]{16})")
SLUG_LENGTH = {kind: len(kind) + 33 for kind in KINDS}
# A hidden staging folder: the slug it was made for, the host and process that made it.
STAGING = re.compile(r"\.((?:model|fe)-[0-9]{8}-[0-9]{6}-[0-9a-f]{16})\.(?:([0-9a-f]{8})-([0-9]+)\.)?[^/]*\.partial")


def new_slug(kind: str) -> str:
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {KINDS}")
    now = datetime.now(timezone.utc)
    return f"{kind}-{now:%Y%m%d}-{now:%H%M%S}-{secrets.token_hex(8)}"


def slug_problem(slug: Any, kind: Optional[str] = None) -> Optional[str]:
    """What keeps ``slug`` from being a slug of ours (of ``kind``, when given), or None."""
    kinds = (kind,) if kind else KINDS
    form = " or ".join(f"'{k}-YYYYMMDD-HHMMSS-<16 hex digits>'" for k in kinds)
    if not isinstance(slug, str):
        return f"must be text, not {type(slug).__name__}"
    if SLUG.fullmatch(slug):
        return None
    longest = max(SLUG_LENGTH[k] for k in kinds)
    if len(slug) > longest:
        return (f"is {len(slug)} characters long ({slug[:24]!r}...), but a slug has at most "
                f"{longest}: the form {form}")
    if not slug.isascii():
        return f"{slug!r} holds characters other than ASCII letters, digits and '-': the form is {form}"
    return f"{slug!r} is not a slug of this engine (expected the form {form})"


def check_slug(slug: Any, kind: str) -> str:
    """``slug`` itself when it is one of ours for items of ``kind``."""
    what = "training_slug" if kind == "model" else "fe_slug"
    problem = slug_problem(slug, kind)
    if problem:
        raise SlugError(f"{what} {problem}")
    if not slug.startswith(kind + "-"):
        other = "a trained model" if slug.startswith("model-") else "a feature-engineering run"
        raise SlugError(f"{what} '{slug}' names {other}, not what this step needs")
    return slug


def kind_of(slug: str) -> str:
    """``model`` or ``fe``, for a slug that ``slug_problem`` accepts."""
    return slug.split("-", 1)[0]
