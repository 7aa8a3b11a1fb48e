"""The native support layer, probed through the test-only module ``Kestrove._support_check``."""

import gc
import inspect
import os
import re
import struct
import sys
import types

import pytest

if os.environ.get("CI"):
    import Kestrove._support_check as sc
else:
    sc = pytest.importorskip(
        "Kestrove._support_check",
        reason="built only with --config-settings=cmake.define.KESTROVE_TESTING=ON",
    )


# Python twins of the probes, for CPython's own argument errors on this interpreter.
def four(a, b, c=None, d=None):
    pass


def none():
    pass


def one(x):
    pass


def collect(x, **kwargs):
    pass


def spelled(self, alpha, beta_value=None, gamma=None, gamme=None):
    pass


class Plain:
    def method(self, db, **kwargs):
        pass


BAD_CALLS = [
    ("four", (), {}),
    ("four", (1,), {}),
    ("four", (), {"c": 1}),
    ("four", (1, 2, 3, 4, 5), {}),
    ("four", (1, 2, 3, 4, 5, 6), {"zz": 1}),
    ("four", (1,), {"a": 1}),
    ("four", (1, 2), {"e": 1}),
    ("four", (1, 2), {"b": 1, "e": 2}),
    ("four", (1, 2, 3, 4, 5), {"a": 1}),
    ("none", (1,), {}),
    ("none", (1, 2), {}),
    ("none", (), {"x": 1}),
    ("one", (), {}),
    ("one", (1, 2), {}),
    ("one", (), {"y": 2}),
    ("collect", (), {"y": 1}),
    ("collect", (1, 2), {}),
    ("collect", (1,), {"x": 2}),
    # Misspelt keywords: 3.13 names the nearest parameter by its edit-distance rule.
    ("spelled", (1,), {"alpah": 2}),
    ("spelled", (1,), {"Alpha": 2}),
    ("spelled", (1,), {"selff": 2}),
    ("spelled", (), {"beta": 2}),
    ("spelled", (), {"beta_valeu": 2}),
    ("spelled", (), {"gamm": 2}),
    ("spelled", (), {"gammx": 2}),
    ("spelled", (), {"alph\u00e4": 2}),
    ("spelled", (), {"zzz": 2}),
    ("spelled", (), {"alpha" + "x" * 45: 2}),
    ("spelled", (), {"\ud800": 2}),
]


