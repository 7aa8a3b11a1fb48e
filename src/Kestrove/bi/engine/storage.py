"""Stored models and feature sets: slugs, sealed atomic folders and safe loading.

A stored item is a folder ``<model_directory>/<slug>/`` with three files:

* ``objects.skops``: the fitted objects in skops' format, which loads data without running
  code from the file; types beyond skops' own safe defaults are loaded only if they are in
  ``TRUSTED_TYPES`` below;
* ``metadata.json``: what the item is, how it was made and the library versions;
* ``manifest.json``: the seal, the size and SHA-256 of every other file of the folder.

Nothing of a folder is used before its seal is checked: the folder must be a real folder
that belongs to the current user (or root) and that no one else may write, it must hold
exactly the files its manifest lists, each a regular file within its size limit whose
digest matches. A digest is no signature: it shows that a folder is as it was written,
and the ownership rule makes sure that only its owner could have written it.

The folder is written under a hidden temporary name and renamed into place, so a failed or
interrupted save leaves no half-written item behind; the next save removes what a killed
one left.

The model directory may also be an fsspec URL such as ``s3://bucket/prefix`` (see
:mod:`.objectstore`): every check above holds there too except owners and modes, which the
bucket's access policy decides. Both kinds sit behind the same small interface, a *store*,
so the seal, the listing rule and the loading below are one code path.
"""

from __future__ import annotations

import hashlib
import json
import logging
import math
import os
import platform
import re
import secrets
import shlex
import shutil
import socket
import stat
import tempfile
import time
from contextlib import contextmanager
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple, Union

from .errors import (
    CorruptModelError,
    IncompatibleModelError,
    ModelNotFoundError,
    ModelStoreError,
    SettingError,
    SlugError,
    UnsafeModelError,
)

logger = logging.getLogger(__name__)

FORMAT = 2
OBJECTS = "objects.skops"
METADATA = "metadata.json"
MANIFEST = "manifest.json"
KINDS = ("model", "fe")
SLUG = re.compile(r"(model|fe)-([0-9]{8})-([0-9]{6})-([0-9a-f]{16})")
SLUG_LENGTH = {kind: len(kind) + 33 for kind in KINDS}
# A hidden staging folder: the slug it was made for, the host and process that made it.
STAGING = re.compile(r"\.((?:model|fe)-[0-9]{8}-[0-9]{6}-[0-9a-f]{16})\.(?:([0-9a-f]{8})-([0-9]+)\.)?[^/]*\.partial")
STALE_AFTER_S = 3600.0  # a staging folder untouched this long belongs to no running save
MAX_RECORD_BYTES = 16 << 20  # manifest and metadata: a few kilobytes in practice
DEFAULT_MAX_MODEL_MB = 4096

# Types outside skops' safe defaults that our own stored objects contain. Listed here, not
# taken from the file: a file that needs anything else is refused.
TRUSTED_TYPES = frozenset({
    # Ours: their state is plain lists, dicts, arrays and scikit-learn objects.
    "Kestrove.bi.engine.features.TabularEncoder",
    "Kestrove.bi.engine.algorithms.SoftVotingEnsemble",
    "Kestrove.bi.engine.algorithms.WeightedEnsemble",
    "Kestrove.bi.engine.algorithms.CategoryBooster",
    "Kestrove.bi.engine.algorithms.Hinges",
    "Kestrove.bi.engine.algorithms.Sampled",
    "Kestrove.bi.engine.lightboost.LeafBooster",  # its trees as LightGBM's model text
    "Kestrove.bi.engine.nets.TorchMLPClassifier",
    "Kestrove.bi.engine.nets.KerasMLPClassifier",
    # scikit-learn internals that our estimators hold (tree node arrays, MLP optimiser state).
    "sklearn.tree._tree.Tree",
    "sklearn.ensemble._hist_gradient_boosting.predictor.TreePredictor",  # node arrays
    # The booster's own category preprocessing: its passthrough is check_array with fixed
    # arguments; no other function may come in a partial, as no other is listed.
    "functools.partial",
    "sklearn.utils.validation.check_array",
    "sklearn.neural_network._stochastic_optimizers.AdamOptimizer",
    "numpy.dtype",
    "sklearn.model_selection._split.KFold",  # the folds of a target encoder: three numbers
    "sklearn.ensemble._gb_losses.LeastSquaresError",  # older releases only
    # The histogram booster's bin edges and loss objects, which older skops releases do not
    # list as safe: plain parameters, no code.
    "sklearn.ensemble._hist_gradient_boosting.binning._BinMapper",
    "sklearn._loss._loss.CyHalfBinomialLoss",
    "sklearn._loss._loss.CyHalfMultinomialLoss",
    "sklearn._loss._loss.CyHalfPoissonLoss",
    "sklearn._loss._loss.CyHalfSquaredError",
    "sklearn._loss.link.IdentityLink",
    "sklearn._loss.link.Interval",
    "sklearn._loss.link.LogLink",
    "sklearn._loss.link.LogitLink",
    "sklearn._loss.link.MultinomialLogit",
    "sklearn._loss.loss.HalfBinomialLoss",
    "sklearn._loss.loss.HalfMultinomialLoss",
    "sklearn._loss.loss.HalfPoissonLoss",
    "sklearn._loss.loss.HalfSquaredError",
    # xgboost keeps its booster as raw bytes in the booster's state.
    "xgboost.sklearn.XGBClassifier",
    "xgboost.core.Booster",
})

