"""Stored items on an object store named by an fsspec URL, ``s3://bucket/prefix`` first.

An item is the key prefix ``<prefix>/<slug>/`` with the same three files as a local folder.
Object stores have no rename, so a save uploads every other file first and the manifest
last: until the manifest is there the item is not complete, and a reader treats it as not
found. The manifest pins the size and digest of every file, and a reader loads the very
bytes it hashed, read within the size that the listing gives (checked against the limits
before anything is fetched). A removal deletes the manifest first, for the same reason.

Owners and modes do not exist here: who may write under the prefix is the bucket's access
policy. Credentials come from the standard AWS chain (environment, config files, instance
roles) through s3fs; nothing of them passes through this package.
"""

from __future__ import annotations

import hashlib
import logging
import os
import posixpath
import re
import shutil
import tempfile
import time
from contextlib import contextmanager
from datetime import datetime
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple

from ..engine.errors import CorruptModelError, ModelNotFoundError, SettingError, UnsafeModelError
from .base import Store
from .local import STALE_AFTER_S
from .seal import MANIFEST, OBJECTS
from .slugs import SLUG, STAGING, kind_of

logger = logging.getLogger(__name__)

_CHUNK = 8 << 20  # one ranged GET
_USERINFO = re.compile(r"(://)[^/@]*@")


def _shown(url: str) -> str:
    """``url`` as messages show it: a password in the URL itself is never repeated."""
    return _USERINFO.sub(r"\1***@", url.rstrip("/"))


def _modified(info: Dict[str, Any]) -> Optional[float]:
    """When an object was last written, as a POSIX time; None when the store does not say."""
    for key in ("LastModified", "mtime", "last_modified", "created"):
        value = info.get(key)
        if isinstance(value, datetime):
            return value.timestamp()
        if isinstance(value, (int, float)):
            return float(value)
    return None