def three(a, b, c):
    pass


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_argument_errors_match_a_python_def(name, args, kwargs):
    native = getattr(sc, name)
    python = globals()[name]
    with pytest.raises(TypeError) as expected:
        python(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        native(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_missing_three_lists_names_like_python():
    # "'a', 'b', and 'c'" is the one multi-name form; compare with a def that has three.
    with pytest.raises(TypeError) as expected:
        three()
    assert "'a', 'b', and 'c'" in str(expected.value)
    with pytest.raises(TypeError) as got:
        sc.four()
    assert str(got.value) == str(expected.value).replace("three", "four").replace(
        "3 required positional arguments: 'a', 'b', and 'c'",
        "2 required positional arguments: 'a' and 'b'",
    )


def test_non_string_keyword_rejected():
    with pytest.raises(TypeError, match="keywords must be strings"):
        sc.collect(1, **{1: 2})


@pytest.mark.parametrize(
    "args, kwargs, bound",
    [
        ((1, 2), {}, (1, 2, None, None)),
        ((1,), {"b": 2, "d": 4}, (1, 2, None, 4)),
        ((), {"d": 4, "c": 3, "b": 2, "a": 1}, (1, 2, 3, 4)),
        ((1, 2, 3, 4), {}, (1, 2, 3, 4)),
    ],
)
def test_binding_fills_defaults_with_none(args, kwargs, bound):
    assert sc.four(*args, **kwargs) == bound


def test_kwargs_collector_keeps_order_and_extra_keys():
    assert sc.collect(1, z=3, y=2) == (1, {"z": 3, "y": 2})
    assert list(sc.collect(x=0, b=1, a=2)[1]) == ["b", "a"]


def test_function_metadata_and_signature():
    f = sc.four
    assert (f.__name__, f.__qualname__, f.__module__) == ("four", "four", "Kestrove._support_check")
    assert f.__doc__ == "Two required, two optional."
    assert sc.none.__doc__ is None
    assert inspect.signature(f) == inspect.signature(four)
    assert inspect.signature(sc.collect) == inspect.signature(collect)
    f.__annotations__["a"] = int
    assert str(inspect.signature(f)) == "(a: int, b, c=None, d=None)"
    with pytest.raises(TypeError):
        f.__name__ = 3
    assert "four(a: int, b, c=None, d=None)" in _help_text(sc)


def _help_text(obj):
    import pydoc

    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def test_plain_class_is_built_like_a_class_statement():
    cls = sc.Plain
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (
        "Plain",
        "Plain",
        "Kestrove._support_check",
    )
    assert cls.__doc__ == "A plain class."
    assert [k for k in vars(cls) if not k.startswith("__")] == ["method"]
    obj = cls()
    obj.anything = 1
    assert vars(obj) == {"anything": 1}

    class Sub(cls):
        pass

    sub = Sub()
    assert sub.method(5, k=1) == (sub, 5, {"k": 1})


def test_function_binds_as_a_method():
    obj = sc.Plain()
    bound = obj.method
    assert isinstance(bound, types.MethodType) and bound.__self__ is obj
    assert obj.method(db=1) == (obj, 1, {})
    assert sc.Plain.method(obj, 2) == (obj, 2, {})
    assert inspect.signature(bound) == inspect.signature(Plain().method)
    # Errors name the method by the running interpreter's convention and count self.
    with pytest.raises(TypeError) as expected:
        Plain().method(1, 2)
    with pytest.raises(TypeError) as got:
        obj.method(1, 2)
    assert str(got.value) == str(expected.value)


def test_function_type_cannot_be_instantiated():
    with pytest.raises(TypeError):
        sc.function_type()


def test_function_is_collected_with_its_cycle():
    # The class holds the function, the function its module: a cycle the GC must see.
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(200):
        type("Tmp", (sc.Plain,), {})
    gc.collect()
    assert len(gc.get_objects()) - before < 50


def _error_fields(error):
    return (type(error), str(error), getattr(error, "name", None),
            getattr(error, "path", None), getattr(error, "name_from", None))


def _twin(source, builtins):
    namespace = {"__builtins__": builtins}
    exec(source, namespace)
    return namespace


class _Builtins:
    float = "from a module"


@pytest.mark.parametrize(
    "builtins",
    [
        pytest.param({"float": "from a dict"}, id="dict"),
        pytest.param(_Builtins, id="module-like"),
        pytest.param({}, id="empty"),
    ],
)
def test_builtins_come_from_the_module_builtins(builtins, monkeypatch):
    if builtins is _Builtins:
        builtins = types.ModuleType("fake_builtins")
        builtins.float = "from a module"
    twin = _twin("def lookup():\n    return float\n", builtins)
    monkeypatch.setitem(vars(sc), "__builtins__", builtins)
    try:
        expected = ("value", twin["lookup"]())
    except NameError as error:
        expected = _error_fields(error)
    try:
        got = ("value", sc.lookup("float"))
    except NameError as error:
        got = _error_fields(error)
    assert got == expected


def test_builtins_are_not_the_callers():
    # Code run with no builtins of its own still calls functions that have theirs.
    python = _twin("def f():\n    return float\n", __builtins__)["f"]
    caller = {"__builtins__": {}, "native": sc.lookup, "python": python}
    exec("result = (native('float'), python())", caller)
    assert caller["result"] == (float, float)


@pytest.mark.parametrize("name", ["no_such_name_here", "n" * 250])
def test_name_error_matches_python(name):
    with pytest.raises(NameError) as expected:
        exec(name, {})
    with pytest.raises(NameError) as got:
        sc.lookup(name)
    assert _error_fields(got.value) == _error_fields(expected.value)


def _native_import(module, name):
    return sc.import_fallback("Kestrove", module, name)


class _RaisingSpec:
    @property
    def _initializing(self):
        raise RuntimeError("no flag")


class _RaisingSpecModule(types.ModuleType):
    @property
    def __spec__(self):
        raise RuntimeError("no spec")


@pytest.fixture
def plain_modules(monkeypatch):
    """Stand-in modules: no file; a __name__ that is not a text; a spec that cannot be read."""
    nofile = types.ModuleType("kv_nofile")
    oddname = types.ModuleType("kv_oddname")
    oddname.__file__ = "/nowhere/kv_oddname.py"
    badspec = _RaisingSpecModule("kv_badspec")
    badspec.__file__ = "/nowhere/kv_badspec.py"
    badflag = types.ModuleType("kv_badflag")
    badflag.__file__ = "/nowhere/kv_badflag.py"
    badflag.__spec__ = _RaisingSpec()
    for module in (nofile, oddname, badspec, badflag):
        monkeypatch.setitem(sys.modules, module.__name__, module)
    yield
    oddname.__name__ = "kv_oddname"


def _outcome(call):
    try:
        call()
    except Exception as error:  # 3.13 lets a failing spec through; earlier versions do not
        return _error_fields(error)
    return None


@pytest.mark.parametrize(
    "module, name",
    [
        ("os", "no_such_name"),
        ("json", "no_such_name"),
        ("kv_nofile", "x"),
        ("kv_oddname", "x"),
        ("kv_badspec", "x"),
        ("kv_badflag", "x"),
    ],
)
def test_import_error_matches_from_import(plain_modules, module, name):
    if module == "kv_oddname":
        sys.modules[module].__name__ = 3
    expected = _outcome(lambda: exec(f"from {module} import {name}", {}))
    assert expected is not None
    assert _outcome(lambda: _native_import(module, name)) == expected


def test_import_from_a_partly_initialised_module_says_circular(tmp_path, monkeypatch):
    (tmp_path / "kv_circular.py").write_text(
        "import Kestrove._support_check as sc\n"
        "errors = []\n"
        "for attempt in (lambda: exec('from kv_circular import later', {}),\n"
        "                lambda: sc.import_fallback('Kestrove', 'kv_circular', 'later')):\n"
        "    try:\n"
        "        attempt()\n"
        "    except ImportError as error:\n"
        "        errors.append(error)\n"
        "later = 1\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "kv_circular", raising=False)
    import kv_circular

    expected, got = kv_circular.errors
    assert "partially initialized module 'kv_circular'" in str(expected)
    assert _error_fields(got) == _error_fields(expected)
    del sys.modules["kv_circular"]


def test_lookup_reads_module_then_builtins_then_name_error():
    assert sc.lookup("len") is len
    sc.len = "shadow"
    try:
        assert sc.lookup("len") == "shadow"
    finally:
        del sc.len
    with pytest.raises(NameError) as info:
        sc.lookup("no_such_name_here")
    assert str(info.value) == "name 'no_such_name_here' is not defined"


def test_errors_cross_cpp_unchanged():
    err = KeyError("k")
    with pytest.raises(KeyError) as info:
        sc.fail(err)
    assert info.value is err
    interrupt = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        sc.fail(interrupt)


def test_error_set_aside_survives_cleanup_that_raises_and_catches():
    seen = []

    def cleanup():
        seen.append(sys.exc_info()[0])
        try:
            raise ValueError("inside cleanup")
        except ValueError:
            pass

    err = RuntimeError("original")
    with pytest.raises(RuntimeError) as info:
        sc.cleanup_keeps(err, cleanup)
    assert info.value is err
    assert seen == [None]  # no exception was pending while cleanup ran


def test_import_relative_then_absolute_with_chained_failure():
    # The probe lives in package Kestrove: "Kestrove.x" is first tried as ".x".
    import Kestrove.bi.settings as settings

    assert sc.import_fallback("Kestrove", "Kestrove.bi.settings", "home") is settings.home
    assert sc.import_fallback("Kestrove", "os", None) is os
    assert sc.import_fallback("Kestrove", "os.path", "join") is os.path.join
    with pytest.raises(ImportError) as info:
        sc.import_fallback("Kestrove", "os", "no_such_name")
    assert str(info.value).startswith("cannot import name 'no_such_name' from 'os'")
    assert isinstance(info.value.__context__, ImportError)
    with pytest.raises(ModuleNotFoundError) as info:
        sc.import_fallback("Kestrove", "no_such_module_xyz", None)
    assert info.value.name == "no_such_module_xyz"
    assert "Kestrove.no_such_module_xyz" in str(info.value.__context__)


ANNOTATION_CHANGES = [
    ("del", None),
    ("set", None),
    ("set", {"a": int}),
    ("set", 3),
    ("set", [("a", int)]),
]


@pytest.mark.parametrize("how, value", ANNOTATION_CHANGES)
def test_annotations_can_be_replaced_and_deleted_like_a_def(how, value):
    def outcome(f):
        try:
            if how == "del":
                del f.__annotations__
            else:
                f.__annotations__ = value
        except TypeError as error:
            return ("error", str(error))
        return ("ok", dict(f.__annotations__), f.__annotations__ is f.__annotations__)

    def twin(a, b, c=None, d=None):
        pass

    native = sc.make_fresh_function()
    native.__annotations__["a"] = str
    twin.__annotations__["a"] = str
    assert outcome(native) == outcome(twin)


def test_functions_take_attributes_and_weak_references():
    import weakref

    f = sc.make_fresh_function()
    assert vars(f) == {}
    f.marker = 1
    f.__dict__["other"] = 2
    assert (f.marker, vars(f)) == (1, {"marker": 1, "other": 2})
    del f.marker
    with pytest.raises(AttributeError):
        f.marker
    with pytest.raises(TypeError) as got:
        f.__dict__ = 3
    with pytest.raises(TypeError) as expected:
        four.__dict__ = 3
    assert str(got.value) == str(expected.value)
    ref = weakref.ref(f)
    assert ref() is f
    del f
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("get", [lambda: sc.four, lambda: sc.Plain.method])
def test_functions_copy_and_pickle_by_qualified_name(get):
    import copy
    import pickle

    f = get()
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.deepcopy([f, {"k": f}]) == [f, {"k": f}]


# --- reading values and running Python's operations -------------------------------------------

DIGITS = list(range(10))


@pytest.mark.parametrize("seq, lo, hi", [
    (DIGITS, 2, 5), (DIGITS, 5, 2), (DIGITS, 0, 100), (DIGITS, 3, 2**70), (DIGITS, -3, None),
    (DIGITS, -2**70, 4), ([], 0, 3), (tuple(DIGITS), 1, 4), ("kestrove", 2, 5), (DIGITS, True, 3),
])
def test_slice_is_pythons(seq, lo, hi):
    got = sc.slice_of(seq, lo, hi)
    assert (type(got), got) == (type(seq), seq[lo:hi])
    if type(seq) is list:
        assert got is not seq


def test_slice_raises_what_python_raises():
    with pytest.raises(TypeError) as expected:
        DIGITS["a":2]
    with pytest.raises(TypeError) as got:
        sc.slice_of(DIGITS, "a", 2)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("range_fn, bound, counted", [
    (range, 5, True), (range, 0, True), (range, -3, True), (range, True, False), (range, 3.0, None),
    (lambda n: ["a", n], 7, False), (lambda n: iter([2, 1]), 7, False),
])
def test_range_loop_gives_what_a_for_loop_gives(range_fn, bound, counted):
    try:
        expected = list(range_fn(bound))
    except TypeError as error:
        with pytest.raises(TypeError, match=re.escape(str(error))):
            sc.range_values(range_fn, bound)
        return
    assert sc.range_values(range_fn, bound) == (expected, counted)


def test_double_buffers_are_read_in_place_and_other_layouts_not():
    import array

    numpy = pytest.importorskip("numpy")
    values = [0.5, -1.25, 3.0, float("inf")]
    wide = numpy.array(values * 2, dtype=numpy.float64)
    assert sc.buffer_doubles(array.array("d", values)) == values
    assert sc.buffer_doubles(wide[::2]) == values[::2] * 2
    assert sc.buffer_doubles(wide.astype(">f8" if sys.byteorder == "little" else "<f8")) is None
    others = (array.array("q", [1, 2]), numpy.zeros((2, 2)), numpy.array(values, dtype=numpy.float32), b"12345678")
    for other in others + (values, None):
        assert sc.buffer_doubles(other) is None


@pytest.mark.parametrize("value, expected", [
    (5, 5), (-2**63, -2**63), (2**63 - 1, 2**63 - 1), (2**63, None), (-2**63 - 1, None), (True, None),
    (5.0, None), ("5", None),
])
def test_small_int_reads_exact_ints_within_64_bits(value, expected):
    assert sc.small_int_of(value) == expected


class SameLayout(float):
    __slots__ = ()  # a float's size, but a class of Python's: its constructor is free to differ


@pytest.mark.parametrize("kind", ["float", "numpy.float64", "float subclass", "numpy.float32", "int", "bool"])
def test_doubles_are_boxed_as_float_or_a_float_type_that_adds_nothing(kind):
    numpy = pytest.importorskip("numpy")
    item = {"float": 2.5, "numpy.float64": numpy.float64(2.5), "float subclass": SameLayout(2.5),
            "numpy.float32": numpy.float32(2.5), "int": 2, "bool": True}[kind]
    for x in (-0.0, 0.1, -1e308, float("inf")):
        boxed = sc.box_as(item, x)
        if kind not in ("float", "numpy.float64"):
            assert boxed is None
            continue
        assert type(boxed) is type(item)
        assert struct.pack("<d", boxed) == struct.pack("<d", x)
        assert boxed == type(item)(x) and repr(boxed) == repr(type(item)(x))
    assert numpy.isnan(sc.box_as(numpy.float64(1.0), float("nan")))
