"""Times TimeSeriesAnalysis.triple_exponential_smoothing and prints the ratios side by side.

For float lists of 10**3, 10**5 and 10**6 elements (slen 12, n_preds 24) it times the native
module against the pure-Python twin of the tests, statsmodels' ExponentialSmoothing fitted with the
same fixed factors (optimized=False), and the floor array.array('d', series).tolist(): reading the
input and boxing an output of the same length. It times double buffers (numpy float64 arrays and
array.array('d')) against the same pure-Python twin run on them, the general route on Fraction and
numpy.float64 series, and measures the peak memory of a call beyond its result. The last lines put
the two targets at 10^6 side by side: lists against the floor, float64 arrays against Python.

Every candidate of a size is run in turn, round after round, and the best round counts, so that
all ratios come from the same stretch of the same run.

    python bench/bench_seasonix.py            # needs the `bench` extra (statsmodels)
    python bench/bench_seasonix.py --quick    # fewer rounds, smaller generic-path sizes
"""

import argparse
import array
import contextlib
import gc
import importlib.util
import io
import math
import platform
import random
import sys
import time
import tracemalloc
from fractions import Fraction
from pathlib import Path

from Kestrove.bi.algorithms import seasonix

SLEN, N_PREDS = 12, 24
ALPHA, BETA, GAMMA = 0.716, 0.029, 0.993
ORACLE_PATH = Path(__file__).resolve().parents[1] / "tests" / "bi" / "algorithms" / "oracle_seasonix.py"


