"""The check of a stored gradient-boosted forest's binary model (universal binary JSON) before
its native loader reads it: that loader follows node indices and counts unchecked.

The text is decoded here, bounded, and every tree is walked from its root: children inside
the tree and reached once, split columns below the model's column count, array lengths equal
to the node count, and the tree and class counts consistent with the model's own header.
"""

from __future__ import annotations

import struct
from typing import Any, Dict, List, Optional, Tuple

from .errors import CorruptModelError

#: The largest model read (bytes) and the deepest nesting of containers in it.
MAX_BYTES = 1 << 30
MAX_DEPTH = 32

_NUMBERS = {"i": ">b", "U": ">B", "I": ">h", "l": ">i", "L": ">q", "d": ">f", "D": ">d"}
_PER_NODE = ("left_children", "right_children", "parents", "split_indices", "split_conditions",
             "default_left", "base_weights")
_INNER = 2147483647  # the parent of the root


class _Damaged(ValueError):
    pass


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def take(self, size: int) -> bytes:
        if size < 0 or self.at + size > len(self.data):
            raise _Damaged("it ends inside a value")
        part = self.data[self.at:self.at + size]
        self.at += size
        return part

    def marker(self) -> str:
        return self.take(1).decode("latin-1")

    def number(self, kind: str) -> Any:
        code = _NUMBERS.get(kind)
        if code is None:
            raise _Damaged(f"a number of unknown kind {kind!r}")
        return struct.unpack(code, self.take(struct.calcsize(code)))[0]

    def count(self) -> int:
        size = self.number(self.marker())
        if not isinstance(size, int) or size < 0 or size > len(self.data):
            raise _Damaged(f"a length of {size}")
        return int(size)

    def value(self, kind: str, depth: int) -> Any:
        if depth > MAX_DEPTH:
            raise _Damaged("its containers nest too deep")
        if kind in _NUMBERS:
            return self.number(kind)
        if kind in "SH":
            return self.take(self.count()).decode("utf-8", "replace")
        if kind == "C":
            return self.take(1).decode("latin-1")
        if kind in "TFZ":
            return {"T": True, "F": False, "Z": None}[kind]
        if kind == "[":
            return self.container(depth, keyed=False)
        if kind == "{":
            return self.container(depth, keyed=True)
        raise _Damaged(f"an unknown marker {kind!r}")

    def peek(self) -> str:
        if self.at >= len(self.data):
            raise _Damaged("it ends inside a container")
        return chr(self.data[self.at])

    def container(self, depth: int, keyed: bool) -> Any:
        typed: Optional[str] = None
        size: Optional[int] = None
        if self.peek() == "$":
            self.at += 1
            typed = self.marker()
            if self.peek() != "#":
                raise _Damaged("a typed container without its count")
        if self.peek() == "#":
            self.at += 1
            size = self.count()
        if typed in _NUMBERS and size is not None and not keyed:
            code = _NUMBERS[typed]  # an array of numbers, back to back
            raw = self.take(struct.calcsize(code) * size)
            return list(struct.unpack(">" + code[1] * size, raw))
        end = "}" if keyed else "]"
        keys: List[str] = []
        items: List[Any] = []
        while size is None or len(items) < size:  # each item takes a byte at least
            if size is None and self.peek() == end:
                self.at += 1
                break
            if keyed:
                keys.append(self.take(self.count()).decode("utf-8", "replace"))
            items.append(self.value(typed or self.marker(), depth + 1))
        return dict(zip(keys, items)) if keyed else items


def _decode(data: bytes) -> Any:
    reader = _Reader(data)
    found = reader.value(reader.marker(), 0)
    if reader.at != len(data):
        raise _Damaged("it holds bytes past its end")
    return found


def _int(text: Any, what: str) -> int:
    try:
        return int(text)
    except (TypeError, ValueError):
        raise _Damaged(f"{what} is {text!r}, not a whole number") from None


