"""The check of a leaf-wise booster's model text before LightGBM reads it.

LightGBM trusts its model text: it parses the trees in parallel threads, where an error ends
the process instead of raising, and it indexes its arrays with the numbers the text gives
(features, children, category sets) without bounds checks. A damaged or hand-edited text
would then abort the interpreter, read out of bounds or ask for gigabytes. So every text
is parsed here first, down to each tree's arrays, against the layout that LightGBM 4 writes
and the facts its estimator keeps beside it (features, classes, leaves, rounds); anything
else is refused as a damaged model, in Python, before LightGBM sees a byte of it.
"""

from __future__ import annotations

import re
from typing import AbstractSet, Dict, List, Mapping, Sequence

from .errors import CorruptModelError

MAX_TEXT_CHARS = 1 << 30
MAX_LEAVES = 131_072  # LightGBM's own limit on leaves per tree
MAX_ROUNDS = 1_000_000

_INT = r"-?[0-9]{1,10}"
_FLOAT = r"-?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]{1,3})?"
# Values that index nothing may also be written as inf or nan.
_VALUE = rf"(?:{_FLOAT}|-?inf|nan)"
_INTS = re.compile(rf"(?:{_INT}(?: {_INT})*)?", re.ASCII)
_FLOATS = re.compile(rf"(?:{_VALUE}(?: {_VALUE})*)?", re.ASCII)
_ONE_INT = re.compile(_INT, re.ASCII)
_ONE_FLOAT = re.compile(_FLOAT, re.ASCII)
_NAME = re.compile(r"[A-Za-z0-9_]{1,256}", re.ASCII)
_INFO = re.compile(rf"none|\[{_FLOAT}:{_FLOAT}\]|{_INT}(?::{_INT})*", re.ASCII)
_OBJECTIVE_OPTION = re.compile(rf"[a-z_]+:{_FLOAT}", re.ASCII)

_HEADER = ("version", "num_class", "num_tree_per_iteration", "label_index", "max_feature_idx",
           "objective", "feature_names", "feature_infos", "tree_sizes")
_INTERNAL = ("split_feature", "split_gain", "threshold", "decision_type", "left_child",
             "right_child")
_LEAF = ("leaf_value", "leaf_weight", "leaf_count")
_INTERNAL_STATS = ("internal_value", "internal_weight", "internal_count")
_TREE = ("num_leaves", "num_cat") + _INTERNAL + _LEAF + _INTERNAL_STATS
_CATEGORIES = ("cat_boundaries", "cat_threshold")
_TREE_END = ("is_linear", "shrinkage")
_INT_KEYS = frozenset({"split_feature", "decision_type", "left_child", "right_child",
                       "leaf_count", "internal_count", "cat_boundaries", "cat_threshold"})

REGRESSION_OBJECTIVES = frozenset({"regression", "regression_l1", "huber", "fair", "poisson",
                                   "quantile", "mape", "gamma", "tweedie"})

# What follows the trees: feature importances, the training parameters, and no pandas
# categories (the estimator fits on arrays, never on frames).
_TAIL = re.compile(
    r"end of trees\n\nfeature_importances:\n(?:[A-Za-z0-9_]{1,256}=[0-9]{1,10}\n)*"
    r"\nparameters:\n(?:\[[a-z0-9_]{1,64}: [^\]\n]{0,4096}\]\n)*\nend of parameters\n"
    r"\npandas_categorical:null\n",
    re.ASCII,
)

# decision_type bits: 1 categorical, 2 missing values go left, 4 and 8 the missing type
# (none, zero or NaN; 3 is no type).
_DECISIONS = frozenset(d for d in range(16) if d >> 2 != 3)


class _Refused(Exception):
    pass


def check_model_text(text: object, n_features: int, n_classes: int,
                     max_leaves: int = MAX_LEAVES, max_rounds: int = MAX_ROUNDS) -> None:
    """Refuse (``CorruptModelError``) a model text that is not one LightGBM wrote for an
    estimator of ``n_features`` columns and ``n_classes`` classes (1 for a regressor), with
    trees of at most ``max_leaves`` leaves and at most ``max_rounds`` rounds."""
    try:
        _check(text, int(n_features), int(n_classes), min(int(max_leaves), MAX_LEAVES),
               min(int(max_rounds), MAX_ROUNDS))
    except _Refused as refused:
        raise CorruptModelError(f"the booster's model text is damaged: {refused}") from None


def _fail(why: str) -> "_Refused":
    return _Refused(why)