def load_oracle():
    spec = importlib.util.spec_from_file_location("oracle_seasonix", ORACLE_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def seasonal_series(n, seed=7):
    rng = random.Random(seed)
    return [10.0 + 0.01 * i + 3.0 * math.sin(2 * math.pi * i / SLEN) + rng.gauss(0.0, 0.5) for i in range(n)]


def rounds_for(n, quick):
    base = {10**3: 200, 10**5: 20, 10**6: 12}.get(n, 3)
    return max(2, base // 4) if quick else base


def best_times(candidates, rounds, capped=None):
    """Best wall time of each candidate over `rounds` rounds, the candidates taking turns; a
    candidate in `capped` stops after that many rounds."""
    capped = capped or {}
    best = {name: math.inf for name in candidates}
    for r in range(rounds):
        for name, call in candidates.items():
            if r >= capped.get(name, rounds):
                continue
            gc.collect()
            start = time.perf_counter()
            result = call()
            elapsed = time.perf_counter() - start
            del result  # freeing the result is not the call's work: kept out of the timing
            best[name] = min(best[name], elapsed)
    return best


def statsmodels_call(series):
    import numpy as np
    from statsmodels.tsa.holtwinters import ExponentialSmoothing

    def call():
        model = ExponentialSmoothing(
            np.asarray(series, dtype=float),
            trend="add",
            seasonal="add",
            seasonal_periods=SLEN,
            initialization_method="heuristic",
        )
        fit = model.fit(smoothing_level=ALPHA, smoothing_trend=BETA, smoothing_seasonal=GAMMA, optimized=False)
        return fit.fittedvalues, fit.forecast(N_PREDS)

    return call


def extra_bytes_per_element(call, n):
    """Peak traced memory of one call beyond its result list and the result's items, per element."""
    gc.collect()
    tracemalloc.start()
    try:
        result = call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    kept = sys.getsizeof(result) + sum(sys.getsizeof(x) for x in result)
    return (peak - kept) / n


def ms(seconds):
    return "%.3f" % (seconds * 1e3) if seconds < 0.01 else "%.1f" % (seconds * 1e3)


def print_table(title, header, rows):
    print("\n" + title)
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = "  ".join(h.rjust(w) for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for row in rows:
        print("  ".join(str(c).rjust(w) for c, w in zip(row, widths)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and smaller generic sizes")
    parser.add_argument("--no-statsmodels", action="store_true", help="leave statsmodels out")
    args = parser.parse_args()

    oracle = load_oracle()
    with contextlib.redirect_stdout(io.StringIO()):
        native, python = seasonix.TimeSeriesAnalysis(), oracle.TimeSeriesAnalysis()
    use_statsmodels = not args.no_statsmodels
    if use_statsmodels:
        try:
            import statsmodels  # noqa: F401
        except ImportError:
            print("statsmodels is not installed (pip install '.[bench]'): its column stays empty")
            use_statsmodels = False

    print("Python %s on %s, %s" % (platform.python_version(), platform.machine(), platform.processor() or "?"))
    print("slen %d, n_preds %d, alpha %g, beta %g, gamma %g" % (SLEN, N_PREDS, ALPHA, BETA, GAMMA))

    rows = []
    for n in (10**3, 10**5, 10**6):
        series = seasonal_series(n)
        args_of = (series, SLEN, ALPHA, BETA, GAMMA, N_PREDS)
        if n <= 10**5:
            assert native.triple_exponential_smoothing(*args_of) == python.triple_exponential_smoothing(*args_of)
        candidates = {
            "native": lambda: native.triple_exponential_smoothing(*args_of),
            "floor": lambda: array.array("d", series).tolist(),
            "oracle": lambda: python.triple_exponential_smoothing(*args_of),
        }
        if use_statsmodels:
            candidates["statsmodels"] = statsmodels_call(series)
        # statsmodels takes tens of seconds at 10^6: two rounds of it are enough there.
        t = best_times(candidates, rounds_for(n, args.quick), {"statsmodels": 2} if n >= 10**6 else None)
        memory = extra_bytes_per_element(lambda: native.triple_exponential_smoothing(*args_of), n)
        rows.append(
            [
                "10^%d" % round(math.log10(n)),
                ms(t["native"]),
                ms(t["floor"]),
                ms(t["oracle"]),
                ms(t["statsmodels"]) if use_statsmodels else "-",
                "%.2f" % (t["native"] / t["floor"]),
                "%.1f" % (t["oracle"] / t["native"]),
                "%.0f" % (t["statsmodels"] / t["native"]) if use_statsmodels else "-",
                "%.2f" % memory,
            ]
        )
    rows_floor = rows[-1][5]
    print_table(
        "Float lists (times in ms, best round)",
        ["n", "native", "floor", "oracle", "statsmodels", "native/floor", "oracle/native",
         "statsmodels/native", "extra B/elt"],
        rows,
    )  # fmt: skip

    import numpy as np

    rows = []
    buffer_ratio = {}
    for kind, convert in (("numpy float64", lambda x: np.asarray(x, dtype=np.float64)), ("array('d')", lambda x: array.array("d", x))):
        for n in (10**3, 10**5, 10**6):
            series = convert(seasonal_series(n))
            args_of = (series, SLEN, ALPHA, BETA, GAMMA, N_PREDS)
            candidates = {
                "native": lambda: native.triple_exponential_smoothing(*args_of),
                "oracle": lambda: python.triple_exponential_smoothing(*args_of),
            }
            # The Python twin takes seconds on a numpy array of 10^6: two rounds of it there.
            t = best_times(candidates, rounds_for(n, args.quick), {"oracle": 2} if n >= 10**6 else None)
            buffer_ratio[kind, n] = t["oracle"] / t["native"]
            rows.append([kind, "10^%d" % round(math.log10(n)), ms(t["native"]), ms(t["oracle"]),
                         "%.1f" % buffer_ratio[kind, n]])  # fmt: skip
    print_table("Double buffers (times in ms, best round)", ["series", "n", "native", "oracle", "oracle/native"], rows)

    rows = []
    sizes = (10**3, 10**4) if args.quick else (10**3, 10**5)
    for kind, convert in (("Fraction", lambda x: Fraction(x).limit_denominator(1000)), ("numpy.float64", np.float64)):
        for n in sizes:
            series = [convert(x) for x in seasonal_series(n)]
            # Float factors: Fraction factors would make the denominators grow without bound.
            args_of = (series, SLEN, ALPHA, BETA, GAMMA, N_PREDS)
            candidates = {
                "native": lambda: native.triple_exponential_smoothing(*args_of),
                "oracle": lambda: python.triple_exponential_smoothing(*args_of),
            }
            rounds = 20 if n <= 10**3 else 3
            t = best_times(candidates, rounds)
            rows.append(
                [kind, "10^%d" % round(math.log10(n)), ms(t["native"]), ms(t["oracle"]),
                 "%.2f" % (t["oracle"] / t["native"])]
            )  # fmt: skip
    print_table("General route (times in ms)", ["elements", "n", "native", "oracle", "oracle/native"], rows)

    print(
        "\nAt 10^6: float lists native/floor %s (target <= 1.1); numpy float64 arrays oracle/native %.1f "
        "(target >= 10)." % (rows_floor, buffer_ratio["numpy float64", 10**6])
    )
    print("Also: oracle/native >= 5 at 10^3 for lists; general route oracle/native >= 1; extra memory <= 8 B/elt.")


if __name__ == "__main__":
    main()
