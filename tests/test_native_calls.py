"""Calls into the native modules: references given back, and keywords bound by name.

Every native entry point is called many times with the stand-in collaborators of
``refleak_check.py`` (installed here with monkeypatch). The objects passed in, the objects the
stand-ins hand back, and the stand-ins' classes (every live instance holds its class) must have
the reference counts they had before, on the success and on the error paths; a reference kept
per call shows as a drift of the number of calls. The values are objects of the test's own
(``Marker`` instances, floats, big ints, text built at run time), never small ints or interned
text, whose counts do not move on 3.12 and later.
"""

import array
import gc
import importlib.util
import json
import logging
import sys
import types
from fractions import Fraction
from pathlib import Path

import pytest

from Kestrove import Quillon as Q
from Kestrove.bi import crud
from Kestrove.bi.algorithms import _fitting, seasonix

CALLS = 200


def _load_spies():
    path = Path(__file__).with_name("refleak_check.py")
    spec = importlib.util.spec_from_file_location("kestrove_refleak_spies", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


rc = _load_spies()
MARKERS = []


class Marker:
    """A value of its own: its count shows every reference that the code under test keeps."""

    def __init__(self, label):
        self.label = label
        MARKERS.append(self)

    def __repr__(self):
        return f"Marker({self.label!r})"


def text(*parts):
    """Text built at run time: not interned, not shared with any constant."""
    return "".join(parts)


LOG_FIELDS = ["request_type", "units", "request_datetime", "response_datetime", "file_name", "file_size",
              "token_id", "user_id", "platform", "run_status"]
ENTRY = types.SimpleNamespace(**{name: Marker(name) for name in LOG_FIELDS})
PARTIAL_ENTRY = types.SimpleNamespace(**{name: Marker(name) for name in LOG_FIELDS[:-1]})
LOG_ID = Marker("log_id")
TOKEN = text("tok", "en")
ALL = text("a", "ll")
KEY = Marker("key")
RESULT = {
    "model result": {"model_evaluation_results": {"accuracy": [Marker("accuracy")]}, "model_slug": Marker("slug")},
    "score result": {"prediction rules": [Marker("rule")], "predicted data": {"p": [Marker("p")]}},
}
ITEMS = (Marker("linear"), Marker("tree"), Marker("fe_slug"))
SPY_CLASSES = [rc.Log, rc.LogCreate, rc.Frame, rc.Engine, rc.Component, rc.Moment, rc.Row, rc.Usage, rc.Query,
               Marker, Fraction]


@pytest.fixture(autouse=True)
def spies(monkeypatch, tmp_path):
    """The stand-ins of refleak_check.py as the native modules' collaborators, with our values."""
    for name, value in dict(
        models=rc.MODELS, schemas=types.SimpleNamespace(LogCreate=rc.LogCreate), crud=crud,
        get_db_session=rc.get_db_session, KestroveQuillon=rc.Engine, preprocessing=rc.Component,
        get_current_time=rc.get_current_time, verify_token=rc.verify_token,
        send_error_notification_mail=rc.send_error_notification_mail,
        pd=types.SimpleNamespace(DataFrame=rc.Frame), print=rc.quiet,
    ).items():
        monkeypatch.setattr(Q, name, value, raising=False)
    monkeypatch.setattr(crud, "models", rc.MODELS, raising=False)
    monkeypatch.setattr(seasonix, "print", rc.quiet, raising=False)

    def log_init(self, **fields):
        rc.step("Log")
        self.log_id = LOG_ID

    monkeypatch.setattr(rc.Log, "__init__", log_init)
    monkeypatch.setattr(rc, "TOKEN_RECORD", types.SimpleNamespace(user_id=Marker("user"), token_id=Marker("token")))
    for name in ("email", "username", "user_id", "token_id"):
        monkeypatch.setattr(rc.Row, name, Marker(name))
    monkeypatch.setitem(rc.ENGINE_RESULT, "value", RESULT)
    monkeypatch.setitem(rc.COMPONENT_ITEMS, "value", ITEMS)
    data = tmp_path / "data.csv"
    data.write_text("a,b\n1,2\n")
    yield str(data)
    rc.FAULTS.clear()


def counts(objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def check_references_come_back(call, faults, watched):
    """Run ``call`` CALLS times under ``faults``; every watched count must end where it began."""
    watched = list(watched) + MARKERS + SPY_CLASSES
    logging.disable(logging.CRITICAL)  # captured log records would hold what they mention
    rc.FAULTS.clear()
    rc.FAULTS.update(faults)
    gc.freeze()  # what exists now is left out of the collections below: they stay quick
    try:
        returned = call()  # the first call may fill caches
        fresh_result = returned is not None and not any(returned is o for o in watched)
        if fresh_result:
            # A new object handed back holds only the reference given to the caller.
            assert sys.getrefcount(returned) == 2, f"{returned!r} is returned with an extra reference"
        del returned
        before = counts(watched)
        for _ in range(CALLS):
            call()
        after = counts(watched)
    finally:
        gc.unfreeze()
        rc.FAULTS.clear()
        logging.disable(logging.NOTSET)
    drift = {repr(o): b - a for o, a, b in zip(watched, before, after) if a != b}
    assert not drift, f"reference counts moved over {CALLS} calls: {drift}"


def raises(error, function, *args, **kwargs):
    def call():
        try:
            function(*args, **kwargs)
        except error:
            return None
        raise AssertionError(f"{function.__name__} did not raise {error.__name__}")

    return call


def returns(function, *args, **kwargs):
    return lambda: function(*args, **kwargs)


SESSION = rc.SESSION
CRUD = [
    ("add_log", {}, returns(crud.add_log, SESSION, TOKEN, ENTRY), [SESSION, TOKEN, ENTRY]),
    ("add_log keywords, no token", {}, returns(crud.add_log, db=SESSION, token=None, log=ENTRY), [ENTRY]),
    ("add_log token not text", {}, raises(TypeError, crud.add_log, SESSION, KEY, ENTRY), [ENTRY]),
    ("add_log entry without a field", {}, raises(AttributeError, crud.add_log, SESSION, TOKEN, PARTIAL_ENTRY),
     [TOKEN, PARTIAL_ENTRY]),
    ("add_log Log raises", {"Log": (ValueError, "bad row")}, raises(ValueError, crud.add_log, SESSION, TOKEN, ENTRY),
     [TOKEN, ENTRY]),
    ("add_log add raises", {"add": (OSError, "gone")}, raises(OSError, crud.add_log, SESSION, TOKEN, ENTRY), [ENTRY]),
    ("add_log flush raises", {"flush": (OSError, "gone")}, raises(OSError, crud.add_log, SESSION, TOKEN, ENTRY),
     [ENTRY]),
    ("add_log too few arguments", {}, raises(TypeError, crud.add_log, SESSION, TOKEN), [TOKEN]),
    ("add_log unknown keyword", {}, raises(TypeError, crud.add_log, SESSION, TOKEN, ENTRY, extra=KEY), [ENTRY]),
    ("add_log argument twice", {}, raises(TypeError, crud.add_log, SESSION, TOKEN, ENTRY, db=KEY), [ENTRY]),
    ("user_table_query email", {}, returns(crud.user_table_query, SESSION, email=KEY, datapoint=ALL), [ALL]),
    ("user_table_query user_id, extra keyword", {},
     returns(crud.user_table_query, SESSION, user_id=KEY, datapoint=ALL, x=ENTRY), [ALL, ENTRY]),
    ("user_table_query bad datapoint", {}, raises(Exception, crud.user_table_query, SESSION, username=KEY,
                                                  datapoint=TOKEN), [TOKEN]),
    ("user_table_query no key", {}, raises(ValueError, crud.user_table_query, SESSION, name=KEY), []),
    ("user_table_query query raises", {"query": (OSError, "gone")},
     raises(OSError, crud.user_table_query, SESSION, email=KEY, datapoint=ALL), [ALL]),
    ("user_table_query comparison raises", {"column_eq": (TypeError, "cmp")},
     raises(TypeError, crud.user_table_query, SESSION, email=KEY, datapoint=ALL), [ALL]),
    ("get_active_outlook_refresh_token_record", {}, returns(crud.get_active_outlook_refresh_token_record, SESSION),
     [SESSION]),
    ("get_active query fails: None", {"first": (OSError, "gone")},
     returns(crud.get_active_outlook_refresh_token_record, SESSION), [SESSION]),
    ("get_active interrupt passes", {"is_": (KeyboardInterrupt,)},
     raises(KeyboardInterrupt, crud.get_active_outlook_refresh_token_record, SESSION), [SESSION]),
    ("get_active no argument", {}, raises(TypeError, crud.get_active_outlook_refresh_token_record), []),
]


@pytest.mark.parametrize("label, faults, call, watched", CRUD, ids=[c[0] for c in CRUD])
def test_crud_gives_back_every_reference(label, faults, call, watched):
    check_references_come_back(call, faults, watched)


def seasonix_cases():
    tsa = seasonix.TimeSeriesAnalysis()
    floats = [float(v % 7) + 0.5 for v in range(24)]
    fractions = [Fraction(v, 3) for v in range(12)]
    big = [2**62 + v for v in range(24)]  # sums pass 64 bits
    alpha = Fraction(1, 2)
    cases = [
        ("TimeSeriesAnalysis()", {}, seasonix.TimeSeriesAnalysis, []),
        ("initial_trend floats", {}, returns(tsa.initial_trend, floats, 4), [tsa, floats] + floats),
        ("initial_trend fractions", {}, returns(tsa.initial_trend, fractions, 3), [fractions] + fractions),
        ("initial_trend big ints", {}, returns(tsa.initial_trend, big, 5), [big] + big),
        ("initial_seasonal_components floats", {}, returns(tsa.initial_seasonal_components, floats, 4),
         [floats] + floats),
        ("initial_seasonal_components fractions", {}, returns(tsa.initial_seasonal_components, tuple(fractions), 3),
         fractions),
        ("triple_exponential_smoothing floats", {},
         returns(tsa.triple_exponential_smoothing, floats, 4, 0.5, 0.1, 0.3, 6), [floats] + floats),
        ("triple_exponential_smoothing fractions, keywords", {},
         returns(tsa.triple_exponential_smoothing, series=fractions, slen=3, alpha=alpha, beta=alpha, gamma=1,
                 n_preds=2), [fractions, alpha] + fractions),
        ("triple_exponential_smoothing big ints", {}, returns(tsa.triple_exponential_smoothing, big, 4, 1, 0, 1, 2),
         [big] + big),
        ("initial_trend slen 0", {}, raises(ZeroDivisionError, tsa.initial_trend, floats, 0), [floats] + floats),
        ("initial_trend slen not a number", {}, raises(TypeError, tsa.initial_trend, floats, TOKEN), [TOKEN]),
        ("initial_trend items that raise", {}, raises(ArithmeticError, tsa.initial_trend, [rc.Raising()] * 8, 2),
         [rc.Raising]),
        ("initial_seasonal_components text items", {},
         raises(TypeError, tsa.initial_seasonal_components, [TOKEN] * 8, 2), [TOKEN]),
        ("triple_exponential_smoothing alpha text", {},
         raises(TypeError, tsa.triple_exponential_smoothing, floats, 4, TOKEN, 0.5, 0.5, 3), [floats, TOKEN]),
        ("triple_exponential_smoothing too few arguments", {},
         raises(TypeError, tsa.triple_exponential_smoothing, floats, 4), [floats]),
        ("triple_exponential_smoothing slen past the series", {},
         raises(ZeroDivisionError, tsa.triple_exponential_smoothing, floats, 2**80, 0.5, 0.5, 0.5, 2), [floats]),
        ("TimeSeriesAnalysis() print raises", {"print": (OSError, "closed")},
         raises(OSError, seasonix.TimeSeriesAnalysis), []),
    ]
    return cases


SEASONIX = seasonix_cases()


@pytest.mark.parametrize("label, faults, call, watched", SEASONIX, ids=[c[0] for c in SEASONIX])
def test_seasonix_gives_back_every_reference(monkeypatch, label, faults, call, watched):
    def print_spy(*args):
        rc.step("print")

    monkeypatch.setattr(seasonix, "print", print_spy, raising=False)
    check_references_come_back(call, faults, watched)


def fitting_cases():
    series = [float(v % 7) + 0.5 for v in range(30)]
    doubles = array.array("d", series)
    seasonals = [float(v) - 1.5 for v in range(4)]
    alpha, beta, gamma, level, trend = (float(text("0.", d)) for d in "31245")
    arguments = (alpha, beta, gamma, level, trend)
    watched = [series, seasonals, *series, *seasonals, *arguments]
    cases = []
    for name in ("one_step_sse", "one_step_sse_gradient", "one_step_run"):
        function = getattr(_fitting, name)
        cases += [
            (name + " list", {}, returns(function, series, 4, *arguments, seasonals), watched),
            (name + " buffer, keywords", {},
             returns(function, series=doubles, season_length=4, alpha=alpha, beta=beta, gamma=gamma, level=level,
                     trend=trend, seasonals=tuple(seasonals)), [doubles] + watched),
        ]
    gradient = _fitting.one_step_sse_gradient
    cases += [
        ("gradient text item", {}, raises(TypeError, gradient, series + [TOKEN], 4, *arguments, seasonals),
         [TOKEN] + watched),
        ("gradient seasonals too short", {}, raises(ValueError, gradient, series, 5, *arguments, seasonals), watched),
        ("gradient season length text", {}, raises(TypeError, gradient, series, TOKEN, *arguments, seasonals),
         [TOKEN] + watched),
        ("gradient alpha a marker", {}, raises(TypeError, gradient, series, 4, KEY, *arguments[1:], seasonals),
         watched),
        ("gradient series not a sequence", {}, raises(TypeError, gradient, KEY, 4, *arguments, seasonals), watched),
    ]
    return cases


FITTING = fitting_cases()


def held_only_by_their_containers(value):
    """Whether every float in the tuples and lists of ``value`` is referenced by its container alone."""
    fresh = [float(text("1.", str(i))) for i in range(2)]
    baseline = [sys.getrefcount(x) for x in fresh][0]  # a list item, counted the same way
    items = list(value) if isinstance(value, (tuple, list)) else []
    for item in items:
        if isinstance(item, float) and sys.getrefcount(item) != baseline + 1:  # + the copy in ``items``
            return False
        if isinstance(item, (tuple, list)) and not held_only_by_their_containers(item):
            return False
    return True


@pytest.mark.parametrize("label, faults, call, watched", FITTING, ids=[c[0] for c in FITTING])
def test_fitting_gives_back_every_reference(label, faults, call, watched):
    check_references_come_back(call, faults, watched)
    returned = call()
    if returned is not None:
        # Each float a call makes is owned by what it returns: none is kept or leaked per call.
        assert held_only_by_their_containers(returned), returned


def job_arguments(data_path):
    return {
        "quillon": dict(target=KEY, train_data=rc.Frame(), test_data=rc.Frame(), token=TOKEN),
        "train": dict(target=KEY, train_data=data_path, token=TOKEN, platform=text("data", "bricks")),
        "score": dict(test_data=rc.Frame(), training_slug=KEY, token=TOKEN, platform=text("az", "ure"),
                      filename=text("f.", "csv")),
        "AutoFE": dict(target=KEY, train_df=rc.Frame(), token=TOKEN),
        "AutoFE_Test": dict(test_df=rc.Frame(), fe_slug=KEY, token=TOKEN, platform=text("a", "ws")),
    }


JOB_CASES = [
    ("construct", {}, None),
    ("construct, verify_token raises", {"verify_token": (PermissionError, "no")}, PermissionError),
    ("construct, argument error", {}, TypeError),
    ("fit", {}, "success"),
    ("fit, engine raises", {"engine": (RuntimeError, "boom")}, "job failed : boom"),
    ("fit, summary and log block fail", {"memory_usage": (OSError, "m"), "get_db_session": (OSError, "db")},
     "success"),
    ("fit, engine raises, no user", {"engine": (RuntimeError, "boom"), "no_user": ()}, "job failed : boom"),
    ("fit, engine raises, mail fails", {"engine": (RuntimeError, "boom"), "mail": (OSError, "smtp")},
     "job failed : boom"),
    ("fit, close fails in failure block", {"engine": (RuntimeError, "boom"), "close": (OSError, "close")}, OSError),
    ("fit, interrupt", {"engine": (KeyboardInterrupt,)}, KeyboardInterrupt),
    ("fit, argument error", {}, TypeError),
]


@pytest.mark.parametrize("name", ["quillon", "train", "score", "AutoFE", "AutoFE_Test"])
@pytest.mark.parametrize("label, faults, outcome", JOB_CASES, ids=[c[0] for c in JOB_CASES])
def test_job_classes_give_back_every_reference(spies, name, label, faults, outcome):
    cls = getattr(Q, name)
    kwargs = job_arguments(spies)[name]
    watched = [cls, *kwargs.values()]
    if label.startswith("construct"):
        if outcome is None:
            call = returns(cls, **kwargs)
        else:
            call = raises(TypeError, cls, 1) if outcome is TypeError else raises(outcome, cls, **kwargs)
    else:
        job = cls(**kwargs)
        watched.append(job)
        if isinstance(outcome, str):
            def call():
                status = job.fit()
                assert status[-1]["completion status"] == outcome
                return status
        else:
            call = raises(TypeError, job.fit, 1) if outcome is TypeError else raises(outcome, job.fit)
    check_references_come_back(call, faults, watched)


@pytest.mark.parametrize("items, status", [
    (lambda: (KEY,), "job failed : need more than 1 value to unpack"),
    (lambda: ITEMS + (KEY,), "job failed : too many values to unpack (expected 3)"),
    (lambda: iter(ITEMS), "success"),
], ids=["too-few", "too-many", "iterator"])
def test_unpacking_the_component_result_gives_back_every_reference(spies, items, status):
    job = Q.AutoFE(**job_arguments(spies)["AutoFE"])

    def call():
        rc.COMPONENT_ITEMS["value"] = items()  # the fixture puts the old value back
        result = job.fit()
        assert result[-1]["completion status"] == status
        return result

    check_references_come_back(call, {}, [job])


# ---------------------------------------------------------------------------------------------
# Keywords: text equal to a parameter's name binds to it, whatever the object, as in a def


def runtime_keywords(**values):
    """``values`` with keys that are new text objects, as json.loads makes them."""
    keys = json.loads(json.dumps(list(values)))
    assert all(k == name and k is not name for k, name in zip(keys, values))
    return dict(zip(keys, values.values()))


def test_seasonix_methods_bind_keywords_by_their_text():
    tsa = seasonix.TimeSeriesAnalysis()
    assert tsa.initial_trend(**json.loads('{"series": [1, 2, 3, 4], "slen": 2}')) == tsa.initial_trend([1, 2, 3, 4], 2)
    series = [float(v % 5) for v in range(12)]
    assert tsa.initial_seasonal_components(**runtime_keywords(series=series, slen=4)) == \
        tsa.initial_seasonal_components(series, 4)
    arguments = dict(series=series, slen=4, alpha=0.5, beta=0.2, gamma=0.3, n_preds=3)
    assert tsa.triple_exponential_smoothing(**runtime_keywords(**arguments)) == \
        tsa.triple_exponential_smoothing(*arguments.values())
    assert seasonix.TimeSeriesAnalysis.initial_trend(**runtime_keywords(self=tsa, series=[1, 2, 3, 4], slen=2)) == 1.0


def test_crud_functions_bind_keywords_by_their_text():
    assert crud.add_log(**runtime_keywords(db=SESSION, token=TOKEN, log=ENTRY)) is LOG_ID
    found = crud.user_table_query(**runtime_keywords(db=SESSION, email=KEY, datapoint=ALL))
    assert isinstance(found, rc.Row)
    assert isinstance(crud.get_active_outlook_refresh_token_record(**runtime_keywords(db=SESSION)), rc.Row)


@pytest.mark.parametrize("name", ["quillon", "train", "score", "AutoFE", "AutoFE_Test"])
def test_job_classes_bind_keywords_by_their_text(spies, name):
    kwargs = job_arguments(spies)[name]
    job = getattr(Q, name)(**runtime_keywords(**kwargs))
    expected = getattr(Q, name)(**kwargs)
    assert vars(job) == vars(expected)
    assert type(job).fit(**runtime_keywords(self=job))[-1]["completion status"] == "success"
