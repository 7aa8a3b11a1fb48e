"""The native modules as several module objects: fresh copies in this interpreter, and copies in
subinterpreters, where the running interpreter offers them.

Each copy keeps its state in its own module object, so copies never see each other's names.
Subinterpreters run in a child process (a hang or a crash there must not take the suite with it).
numpy, and so pandas, does not support subinterpreters (on 3.11 its import hangs in one), so
there the job facade gets a stand-in for pandas; siblings whose SQLAlchemy or pydantic compiled
parts refuse the subinterpreter (an isolated one, with its own GIL; pydantic's also any second
interpreter of a process) are stood in for too. The stand-ins used are reported and checked.
"""

import gc
import importlib.util
import json
import platform
import subprocess
import sys
import types

import pytest

NATIVE = ["Kestrove.Quillon", "Kestrove.bi.crud", "Kestrove.bi.algorithms.seasonix", "Kestrove.bi.algorithms._fitting",
          "Kestrove._support_check"]


def fresh(name):
    """A new module object for `name`, loaded from the same shared library."""
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Session:
    def __init__(self, tag):
        self.tag, self.calls = tag, []

    def __getattr__(self, name):
        def method(*args, **kwargs):
            self.calls.append(name)
            return self

        return method


class Entry:
    request_type, units, request_datetime, response_datetime = "quillon-train", 1, 0, 7
    file_name, file_size, token_id, user_id, platform, run_status = "f", "1 bytes", 11, 7, "pypi", "success"


def tagged_models(tag):
    class Log:
        def __init__(self, **fields):
            self.log_id = (tag, fields["run_status"])

    return types.SimpleNamespace(Log=Log)


def crud_probe(module, tag):
    return module.add_log(Session(tag), None, Entry())


def seasonix_probe(module, tag):
    printed = []
    module.print = lambda *args: printed.append((tag,) + args)
    module.TimeSeriesAnalysis()
    return printed


def quillon_probe(module, tag):
    session = Session(tag)
    module.get_db_session = lambda: session
    module.verify_token = lambda token, db: types.SimpleNamespace(user_id=(tag, token), token_id=1)
    job = module.AutoFE_Test("df", "fe", "tok")
    return job.db.tag, job.user_id, type(job).__module__


def fitting_probe(module, tag):
    module.one_step_sse.owner = tag  # each module object has functions of its own
    return module.one_step_sse.owner, module.one_step_sse([1.0, 2.0], 1, 0.5, 0.5, 0.5, 0.0, 0.0, [0.0])


def support_probe(module, tag):
    module.shared_name = tag
    return module.lookup("shared_name")


# Each probe replaces a module-level name of its copy and reports what the copy's code then sees.
PROBES = {
    "Kestrove.bi.crud": (crud_probe, {"models": tagged_models}),
    "Kestrove.bi.algorithms.seasonix": (seasonix_probe, {}),
    "Kestrove.Quillon": (quillon_probe, {}),
    "Kestrove.bi.algorithms._fitting": (fitting_probe, {}),
    "Kestrove._support_check": (support_probe, {}),
}


@pytest.mark.parametrize("name", NATIVE)
def test_fresh_module_objects_keep_their_own_state(name):
    imported = importlib.import_module(name)
    before = dict(vars(imported))
    first, second = fresh(name), fresh(name)
    assert first is not second and first is not imported
    assert first.__name__ == second.__name__ == name
    public = [n for n, v in vars(imported).items() if not n.startswith("__") and callable(v)]
    for n in public:
        mine, theirs = getattr(first, n), getattr(second, n)
        if getattr(mine, "__module__", None) == name:  # defined here, not a bound collaborator
            assert mine is not theirs, n

    probe, replacements = PROBES[name]
    for tag, copy in (("first", first), ("second", second)):
        for attr, make in replacements.items():
            setattr(copy, attr, make(tag))
    got_first, got_second = probe(first, "first"), probe(second, "second")
    assert got_first != got_second
    assert repr(got_first).count("first") and not repr(got_first).count("second")
    assert repr(got_second).count("second") and not repr(got_second).count("first")
    # The imported module kept every name it had.
    assert {k: v for k, v in vars(imported).items() if k in before} == before

    # A copy that goes away frees its own state only: the other copy still works.
    del first
    gc.collect()
    assert probe(second, "second") == got_second


def test_native_functions_are_bound_to_their_own_module_object():
    first, second = fresh("Kestrove.bi.crud"), fresh("Kestrove.bi.crud")
    assert type(first.add_log) is not type(second.add_log)
    first.models = tagged_models("first")
    del second.models  # a name missing from one copy is not looked up in the other
    assert first.add_log(Session("x"), "tok", Entry()) == ("first", "success")
    with pytest.raises(NameError, match="models"):
        second.add_log(Session("x"), "tok", Entry())


# ---------------------------------------------------------------------------------------------
# Subinterpreters


