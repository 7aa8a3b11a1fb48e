"""Additive Holt-Winters smoothing: fitted values of a seasonal series, then forecasts."""

from builtins import object as object
from builtins import range as range
from typing import Any, Dict, List, Sequence

def old_div(a: Any, b: Any) -> Any: ...

class TimeSeriesAnalysis(object):
    def __init__(self) -> None: ...
    def initial_trend(self, series: Sequence[Any], slen: int) -> Any: ...
    def initial_seasonal_components(self, series: Sequence[Any], slen: int) -> Dict[Any, Any]: ...
    def triple_exponential_smoothing(
        self,
        series: Sequence[Any],
        slen: int,
        alpha: Any,
        beta: Any,
        gamma: Any,
        n_preds: int,
    ) -> List[Any]: ...
