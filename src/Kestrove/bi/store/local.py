"""The store on a local disk: who may have written a folder, safe reads, staging and renames.

A folder is used only if it belongs to the current user (or root) and no one else may
write it; files are opened without following links or waiting on FIFOs. A save writes
under a hidden staging name and renames the sealed folder into place; the next save
removes what a killed one left.
"""

from __future__ import annotations

import hashlib
import logging
import os
import shlex
import shutil
import socket
import stat
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple

from ..engine.errors import CorruptModelError, ModelNotFoundError, SettingError, UnsafeModelError
from .base import Store
from .seal import READ_BLOCK, MANIFEST, METADATA, OBJECTS, unsealed_error
from .slugs import SLUG, STAGING, kind_of

logger = logging.getLogger(__name__)

STALE_AFTER_S = 3600.0  # a staging folder untouched this long belongs to no running save
# Never follow a link, never wait on a FIFO, never translate line ends.
_OPEN_FLAGS = (os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
               | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0))


def model_root(model_directory: Any, create: bool = True) -> Path:
    """The local model directory; created only for writing, since reading needs what is there."""
    if model_directory is None:
        from .. import settings

        root = settings.model_dir(create=create)
        if not isinstance(root, Path):
            raise SettingError(f"KESTROVE_MODEL_DIR names {root}, which is not a local folder")
    elif not isinstance(model_directory, (str, os.PathLike)):
        raise TypeError(
            f"model_directory must be a folder path or a URL, not {type(model_directory).__name__}"
        )
    else:
        root = Path(model_directory).expanduser()
        if create:
            root.mkdir(mode=0o700, parents=True, exist_ok=True)
    if not create and not root.is_dir():
        problem = "is not a folder" if root.exists() else "does not exist"
        raise ModelNotFoundError(
            f"the model directory {root} {problem}; give the model_directory that the model "
            "was stored in"
        )
    return root


def _euid() -> Optional[int]:
    """The effective user id; None on Windows, where no owner or mode rule applies."""
    geteuid = getattr(os, "geteuid", None)
    return geteuid() if geteuid is not None else None


def user_name(uid: int) -> str:
    try:
        import pwd

        return pwd.getpwuid(uid).pw_name
    except (ImportError, KeyError):
        return f"uid {uid}"


def owner_of(st: os.stat_result) -> Optional[str]:
    return user_name(st.st_uid) if _euid() is not None else None


def _check_trust(st: os.stat_result, path: Path, folder: Path, what: str) -> None:
    """Refuse what another user wrote or could write, as ``ssh`` refuses a loose key file."""
    me = _euid()
    if me is None:
        return
    if st.st_uid not in (me, 0):
        raise UnsafeModelError(
            f"{what} {path} belongs to {user_name(st.st_uid)}, not to {user_name(me)}: a stored "
            "item is used only by its owner; if you trust it, make it yours with: "
            f"sudo chown -R {shlex.quote(user_name(me))} {shlex.quote(str(folder))}"
        )
    loose = st.st_mode & 0o022
    if loose:
        who = {0o020: "its group", 0o002: "all users", 0o022: "its group and all users"}[loose]
        raise UnsafeModelError(
            f"{what} {path} is writable by {who} (mode {stat.S_IMODE(st.st_mode):04o}), who "
            f"could change what it predicts; fix it with: chmod -R go-w {shlex.quote(str(folder))}"
        )


def _not_regular(mode: int) -> Optional[str]:
    for test, name in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISFIFO, "a FIFO (named pipe)"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISDIR, "a folder")):
        if test(mode):
            return name
    return None if stat.S_ISREG(mode) else "not a regular file"


def _folder(root: Path, slug: str) -> Path:
    folder = root / slug
    try:
        st = os.lstat(folder)
    except FileNotFoundError:
        what = "model" if kind_of(slug) == "model" else "feature-engineering run"
        raise ModelNotFoundError(f"no stored {what} '{slug}' in {root}") from None
    if stat.S_ISLNK(st.st_mode):
        raise UnsafeModelError(
            f"'{slug}' in {root} is a symbolic link; a stored item is read from a folder of its "
            "own only (give the folder it points into as the model directory)"
        )
    if not stat.S_ISDIR(st.st_mode):
        raise CorruptModelError(f"'{slug}' in {root} is {_not_regular(st.st_mode) or 'a file'}, not a folder")
    _check_trust(st, folder, folder, "the folder")
    return folder