class ObjectStore(Store):
    """A model directory on an fsspec file system, such as an S3 bucket and prefix."""

    remote = True

    def __init__(self, url: str, fs: Any, path: str):
        self.url = _shown(url)
        self.fs = fs
        self.path = path.rstrip("/")

    @classmethod
    def open(cls, url: str) -> "ObjectStore":
        from .. import settings

        need = 'pip install "Kestrove[s3]"'
        try:
            import fsspec
        except ImportError:
            raise SettingError(f"the model directory {_shown(url)} is a URL, which needs fsspec: {need}") from None
        protocol = url.split("://", 1)[0].lower()
        # Every listing is asked afresh: another process may publish or remove at any time.
        options: Dict[str, Any] = {"use_listings_cache": False}
        if protocol in ("s3", "s3a"):
            endpoint = settings.get("S3_ENDPOINT_URL")
            if endpoint:
                options["client_kwargs"] = {"endpoint_url": endpoint}
        try:
            fs, path = fsspec.core.url_to_fs(url, **options)
        except ImportError as exc:
            raise SettingError(
                f"the model directory {_shown(url)} needs the driver of {protocol}:// ({exc}); "
                f"for S3: {need}"
            ) from None
        except ValueError as exc:
            raise SettingError(f"the model directory {_shown(url)} is not a URL that fsspec opens: {exc}") from None
        if not path.strip("/"):
            raise SettingError(f"the model directory {_shown(url)} names no bucket or folder")
        return cls(url, fs, path)

    def _key(self, slug: str, name: Optional[str] = None) -> str:
        key = f"{self.path}/{slug}"
        return key if name is None else f"{key}/{name}"

    def location(self, slug: Optional[str] = None) -> str:
        return self.url if slug is None else f"{self.url}/{slug}"

    # Reading ----------------------------------------------------------------------------------

    def _entries(self, key: str) -> List[Dict[str, Any]]:
        try:
            return self.fs.ls(key, detail=True)
        except FileNotFoundError:
            return []

    def listing(self, slug: str) -> Dict[str, Any]:
        folder = self._key(slug)
        present: Dict[str, Any] = {}
        for info in self._entries(folder):
            name = info["name"].rstrip("/")
            if name == folder:
                raise CorruptModelError(f"'{slug}' in {self.url} is an object, not a folder")
            present[posixpath.basename(name)] = info
        if not present:
            what = "model" if kind_of(slug) == "model" else "feature-engineering run"
            raise ModelNotFoundError(f"no stored {what} '{slug}' in {self.url}")
        return present

    def unpublished(self, slug: str, present: Dict[str, Any]) -> Exception:
        return ModelNotFoundError(
            f"'{slug}' in {self.url} is not complete: it has no {MANIFEST}, which a save "
            "publishes last, so the save was cut short or is still running; 'kestrove models "
            "prune' removes what an interrupted save left"
        )

    def listed_size(self, entry: Any) -> Optional[int]:
        size = entry.get("size") if entry.get("type") == "file" else None
        return size if type(size) is int else None

    def size(self, slug: str, name: str, limit: int, entry: Any) -> int:
        if entry.get("type") != "file":
            raise UnsafeModelError(
                f"the {name} of '{slug}' is a folder; a stored item holds files only, so it is not read"
            )
        size = entry.get("size")
        if type(size) is not int or size < 0:
            raise CorruptModelError(f"the store gives no size for the {name} of '{slug}'")
        if size > limit:
            raise UnsafeModelError(
                f"the {name} of '{slug}' holds {size} bytes, more than the limit of {limit} bytes"
                + (" (KESTROVE_MAX_MODEL_MB)" if name == OBJECTS else "")
            )
        return size

    def read(self, slug: str, name: str, limit: int, keep: bool,
             entry: Any) -> Tuple[Optional[bytearray], str, int]:
        size = self.size(slug, name, limit, entry)
        key = self._key(slug, name)
        digest = hashlib.sha256()
        data = bytearray() if keep else None
        got = 0
        # No more than the listed size is ever fetched; an object replaced since the listing
        # shows by its digest, and what is kept is exactly what was hashed.
        while got < size:
            want = min(_CHUNK, size - got)
            block = self.fs.cat_file(key, start=got, end=got + want)
            digest.update(block)
            if data is not None:
                data += block
            got += len(block)
            if len(block) < want:
                break  # shorter than listed: it changed meanwhile
        return data, digest.hexdigest(), got

    def exists(self, slug: str) -> bool:
        return bool(self._entries(self._key(slug)))

    def slugs(self) -> List[str]:
        names = (posixpath.basename(info["name"].rstrip("/")) for info in self._entries(self.path)
                 if info.get("type") == "directory")
        return [name for name in names if SLUG.fullmatch(name)]

    def facts(self, slug: str) -> Tuple[Optional[str], int]:
        sizes = (info.get("size") for info in self.listing(slug).values() if info.get("type") == "file")
        return None, sum(s for s in sizes if isinstance(s, int))

    # Writing and removing ---------------------------------------------------------------------

    @contextmanager
    def staging(self, slug: str) -> Iterator[Path]:
        folder = Path(tempfile.mkdtemp(prefix=f".{slug}.", suffix=".partial"))
        try:
            yield folder
        finally:
            shutil.rmtree(folder, ignore_errors=True)  # uploaded, or failed: no longer needed

    def _upload(self, source: Path, key: str) -> None:
        self.fs.put_file(os.fspath(source), key)

    def publish(self, staging: Path, slug: str) -> None:
        names = sorted(n for n in os.listdir(staging) if n != MANIFEST)
        try:
            for name in names:
                self._upload(staging / name, self._key(slug, name))
            # Last: from here on the item exists for readers, sealed.
            self._upload(staging / MANIFEST, self._key(slug, MANIFEST))
        except BaseException:
            self._discard(slug)
            raise

    def _discard(self, slug: str) -> None:
        try:
            self.fs.rm(self._key(slug), recursive=True)
        except Exception as exc:  # noqa: BLE001 - the save's own error is the one to raise
            logger.warning("could not remove the unfinished '%s' from %s (%s); "
                           "'kestrove models prune' removes it later", slug, self.url, exc)

    def delete(self, slug: str) -> None:
        # The manifest first: a removal cut short leaves an item that no reader accepts.
        try:
            self.fs.rm_file(self._key(slug, MANIFEST))
        except FileNotFoundError:
            pass
        self.fs.rm(self._key(slug), recursive=True)

    def remove_stale_staging(self, now: Optional[float] = None) -> List[str]:
        """Remove the unpublished folders (no manifest) that no one has written to in an hour."""
        try:
            found = self.fs.find(self.path, detail=True)
        except FileNotFoundError:
            return []
        folders: Dict[str, List[Tuple[str, Dict[str, Any]]]] = {}
        start = len(self.path) + 1
        for key, info in found.items():
            top, _, rest = key[start:].partition("/")
            if rest:
                folders.setdefault(top, []).append((rest, info))
        removed: List[str] = []
        now = time.time() if now is None else now
        for top, files in sorted(folders.items()):
            if not (SLUG.fullmatch(top) or STAGING.fullmatch(top)):
                continue
            if SLUG.fullmatch(top) and any(rest == MANIFEST for rest, _ in files):
                continue  # published
            times = [t for t in (_modified(info) for _, info in files) if t is not None]
            if len(times) < len(files) or now - max(times) <= STALE_AFTER_S:
                continue  # a save that may still be running
            self.fs.rm(self._key(top), recursive=True)
            logger.info("removed %s, left by an interrupted save", self.location(top))
            removed.append(top)
        return removed