_FILE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*", re.ASCII)
_DIGEST = re.compile(r"[0-9a-f]{64}", re.ASCII)
# Never follow a link, never wait on a FIFO, never translate line ends.
_OPEN_FLAGS = (os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
               | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0))
_BLOCK = 1 << 20


# ---------------------------------------------------------------------------------------------
# Slugs and folders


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


def open_store(model_directory: Any = None, create: bool = True) -> "Store":
    """The store that ``model_directory`` (by default ``KESTROVE_MODEL_DIR``) names.

    A local folder is created only for writing, since reading needs what is there; a URL
    such as ``s3://bucket/prefix`` opens an object store (with the ``s3`` extra installed).
    """
    if isinstance(model_directory, Store):
        return model_directory
    from .. import settings

    named = settings.model_dir(create=create) if model_directory is None else model_directory
    if isinstance(named, str) and named.lower().startswith("file://"):
        from urllib.parse import urlparse
        from urllib.request import url2pathname

        named = url2pathname(urlparse(named).path)  # a local folder keeps the local checks
    elif isinstance(named, str) and settings.is_url(named):
        return _remote().ObjectStore.open(named)
    return LocalStore(model_root(named, create=create))


def _remote():
    from . import objectstore  # imports fsspec only when a URL store is opened

    return objectstore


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


# ---------------------------------------------------------------------------------------------
# Who may have written a folder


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
            for block in iter(lambda: f.read(_BLOCK), b""):
                digest.update(block)
                size += len(block)
                if size > limit:
                    break
    if size > limit:
        raise UnsafeModelError(f"the {name} of '{slug}' grew beyond its size limit while it was read")
    return data, digest.hexdigest(), size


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


def _unsealed(slug: str) -> IncompatibleModelError:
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
    manifest = _parse_record(data, MANIFEST, slug)
    if manifest.get("format") != FORMAT:
        raise IncompatibleModelError(
            f"'{slug}' is sealed in format {manifest.get('format')!r}; this version reads format "
            f"{FORMAT}: use the Kestrove version that stored it, or train it again"
        )
    if manifest.get("slug") != slug:
        raise CorruptModelError(f"the {MANIFEST} of '{slug}' seals another item")
    files = manifest.get("files")
    valid = isinstance(files, dict) and all(
        isinstance(name, str) and _FILE_NAME.fullmatch(name) and name != MANIFEST
        and isinstance(entry, dict) and isinstance(entry.get("sha256"), str)
        and _DIGEST.fullmatch(entry["sha256"]) and type(entry.get("bytes")) is int
        for name, entry in files.items()
    )
    if not valid or METADATA not in files or OBJECTS not in files:
        raise CorruptModelError(f"the {MANIFEST} of '{slug}' is not a seal of this engine")
    return files


def _mismatch(name: str, slug: str) -> CorruptModelError:
    return CorruptModelError(
        f"the {name} of '{slug}' does not match its seal; the folder was altered or "
        "damaged after it was written"
    )


