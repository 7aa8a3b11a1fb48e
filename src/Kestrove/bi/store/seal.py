"""The seal of a stored item: its manifest, written at save and checked before any use.

The manifest lists the size and SHA-256 of every other file of the item; a reader checks
that the item holds exactly those files, each within its size limit and of that digest,
before it uses any of them. The checks run over a store's small interface, so a local
folder and an object store share them.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, Iterable

from ..engine.errors import CorruptModelError, IncompatibleModelError, SettingError

if TYPE_CHECKING:
    from .base import Store

FORMAT = 2
OBJECTS = "objects.skops"
METADATA = "metadata.json"
MANIFEST = "manifest.json"

MAX_RECORD_BYTES = 16 << 20  # manifest and metadata: a few kilobytes in practice
DEFAULT_MAX_MODEL_MB = 4096

_FILE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*", re.ASCII)
_DIGEST = re.compile(r"[0-9a-f]{64}", re.ASCII)

READ_BLOCK = 1 << 20


def max_model_bytes() -> int:
    from .. import settings

    given = settings.get("MAX_MODEL_MB")
    if given is None:
        return DEFAULT_MAX_MODEL_MB << 20
    try:
        value = int(given.strip())
    except ValueError:
        value = 0
    if value < 1:
        raise SettingError(
            f"KESTROVE_MAX_MODEL_MB must be a whole number of megabytes, 1 or more, not {given!r}"
        )
    return value << 20


def _parse_record(data: bytearray, name: str, slug: str) -> Dict[str, Any]:
    def no_constant(word: str) -> None:
        raise ValueError(f"{word} is not a number")

    try:
        value = json.loads(data.decode("utf-8"), parse_constant=no_constant)
    except (ValueError, UnicodeDecodeError) as exc:
        raise CorruptModelError(f"the {name} of '{slug}' cannot be read: {exc}") from None
    if not isinstance(value, dict):
        raise CorruptModelError(f"the {name} of '{slug}' does not hold a record")
    return value


def unsealed_error(slug: str) -> IncompatibleModelError:
    return IncompatibleModelError(
        f"'{slug}' has no {MANIFEST}: it was stored by an earlier version of Kestrove, which "
        "sealed its objects but not its metadata, or its seal was removed. Nothing shows that it "
        "is as it was written, so it is not read: train it again (kestrove train, or "
        "Kestrove.Quillon.train) and use the new slug; 'kestrove models remove' deletes the old one"
    )


def _seal(store: "Store", slug: str, present: Dict[str, Any]) -> Dict[str, Dict[str, Any]]:
    """The files that the manifest of ``slug`` lists, with their sizes and digests."""
    if MANIFEST not in present:
        raise store.unpublished(slug, present)
    data, _, _ = store.read(slug, MANIFEST, MAX_RECORD_BYTES, True, present[MANIFEST])
    assert data is not None  # read with keep=True
    manifest = _parse_record(data, MANIFEST, slug)
    if manifest.get("format") != FORMAT:
        raise IncompatibleModelError(
            f"'{slug}' is sealed in format {manifest.get('format')!r}; this version reads format "
            f"{FORMAT}: use the Kestrove version that stored it, or train it again"
        )
    if manifest.get("slug") != slug:
        raise CorruptModelError(f"the {MANIFEST} of '{slug}' seals another item")
    files = manifest.get("files")
    if not isinstance(files, dict) or not all(
        isinstance(name, str) and _FILE_NAME.fullmatch(name) and name != MANIFEST
        and isinstance(entry, dict) and isinstance(entry.get("sha256"), str)
        and _DIGEST.fullmatch(entry["sha256"]) and type(entry.get("bytes")) is int
        for name, entry in files.items()
    ) or METADATA not in files or OBJECTS not in files:
        raise CorruptModelError(f"the {MANIFEST} of '{slug}' is not a seal of this engine")
    return files


def _mismatch(name: str, slug: str) -> CorruptModelError:
    return CorruptModelError(
        f"the {name} of '{slug}' does not match its seal; the folder was altered or "
        "damaged after it was written"
    )


def verify_seal(store: "Store", slug: str, keep: Iterable[str], whole: bool = True) -> Dict[str, bytearray]:
    """Check the seal of a stored item; the bytes of the files named in ``keep``.

    With ``whole`` false, files outside ``keep`` are checked by type and size only.
    """
    present = store.listing(slug)
    files = _seal(store, slug, present)
    missing = sorted(set(files) - set(present))
    if missing:
        raise CorruptModelError(
            f"'{slug}' has no {', '.join(missing)}, which its seal lists; the folder is damaged"
        )
    extra = sorted(set(present) - set(files) - {MANIFEST})
    if extra:
        raise CorruptModelError(
            f"'{slug}' holds files that its seal does not cover ({', '.join(extra)}); "
            "the folder was altered after it was written"
        )
    keep = set(keep)
    kept: Dict[str, bytearray] = {}
    for name in sorted(files, key=lambda n: (n != METADATA, n)):
        limit = max_model_bytes() if name == OBJECTS else MAX_RECORD_BYTES
        listed = store.listed_size(present[name])
        if listed is not None and listed <= limit and listed != files[name]["bytes"]:
            raise _mismatch(name, slug)  # the listing shows it already: nothing is fetched
        if name in keep or whole:
            data, digest, size = store.read(slug, name, limit, name in keep, present[name])
        else:
            data, digest = None, files[name]["sha256"]
            size = store.size(slug, name, limit, present[name])
        if size != files[name]["bytes"] or digest != files[name]["sha256"]:
            raise _mismatch(name, slug)
        if data is not None:
            kept[name] = data
    return kept


def checked_metadata(data: bytearray, slug: str, kind: str) -> Dict[str, Any]:
    meta = _parse_record(data, METADATA, slug)
    if meta.get("format") != FORMAT:
        raise IncompatibleModelError(
            f"'{slug}' is stored in format {meta.get('format')!r}; this version reads format {FORMAT}"
        )
    if meta.get("kind") != kind or meta.get("slug") != slug:
        raise CorruptModelError(f"the {METADATA} of '{slug}' describes another item")
    if not isinstance(meta.get("versions"), dict):
        raise CorruptModelError(f"the {METADATA} of '{slug}' lacks its library versions")
    return meta


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(READ_BLOCK), b""):
            digest.update(block)
    return digest.hexdigest()


def finish_file(path: Path) -> None:
    """Private to its owner and on the disk; what the umask allowed does not count."""
    os.chmod(path, 0o600)
    # Through a handle open for writing: Windows refuses to flush a read-only one.
    with open(path, "r+b") as f:
        os.fsync(f.fileno())


def seal(folder: Path, slug: str) -> None:
    """Write the manifest of ``folder``: the size and digest of every file in it."""
    files = {}
    for entry in sorted(os.scandir(folder), key=lambda e: e.name):
        if entry.name != MANIFEST:
            files[entry.name] = {"bytes": entry.stat().st_size, "sha256": _sha256(Path(entry.path))}
    manifest = {"format": FORMAT, "slug": slug, "files": files}
    with open(folder / MANIFEST, "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
    finish_file(folder / MANIFEST)
