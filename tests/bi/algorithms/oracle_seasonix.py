"""Pure-Python TimeSeriesAnalysis, written as plainly as the algorithm reads: the reference that
the native module is compared with in the tests and timed against in the benchmark."""

from builtins import object, range

from past.utils import old_div


class TimeSeriesAnalysis(object):
    def __init__(self):
        print("TIME SERIES INITIALIZATION DONE")

    def initial_trend(self, series, slen):
        sum = 0.0
        if len(series) >= slen * 2:
            for i in range(slen):
                sum += float(series[i + slen] - series[i]) / slen
            return old_div(sum, slen)
        else:
            new_range = len(series) - slen
            for i in range(new_range):
                sum += float(series[i + slen] - series[i])
            return old_div(sum, new_range)

    def initial_seasonal_components(self, series, slen):
        seasonals = {}
        season_averages = []
        n_seasons = int(old_div(len(series), slen))
        for j in range(n_seasons):
            season_averages.append(sum(series[slen * j : slen * j + slen]) / float(slen))
        for i in range(slen):
            sum_of_vals_over_avg = 0.0
            for j in range(n_seasons):
                sum_of_vals_over_avg += series[slen * j + i] - season_averages[j]
            seasonals[i] = old_div(sum_of_vals_over_avg, n_seasons)
        return seasonals

    def triple_exponential_smoothing(self, series, slen, alpha, beta, gamma, n_preds):
        result = []
        seasonals = self.initial_seasonal_components(series, slen)
        for i in range(len(series) + n_preds):
            if i == 0:
                smooth = series[0]
                trend = self.initial_trend(series, slen)
                result.append(series[0])
                continue
            if i >= len(series):
                m = i - len(series) + 1
                result.append((smooth + m * trend) + seasonals[i % slen])
            else:
                val = series[i]
                last_smooth = smooth
                smooth = alpha * (val - seasonals[i % slen]) + (1 - alpha) * (smooth + trend)
                trend = beta * (smooth - last_smooth) + (1 - beta) * trend
                seasonals[i % slen] = gamma * (val - smooth) + (1 - gamma) * seasonals[i % slen]
                result.append(smooth + trend + seasonals[i % slen])
        return result