def _verify(store: "Store", slug: str, keep: Iterable[str], whole: bool = True) -> Dict[str, bytearray]:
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


def _metadata(data: bytearray, slug: str, kind: str) -> Dict[str, Any]:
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


# ---------------------------------------------------------------------------------------------
# Library versions


def library_versions(extras=()) -> Dict[str, str]:
    import numpy
    import pandas
    import skops
    import sklearn

    from ... import __version__

    versions = {
        "python": platform.python_version(),
        "kestrove": __version__,
        "scikit-learn": sklearn.__version__,
        "skops": skops.__version__,
        "numpy": numpy.__version__,
        "pandas": pandas.__version__,
    }
    for name in extras:
        module = __import__(name)
        versions[name] = getattr(module, "__version__", "unknown")
    return versions


def _release(version: str, parts: int) -> Tuple[int, ...]:
    numbers = re.findall(r"\d+", version)[:parts]
    return tuple(int(n) for n in numbers)


# How much of each library's version must match for stored objects to load faithfully.
_COMPATIBLE_PARTS = {"scikit-learn": 2, "numpy": 1, "xgboost": 1}


def check_versions(stored: Dict[str, str], slug: str) -> None:
    import importlib.util

    for extra in ("xgboost", "torch", "tensorflow"):
        if extra in stored and importlib.util.find_spec(extra) is None:
            raise IncompatibleModelError(
                f"'{slug}' needs {extra}, which is not installed: "
                f"pip install \"Kestrove[{extra}]\""
            )
    current = library_versions([n for n in ("xgboost",) if n in stored])
    for name, parts in _COMPATIBLE_PARTS.items():
        if name not in stored:
            continue
        if _release(stored[name], parts) != _release(current[name], parts):
            raise IncompatibleModelError(
                f"'{slug}' was saved with {name} {stored[name]}, but {current[name]} is "
                f"installed; retrain it, or install {name} {stored[name]} to use it"
            )


# ---------------------------------------------------------------------------------------------
# Writing


def _clean(value: Any) -> Any:
    """JSON-safe copy: NaN becomes null, NumPy scalars become Python numbers."""
    if isinstance(value, dict):
        return {str(k): _clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(v) for v in value]
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(_BLOCK), b""):
            digest.update(block)
    return digest.hexdigest()


def _finish(path: Path) -> None:
    """Private to its owner and on the disk; what the umask allowed does not count."""
    os.chmod(path, 0o600)
    # Through a handle open for writing: Windows refuses to flush a read-only one.
    with open(path, "r+b") as f:
        os.fsync(f.fileno())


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


