"""The interface every kind of store offers: the seal, listing and loading are written over it."""

from __future__ import annotations

from contextlib import contextmanager
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union


class Store:
    """A place that holds stored items, one folder (or key prefix) per slug.

    The seal, the listing rule and the loading are written once, over these calls; each
    kind of store adds the checks that its medium allows (owners and modes on a local disk).
    """

    remote = False

    def location(self, slug: Optional[str] = None) -> Union[Path, str]:
        """Where the store, or one folder of it, is: for messages and listings."""
        raise NotImplementedError

    def listing(self, slug: str) -> Dict[str, Any]:
        """Each name in the folder of ``slug``, with what :meth:`read` needs to open it."""
        raise NotImplementedError

    def unpublished(self, slug: str, present: Dict[str, Any]) -> Exception:
        """The error for a folder that holds no manifest."""
        raise NotImplementedError

    def read(self, slug: str, name: str, limit: int, keep: bool,
             entry: Any) -> Tuple[Optional[bytearray], str, int]:
        """The bytes (when ``keep``), SHA-256 and size of one file; its limit checked first."""
        raise NotImplementedError

    def size(self, slug: str, name: str, limit: int, entry: Any) -> int:
        """The size of one file, checked like :meth:`read` but not read."""
        raise NotImplementedError

    def listed_size(self, entry: Any) -> Optional[int]:
        """The size that the listing gave for one file, where listings give sizes."""
        return None

    def exists(self, slug: str) -> bool:
        raise NotImplementedError

    def slugs(self) -> List[str]:
        """The names in the store that are slugs of ours."""
        raise NotImplementedError

    def facts(self, slug: str) -> Tuple[Optional[str], int]:
        """The owner (None where no owners apply) and the bytes of the folder of ``slug``."""
        raise NotImplementedError

    def delete(self, slug: str) -> None:
        raise NotImplementedError

    def remove_stale_staging(self, now: Optional[float] = None) -> List[str]:
        """Remove what interrupted saves and removals left, by their age at ``now``; the names."""
        raise NotImplementedError

    def before_save(self) -> None:
        """Housekeeping that each save does first."""

    @contextmanager
    def staging(self, slug: str) -> Iterator[Path]:
        """A local folder to write the files of ``slug`` into, gone if the save fails."""
        raise NotImplementedError
        yield  # pragma: no cover

    def publish(self, staging: Path, slug: str) -> None:
        """Make the sealed ``staging`` folder the item ``slug``, all at once for readers."""
        raise NotImplementedError

    def __str__(self) -> str:
        return str(self.location())