# ---------------------------------------------------------------------------------------------
# Reading a sealed folder


def _open(folder: Path, name: str, slug: str, limit: int) -> Tuple[int, os.stat_result]:
    """A descriptor of the regular file ``name`` of ``folder``, after every check has passed."""
    path = folder / name
    try:
        before = os.lstat(path)
    except FileNotFoundError:
        raise CorruptModelError(f"'{slug}' has no {name}; the folder is damaged") from None
    kind = _not_regular(before.st_mode)
    if kind:
        raise UnsafeModelError(
            f"the {name} of '{slug}' is {kind}; a stored item holds regular files only, so it is not read"
        )
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except OSError as exc:
        raise UnsafeModelError(f"the {name} of '{slug}' cannot be opened: {exc.strerror or exc}") from None
    try:
        st = os.fstat(fd)
        swapped = _euid() is not None and (st.st_dev, st.st_ino) != (before.st_dev, before.st_ino)
        if not stat.S_ISREG(st.st_mode) or swapped:
            raise UnsafeModelError(f"the {name} of '{slug}' was replaced while it was opened; it is not read")
        _check_trust(st, path, folder, "the file")
        if st.st_size > limit:
            raise UnsafeModelError(
                f"the {name} of '{slug}' holds {st.st_size} bytes, more than the limit of "
                f"{limit} bytes" + (" (KESTROVE_MAX_MODEL_MB)" if name == OBJECTS else "")
            )
    except BaseException:
        os.close(fd)
        raise
    return fd, st


def _read(folder: Path, name: str, slug: str, limit: int, keep: bool) -> Tuple[Optional[bytearray], str, int]:
    """The bytes (when ``keep``), SHA-256 and size of one file of a stored folder."""
    fd, st = _open(folder, name, slug, limit)
    digest = hashlib.sha256()
    with os.fdopen(fd, "rb", buffering=0) as f:
        if keep:
            # One byte more than its size shows a file that grew meanwhile. One read call
            # returns at most about 2 GiB on Linux, so read until the end.
            data = bytearray(st.st_size + 1)
            view, size = memoryview(data), 0
            while size < len(data):
                got = f.readinto(view[size:])
                if not got:
                    break
                size += got
            view.release()
            del data[size:]
            digest.update(data)
        else:
            data, size = None, 0
            for block in iter(lambda: f.read(READ_BLOCK), b""):
                digest.update(block)
                size += len(block)
                if size > limit:
                    break
    if size > limit:
        raise UnsafeModelError(f"the {name} of '{slug}' grew beyond its size limit while it was read")
    return data, digest.hexdigest(), size