def seal(folder: Path, slug: str) -> None:
    """Write the manifest of ``folder``: the size and digest of every file in it."""
    files = {}
    for entry in sorted(os.scandir(folder), key=lambda e: e.name):
        if entry.name != MANIFEST:
            files[entry.name] = {"bytes": entry.stat().st_size, "sha256": _sha256(Path(entry.path))}
    manifest = {"format": FORMAT, "slug": slug, "files": files}
    with open(folder / MANIFEST, "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
    _finish(folder / MANIFEST)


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


# ---------------------------------------------------------------------------------------------
# Stores: where the folders are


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
            return _unsealed(slug)
        return CorruptModelError(f"'{slug}' has no {MANIFEST}; the folder is damaged")

    def read(self, slug: str, name: str, limit: int, keep: bool,
             entry: Any) -> Tuple[Optional[bytearray], str, int]:
        try:
            return _read(self.root / slug, name, slug, limit, keep)
        except CorruptModelError:
            if name == MANIFEST and os.path.lexists(self.root / slug / METADATA):
                raise _unsealed(slug) from None  # the manifest went after it was listed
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


def _as_store(where: Any) -> Store:
    return where if isinstance(where, Store) else open_store(where, create=False)


def save(model_directory: Any, kind: str, objects: Dict[str, Any],
         metadata: Dict[str, Any], extras=()) -> str:
    """Store ``objects`` with ``metadata`` under a new slug, sealed and atomically; the slug.

    A slug is never reused: a save never replaces what another save stored.
    """
    import skops.io as sio

    store = open_store(model_directory)
    store.before_save()
    slug = new_slug(kind)
    while store.exists(slug):
        slug = new_slug(kind)
    with store.staging(slug) as staging:
        sio.dump(objects, staging / OBJECTS)
        _finish(staging / OBJECTS)
        record = dict(metadata)
        record.update({
            "format": FORMAT,
            "kind": kind,
            "slug": slug,
            "created": datetime.now(timezone.utc).isoformat(timespec="seconds"),
            "versions": library_versions(extras),
            "objects": sorted(objects),
        })
        with open(staging / METADATA, "w", encoding="utf-8") as f:
            json.dump(_clean(record), f, indent=2, allow_nan=False)
        _finish(staging / METADATA)
        seal(staging, slug)
        store.publish(staging, slug)
    logger.info("stored %s '%s' in %s", kind, slug, store)
    return slug


# ---------------------------------------------------------------------------------------------
# Reading


def read_metadata(model_directory: Any, slug: Any, kind: str) -> Tuple[Union[Path, str], Dict[str, Any]]:
    """The folder and metadata of ``slug``, once the seal of the whole folder has been checked."""
    slug = check_slug(slug, kind)
    store = open_store(model_directory, create=False)
    kept = _verify(store, slug, keep=(METADATA,))
    return store.location(slug), _metadata(kept[METADATA], slug, kind)


def load(model_directory: Any, slug: Any, kind: str,
         metadata: Optional[Tuple[Any, Dict[str, Any]]] = None):
    """The stored objects and metadata of ``slug``, after every check has passed.

    The seal is checked again on the bytes that are loaded, so a folder changed since
    ``metadata`` was read is refused rather than loaded half old, half new.
    """
    import skops.io as sio

    slug = check_slug(slug, kind)
    store = open_store(model_directory, create=False)
    kept = _verify(store, slug, keep=(METADATA, OBJECTS))
    meta = _metadata(kept[METADATA], slug, kind)
    if metadata is not None and metadata[1] != meta:
        raise CorruptModelError(f"'{slug}' changed while it was being read; try again")
    check_versions(meta["versions"], slug)
    data = kept.pop(OBJECTS)
    try:
        if not data:
            raise ValueError("the file is empty")
        untrusted = sio.get_untrusted_types(data=data)
    except Exception as exc:  # a damaged archive fails in many ways inside the reader
        raise CorruptModelError(f"the stored objects of '{slug}' cannot be read: {exc}") from None
    unexpected = sorted(set(untrusted) - TRUSTED_TYPES)
    if unexpected:
        raise UnsafeModelError(
            f"'{slug}' refers to types this engine does not trust: {', '.join(unexpected)}"
        )
    try:
        objects = sio.loads(data, trusted=sorted(untrusted))
    except ImportError as exc:
        raise IncompatibleModelError(
            f"'{slug}' needs a library that is not installed: {exc}"
        ) from None
    except Exception as exc:
        raise CorruptModelError(f"the stored objects of '{slug}' cannot be loaded: {exc}") from None
    if not isinstance(objects, dict) or sorted(objects) != meta.get("objects"):
        raise CorruptModelError(f"the stored objects of '{slug}' are not what its metadata lists")
    return objects, meta


def describe(where: Any, slug: str, whole: bool = False) -> Dict[str, Any]:
    """What a listing shows of one stored folder; a problem is reported, not raised.

    ``where`` is a store or a model directory. The metadata is shown only once its seal is
    checked; with ``whole`` the objects' digest is checked too (slower: it reads the whole
    folder).
    """
    store = _as_store(where)
    info: Dict[str, Any] = {"slug": slug, "kind": kind_of(slug), "folder": store.location(slug),
                            "owner": None, "bytes": 0, "metadata": None, "problem": None}
    try:
        info["owner"], info["bytes"] = store.facts(slug)
        kept = _verify(store, slug, keep=(METADATA,), whole=whole)
        info["metadata"] = _metadata(kept[METADATA], slug, info["kind"])
    except (ModelStoreError, ModelNotFoundError) as exc:
        info["problem"] = str(exc)
    except OSError as exc:
        info["problem"] = f"'{slug}' cannot be read: {exc.strerror or exc}"
    return info