def _check(text: object, n_features: int, n_classes: int, max_leaves: int, max_rounds: int) -> None:
    if not isinstance(text, str):
        raise _fail(f"it is {type(text).__name__}, not text")
    if len(text) > MAX_TEXT_CHARS:
        raise _fail(f"{len(text)} characters, more than the {MAX_TEXT_CHARS} allowed")
    if not text.isascii() or "\r" in text or "\0" in text:
        raise _fail("it holds characters LightGBM never writes")
    if n_features < 1 or n_classes < 1:
        raise _fail("its estimator records no features or no classes")
    end = text.find("\n\n")
    if end < 0:
        raise _fail("it has no header")
    header = _header(text[:end])
    trees = _header_facts(header, n_features, n_classes, max_rounds)
    position = end + 2
    for index, size in enumerate(trees):
        block = text[position:position + size]
        if len(block) != size:
            raise _fail(f"tree {index} is cut short")
        _tree(block, index, n_features, max_leaves)
        position += size
    if not _TAIL.fullmatch(text, position):
        raise _fail("the trees do not end where tree_sizes says, or what follows them is damaged")


def _header(text: str) -> Dict[str, str]:
    lines = text.split("\n")
    if lines[0] != "tree":
        raise _fail("it does not start as a tree model")
    found = [line.partition("=") for line in lines[1:]]
    keys = tuple(key for key, _, _ in found)
    if keys != _HEADER or any(not sep for _, sep, _ in found):
        raise _fail(f"its header is not the one LightGBM writes ({', '.join(keys[:12])})")
    return {key: value for key, _, value in found}


def _number(value: str, what: str) -> int:
    if not _ONE_INT.fullmatch(value):
        raise _fail(f"{what} is not a whole number")
    return int(value)


def _header_facts(header: Dict[str, str], n_features: int, n_classes: int,
                  max_rounds: int) -> List[int]:
    """The tree sizes, once the header matches the estimator it was stored with."""
    if header["version"] != "v4":
        raise _fail(f"model text version {header['version'][:20]!r}")
    classes = _number(header["num_class"], "num_class")
    expected = n_classes if n_classes > 2 else 1
    if classes != expected:
        raise _fail(f"num_class is {classes}, the estimator has {expected} output(s)")
    if _number(header["num_tree_per_iteration"], "num_tree_per_iteration") != classes:
        raise _fail("num_tree_per_iteration is not num_class")
    if _number(header["label_index"], "label_index") != 0:
        raise _fail("label_index is not 0")
    if _number(header["max_feature_idx"], "max_feature_idx") != n_features - 1:
        raise _fail(f"max_feature_idx is {header['max_feature_idx'][:12]}, the estimator has "
                    f"{n_features} features")
    _objective(header["objective"], classes, n_classes)
    names = header["feature_names"].split(" ")
    if len(names) != n_features or not all(_NAME.fullmatch(n) for n in names):
        raise _fail("feature_names do not name the estimator's features")
    infos = header["feature_infos"].split(" ")
    if len(infos) != n_features or not all(_INFO.fullmatch(i) for i in infos):
        raise _fail("feature_infos do not describe the estimator's features")
    sizes = _ints(header["tree_sizes"], "tree_sizes")
    if not sizes or len(sizes) % classes or len(sizes) > max_rounds * classes:
        raise _fail(f"{len(sizes)} trees, not a whole number of rounds of {classes} "
                    f"up to {max_rounds}")
    if min(sizes) < 1:
        raise _fail("tree_sizes holds a size below 1")
    return sizes


def _objective(value: str, classes: int, n_classes: int) -> None:
    name, *options = value.split(" ")
    allowed: AbstractSet[str]
    if n_classes > 1:
        allowed = {"binary"} if n_classes == 2 else {"multiclass"}
    else:
        allowed = REGRESSION_OBJECTIVES
    if name not in allowed:
        raise _fail(f"objective {name[:40]!r} is not one the estimator trains")
    if not all(_OBJECTIVE_OPTION.fullmatch(option) for option in options):
        raise _fail("the objective's options are damaged")
    if name == "multiclass" and f"num_class:{classes}" not in options:
        raise _fail("the objective names another number of classes")


def _ints(value: str, what: str) -> List[int]:
    if not _INTS.fullmatch(value):
        raise _fail(f"{what} is not a list of whole numbers")
    return [int(v) for v in value.split(" ")] if value else []


def _count(value: str, what: str) -> int:
    if not _FLOATS.fullmatch(value):
        raise _fail(f"{what} is not a list of numbers")
    return value.count(" ") + 1 if value else 0


