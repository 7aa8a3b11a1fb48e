"""Saving and loading stored items, and describing them for listings.

An item is a folder ``<model_directory>/<slug>/`` with three files:

* ``objects.skops``: the fitted objects in skops' format, which loads data without running
  code from the file; types beyond skops' own safe defaults are loaded only if they are in
  ``TRUSTED_TYPES`` below. Its zip members are deflated (those of earlier versions are stored
  as they are: both read alike);
* ``metadata.json``: what the item is, how it was made and the library versions;
* ``manifest.json``: the seal (:mod:`.seal`).

The model directory is a local folder (:mod:`.local`) or an fsspec URL such as
``s3://bucket/prefix`` (:mod:`.objectstore`); both sit behind one interface
(:mod:`.base`), so the seal, the listing rule and the loading below are one code path.
"""

from __future__ import annotations

import contextlib
import io
import json
import logging
import math
import threading
import zipfile
from datetime import datetime, timezone
from pathlib import Path
from types import ModuleType
from typing import Any, Dict, Iterable, Iterator, List, Optional, Set, Tuple, Union

from ..engine.errors import (
    CorruptModelError,
    IncompatibleModelError,
    ModelNotFoundError,
    ModelStoreError,
    UnsafeModelError,
)
from .base import Store
from .local import LocalStore, model_root
from .seal import FORMAT, METADATA, OBJECTS, finish_file, checked_metadata, verify_seal, max_model_bytes, seal
from .slugs import check_slug, kind_of, new_slug
from .versions import check_versions, library_versions

logger = logging.getLogger(__name__)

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


# Deflate at level 3: tree node arrays and the schema shrink to about a fifth. On a forest
# of 69 MB that is 0.49 s for 13.8 MB, against 1.0 s for 12.8 MB at the default level 6 and
# 0.42 s for 15.9 MB at level 1; level 9 and LZMA gain a few percent more at 10 to 15 times
# the time. Storing is part of a run's time budget, so the faster level pays.
COMPRESSION = zipfile.ZIP_DEFLATED
COMPRESS_LEVEL = 3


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


def _remote() -> ModuleType:
    from . import objectstore  # imports fsspec only when a URL store is opened

    return objectstore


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


def _as_store(where: Any) -> Store:
    return where if isinstance(where, Store) else open_store(where, create=False)


def save(model_directory: Any, kind: str, objects: Dict[str, Any],
         metadata: Dict[str, Any], extras: Iterable[str] = ()) -> str:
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
        sio.dump(objects, staging / OBJECTS, compression=COMPRESSION, compresslevel=COMPRESS_LEVEL)
        finish_file(staging / OBJECTS)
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
        finish_file(staging / METADATA)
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
    kept = verify_seal(store, slug, keep=(METADATA,))
    return store.location(slug), checked_metadata(kept[METADATA], slug, kind)


def load(model_directory: Any, slug: Any, kind: str,
         metadata: Optional[Tuple[Any, Dict[str, Any]]] = None) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """The stored objects and metadata of ``slug``, after every check has passed.

    The seal is checked again on the bytes that are loaded, so a folder changed since
    ``metadata`` was read is refused rather than loaded half old, half new.
    """
    import skops.io as sio

    slug = check_slug(slug, kind)
    store = open_store(model_directory, create=False)
    kept = verify_seal(store, slug, keep=(METADATA, OBJECTS))
    meta = checked_metadata(kept[METADATA], slug, kind)
    if metadata is not None and metadata[1] != meta:
        raise CorruptModelError(f"'{slug}' changed while it was being read; try again")
    check_versions(meta["versions"], slug)
    data = kept.pop(OBJECTS)
    try:
        if not data:
            raise ValueError("the file is empty")
        _check_unpacked(data, slug)
        untrusted = sio.get_untrusted_types(data=data)
    except UnsafeModelError:
        raise
    except Exception as exc:  # a damaged archive fails in many ways inside the reader
        raise CorruptModelError(f"the stored objects of '{slug}' cannot be read: {exc}") from None
    unexpected = sorted(set(untrusted) - TRUSTED_TYPES)
    if unexpected:
        raise UnsafeModelError(
            f"'{slug}' refers to types this engine does not trust: {', '.join(unexpected)}"
        )
    try:
        with _forest_models_checked(untrusted):
            objects = sio.loads(data, trusted=sorted(untrusted))
    except ImportError as exc:
        raise IncompatibleModelError(
            f"'{slug}' needs a library that is not installed: {exc}"
        ) from None
    except Exception as exc:
        raise CorruptModelError(f"the stored objects of '{slug}' cannot be loaded: {exc}") from None
    if not isinstance(objects, dict) or sorted(objects) != meta.get("objects"):
        raise CorruptModelError(f"the stored objects of '{slug}' are not what its metadata lists")
    for tree, owner in _decision_trees(objects):
        _check_decision_tree(tree, owner, slug)
    return objects, meta