def _fsync_folder(path: Path) -> None:
    """Makes a rename in ``path`` durable where the system can open and flush a folder."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return  # Windows opens no folders this way; NTFS journals the rename itself
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems do not flush folders
    finally:
        os.close(fd)


_host_tag: Optional[str] = None


def _host() -> str:
    global _host_tag
    if _host_tag is None:
        _host_tag = hashlib.sha256(socket.gethostname().encode("utf-8", "replace")).hexdigest()[:8]
    return _host_tag


def _running(pid: int) -> bool:
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)  # POSIX only: on Windows this call would end the process
    except ProcessLookupError:
        return False
    except OSError:
        return True  # it runs, as another user
    return True


def _stale(path: Path, st: os.stat_result, host: Optional[str], pid: Optional[str],
           now: Optional[float] = None) -> bool:
    if host == _host() and pid is not None and _euid() is not None and not _running(int(pid)):
        return True  # the save that made it was killed
    newest = st.st_mtime
    try:
        for entry in os.scandir(path):
            newest = max(newest, entry.stat(follow_symlinks=False).st_mtime)
    except OSError:
        return False
    return (time.time() if now is None else now) - newest > STALE_AFTER_S


def remove_stale_staging(root: Path, now: Optional[float] = None) -> List[str]:
    """Remove the hidden staging folders that interrupted saves left in ``root``; their names.

    ``now`` (a POSIX time) is when their age is measured: by default, this moment.
    """
    removed: List[str] = []
    me = _euid()
    try:
        entries = list(os.scandir(root))
    except OSError:
        return removed
    for entry in entries:
        match = STAGING.fullmatch(entry.name)
        if not match:
            continue
        try:
            st = entry.stat(follow_symlinks=False)
        except OSError:
            continue
        if not stat.S_ISDIR(st.st_mode) or (me is not None and st.st_uid != me):
            continue  # not ours to remove
        if not _stale(Path(entry.path), st, match.group(2), match.group(3), now):
            continue  # a save that is still running
        shutil.rmtree(entry.path, ignore_errors=True)
        if os.path.lexists(entry.path):
            logger.warning("could not remove the stale staging folder %s", entry.path)
        else:
            logger.info("removed %s, left by an interrupted save", entry.path)
            removed.append(entry.name)
    return removed


class LocalStore(Store):
    """A folder on a local disk: links are never followed, owners and modes are checked."""

    def __init__(self, root: Path):
        self.root = root

    def location(self, slug: Optional[str] = None) -> Path:
        return self.root if slug is None else self.root / slug

    def listing(self, slug: str) -> Dict[str, Any]:
        folder = _folder(self.root, slug)
        return {entry.name: None for entry in os.scandir(folder)}

    def unpublished(self, slug: str, present: Dict[str, Any]) -> Exception:
        if METADATA in present:
            return unsealed_error(slug)
        return CorruptModelError(f"'{slug}' has no {MANIFEST}; the folder is damaged")

    def read(self, slug: str, name: str, limit: int, keep: bool,
             entry: Any) -> Tuple[Optional[bytearray], str, int]:
        try:
            return _read(self.root / slug, name, slug, limit, keep)
        except CorruptModelError:
            if name == MANIFEST and os.path.lexists(self.root / slug / METADATA):
                raise unsealed_error(slug) from None  # the manifest went after it was listed
            raise

    def size(self, slug: str, name: str, limit: int, entry: Any) -> int:
        fd, st = _open(self.root / slug, name, slug, limit)
        os.close(fd)
        return st.st_size

    def exists(self, slug: str) -> bool:
        return os.path.lexists(self.root / slug)

    def slugs(self) -> List[str]:
        return [e.name for e in os.scandir(self.root) if SLUG.fullmatch(e.name)]

    def facts(self, slug: str) -> Tuple[Optional[str], int]:
        folder = self.root / slug
        owner = owner_of(os.lstat(folder))
        size = sum(e.stat(follow_symlinks=False).st_size for e in os.scandir(folder)
                   if e.is_file(follow_symlinks=False))
        return owner, size

    def delete(self, slug: str) -> None:
        folder = self.root / slug
        st = os.lstat(folder)
        if stat.S_ISLNK(st.st_mode):
            os.unlink(folder)  # the link goes, never what it points to
            return
        me = _euid()
        if me is not None and st.st_uid not in (me, 0):
            raise UnsafeModelError(f"{folder} belongs to {user_name(st.st_uid)}; remove it as that user")
        # Out of sight at once; a removal cut short is cleaned up as a stale staging folder.
        doomed = folder.with_name(f".{folder.name}.removed.partial")
        os.rename(folder, doomed)
        shutil.rmtree(doomed)

    def remove_stale_staging(self, now: Optional[float] = None) -> List[str]:
        return remove_stale_staging(self.root, now)

    def before_save(self) -> None:
        remove_stale_staging(self.root)

    @contextmanager
    def staging(self, slug: str) -> Iterator[Path]:
        folder = Path(tempfile.mkdtemp(prefix=f".{slug}.{_host()}-{os.getpid()}.", suffix=".partial",
                                       dir=self.root))
        try:
            yield folder
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise

    def publish(self, staging: Path, slug: str) -> None:
        _fsync_folder(staging)
        os.rename(staging, self.root / slug)
        _fsync_folder(self.root)
