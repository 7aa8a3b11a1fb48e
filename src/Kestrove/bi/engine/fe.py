"""Feature engineering as a service of its own: two encoded frames and their stored encoders."""

from __future__ import annotations

import logging
from typing import Any, Tuple

import pandas as pd

from ..store import items
from .errors import DataError
from .features import TabularEncoder
from .io import read_table
from .modelling import MAX_SHOWN_LEVELS, check_columns, trained_by
from .task import check_app_type, require_target, require_values

logger = logging.getLogger(__name__)


def check_levels(encoder: TabularEncoder, frame: pd.DataFrame, what: str) -> None:
    unseen = encoder.unseen_levels(frame)
    if unseen:
        shown = "; ".join(
            f"{col}: {', '.join(map(repr, vals[:MAX_SHOWN_LEVELS]))}"
            + (f" and {len(vals) - MAX_SHOWN_LEVELS} more" if len(vals) > MAX_SHOWN_LEVELS else "")
            for col, vals in unseen.items()
        )
        raise DataError(f"{what} holds categories never seen in training ({shown})")


def _frame(encoder: TabularEncoder, X: pd.DataFrame, frame: pd.DataFrame, target: str) -> pd.DataFrame:
    names = list(encoder.get_feature_names_out())
    out = pd.DataFrame(encoder.transform(X), columns=names, index=frame.index)
    if target in frame.columns:
        out[target if target not in names else target + "_target"] = frame[target].to_numpy()
    return out


def engineer(df: Any, target: Any, app_type: Any, model_directory: Any,
             platform: Any) -> Tuple[pd.DataFrame, pd.DataFrame, str]:
    frame = read_table(df, "df")
    name = require_target(frame, target, "df")
    y = frame[name].dropna()
    kind = check_app_type(app_type, y, name) if len(y) else app_type
    X = frame.drop(columns=[name])
    if X.shape[1] == 0:
        raise DataError(f"df has no feature columns besides the target '{name}'")
    require_values(X)
    linear = TabularEncoder(kind="linear").fit(X)
    tree = TabularEncoder(kind="tree").fit(X)
    linear_df = _frame(linear, X, frame, name)
    tree_df = _frame(tree, X, frame, name)
    metadata = {
        "target": name,
        "app_type": kind,
        "platform": platform,
        "rows": int(len(frame)),
        "columns": [{"name": c, "dtype": str(X[c].dtype)} for c in linear.used_columns()],
        "ignored_columns": list(linear.ignored_),
        "linear_columns": list(linear_df.columns),
        "tree_columns": list(tree_df.columns),
        "trained_by": trained_by(),
    }
    slug = items.save(model_directory, "fe", {"linear": linear, "tree": tree}, metadata)
    return linear_df, tree_df, slug


def engineer_test(df: Any, fe_slug: Any, model_directory: Any) -> Tuple[pd.DataFrame, pd.DataFrame]:
    stored = items.read_metadata(model_directory, fe_slug, "fe")
    frame = read_table(df, "df")
    meta = stored[1]
    columns = [c["name"] for c in meta["columns"]]
    check_columns(frame, columns, "df", "the feature engineering was fitted on")
    objects, meta = items.load(model_directory, fe_slug, "fe", metadata=stored)
    X = frame[columns]
    check_levels(objects["tree"], X, "df")
    target = meta["target"]
    return _frame(objects["linear"], X, frame, target), _frame(objects["tree"], X, frame, target)