def _tree(block: str, index: int, n_features: int, max_leaves: int) -> None:
    where = f"tree {index}"
    head = f"Tree={index}\n"
    if not block.startswith(head) or not block.endswith("\n\n\n"):
        raise _fail(f"{where} does not start or end where tree_sizes says")
    lines = block[len(head):-3].split("\n")
    found = [line.partition("=") for line in lines]
    keys = tuple(key for key, _, _ in found)
    if keys not in (_TREE + _TREE_END, _TREE + _CATEGORIES + _TREE_END) or \
            any(not sep for _, sep, _ in found):
        raise _fail(f"{where} does not hold the fields LightGBM writes")
    fields = {key: value for key, _, value in found}
    leaves = _number(fields["num_leaves"], f"num_leaves of {where}")
    categorical = _number(fields["num_cat"], f"num_cat of {where}")
    if not 1 <= leaves <= max_leaves:
        raise _fail(f"{where} claims {leaves} leaves; the estimator grows 1 to {max_leaves}")
    if not 0 <= categorical <= leaves - 1 or (categorical > 0) != ("cat_boundaries" in fields):
        raise _fail(f"{where} claims {categorical} category splits")
    if fields["is_linear"] != "0":
        raise _fail(f"{where} is a linear tree, which the estimator never grows")
    if not _ONE_FLOAT.fullmatch(fields["shrinkage"]):
        raise _fail(f"the shrinkage of {where} is not a number")
    arrays = {key: _ints(fields[key], f"{key} of {where}") if key in _INT_KEYS
              else _count(fields[key], f"{key} of {where}")
              for key in _INTERNAL + _LEAF + _INTERNAL_STATS + _CATEGORIES if key in fields}
    for key, value in arrays.items():
        length = value if isinstance(value, int) else len(value)
        if key in _CATEGORIES:
            continue
        want = leaves if key in _LEAF else leaves - 1
        # A one-leaf tree is written with its weight left out.
        if length != want and not (leaves == 1 and key == "leaf_weight" and length == 0):
            raise _fail(f"{key} of {where} has {length} values for {leaves} leaves")
    if leaves > 1:
        _nodes(arrays, leaves, categorical, n_features, where, fields["threshold"])


def _nodes(arrays: Mapping[str, object], leaves: int, categorical: int, n_features: int,
           where: str, thresholds: str) -> None:
    features: Sequence[int] = arrays["split_feature"]  # type: ignore[assignment]
    if min(features) < 0 or max(features) >= n_features:
        raise _fail(f"{where} splits on a feature outside 0..{n_features - 1}")
    # Every internal node but the root, and every leaf, is the child of exactly one node,
    # and an internal child comes after its parent: a tree, with no loop to walk forever.
    internal = [0] * (leaves - 1)
    reached = [0] * leaves
    for node, pair in enumerate(zip(arrays["left_child"], arrays["right_child"])):  # type: ignore[call-overload]
        for child in pair:
            if child >= 0:
                if not node < child <= leaves - 2:
                    raise _fail(f"node {node} of {where} has the child {child}")
                internal[child] += 1
            else:
                leaf = ~child
                if leaf >= leaves:
                    raise _fail(f"node {node} of {where} has the leaf {leaf} of {leaves}")
                reached[leaf] += 1
    if any(n != 1 for n in internal[1:]) or any(n != 1 for n in reached):
        raise _fail(f"the nodes of {where} do not make one tree")
    decisions: Sequence[int] = arrays["decision_type"]  # type: ignore[assignment]
    if any(d not in _DECISIONS for d in decisions):
        raise _fail(f"{where} holds an unknown decision type")
    split_on = [i for i, d in enumerate(decisions) if d & 1]
    if len(split_on) != categorical:
        raise _fail(f"{where} has {len(split_on)} category splits but claims {categorical}")
    if not categorical:
        return
    # A category split's threshold is its own index into cat_boundaries, each used once.
    values = thresholds.split(" ")
    used = sorted(_category_index(values[i], where) for i in split_on)
    if used != list(range(categorical)):
        raise _fail(f"the category splits of {where} do not index its category sets")
    bounds: List[int] = arrays["cat_boundaries"]  # type: ignore[assignment]
    words: List[int] = arrays["cat_threshold"]  # type: ignore[assignment]
    if (len(bounds) != categorical + 1 or bounds[0] != 0 or bounds[-1] != len(words)
            or any(b <= a for a, b in zip(bounds, bounds[1:]))):
        raise _fail(f"the category sets of {where} do not add up")
    if any(not 0 <= w < 1 << 32 for w in words):
        raise _fail(f"a category set of {where} is not 32-bit words")


def _category_index(value: str, where: str) -> int:
    number = float(value)
    if not number.is_integer():
        raise _fail(f"a category split of {where} has the threshold {value[:20]}")
    return int(number)