def _tree(tree: Dict[str, Any], number: int, columns: int) -> None:
    param = tree.get("tree_param") or {}
    nodes = _int(param.get("num_nodes"), f"tree {number}'s node count")
    if not 1 <= nodes <= 1 << 24 or _int(param.get("num_deleted", 0), "a deleted count") != 0:
        raise _Damaged(f"tree {number} claims {nodes} nodes")
    if _int(param.get("num_feature"), f"tree {number}'s column count") != columns:
        raise _Damaged(f"tree {number} is for {param.get('num_feature')} columns, not {columns}")
    for name in _PER_NODE:
        values = tree.get(name)
        if not isinstance(values, list) or len(values) != nodes:
            raise _Damaged(f"tree {number}'s {name} is not one value per node")
    if any(tree.get(name) for name in ("categories", "categories_nodes", "categories_segments",
                                        "categories_sizes")) or any(tree.get("split_type") or ()):
        raise _Damaged(f"tree {number} has category splits, which no model here makes")
    left, right, parents, columns_of = (tree["left_children"], tree["right_children"],
                                        tree["parents"], tree["split_indices"])
    if parents[0] != _INNER:
        raise _Damaged(f"tree {number}'s root has a parent")
    seen = [False] * nodes
    stack = [0]
    while stack:
        node = stack.pop()
        if seen[node]:
            raise _Damaged(f"tree {number} reaches node {node} twice")
        seen[node] = True
        a, b = left[node], right[node]
        if a == -1 and b == -1:
            continue
        if not (isinstance(a, int) and isinstance(b, int) and 0 < a < nodes and 0 < b < nodes):
            raise _Damaged(f"tree {number}'s node {node} has children {a} and {b}")
        if not (isinstance(columns_of[node], int) and 0 <= columns_of[node] < columns):
            raise _Damaged(f"tree {number}'s node {node} splits on column {columns_of[node]}")
        if parents[a] != node or parents[b] != node:
            raise _Damaged(f"tree {number}'s node {node} is not its children's parent")
        stack += [a, b]
    if not all(seen):
        raise _Damaged(f"tree {number} has nodes its root does not reach")


def check_model(data: Any, columns: Optional[int], classes: Optional[int]) -> None:
    """Refuse a binary model that the native loader would read out of bounds.

    ``columns`` and ``classes`` are what the estimator holding it says (None: not known).
    """
    if not isinstance(data, (bytes, bytearray)) or len(data) > MAX_BYTES:
        raise CorruptModelError("the stored boosted forest is not a model of a size this engine reads")
    try:
        decoded = _decode(bytes(data))
        # A pickled booster holds its settings beside the model; the loader reads both.
        learner = decoded["Model"]["learner"] if "Model" in decoded else decoded["learner"]
        header = learner["learner_model_param"]
        if "Config" in decoded:
            settings = decoded["Config"]["learner"]["learner_model_param"]
            for key in ("num_feature", "num_class"):
                if str(settings.get(key)) != str(header.get(key)):
                    raise _Damaged(f"its settings say {key} {settings.get(key)!r}, its model {header.get(key)!r}")
        width = _int(header["num_feature"], "the column count")
        if columns is not None and width != columns:
            raise _Damaged(f"it is for {width} columns, the estimator has {columns}")
        groups = max(1, _int(header.get("num_class", 0), "the class count"))
        if classes is not None and groups not in (1, classes) or groups > 1 << 16:
            raise _Damaged(f"it has {groups} classes, the estimator {classes}")
        booster = learner["gradient_booster"]
        if booster.get("name") != "gbtree":
            raise _Damaged(f"its booster is {booster.get('name')!r}, not a forest")
        model = booster["model"]
        trees, info = model["trees"], model["tree_info"]
        count = _int(model["gbtree_model_param"]["num_trees"], "the tree count")
        if not isinstance(trees, list) or len(trees) != count or len(info) != count:
            raise _Damaged(f"it claims {count} trees and holds {len(trees)}")
        bounds = model.get("iteration_indptr")
        if bounds is not None and (not isinstance(bounds, list) or not bounds or bounds[0] != 0
                                   or bounds[-1] != count
                                   or any(not isinstance(b, int) or not 0 <= b - a <= count
                                          for a, b in zip(bounds, bounds[1:]))):
            raise _Damaged("its rounds do not partition its trees")
        if any((model.get("cats") or {}).values()):
            raise _Damaged("it has category encodings, which no model here makes")
        for number, (tree, group) in enumerate(zip(trees, info)):
            if not (isinstance(group, int) and 0 <= group < groups):
                raise _Damaged(f"tree {number} is for class {group}")
            _tree(tree, number, width)
    except _Damaged as problem:
        raise CorruptModelError(f"the stored boosted forest is damaged: {problem}") from None
    except (KeyError, TypeError, AttributeError, IndexError, UnicodeDecodeError, struct.error):
        raise CorruptModelError("the stored boosted forest is damaged: it lacks what a model holds") from None


def checked_state(state: Any, owner: Optional[Tuple[Optional[int], Optional[int]]] = None) -> Any:
    """The pickled state of a forest, once its model passed :func:`check_model`."""
    columns, classes = owner or (None, None)
    handle = state.get("handle") if isinstance(state, dict) else None
    if handle is not None:
        check_model(handle, columns, classes)
    return state
