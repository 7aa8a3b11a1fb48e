"""Stored models and feature sets: slugs, atomic folders and safe loading.

A stored item is a folder ``<model_directory>/<slug>/`` with two files:

* ``objects.skops``: the fitted objects in skops' format, which loads data without running
  code from the file; types beyond skops' own safe defaults are loaded only if they are in
  ``TRUSTED_TYPES`` below;
* ``metadata.json``: what the item is, how it was made, library versions and the SHA-256 of
  the objects file.

The folder is written under a temporary name and renamed into place, so a failed or
interrupted save leaves no half-written item behind.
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
import shutil
import tempfile
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Dict, Optional, Tuple

from .errors import (
    CorruptModelError,
    IncompatibleModelError,
    ModelNotFoundError,
    SlugError,
    UnsafeModelError,
)

logger = logging.getLogger(__name__)

FORMAT = 1
OBJECTS = "objects.skops"
METADATA = "metadata.json"
KINDS = ("model", "fe")
SLUG = re.compile(r"(model|fe)-(\d{8})-(\d{6})-([0-9a-f]{16})")

# Types outside skops' safe defaults that our own stored objects contain. Listed here, not
# taken from the file: a file that needs anything else is refused.
TRUSTED_TYPES = frozenset({
    # Ours: their state is plain lists, dicts, arrays and scikit-learn objects.
    "Kestrove.bi.engine.features.TabularEncoder",
    "Kestrove.bi.engine.algorithms.SoftVotingEnsemble",
    "Kestrove.bi.engine.algorithms.WeightedEnsemble",
    "Kestrove.bi.engine.nets.TorchMLPClassifier",
    "Kestrove.bi.engine.nets.KerasMLPClassifier",
    # scikit-learn internals that our estimators hold (tree node arrays, MLP optimiser state).
    "sklearn.tree._tree.Tree",
    "sklearn.ensemble._hist_gradient_boosting.predictor.TreePredictor",  # node arrays
    "sklearn.neural_network._stochastic_optimizers.AdamOptimizer",
    "numpy.dtype",
    "sklearn.model_selection._split.KFold",  # the folds of a target encoder: three numbers
    "sklearn.ensemble._gb_losses.LeastSquaresError",  # older releases only
    # xgboost keeps its booster as raw bytes in the booster's state.
    "xgboost.sklearn.XGBClassifier",
    "xgboost.core.Booster",
})


def new_slug(kind: str) -> str:
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {KINDS}")
    now = datetime.now(timezone.utc)
    return f"{kind}-{now:%Y%m%d}-{now:%H%M%S}-{secrets.token_hex(8)}"


def check_slug(slug: Any, kind: str) -> str:
    """``slug`` itself when it is one of ours for items of ``kind``."""
    what = "training_slug" if kind == "model" else "fe_slug"
    if not isinstance(slug, str) or not SLUG.fullmatch(slug):
        shown = slug if isinstance(slug, str) and len(slug) <= 80 else type(slug).__name__
        raise SlugError(
            f"{what} {shown!r} is not a slug of this engine "
            f"(expected the form '{kind}-YYYYMMDD-HHMMSS-<16 hex digits>')"
        )
    if not slug.startswith(kind + "-"):
        other = "a trained model" if slug.startswith("model-") else "a feature-engineering run"
        raise SlugError(f"{what} '{slug}' names {other}, not what this step needs")
    return slug


def model_root(model_directory: Any) -> Path:
    if model_directory is None:
        from .. import settings

        return settings.model_dir()
    if not isinstance(model_directory, (str, os.PathLike)):
        raise TypeError(
            f"model_directory must be a folder path, not {type(model_directory).__name__}"
        )
    root = Path(model_directory).expanduser()
    root.mkdir(parents=True, exist_ok=True)
    return root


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
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _fsync(path: Path) -> None:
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


def save(model_directory: Any, kind: str, objects: Dict[str, Any],
         metadata: Dict[str, Any], extras=()) -> str:
    """Store ``objects`` with ``metadata`` under a new slug, atomically; returns the slug."""
    import skops.io as sio

    root = model_root(model_directory)
    slug = new_slug(kind)
    while (root / slug).exists():
        slug = new_slug(kind)
    staging = Path(tempfile.mkdtemp(prefix=f".{slug}.", suffix=".partial", dir=root))
    try:
        sio.dump(objects, staging / OBJECTS)
        _fsync(staging / OBJECTS)
        record = dict(metadata)
        record.update({
            "format": FORMAT,
            "kind": kind,
            "slug": slug,
            "created": datetime.now(timezone.utc).isoformat(timespec="seconds"),
            "versions": library_versions(extras),
            "objects": sorted(objects),
            "sha256": _sha256(staging / OBJECTS),
        })
        with open(staging / METADATA, "w", encoding="utf-8") as f:
            json.dump(_clean(record), f, indent=2, allow_nan=False)
            f.flush()
            os.fsync(f.fileno())
        _fsync_folder(staging)
        os.rename(staging, root / slug)
        _fsync_folder(root)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    logger.info("stored %s '%s' in %s", kind, slug, root)
    return slug


def read_metadata(model_directory: Any, slug: Any, kind: str) -> Tuple[Path, Dict[str, Any]]:
    slug = check_slug(slug, kind)
    root = model_root(model_directory)
    folder = root / slug
    if not folder.is_dir():
        what = "model" if kind == "model" else "feature-engineering run"
        raise ModelNotFoundError(f"no stored {what} '{slug}' in {root}")
    try:
        with open(folder / METADATA, encoding="utf-8") as f:
            meta = json.load(f)
    except FileNotFoundError:
        raise CorruptModelError(f"'{slug}' in {root} has no {METADATA}; the folder is damaged") from None
    except (ValueError, UnicodeDecodeError) as exc:
        raise CorruptModelError(f"the {METADATA} of '{slug}' cannot be read: {exc}") from None
    if not isinstance(meta, dict):
        raise CorruptModelError(f"the {METADATA} of '{slug}' does not hold a record")
    if meta.get("format") != FORMAT:
        raise IncompatibleModelError(
            f"'{slug}' is stored in format {meta.get('format')!r}; this version reads format {FORMAT}"
        )
    if meta.get("kind") != kind or meta.get("slug") != slug:
        raise CorruptModelError(f"the {METADATA} of '{slug}' describes another item")
    if not isinstance(meta.get("versions"), dict) or not isinstance(meta.get("sha256"), str):
        raise CorruptModelError(f"the {METADATA} of '{slug}' lacks its versions or checksum")
    return folder, meta


def load(model_directory: Any, slug: Any, kind: str,
         metadata: Optional[Tuple[Path, Dict[str, Any]]] = None):
    """The stored objects and metadata of ``slug``, after every check has passed."""
    import skops.io as sio

    folder, meta = metadata or read_metadata(model_directory, slug, kind)
    check_versions(meta["versions"], slug)
    path = folder / OBJECTS
    if not path.is_file():
        raise CorruptModelError(f"'{slug}' has no {OBJECTS}; the folder is damaged")
    if _sha256(path) != meta["sha256"]:
        raise CorruptModelError(
            f"the stored objects of '{slug}' do not match their checksum; "
            "the folder was altered or damaged after it was written"
        )
    try:
        untrusted = sio.get_untrusted_types(file=path)
    except Exception as exc:  # a damaged archive fails in many ways inside the reader
        raise CorruptModelError(f"the stored objects of '{slug}' cannot be read: {exc}") from None
    unexpected = sorted(set(untrusted) - TRUSTED_TYPES)
    if unexpected:
        raise UnsafeModelError(
            f"'{slug}' refers to types this engine does not trust: {', '.join(unexpected)}"
        )
    try:
        objects = sio.load(path, trusted=sorted(untrusted))
    except ImportError as exc:
        raise IncompatibleModelError(
            f"'{slug}' needs a library that is not installed: {exc}"
        ) from None
    except Exception as exc:
        raise CorruptModelError(f"the stored objects of '{slug}' cannot be loaded: {exc}") from None
    if not isinstance(objects, dict) or sorted(objects) != meta.get("objects"):
        raise CorruptModelError(f"the stored objects of '{slug}' are not what its metadata lists")
    return objects, meta
