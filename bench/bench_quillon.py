"""Cost of the job frame itself: native job classes against the same frame written in Python.

Both run with collaborators that do nothing, so the figures are the frame's own work per fit():
the timing, input summary, job-log block, status dictionary and result tuple.

    python bench/bench_quillon.py [--runs N]
"""

import argparse
import datetime as dt
import sys
import timeit
import types

import Kestrove.Quillon as Q

T0 = dt.datetime(2026, 1, 1)


class Session:
    def close(self):
        pass

    def commit(self):
        pass


SESSION = Session()
RECORD = types.SimpleNamespace(user_id=7, token_id=11)
RESULT = {"model result": {"model_evaluation_results": [], "model_slug": "s"}}


class Frame:
    def __init__(self, data=None):
        self.data = data

    def memory_usage(self, deep=False):
        return self

    def sum(self):
        return 1234


class Engine:
    def __init__(self, **kwargs):
        pass

    def fit(self):
        return RESULT


class Component:
    def __init__(self, **kwargs):
        pass

    def auto_feature_engineering_test(self):
        return (1, 2)


class LogCreate:
    def __init__(self, **fields):
        pass


collaborators = dict(
    get_db_session=lambda: SESSION,
    verify_token=lambda token, db: RECORD,
    get_current_time=lambda: T0,
    schemas=types.SimpleNamespace(LogCreate=LogCreate),
    crud=types.SimpleNamespace(add_log=lambda db, token, log: 1),
    KestroveQuillon=Engine,
    preprocessing=Component,
    pd=types.SimpleNamespace(DataFrame=Frame),
    print=lambda *a: None,
)


# --- the same frame, written in plain Python -----------------------------------------------

py = types.SimpleNamespace(**collaborators, os=Q.os)


class train:
    def __init__(self, target, train_data, token, label_level=None, app_type=None,
                 platform=None, filename=None, model_directory=None):
        self.label_level = label_level
        self.target = target
        self.app_type = app_type
        self.train_data = train_data
        self.token = token
        self.platform = platform if platform in ("azure", "aws", "databricks") and isinstance(platform, str) else "pypi"
        self.filename = filename
        self.model_directory = model_directory
        self.db = py.get_db_session()
        record = py.verify_token(self.token, self.db)
        self.user_id, self.token_id = record.user_id, record.token_id
        self.db.close()

    def _log(self, request_type, request_time, response_time, file_name, file_size, status):
        db = None
        try:
            db = py.get_db_session()
            entry = py.schemas.LogCreate(
                request_type=request_type, units=1, request_datetime=request_time,
                response_datetime=response_time, file_name=file_name, file_size=file_size,
                token_id=self.token_id, user_id=self.user_id, platform=self.platform,
                run_status=status)
            py.crud.add_log(db, self.token, entry)
            db.commit()
            db.close()
        except BaseException:
            if db is not None:
                db.close()

    def fit(self):
        request_type = "quillon-train"
        request_time = py.get_current_time()
        try:
            x = self.train_data
            if self.platform == "azure":
                file_name = self.filename
                file_size = str(x.memory_usage(deep=True).sum()) + " bytes"
            elif isinstance(x, py.pd.DataFrame):
                file_name = "Not available"
                file_size = str(x.memory_usage(deep=True).sum()) + " bytes"
            else:
                file_name = x.split("/")[-1]
                file_size = str(py.os.path.getsize(x)) + " bytes"
        except BaseException:
            file_name = file_size = "Not available"
        try:
            engine = py.KestroveQuillon(
                target=self.target, training_slug=None, label_level=self.label_level,
                app_type=self.app_type, prediction_algorithm=None, train_data=self.train_data,
                test_data=None, platform=self.platform, model_directory=self.model_directory)
            self.response = engine.fit()
            py.print(py.pd.DataFrame(self.response["model result"]["model_evaluation_results"]))
            slug = self.response["model result"]["model_slug"]
            response_time = py.get_current_time()
            self._log(request_type, request_time, response_time, file_name, file_size, "success")
            completion = str((response_time - request_time).seconds) + " Seconds"
            return slug, {
                "completion status": "success",
                "completion time": completion,
                "model_evaluation_metrics": self.response["model result"]["model_evaluation_results"],
            }
        except Exception as e:
            response_time = py.get_current_time()
            self._log(request_type, request_time, response_time, file_name, file_size, "failure")
            py.print(str(e))
            return None, {"completion status": "job failed : " + str(e)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    for name, value in collaborators.items():
        setattr(Q, name, value)

    frame = Frame()
    native = Q.train("y", frame, "tok", platform="aws")
    python = train("y", frame, "tok", platform="aws")
    assert native.fit()[0] == python.fit()[0] == "s"

    # Interleaved rounds: both sides see the same machine load; the best round of each counts.
    def per_call(fn):
        return timeit.timeit(fn, number=args.runs) / args.runs * 1e6

    pairs = {
        "construct": (lambda: Q.train("y", frame, "tok"), lambda: train("y", frame, "tok")),
        "fit": (native.fit, python.fit),
    }
    print(f"CPython {sys.version.split()[0]}, {args.runs} calls, best of {args.repeat} interleaved rounds")
    print(f"{'step':<10} {'native us':>10} {'python us':>10} {'python/native':>14}")
    for step, (n_fn, p_fn) in pairs.items():
        n_best = p_best = float("inf")
        for _ in range(args.repeat):
            n_best = min(n_best, per_call(n_fn))
            p_best = min(p_best, per_call(p_fn))
        print(f"{step:<10} {n_best:>10.2f} {p_best:>10.2f} {p_best / n_best:>14.2f}")

if __name__ == "__main__":
    main()
