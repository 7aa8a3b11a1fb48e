"""Readable rules behind a batch of predictions: the leaves of a shallow surrogate tree.

The surrogate is a depth-limited decision tree fitted to the model's own predictions on the
scored rows, over the raw columns (numbers as they are, date parts, and one indicator per
frequent category), so that each rule reads in the caller's terms. Each rule gives three
figures: its support (scored rows it covers), its agreement (how often the model predicts
what the rule says on those rows) and its hold-out accuracy (how often what the rule says is
true on the rows that training held out, which are stored with the model for this purpose).
Classes weigh alike in the surrogate, and a class that the model predicts but no leaf
names gets a rule of its own, so that a minority is described as well.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from .features import TabularEncoder, distinct
from .task import CLASSIFICATION

logger = logging.getLogger(__name__)

MAX_DEPTH = 3
MIN_LEAF_SHARE = 0.05
TOP_LEVELS = 8
HOLDOUT_ROWS = 2_000  # held-out rows kept with a model to check its rules on
SURROGATE_ROWS = 20_000  # most rows the surrogate tree is grown on
MIN_SAMPLED_CLASS_ROWS = 200


def _number(value: float) -> str:
    return f"{value:.4g}"



def holdout_sample(X: pd.DataFrame, truth: np.ndarray, encoder: TabularEncoder,
                   seed: int) -> Dict[str, Any]:
    """The held-out rows, as the encoder reads them, with their true targets, to store."""
    if len(X) > HOLDOUT_ROWS:
        pick = np.sort(np.random.default_rng(seed).choice(len(X), HOLDOUT_ROWS, replace=False))
        X, truth = X.iloc[pick], truth[pick]
    prepared = encoder.prepare(X)
    numbers = {name: prepared[name].to_numpy(dtype=np.float64) for name in encoder.numeric_names()}
    categories, missing = {}, {}
    for name in encoder.categorical_:
        values = prepared[name].to_numpy(dtype=object)
        absent = pd.isna(values)
        categories[name] = np.asarray(np.where(absent, "", values), dtype=str)
        missing[name] = np.asarray(absent, dtype=bool)
    return {"numbers": numbers, "categories": categories, "missing": missing,
            "truth": np.asarray(truth)}


def _stored_prepared(holdout: Dict[str, Any]) -> pd.DataFrame:
    columns: Dict[str, Any] = dict(holdout["numbers"])
    for name, values in holdout["categories"].items():
        values = np.asarray(values, dtype=object)
        values[np.asarray(holdout["missing"][name], dtype=bool)] = np.nan
        columns[name] = values
    return pd.DataFrame(columns)


def _describe_columns(prepared: pd.DataFrame, encoder: TabularEncoder):
    """The surrogate's columns, for each how to phrase a split on it, and each one's fill."""
    described, fills = [], []
    for name in encoder.numeric_names():
        values = prepared[name].to_numpy(dtype=np.float64)
        described.append({"kind": "number", "name": name})
        fills.append(float(np.nanmedian(values)) if np.isfinite(values).any() else 0.0)
    for name in encoder.categorical_:
        for level in pd.Series(prepared[name]).value_counts().index[:TOP_LEVELS]:
            described.append({"kind": "level", "name": name, "level": level})
            fills.append(0.0)
    return described, fills


def _matrix(prepared: pd.DataFrame, described: List[Dict[str, Any]], fills: List[float]) -> np.ndarray:
    if not described:
        return np.zeros((len(prepared), 1))
    columns = []
    coded: Dict[str, Tuple[np.ndarray, Dict[Any, int]]] = {}
    for feature, fill in zip(described, fills):
        if feature["kind"] == "level":
            name = feature["name"]
            if name not in coded:  # one hashing pass per column, not one comparison per level
                codes, uniques = distinct(pd.Series(prepared[name], dtype=object))
                coded[name] = codes, {value: i for i, value in enumerate(uniques)}
            codes, index = coded[name]
            columns.append((codes == index.get(feature["level"], -2)).astype(np.float64))
        else:
            values = prepared[feature["name"]].to_numpy(dtype=np.float64)
            columns.append(np.where(np.isnan(values), fill, values))
    return np.column_stack(columns)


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


def _leaves(tree, described) -> Dict[int, List[Tuple[str, str, Any]]]:
    """Each leaf of a fitted tree with the conditions on the way to it."""
    nodes = tree.tree_
    found: Dict[int, List[Tuple[str, str, Any]]] = {}
    stack: List[Tuple[int, List[Tuple[str, str, Any]]]] = [(0, [])]
    while stack:
        node, path = stack.pop()
        if nodes.children_left[node] == -1:
            found[node] = path
            continue
        feature = described[nodes.feature[node]]
        threshold = float(nodes.threshold[node])
        stack.append((nodes.children_right[node], path + [_condition(feature, threshold, False)]))
        stack.append((nodes.children_left[node], path + [_condition(feature, threshold, True)]))
    return found


def _sample(y: np.ndarray, classify: bool, seed: int) -> Optional[np.ndarray]:
    """Rows to grow the surrogate on when the batch is big: a shallow tree finds the same
    splits on a sample, and every rule's figures are still counted on the whole batch. A
    class the sample would hold too few rows of comes in whole."""
    if len(y) <= SURROGATE_ROWS:
        return None
    rng = np.random.default_rng(seed)
    pick = np.zeros(len(y), dtype=bool)
    pick[rng.choice(len(y), SURROGATE_ROWS, replace=False)] = True
    if classify:
        levels, counts = np.unique(y[pick], return_counts=True)
        few = set(levels[counts < MIN_SAMPLED_CLASS_ROWS]) | (set(y) - set(levels))
        for level in few:
            mine = np.flatnonzero(y == level)
            pick[rng.permutation(mine)[:SURROGATE_ROWS // 10]] = True
    return np.flatnonzero(pick)


def _surrogate(features: np.ndarray, y: np.ndarray, classify: bool, n: int, seed: int):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    rows = _sample(y, classify, seed)
    if rows is not None:
        features, y, n = features[rows], y[rows], len(rows)
    if classify:
        # Balanced weights let a small class have leaves of its own.
        return DecisionTreeClassifier(max_depth=MAX_DEPTH, min_weight_fraction_leaf=MIN_LEAF_SHARE,
                                      class_weight="balanced", random_state=seed).fit(features, y)
    leaf = max(1, int(np.ceil(MIN_LEAF_SHARE * n)))
    return DecisionTreeRegressor(max_depth=MAX_DEPTH, min_samples_leaf=leaf,
                                 random_state=seed).fit(features, y)


def _rows(count: int, kind: str = "") -> str:
    """``3 held-out rows``, ``1 held-out row``."""
    return f"{count} {kind}row" + ("" if count == 1 else "s")


def _holdout_text(classify: bool, outcome: Any, truth: Optional[np.ndarray]) -> str:
    if truth is None:
        return "hold-out accuracy not stored with this model"
    if len(truth) == 0:
        return "no held-out rows fall under this rule"
    if classify:
        right = 100.0 * float(np.mean(truth == outcome))
        return f"hold-out accuracy {right:.1f}%: true for that share of {_rows(len(truth), 'held-out ')}"
    gap = float(np.mean(np.abs(truth - outcome)))
    return f"hold-out mean absolute error {_number(gap)} over {_rows(len(truth), 'held-out ')}"


def prediction_rules(X: pd.DataFrame, predictions: Sequence[Any], encoder: TabularEncoder,
                     app_type: str, target: str, seed: int,
                     holdout: Optional[Dict[str, Any]] = None,
                     classes: Optional[Sequence[Any]] = None) -> List[str]:
    """One text per leaf of the surrogate tree, the largest leaves first.

    ``holdout`` is what :func:`holdout_sample` stored; ``classes`` reads its class codes.
    """
    classify = app_type == CLASSIFICATION
    prepared = encoder.prepare(X)
    described, fills = _describe_columns(prepared, encoder)
    features = _matrix(prepared, described, fills)
    n = len(features)
    if classify:
        y = np.asarray([str(p) for p in predictions], dtype=object)
    else:
        y = np.asarray(predictions, dtype=np.float64)

    hold_features, hold_truth = None, None
    if holdout is not None:
        hold_features = _matrix(_stored_prepared(holdout), described, fills)
        truth = np.asarray(holdout["truth"])
        if classify:
            labels = list(classes) if classes is not None else []
            hold_truth = np.asarray([str(labels[int(c)]) if 0 <= int(c) < len(labels) else None
                                     for c in truth], dtype=object)
        else:
            hold_truth = truth.astype(np.float64)

    tree = _surrogate(features, y, classify, n, seed)
    rules: List[Tuple[int, str]] = []
    named = set()

    def add(path, batch_rows, hold_rows, outcome) -> None:
        support = int(batch_rows.sum())
        share = 100.0 * support / n
        when = _phrase(path)
        head = f"IF {when} THEN " if when else "FOR ALL ROWS: "
        if classify:
            agree = 100.0 * float(np.mean(y[batch_rows] == outcome)) if support else 0.0
            said = f"{target} = {outcome}"
            agreement = f"agreement {agree:.1f}%: the model predicts {outcome} for that share of them"
        else:
            gap = float(np.mean(np.abs(y[batch_rows] - outcome))) if support else 0.0
            said = f"{target} = {_number(outcome)}"
            agreement = f"agreement: the model's predictions lie {_number(gap)} from this value on average"
        truth = None if hold_truth is None else hold_truth[hold_rows]
        rules.append((support, f"{head}{said} (support {_rows(support)}, {share:.1f}% of this batch; "
                               f"{agreement}; {_holdout_text(classify, outcome, truth)})"))

    batch_leaf = tree.apply(features)
    hold_leaf = tree.apply(hold_features) if hold_features is not None else None
    for leaf, path in _leaves(tree, described).items():
        rows = batch_leaf == leaf
        hold_rows = hold_leaf == leaf if hold_leaf is not None else None
        if classify:
            outcome = tree.classes_[int(np.argmax(tree.tree_.value[leaf][0]))]
            named.add(outcome)
        else:
            outcome = float(np.mean(y[rows])) if rows.any() else float(tree.tree_.value[leaf][0][0])
        add(path, rows, hold_rows, outcome)

    if classify:
        # A class the model predicts that no leaf names: the leaf of a one-against-the-rest
        # tree where it is most often predicted.
        for level in sorted(set(y) - named, key=str):
            mine = (y == level)
            alone = _surrogate(features, mine, True, n, seed)
            leaf_of = alone.apply(features)
            best, best_share = None, -1.0
            for leaf, path in _leaves(alone, described).items():
                rows = leaf_of == leaf
                if rows.any() and mine[rows].any():
                    share = float(np.mean(mine[rows]))
                    if share > best_share:
                        best, best_share = (leaf, path), share
            if best is None:
                continue
            leaf, path = best
            hold_rows = alone.apply(hold_features) == leaf if hold_features is not None else None
            add(path, leaf_of == leaf, hold_rows, level)

    if classify:
        fidelity = float(np.mean(tree.predict(features) == y))
        logger.info("surrogate tree: %d leaves, fidelity %.4g", tree.get_n_leaves(), fidelity)
    else:
        # Regression's counterpart: how much of the model's spread of predictions the tree explains.
        spread = float(np.var(y))
        r2 = 1.0 - float(np.mean((tree.predict(features) - y) ** 2)) / spread if spread > 0 else 1.0
        logger.info("surrogate tree: %d leaves, r2 %.4g against the model's predictions",
                    tree.get_n_leaves(), r2)
    rules.sort(key=lambda item: -item[0])
    return [text for _, text in rules]
