"""The forecast intervals' variance: the one-step errors' squares over the residual degrees of
freedom (the errors less every fitted parameter), not over the number of errors."""

import csv
import math
from pathlib import Path
from statistics import NormalDist

import pytest

import Kestrove
from Kestrove.bi.algorithms.forecasting import fit_additive

SEASONAL_CSV = Path(Kestrove.__file__).with_name("data") / "seasonal.csv"


def visitors():
    with open(SEASONAL_CSV, newline="") as f:
        return [float(r["visitors"]) for r in csv.DictReader(f)]


# Fitted parameters: each smoothing factor not given, plus level, trend and all but one of the
# seasonal components (which sum to zero) where the components are estimated.
@pytest.mark.parametrize("given, initial, fitted", [
    ({}, "estimated", 3 + 2 + 11),
    ({"alpha": 0.4}, "estimated", 2 + 2 + 11),
    ({"alpha": 0.5, "beta": 0.1, "gamma": 0.3}, "estimated", 2 + 11),
    ({"alpha": 0.5, "beta": 0.1, "gamma": 0.3}, "specified", 0),
], ids=["all-fitted", "alpha-given", "factors-given", "nothing-fitted"])
def test_the_interval_variance_uses_the_residual_degrees_of_freedom(given, initial, fitted):
    y = visitors()
    fit = fit_additive(y, 12, initial=initial, **given)
    errors = [actual - predicted for actual, predicted in zip(y[fit.start:], fit.one_step)]
    assert len(errors) == len(y) - fit.start
    sse = sum(e * e for e in errors)
    assert fit.sse == pytest.approx(sse, rel=1e-9)
    variance = sse / (len(errors) - fitted)
    assert fit.sigma2 == pytest.approx(variance, rel=1e-12)
    # One step ahead the interval is that spread alone.
    (lower,), (upper,) = fit.intervals(1, (0.95,))[0.95]
    assert upper - lower == pytest.approx(2 * NormalDist().inv_cdf(0.975) * math.sqrt(variance), rel=1e-12)
