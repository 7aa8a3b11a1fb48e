"""The command line's edges: JSON with values that are not finite, text in the report page,
and the forecast horizon at its limit."""

from __future__ import annotations

import csv
import json
from html.parser import HTMLParser
from pathlib import Path

import pytest

import Kestrove
from Kestrove.cli import output, report

SEASONAL_CSV = Path(Kestrove.__file__).parent / "data" / "seasonal.csv"


def _strict(text: str):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")
    return json.loads(text, parse_constant=refuse)


def test_json_output_writes_values_that_are_not_finite_as_null(capsys):
    inf, nan = float("inf"), float("nan")
    output.configure(as_json=True)
    try:
        output.put("scores", {"r2": -inf, "rmse": inf, "mae": nan, "f1": 0.5})
        output.put("curve", [1.0, inf, (nan, -inf)])
        output.print_rules([inf])
        output.finish()
    finally:
        output.configure()
    document = _strict(capsys.readouterr().out)
    assert document == {"scores": {"r2": None, "rmse": None, "mae": None, "f1": 0.5},
                        "curve": [1.0, None, [None, None]], "prediction_rules": [None]}


class _Texts(HTMLParser):
    """The text of each element, and the tags met."""

    def __init__(self):
        super().__init__()
        self.tags, self.stack, self.texts = [], [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.stack.append(tag)

    def handle_endtag(self, tag):
        if self.stack and self.stack[-1] == tag:
            self.stack.pop()

    def handle_data(self, data):
        self.texts.append((self.stack[-1] if self.stack else None, data))


def test_the_report_page_shows_stored_text_as_text():
    pytest.importorskip("matplotlib", reason="the report draws with matplotlib")
    rules = ["if x < 3 & colour = '<b>red</b>' then yes", "<script>alert('rule')</script>"]
    meta = {
        "app_type": "classification", "target": "<i>label</i>", "algorithm": "Naive <Bayes>",
        "classes": ["<no>", "yes"], "label_level": "yes", "primary_metric": "accuracy",
        "metrics": [{"algorithm": "Naive <Bayes>", "status": "selected", "note": "a < b & c"}],
        "diagnostics": {"prediction_rules": rules},
    }
    page = report.render("model-20260101-000000-0123456789abcdef", meta)
    parsed = _Texts()
    parsed.feed(page)
    assert not {"script", "b", "i", "bayes", "no"} & set(parsed.tags)
    assert [text for tag, text in parsed.texts if tag == "li"] == rules
    shown = "".join(text for _, text in parsed.texts)
    for text in ("<i>label</i>", "Naive <Bayes>", "<no>, yes", "a < b & c"):
        assert text in shown


def _rows(path: Path):
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


# Without --force a forecast goes at most 4 seasons ahead, and never fewer than 12 values.
@pytest.mark.parametrize("season, horizon, accepted", [
    (12, 48, True), (12, 49, False),
    (2, 12, True), (2, 13, False),
])
def test_the_horizon_limit_admits_its_own_value(cli, tmp_path, season, horizon, accepted):
    out = tmp_path / "out.csv"
    words = ["forecast", str(SEASONAL_CSV), "--column", "visitors", "--season", str(season),
             "--alpha", "0.5", "--beta", "0.1", "--gamma", "0.3", "--horizon", str(horizon),
             "--interval", "none", "-o", str(out)]
    result = cli(*words, env={"KESTROVE_HOME": str(tmp_path / "home"), "PATH": ""}, cwd=tmp_path)
    if accepted:
        assert result.returncode == 0, result.stderr
        table = _rows(out)
        observed = len(_rows(SEASONAL_CSV))
        assert len(table) == observed + horizon
        assert all(row["forecast"] and not row["visitors"] for row in table[observed:])
    else:
        assert result.returncode == 2
        assert f"--horizon {horizon} is more than 4 seasons ahead (at most {horizon - 1})" in result.stderr
        assert not out.exists()


# The intervals of a multiplicative season are simulated, at most 1000 steps ahead.
@pytest.mark.parametrize("horizon, accepted", [(1000, True), (1001, False)])
def test_the_simulated_interval_limit_admits_its_own_value(cli, tmp_path, horizon, accepted):
    out = tmp_path / "out.csv"
    words = ["forecast", str(SEASONAL_CSV), "--column", "visitors", "--season", "12", "--fit", "--model", "N,M",
             "--horizon", str(horizon), "--force", "--interval", "95", "-o", str(out)]
    result = cli(*words, env={"KESTROVE_HOME": str(tmp_path / "home"), "PATH": ""}, cwd=tmp_path)
    if accepted:
        assert result.returncode == 0, result.stderr
        ahead = _rows(out)[len(_rows(SEASONAL_CSV)):]
        assert len(ahead) == horizon
        assert all(float(r["lower_95"]) < float(r["forecast"]) < float(r["upper_95"]) for r in ahead)
    else:
        assert result.returncode == 2
        assert f"--horizon {horizon}: the intervals of model N,M are simulated, at most 1000 steps ahead" \
            in result.stderr
        assert not out.exists()
