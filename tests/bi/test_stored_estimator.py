"""A loaded model as a scikit-learn estimator: fit trains its pipeline, arrays are read in
the training columns' order, and scikit-learn's own conformance checks."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.model_selection import cross_val_score
from sklearn.naive_bayes import GaussianNB
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, OneHotEncoder, OrdinalEncoder, StandardScaler
from sklearn.tree import DecisionTreeRegressor
from sklearn.utils.estimator_checks import parametrize_with_checks

import Kestrove
from Kestrove.bi.engine.catalog import StoredClassifier, StoredRegressor
from Kestrove.bi.master import KestroveQuillon

NUMBERS = ["x1", "x2"]


def frame(n=150, seed=0):
    """A text column before the numeric ones, as a training file may have them."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"color": rng.choice(["red", "blue"], size=n), "x1": rng.normal(size=n),
                         "x2": rng.normal(size=n)})
    signal = data["x1"] - 0.5 * data["x2"] + (data["color"] == "red") + rng.normal(scale=0.7, size=n)
    data["label"] = np.where(signal > 0.5, "yes", "no")
    data["amount"] = 3 * data["x1"] - data["x2"] + 2 * (data["color"] == "red") + rng.normal(scale=0.3, size=n)
    return data


@pytest.fixture(scope="module")
def shelf(tmp_path_factory):
    directory = tmp_path_factory.mktemp("estimators")
    data = frame()

    def train(target, algorithm, drop):
        return KestroveQuillon(target=target, train_data=data.drop(columns=drop), prediction_algorithm=algorithm,
                               model_directory=directory).fit()["model result"]["model_slug"]

    return directory, {"classifier": train("label", "Naive Bayes", "amount"),
                       "regressor": train("amount", "DTREE Regression", "label")}


def loaded(shelf, which):
    directory, slugs = shelf
    return Kestrove.load_model(slugs[which], model_directory=directory)


def reference(model, which):
    """The same learner and encoding as a plain scikit-learn pipeline."""
    learner = model.estimator_.steps[-1][1]
    if which == "classifier":
        encode = ColumnTransformer([("num", StandardScaler(), NUMBERS), ("cat", OneHotEncoder(), ["color"])])
        return make_pipeline(encode, GaussianNB(**learner.get_params()))
    encode = ColumnTransformer([("num", "passthrough", NUMBERS), ("cat", OrdinalEncoder(), ["color"])])
    return make_pipeline(encode, DecisionTreeRegressor(**learner.get_params()))


TARGETS = {"classifier": "label", "regressor": "amount"}


def _features(data):
    return data.drop(columns=["label", "amount"])


@pytest.mark.parametrize("which", ["classifier", "regressor"])
def test_fit_trains_the_stored_pipeline_on_the_rows_given(shelf, which):
    model = loaded(shelf, which)
    data = frame(150, seed=1)
    X, y = _features(data), data[TARGETS[which]]
    assert set(clone(model).get_params()) == {"slug", "model_directory"}
    # Other targets must be learned, not ignored: flipped labels, or the amount negated.
    other = y.map({"yes": "no", "no": "yes"}) if which == "classifier" else -y
    refit = clone(model).fit(X, other)
    expected = reference(model, which).fit(X, other)
    if which == "classifier":
        assert (refit.predict(X) == other).mean() > 0.75
        assert (refit.predict(X) == model.predict(X)).mean() < 0.25
        np.testing.assert_allclose(refit.predict_proba(X), expected.predict_proba(X), atol=1e-9)
    else:
        np.testing.assert_allclose(refit.predict(X), expected.predict(X))
    # Cross-validated figures are of rows each fit did not see, as a plain pipeline's are.
    scores = cross_val_score(model, X, y, cv=5)
    assert scores.max() < 1.0
    np.testing.assert_allclose(scores, cross_val_score(reference(model, which), X, y, cv=5), atol=1e-9)
    # At the end of a pipeline of one's own, on other columns than the training ones.
    piped = make_pipeline(FunctionTransformer(lambda f: f.assign(extra=f["x1"] * 2)), clone(model)).fit(X, other)
    assert list(piped[-1].feature_names_in_) == ["color", "x1", "x2", "extra"]
    agree = np.mean(piped.predict(X) == other) if which == "classifier" else np.corrcoef(piped.predict(X), other)[0, 1]
    assert agree > 0.75


@pytest.mark.parametrize("which", ["classifier", "regressor"])
def test_rows_without_names_are_read_in_the_training_order(shelf, which):
    model = loaded(shelf, which)
    X = _features(frame(40, seed=2))
    assert list(model.feature_names_in_) == ["color", "x1", "x2"]
    with pytest.warns(UserWarning, match=f"X does not have valid feature names, but {type(model).__name__} "
                                         "was fitted with feature names"):
        from_rows = model.predict(X.to_numpy())
    np.testing.assert_array_equal(from_rows, model.predict(X))
    np.testing.assert_array_equal(model.predict(X[["x2", "color", "x1"]]), model.predict(X))  # by name
    with pytest.raises(ValueError, match="X has 2 features, but .* is expecting 3 features"):
        with pytest.warns(UserWarning, match="valid feature names"):
            model.predict(X[["x1", "x2"]].to_numpy())


def _score_job(shelf, test):
    directory, slugs = shelf
    return KestroveQuillon(training_slug=slugs["classifier"], test_data=test,
                           model_directory=directory).fit()["score result"]


@pytest.mark.parametrize("road", ["load_model", "score job"])
def test_text_in_a_numeric_column_is_warned_of_on_every_road(shelf, road, caplog):
    X = _features(frame(30, seed=3)).astype({"x2": object})
    X.loc[4, "x2"] = "abc"
    message = "column 'x2' of {}: 1 of 30 values are not numbers (such as 'abc') and were scored as missing"
    with caplog.at_level(logging.WARNING, logger="Kestrove"):
        if road == "load_model":
            loaded(shelf, "classifier").predict(X)
            assert message.format("X") in caplog.text
        else:
            assert _score_job(shelf, X)["metadata"]["text_in_numeric_columns"] == {"x2": 1}
            assert message.format("test_data") in caplog.text


# ---------------------------------------------------------------------------------------------
# scikit-learn's conformance checks. The estimators are built with the slug left empty; each
# test gives them the stored model of the fixture (which checks run depends on the class and
# its tags, not on its parameters). Every check of the suite passes, on 1.3 as on 1.9.


@parametrize_with_checks([StoredClassifier(), StoredRegressor()])
def test_scikit_learn_checks(estimator, check, shelf):
    directory, slugs = shelf
    which = "classifier" if isinstance(estimator, StoredClassifier) else "regressor"
    check(estimator.set_params(slug=slugs[which], model_directory=str(directory)))


@pytest.mark.xfail(raises=AssertionError, strict=True,
                   reason="a frame is read by column name, as the score job reads its data: "
                          "columns in another order are taken, where scikit-learn refuses them")
def test_scikit_learn_column_name_check(shelf):
    # Not part of the suite above: scikit-learn runs it on its own estimators separately.
    from sklearn.utils.estimator_checks import check_dataframe_column_names_consistency

    directory, slugs = shelf
    check_dataframe_column_names_consistency(
        "StoredClassifier", StoredClassifier(slug=slugs["classifier"], model_directory=str(directory)))