_patch_lock = threading.Lock()
_patch_users = 0


@contextlib.contextmanager
def _forest_models_checked(types_named: Iterable[str]) -> Iterator[None]:
    """While stored objects load: a boosted forest's binary model is checked before its
    native loader reads it (that loader follows the model's indices unchecked)."""
    global _patch_users
    if not any(name.startswith("xgboost.") for name in types_named):
        yield
        return
    from xgboost import core

    from ..engine.ubjtree import checked_state

    booster: Any = core.Booster  # patched for the span: not a method mypy should see assigned
    with _patch_lock:
        if _patch_users == 0:
            original = booster.__setstate__

            def checked(self: Any, state: Any) -> None:
                original(self, checked_state(state))

            checked.original = original  # type: ignore[attr-defined]
            booster.__setstate__ = checked
        _patch_users += 1
    try:
        yield
    finally:
        with _patch_lock:
            _patch_users -= 1
            if _patch_users == 0:
                booster.__setstate__ = booster.__setstate__.original


def _decision_trees(objects: Any) -> Iterator[Tuple[Any, Any]]:
    """scikit-learn's tree structures among the loaded objects, each with its estimator."""
    import numpy as np
    from sklearn.tree._tree import Tree

    seen: Set[int] = set()
    stack: List[Tuple[Any, Any]] = [(objects, None)]
    while stack:
        item, owner = stack.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, Tree):
            yield item, owner
        elif isinstance(item, dict):
            stack.extend((v, owner) for v in item.values())
        elif isinstance(item, (list, tuple)):
            stack.extend((v, owner) for v in item)
        elif isinstance(item, np.ndarray):
            if item.dtype == object:
                stack.extend((v, owner) for v in item.ravel())
        elif hasattr(item, "__dict__") and not isinstance(item, type):
            stack.extend((v, item) for v in vars(item).values())


def _check_decision_tree(tree: Any, owner: Any, slug: str) -> None:
    """Refuse node arrays that scikit-learn's compiled tree walk would follow out of bounds
    or round a loop: it indexes children and columns unchecked. Nodes are stored parents
    first, so every child comes after its parent."""
    import numpy as np

    count = int(tree.node_count)
    left, right, feature = tree.children_left, tree.children_right, tree.feature
    index = np.arange(count)
    inner = left != -1
    columns = int(getattr(owner, "n_features_in_", tree.n_features))
    if (count < 1 or len(left) != count or np.any(right[~inner] != -1) or columns != tree.n_features
            or np.any((left[inner] <= index[inner]) | (left[inner] >= count))
            or np.any((right[inner] <= index[inner]) | (right[inner] >= count))
            or np.any((feature[inner] < 0) | (feature[inner] >= columns))):
        raise CorruptModelError(
            f"the stored objects of '{slug}' hold a decision tree whose nodes point outside "
            "the tree or its columns; the folder is damaged"
        )


def _check_unpacked(data: bytearray, slug: str) -> None:
    """Refuse objects that would unpack beyond the size limit: the limit holds for what is
    read into memory, not only for the deflated file."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        unpacked = sum(entry.file_size for entry in archive.infolist())
    limit = max_model_bytes()
    if unpacked > limit:
        raise UnsafeModelError(
            f"the stored objects of '{slug}' unpack to {unpacked} bytes, more than the limit of "
            f"{limit} bytes (KESTROVE_MAX_MODEL_MB)")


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
        kept = verify_seal(store, slug, keep=(METADATA,), whole=whole)
        info["metadata"] = checked_metadata(kept[METADATA], slug, info["kind"])
    except (ModelStoreError, ModelNotFoundError) as exc:
        info["problem"] = str(exc)
    except OSError as exc:
        info["problem"] = f"'{slug}' cannot be read: {exc.strerror or exc}"
    return info
