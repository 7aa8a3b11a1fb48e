"""Fits Holt-Winters models to public seasonal series with this package and with statsmodels'
ExponentialSmoothing, family by family (trend none, additive or damped; season additive or
multiplicative, the latter on positive series only), and prints both side by side: the sum of
squared one-step-ahead errors over every value, and the best of several warm fit times. Then the
automatic choice by AICc on airline passengers against the additive model, out of sample over the
last 24 months; then the 80 % and 95 % prediction intervals on held-back tails: each series is
fitted without its last two seasons, and the table counts how many of those values fall inside.

    pip install ".[bench]" && python bench/bench_forecast_families.py [--rounds R] [--additive-only]

The series are those that ship with the installed packages (no download): statsmodels' co2
(weekly, averaged by month), sunspots (yearly, an 11-year cycle), elnino (monthly sea
temperatures), the airline passengers of 1949-1960 kept with statsmodels' tests, US real
personal consumption (quarterly, from statsmodels' macrodata), and the monthly series this
package ships for its demo. Both fitters run with one BLAS thread: the problems are small, and a
threaded BLAS only adds waiting on a busy machine. Each fit runs once before it is timed.
"""

import argparse
import time
import warnings
from pathlib import Path


def series():
    import numpy as np
    import pandas as pd
    import statsmodels.api as sm
    from statsmodels.tsa.statespace.tests.results.results_sarimax import air2_data

    import Kestrove

    co2 = sm.datasets.co2.load_pandas().data["co2"].resample("MS").mean().bfill()
    sunspots = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"]
    elnino = sm.datasets.elnino.load_pandas().data.iloc[:, 1:].to_numpy().ravel()
    consumption = sm.datasets.macrodata.load_pandas().data["realcons"]
    demo = pd.read_csv(Path(Kestrove.__file__).with_name("data") / "seasonal.csv")["visitors"]
    return [
        ("co2 (monthly)", co2.to_numpy(float), 12),
        ("sunspots", sunspots.to_numpy(float), 11),
        ("elnino", np.asarray(elnino, float), 12),
        ("airline passengers", np.asarray(air2_data, float), 12),
        ("US real consumption", consumption.to_numpy(float), 4),
        ("package seasonal.csv", demo.to_numpy(float), 12),
    ]


def best_time(fit, rounds):
    times, result = [], fit()  # warm: the first call pays for imports and caches
    for _ in range(rounds):
        start = time.perf_counter()
        result = fit()
        times.append(time.perf_counter() - start)
    return result, min(times)


def statsmodels_fit(y, m, model="A,A"):
    from statsmodels.tsa.holtwinters import ExponentialSmoothing

    trend, season = model.split(",")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # convergence notes on some series
        return ExponentialSmoothing(y, trend=None if trend == "N" else "add", damped_trend=trend == "Ad",
                                    seasonal="add" if season == "A" else "mul", seasonal_periods=m).fit()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3, help="timed fits of each, the best kept")
    parser.add_argument("--additive-only", action="store_true", help="only the additive model (A,A)")
    args = parser.parse_args()

    from threadpoolctl import ThreadpoolController

    from Kestrove.bi.algorithms.forecasting import MODELS, compare, fit, fit_additive

    data = series()
    models = ["A,A"] if args.additive_only else list(MODELS)
    with ThreadpoolController().limit(limits=1):
        print(f"{'series':22} {'n':>4} {'m':>3} {'model':5}  {'SSE statsmodels':>16} {'SSE ours':>16} {'ours - sm':>11}"
              f"  {'time sm':>9} {'time ours':>9} {'speed-up':>8}")
        for name, y, m in data:
            for model in models:
                if model.endswith("M") and (y <= 0).any():
                    print(f"{name:22} {len(y):4d} {m:3d} {model:5}  (not a positive series: no multiplicative season)")
                    continue
                sm_fit, sm_time = best_time(lambda: statsmodels_fit(y, m, model), args.rounds)
                ours, our_time = best_time(lambda: fit(y, m, model), args.rounds)
                print(f"{name:22} {len(y):4d} {m:3d} {model:5}  {sm_fit.sse:16.6f} {ours.sse:16.6f} "
                      f"{ours.sse - sm_fit.sse:11.3g}  {sm_time * 1e3:7.1f}ms {our_time * 1e3:7.1f}ms "
                      f"{sm_time / our_time:7.1f}x")

        if not args.additive_only:
            print()
            print("Automatic choice on airline passengers, fitted without the last 24 months:")
            y = next(values for name, values, _ in data if name == "airline passengers")
            fits = compare(y[:-24], 12)
            for model, f in fits.items():
                error = sum((v - p) ** 2 for v, p in zip(y[-24:], f.forecast(24)))
                chosen = "  <- chosen" if model == next(iter(fits)) else ""
                print(f"  {model:5} AICc {f.aicc:9.2f}  one-step SSE {f.sse:10.1f}  "
                      f"squared error over the last 24 months {error:10.1f}{chosen}")

        print()
        print("Coverage of the held-back last two seasons (fitted on the rest):")
        print(f"{'series':22} {'held back':>9}  {'inside 80 %':>11} {'inside 95 %':>11}")
        totals = {0.8: 0, 0.95: 0}
        held_total = 0
        for name, y, m in data:
            h = 2 * m
            fit = fit_additive(y[:-h], m)
            bounds = fit.intervals(h, (0.8, 0.95))
            actual = y[-h:]
            counts = {}
            for level, (lower, upper) in bounds.items():
                counts[level] = sum(lo <= v <= hi for v, lo, hi in zip(actual, lower, upper))
                totals[level] += counts[level]
            held_total += h
            print(f"{name:22} {h:9d}  {counts[0.8]:5d} ({counts[0.8] / h:4.0%}) {counts[0.95]:5d} ({counts[0.95] / h:4.0%})")
        print(f"{'all':22} {held_total:9d}  {totals[0.8]:5d} ({totals[0.8] / held_total:4.0%}) "
              f"{totals[0.95]:5d} ({totals[0.95] / held_total:4.0%})")


if __name__ == "__main__":
    main()
