"""The engine's own wording: durations, progress text in a narrow bar, errors as users read them."""

from __future__ import annotations

import pytest

import numpy as np

from Kestrove.bi.engine import progress, rules
from Kestrove.bi.engine.modelling import seconds_text
from Kestrove.cli.common import describe


@pytest.mark.parametrize("seconds, text", [
    (-1.0, "no time"), (0.0, "no time"), (0.004, "under 1 s"), (0.96, "under 1 s"),
    (1.0, "1.0 s"), (2.34, "2.3 s"), (9.94, "9.9 s"), (42.4, "42 s"),
])
def test_a_duration_never_reads_0_s_when_positive(seconds, text):
    assert seconds_text(seconds) == text


class _Clock:
    seconds = 60.0

    def elapsed(self) -> float:
        return 12.0


class _Best:
    algorithm = "Neural Network (TensorFlow)"
    cv = {"accuracy": 0.98765}
    holdout = {}


@pytest.mark.parametrize("width", [60, 80, 200])
def test_the_bar_text_gives_way_before_the_figure(width):
    reporter = progress.Reporter(_Clock(), "accuracy")
    reporter.current = "Random Forest [half the features per split, leaves of 2 rows]"
    reporter.best, reporter.done, reporter.total = _Best(), 17, 18
    text = reporter._postfix(width)
    line = f"Training 17/18 {'#' * progress.BAR_COLUMNS} {text}"
    assert len(line) <= width, line
    assert "best accuracy 0.9877" in text
    if width >= 80:
        assert "12 of 60 s" in text
    if width >= 200:
        assert text.startswith(reporter.current) and "(Neural Network (TensorFlow))" in text
    elif width >= 80:
        assert text.startswith("Random ")


def test_an_unexpected_error_is_told_without_its_class():
    text = describe(RuntimeError("the solver\n diverged"))
    assert text == "unexpected error: the solver diverged (--debug shows where it arose)"
    assert "RuntimeError" not in describe(RuntimeError())


@pytest.mark.parametrize("classify, truth, text", [
    (True, ["a"], "hold-out accuracy 100.0%: true for that share of 1 held-out row"),
    (True, ["a", "b"], "hold-out accuracy 50.0%: true for that share of 2 held-out rows"),
    (False, [3.0], "hold-out mean absolute error 1 over 1 held-out row"),
    (False, [3.0, 1.0], "hold-out mean absolute error 1 over 2 held-out rows"),
    (False, [], "no held-out rows fall under this rule"),
])
def test_a_rule_counts_its_held_out_rows_in_words(classify, truth, text):
    outcome = "a" if classify else 2.0
    assert rules._holdout_text(classify, outcome, np.asarray(truth, dtype=object if classify else float)) == text
