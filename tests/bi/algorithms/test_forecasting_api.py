"""The forecasting API refuses what the command line refuses, with a message of its own."""

import math

import numpy as np
import pytest

from Kestrove.bi.algorithms.forecasting import fit_additive


@pytest.fixture(scope="module")
def fit():
    y = [10 + 0.5 * t + 3 * math.sin(2 * math.pi * t / 4) + (t * 7 % 5) * 0.1 for t in range(24)]
    return fit_additive(y, 4)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f: f.intervals(2, (float("nan"),)), ValueError, "strictly between 0 and 1, not nan"),
        (lambda f: f.intervals(2, (0.0,)), ValueError, "strictly between 0 and 1, not 0.0"),
        (lambda f: f.intervals(2, (1.0,)), ValueError, "strictly between 0 and 1, not 1.0"),
        (lambda f: f.intervals(2, (0.8, 1.5)), ValueError, "strictly between 0 and 1, not 1.5"),
        (lambda f: f.intervals(2, (-0.2,)), ValueError, "strictly between 0 and 1, not -0.2"),
        (lambda f: f.intervals(2, ("x",)), TypeError, "a coverage level must be a number, not str"),
        (lambda f: f.intervals(2, 0.8), TypeError, "levels must be a sequence of coverage levels"),
        (lambda f: f.forecast(-1), ValueError, "horizon must not be negative, not -1"),
        (lambda f: f.intervals(-3), ValueError, "horizon must not be negative, not -3"),
        (lambda f: f.forecast(2.5), TypeError, "horizon must be an int, not float"),
        (lambda f: f.forecast(True), TypeError, "horizon must be an int, not bool"),
        (lambda f: f.forecast(3, first=0), ValueError, "first must be at least 1, not 0"),
    ],
    ids=["nan", "zero", "one", "above-one", "negative", "text", "bare-number", "forecast-negative",
         "intervals-negative", "float-horizon", "bool-horizon", "first-zero"],
)
def test_bad_horizons_and_levels_are_refused(fit, call, error, message):
    with pytest.raises(error) as caught:
        call(fit)
    assert message in str(caught.value)


def test_valid_arguments_still_answer(fit):
    assert fit.forecast(0) == [] and fit.intervals(0, (0.9,)) == {0.9: ([], [])}
    assert fit.forecast(np.int64(3)) == fit.forecast(3)  # numpy integers are integers
    bounds = fit.intervals(3, (0.5, 0.99))
    centre = fit.forecast(3)
    for lower, upper in bounds.values():
        assert all(lo < c < hi for lo, c, hi in zip(lower, centre, upper))
    assert all(a > b for a, b in zip(bounds[0.99][1], bounds[0.5][1]))  # wider at higher coverage