# Runs inside each subinterpreter: stand-ins, the import, one call, and a report as JSON.
SUBINTERPRETER_CODE = r'''
import importlib, json, sys, types

REPORT, NAME, STAND_INS, ISOLATED = {report!r}, {name!r}, {stand_ins!r}, {isolated!r}
COLLABORATORS = {{
    "sqlalchemy.orm": ["Session"],
    "Kestrove.bi.models": ["Log", "User", "OutlookRefreshToken"],
    "Kestrove.bi.schemas": ["LogCreate"],
    "Kestrove.bi.database": ["get_db_session"],
    "Kestrove.bi.master": ["KestroveQuillon"],
    "Kestrove.bi.preprocessing": ["preprocessing"],
    "Kestrove.bi.master_helper": ["get_current_time"],
    "Kestrove.bi.admin.auth": ["verify_token", "JOB_USER"],
    "Kestrove.bi.scheduler_tasks.subscription_mail": ["send_error_notification_mail"],
}}


def stand_in(name, attrs):
    import contextvars

    module = types.ModuleType(name)
    for attr in attrs:  # the job's user is a context variable the jobs set
        setattr(module, attr, contextvars.ContextVar(attr) if attr == "JOB_USER" else type(attr, (), {{}}))
    sys.modules[name] = module
    parent, _, child = name.rpartition(".")
    if parent in sys.modules:
        setattr(sys.modules[parent], child, module)


def report(**fields):
    with open(REPORT, "w") as f:
        json.dump(fields, f)


replaced = []
try:
    if STAND_INS:
        stand_in("pandas", ["DataFrame"])  # never tried: numpy hangs or refuses here
        replaced.append("pandas")
        for dependency, attrs in COLLABORATORS.items():
            try:
                importlib.import_module(dependency)
            except ImportError:
                for loaded in [m for m in sys.modules if m == dependency or m.startswith(dependency + ".")]:
                    del sys.modules[loaded]
                stand_in(dependency, attrs)
                replaced.append(dependency)
    module = importlib.import_module(NAME)
    {exercise}
    report(outcome="ok", result=result, replaced=replaced)
except BaseException as error:
    report(outcome=type(error).__name__, message=str(error), is_import_error=isinstance(error, ImportError),
           replaced=replaced)
'''

EXERCISE = {
    "Kestrove.bi.algorithms.seasonix": (
        "module.print = lambda *a: None; "
        "result = module.TimeSeriesAnalysis().triple_exponential_smoothing([1.0, 3.0, 2.0, 4.0, 3.0, 5.0], 2, 0.5, 0.5, 0.5, 2)"
    ),
    "Kestrove._support_check": "result = [module.four(1, 2), module.import_fallback('Kestrove', 'json', 'dumps').__name__]",
    "Kestrove.bi.algorithms._fitting": "result = module.one_step_sse_gradient([1.0, 3.0, 2.0, 4.0], 2, 0.5, 0.5, 0.5, 1.0, 0.5, [-1.0, 1.0])",
    "Kestrove.bi.crud": (
        "module.models = types.SimpleNamespace(Log=type('Log', (), {'__init__': lambda self, **f: setattr(self, 'log_id', sorted(f))})); "
        "db = types.SimpleNamespace(add=lambda row: None, flush=lambda: None); "
        "entry = types.SimpleNamespace(**{f: 0 for f in ['request_type', 'units', 'request_datetime', 'response_datetime', "
        "'file_name', 'file_size', 'token_id', 'user_id', 'platform', 'run_status']}); "
        "result = module.add_log(db, 'tok', entry)"
    ),
    "Kestrove.Quillon": (
        "session = types.SimpleNamespace(close=lambda: None, commit=lambda: None); "
        "module.get_db_session = lambda: session; "
        "module.verify_token = lambda token, db: types.SimpleNamespace(user_id=7, token_id=11); "
        "module.__dict__['print'] = lambda *a: None; "
        "module.schemas = types.SimpleNamespace(LogCreate=lambda **f: f); "
        "module.crud = types.SimpleNamespace(add_log=lambda db, token, log: 1); "
        "module.preprocessing = lambda **k: types.SimpleNamespace(auto_feature_engineering_test=lambda: ('a', 'b')); "
        "Span = type('Span', (int,), {'__sub__': lambda s, o: types.SimpleNamespace(seconds=int(s) - int(o))}); "
        "module.get_current_time = (lambda it: lambda: Span(next(it)))(iter(range(0, 1000, 3))); "
        "result = list(module.AutoFE_Test('df', 'fe', 'tok').fit())"
    ),
}

# Runs in a child process: makes one subinterpreter per case and runs SUBINTERPRETER_CODE in it.
DRIVER = r'''
import json, sys
cases, isolated = json.loads(sys.argv[1]), sys.argv[2] == "isolated"
try:
    import _interpreters as api          # 3.13 and later
    def create():
        return api.create("isolated" if isolated else "legacy")
except ImportError:
    try:
        import _xxsubinterpreters as api  # 3.8 to 3.12
    except ImportError:
        print(json.dumps("unavailable: no subinterpreter module")); sys.exit()
    if sys.version_info >= (3, 12):
        def create():
            return api.create(isolated=isolated)
    elif isolated:
        print(json.dumps("unavailable: no subinterpreter with its own GIL before 3.12")); sys.exit()
    else:
        create = api.create
failures = []
for code in cases:
    interp = create()
    try:
        failed = api.run_string(interp, code)
        if failed is not None:
            failures.append(repr(failed))
    except Exception as error:
        failures.append(repr(error))
    finally:
        api.destroy(interp)
print(json.dumps(failures))
'''

