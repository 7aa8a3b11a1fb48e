"""Readable rules behind a batch of predictions: the leaves of a shallow surrogate tree.

The surrogate is a depth-limited decision tree fitted to the model's own predictions on the
scored rows, over the raw columns (numbers as they are, date parts, and one indicator per
frequent category), so that each rule reads in the caller's terms.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np
import pandas as pd

from .features import TabularEncoder
from .task import CLASSIFICATION

logger = logging.getLogger(__name__)

MAX_DEPTH = 3
MIN_LEAF_SHARE = 0.05
TOP_LEVELS = 8


def _number(value: float) -> str:
    return f"{value:.4g}"


def _rule_features(X: pd.DataFrame, encoder: TabularEncoder) -> Tuple[np.ndarray, List[Dict[str, Any]]]:
    """Columns for the surrogate and, for each, how to phrase a split on it."""
    prepared = encoder._prepare(X)
    columns, described = [], []
    for name in encoder._numeric_names():
        values = prepared[name].to_numpy(dtype=np.float64)
        fill = np.nanmedian(values) if np.isfinite(values).any() else 0.0
        columns.append(np.where(np.isnan(values), fill, values))
        described.append({"kind": "number", "name": name})
    for name in encoder.categorical_:
        values = pd.Series(prepared[name])
        for level in values.value_counts().index[:TOP_LEVELS]:
            columns.append((values == level).to_numpy(dtype=np.float64))
            described.append({"kind": "level", "name": name, "level": level})
    if not columns:
        return np.zeros((len(X), 1)), [{"kind": "number", "name": "(none)"}]
    return np.column_stack(columns), described


def _condition(feature: Dict[str, Any], threshold: float, left: bool) -> Tuple[str, str, Any]:
    """One split as (column, operator, value); categories split on their indicator."""
    if feature["kind"] == "level":
        return feature["name"], "!=" if left else "=", feature["level"]
    return feature["name"], "<=" if left else ">", threshold


def _phrase(conditions: Sequence[Tuple[str, str, Any]]) -> str:
    # Several splits on one number read better as one range.
    bounds: Dict[str, List[float]] = {}
    texts: List[str] = []
    for name, op, value in conditions:
        if op in ("<=", ">"):
            span = bounds.setdefault(name, [-np.inf, np.inf])
            if op == "<=":
                span[1] = min(span[1], value)
            else:
                span[0] = max(span[0], value)
        else:
            texts.append(f"{name} {op} {value}")
    for name, (low, high) in bounds.items():
        if np.isfinite(low) and np.isfinite(high):
            texts.append(f"{_number(low)} < {name} <= {_number(high)}")
        elif np.isfinite(high):
            texts.append(f"{name} <= {_number(high)}")
        else:
            texts.append(f"{name} > {_number(low)}")
    return " AND ".join(texts)


def prediction_rules(X: pd.DataFrame, predictions: Sequence[Any], encoder: TabularEncoder,
                     app_type: str, target: str, seed: int) -> List[str]:
    """One text per leaf of the surrogate tree, the largest leaves first."""
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    features, described = _rule_features(X, encoder)
    n = len(features)
    leaf = max(1, int(np.ceil(MIN_LEAF_SHARE * n)))
    if app_type == CLASSIFICATION:
        y = np.asarray([str(p) for p in predictions], dtype=object)
        tree = DecisionTreeClassifier(max_depth=MAX_DEPTH, min_samples_leaf=leaf, random_state=seed)
    else:
        y = np.asarray(predictions, dtype=np.float64)
        tree = DecisionTreeRegressor(max_depth=MAX_DEPTH, min_samples_leaf=leaf, random_state=seed)
    tree.fit(features, y)
    fidelity = float(np.mean(tree.predict(features) == y)) if app_type == CLASSIFICATION else None
    logger.info("surrogate tree: %d leaves, fidelity %s", tree.get_n_leaves(), fidelity)

    nodes = tree.tree_
    rules: List[Tuple[int, str]] = []

    def walk(node: int, path: List[Tuple[str, str, float]]) -> None:
        if nodes.children_left[node] == -1:
            support = int(nodes.n_node_samples[node])
            share = 100.0 * support / n
            if app_type == CLASSIFICATION:
                counts = nodes.value[node][0]
                best = int(np.argmax(counts))
                outcome = f"{target} = {tree.classes_[best]}"
                extra = f"; confidence {100.0 * counts[best] / counts.sum():.1f}%"
            else:
                outcome = f"{target} = {_number(float(nodes.value[node][0][0]))}"
                extra = ""
            when = _phrase(path)
            head = f"IF {when} THEN " if when else "FOR ALL ROWS: "
            rules.append((support, f"{head}{outcome} (support {support} rows, {share:.1f}%{extra})"))
            return
        feature = described[nodes.feature[node]]
        threshold = float(nodes.threshold[node])
        walk(nodes.children_left[node], path + [_condition(feature, threshold, True)])
        walk(nodes.children_right[node], path + [_condition(feature, threshold, False)])

    walk(0, [])
    rules.sort(key=lambda item: -item[0])
    return [text for _, text in rules]
