"""The feature-engineering component: the two encoded frames, stored encoders, refusals."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest

from Kestrove.bi.engine.errors import DataError, ModelNotFoundError, SlugError
from Kestrove.bi.preprocessing import preprocessing


def frame(n=50, seed=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({
        "amount": rng.uniform(0, 100, n),
        "count": rng.integers(0, 5, n),
        "city": rng.choice(["oslo", "rome", "lima"], n),
        "code": [f"c{i % 30}" for i in range(n)],
        "when": pd.date_range("2023-03-01 08:30", periods=n, freq="37h"),
        "target": rng.choice(["a", "b"], n),
    }, index=pd.RangeIndex(100, 100 + n))
    data.loc[102, "amount"] = np.nan
    data.loc[104, "city"] = np.nan
    return data


def engineer(data, tmp_path, **kwargs):
    return preprocessing(df=data, target="target", model_directory=tmp_path, **kwargs).auto_feature_engineering()


def test_training_frames(tmp_path):
    data = frame()
    linear, tree, slug = engineer(data, tmp_path, app_type="classification", platform="pypi")
    assert re.fullmatch(r"fe-\d{8}-\d{6}-[0-9a-f]{16}", slug)
    assert [p.name for p in tmp_path.iterdir()] == [slug]
    for out in (linear, tree):
        assert out.index.equals(data.index)
        assert out.columns[-1] == "target" and out["target"].tolist() == data["target"].tolist()
        assert not out.drop(columns="target").isna().any().any()
        assert {"when_year", "when_month", "when_day", "when_day_of_week", "when_hour"} <= set(out.columns)
    # Linear: scaled numbers, one column per city, rare codes folded into one capped group.
    np.testing.assert_allclose(linear[["amount", "count", "when_day"]].mean(), 0, atol=1e-9)
    np.testing.assert_allclose(linear[["amount", "count"]].std(ddof=0), 1)
    cities = [c for c in linear.columns if c.startswith("city_")]
    assert sorted(cities) == ["city_lima", "city_oslo", "city_rome"]
    assert (linear[cities].sum(axis=1) == 1).all()
    assert len([c for c in linear.columns if c.startswith("code_")]) == 20
    # Tree: numbers as they are (the gap filled with the median), ordinal codes.
    assert tree.loc[102, "amount"] == pytest.approx(data["amount"].median())
    assert tree.loc[101, "amount"] == data.loc[101, "amount"]
    assert set(tree["city"]) == {0.0, 1.0, 2.0}
    assert tree["when_year"].iloc[0] == 2023 and tree["when_hour"].iloc[0] == 8


def test_test_frames_reuse_the_stored_encoders(tmp_path):
    data = frame()
    linear, tree, slug = engineer(data, tmp_path)
    rows = data.iloc[10:20].drop(columns="target")
    test_linear, test_tree = preprocessing(df=rows, fe_slug=slug, model_directory=tmp_path,
                                           platform="aws").auto_feature_engineering_test()
    pd.testing.assert_frame_equal(test_linear, linear.iloc[10:20].drop(columns="target"))
    pd.testing.assert_frame_equal(test_tree, tree.iloc[10:20].drop(columns="target"))
    # With the target present it is kept, as in training.
    with_target, _ = preprocessing(df=data.iloc[:3], fe_slug=slug,
                                   model_directory=tmp_path).auto_feature_engineering_test()
    assert with_target["target"].tolist() == data["target"].iloc[:3].tolist()


@pytest.mark.parametrize("change, message", [
    (lambda d: d.drop(columns="target"), "target column 'target' is not in df"),
    (lambda d: d.iloc[:0], "no rows"),
    (lambda d: d.assign(amount=np.nan), "no values at all.*amount"),
])
def test_bad_training_input(tmp_path, change, message):
    with pytest.raises(DataError, match=message):
        engineer(change(frame()), tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_bad_test_input(tmp_path):
    data = frame()
    _, _, slug = engineer(data, tmp_path)

    def apply(df, fe_slug=slug):
        return preprocessing(df=df, fe_slug=fe_slug, model_directory=tmp_path).auto_feature_engineering_test()

    with pytest.raises(DataError, match="lacks columns the feature engineering was fitted on: city"):
        apply(data.drop(columns="city"))
    with pytest.raises(DataError, match="never seen in training.*city: 'paris'"):
        apply(data.assign(city="paris"))
    for bad in ("../" + slug, slug.upper(), "model-20240101-000000-0123456789abcdef", None):
        with pytest.raises(SlugError):
            apply(data, bad)
    with pytest.raises(ModelNotFoundError):
        apply(data, "fe-20240101-000000-0123456789abcdef")