EXPECTED = {
    "Kestrove.bi.algorithms.seasonix": [1.0, 3.5, 2.625, 4.78125, 3.6328125, 5.642578125, 3.94287109375, 6.17431640625],
    "Kestrove._support_check": [[1, 2, None, None], "dumps"],
    "Kestrove.bi.algorithms._fitting": [0.48980712890625, [0.824951171875, 0.174072265625, -0.283203125, -0.803955078125,
                                                         -0.000244140625, -1.959228515625, 1.1552734375]],
    "Kestrove.bi.crud": ["file_name", "file_size", "platform", "request_datetime", "request_type",
                         "response_datetime", "run_status", "token_id", "units", "user_id"],
    "Kestrove.Quillon": ["a", "b", {"completion status": "success", "completion time": "3 Seconds"}],
}


# Whether each module is loaded with stand-ins, without, or both. The job facade's real
# collaborators include pandas; seasonix and the probe need nothing that refuses.
STAND_IN_RUNS = {
    "Kestrove.Quillon": (True,),
    "Kestrove.bi.crud": (True, False),
    "Kestrove.bi.algorithms.seasonix": (False,),
    "Kestrove.bi.algorithms._fitting": (False,),
    "Kestrove._support_check": (False,),
}


@pytest.fixture(scope="module", params=["shared GIL", "isolated"])
def subinterpreter_runs(request, tmp_path_factory):
    """Reports of every native module loaded in a subinterpreter of this kind, one subinterpreter
    per load, all in one child process."""
    isolated = request.param == "isolated"
    folder = tmp_path_factory.mktemp("subinterpreters")
    cases, reports = [], {}
    for name in NATIVE:
        for stand_ins in STAND_IN_RUNS[name]:
            path = folder / f"{name}-{stand_ins}.json"
            reports[name, stand_ins] = path
            cases.append(SUBINTERPRETER_CODE.format(report=str(path), name=name, stand_ins=stand_ins,
                                                    isolated=isolated, exercise=EXERCISE[name]))
    if isolated:
        # Some interpreters (3.12.1 here) crash on their own when an isolated subinterpreter that
        # imported hashlib, which the job log's collaborators import, is destroyed.
        probe = subprocess.run([sys.executable, "-c", DRIVER, json.dumps(["import hashlib"]), "isolated"],
                               capture_output=True, text=True, timeout=120)
        if probe.returncode != 0:
            pytest.skip(f"isolated: this CPython {platform.python_version()} fails on its own (exit status "
                        f"{probe.returncode}) destroying an isolated subinterpreter that imported hashlib")
    proc = subprocess.run([sys.executable, "-c", DRIVER, json.dumps(cases), "isolated" if isolated else "shared"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    status = json.loads(proc.stdout.strip().splitlines()[-1])
    if isinstance(status, str):
        pytest.skip(f"{request.param}: {status}")
    assert status == [], status
    return {key: json.loads(path.read_text()) for key, path in reports.items()}


@pytest.mark.parametrize("name", NATIVE)
def test_loads_and_runs_in_a_subinterpreter(subinterpreter_runs, name):
    stand_ins = STAND_IN_RUNS[name][0]
    report = subinterpreter_runs[name, stand_ins]
    assert report["outcome"] == "ok", report
    assert report["result"] == EXPECTED[name]
    if stand_ins:
        assert "pandas" in report["replaced"]
        # Our own modules are never stood in for: the job facade loads the real crud there.
        assert not [r for r in report["replaced"] if r in NATIVE]
    else:
        assert report["replaced"] == []


def test_crud_with_real_dependencies_loads_or_fails_with_an_import_error(subinterpreter_runs):
    report = subinterpreter_runs["Kestrove.bi.crud", False]
    if report["outcome"] != "ok":
        # SQLAlchemy's and pydantic's compiled parts may refuse the interpreter (pydantic's loads
        # into one interpreter per process): the load then fails cleanly, and not because of us.
        assert report["is_import_error"], report
        assert "Kestrove" not in report["message"], report
    else:
        assert report["result"] == EXPECTED["Kestrove.bi.crud"]


def test_seasonix_expectation_matches_this_interpreter():
    from Kestrove.bi.algorithms import seasonix

    copy = fresh("Kestrove.bi.algorithms.seasonix")
    copy.print = lambda *a: None
    got = copy.TimeSeriesAnalysis().triple_exponential_smoothing([1.0, 3.0, 2.0, 4.0, 3.0, 5.0], 2, 0.5, 0.5, 0.5, 2)
    assert got == EXPECTED["Kestrove.bi.algorithms.seasonix"]
    assert seasonix.TimeSeriesAnalysis is not copy.TimeSeriesAnalysis
