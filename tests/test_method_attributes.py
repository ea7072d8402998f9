"""The attributes of the method objects of DatabaseConnector and AgentRunner, their
descriptor binding and type, pickling, weak references and collection.
"""

import ast
import gc
import inspect
import pickle
import pydoc
import textwrap
import types
import warnings

import pytest

import quorvalentiscade
from helpers import TESTS, Agent, CreateSqlAgent, load_twin, result_of, run_python
from method_objects import (AASK, ARI, ARUN, ASK, CON, DCI, GDB, METHOD_KEYS, METHODS, RUN,
                            ZERO_SHOT, KeyName, binding_entry, method)
from quorvalentiscade import AgentRunner, DatabaseConnector
from source_lines import FILE

LLM, TOOLKIT = object(), object()


# ---- attributes --------------------------------------------------------------------------------

READS = [
    # key, __name__, __qualname__, __defaults__, __kwdefaults__, argcount, keyword-only count,
    # varnames (the first line is the def line of binding_entry)
    (DCI, "__init__", "DatabaseConnector.__init__", (None, None, None, None),
     {"read_only": False, "statement_timeout": None, "tls": None, "max_rows": None}, 5, 4,
     ("self", "db_user", "db_password", "db_host", "db_name", "read_only", "statement_timeout",
      "tls", "max_rows")),
    (CON, "connect", "DatabaseConnector.connect", None, None, 1, 0, ("self", "e")),
    (GDB, "getdbinstance", "DatabaseConnector.getdbinstance", None, None, 1, 0, ("self", "e")),
    (ARI, "__init__", "AgentRunner.__init__", (True, ZERO_SHOT), None, 5, 0,
     ("self", "llm", "toolkit", "verbose", "agent_type", "e")),
    (RUN, "run", "AgentRunner.run", None, None, 2, 0, ("self", "query")),
    (ASK, "ask", "AgentRunner.ask", None, {"max_steps": None, "time_limit": None}, 2, 2,
     ("self", "question", "max_steps", "time_limit")),
    (ARUN, "arun", "AgentRunner.arun", None, None, 2, 0, ("self", "query")),
    (AASK, "aask", "AgentRunner.aask", None, {"max_steps": None, "time_limit": None}, 2, 2,
     ("self", "question", "max_steps", "time_limit")),
]


@pytest.mark.parametrize("key, name, qualname, defaults, kwdefaults, argcount, kwonly, varnames",
                         [pytest.param(*r, id=r[0]) for r in READS])
def test_attribute_reads(key, name, qualname, defaults, kwdefaults, argcount, kwonly, varnames):
    m = method(key)
    assert (m.__name__, m.func_name) == (name, name)
    assert m.__qualname__ == qualname
    assert m.__module__ == "quorvalentiscade"
    assert isinstance(m.__doc__, str) and m.func_doc is m.__doc__
    assert m.__globals__ is vars(quorvalentiscade) and m.func_globals is m.__globals__
    assert m.__closure__ is None and m.func_closure is None
    assert isinstance(m.__dict__, dict) and m.func_dict is m.__dict__
    assert m.__annotations__ == {}
    assert m._is_coroutine is False
    assert m.__defaults__ == defaults and m.func_defaults == defaults
    if defaults is not None:
        assert all(a is b for a, b in zip(m.__defaults__, defaults))
    assert m.__kwdefaults__ == kwdefaults
    if kwdefaults is not None:
        assert list(m.__kwdefaults__) == list(kwdefaults)
        assert all(m.__kwdefaults__[k] is v for k, v in kwdefaults.items())

    code = m.__code__
    assert m.func_code is code
    assert (code.co_argcount, code.co_varnames, code.co_filename, code.co_firstlineno,
            code.co_name) == (argcount, varnames, FILE, binding_entry(key).line, name)
    assert (code.co_kwonlyargcount, code.co_posonlyargcount) == (kwonly, 0)
    assert code.co_nlocals == len(varnames)
    assert code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS) == 0


@pytest.mark.parametrize("target, expected", [
    pytest.param(DatabaseConnector.__init__,
                 "(self, db_user=None, db_password=None, db_host=None, db_name=None, *, "
                 "read_only=False, statement_timeout=None, tls=None, max_rows=None)",
                 id="DatabaseConnector.__init__"),
    pytest.param(DatabaseConnector.connect, "(self)", id="DatabaseConnector.connect"),
    pytest.param(DatabaseConnector.getdbinstance, "(self)", id="DatabaseConnector.getdbinstance"),
    pytest.param(AgentRunner.__init__,
                 f"(self, llm, toolkit, verbose=True, agent_type={ZERO_SHOT!r})",
                 id="AgentRunner.__init__"),
    pytest.param(AgentRunner.run, "(self, query)", id="AgentRunner.run"),
    pytest.param(AgentRunner.ask, "(self, question, *, max_steps=None, time_limit=None)",
                 id="AgentRunner.ask"),
    pytest.param(DatabaseConnector,
                 "(db_user=None, db_password=None, db_host=None, db_name=None, *, "
                 "read_only=False, statement_timeout=None, tls=None, max_rows=None)",
                 id="DatabaseConnector-class"),
    pytest.param(AgentRunner, f"(llm, toolkit, verbose=True, agent_type={ZERO_SHOT!r})",
                 id="AgentRunner-class"),
    pytest.param(DatabaseConnector().connect, "()", id="bound-connect"),
])
def test_signature(target, expected):
    assert str(inspect.signature(target)) == expected


def test_signatures_and_defaults_match_the_plain_twin():
    twin = load_twin()
    for cls in ("DatabaseConnector", "AgentRunner"):
        for name, plain in vars(getattr(twin, cls)).items():
            if not inspect.isfunction(plain):
                continue
            m = vars(getattr(quorvalentiscade, cls))[name]
            assert inspect.signature(m) == inspect.signature(plain), (cls, name)
            assert m.__kwdefaults__ == plain.__kwdefaults__, (cls, name)
            assert m.__code__.co_kwonlyargcount == plain.__code__.co_kwonlyargcount


@pytest.mark.parametrize("attr, label", [
    pytest.param("__name__", "__name__", id="__name__"),
    pytest.param("func_name", "__name__", id="func_name"),
    pytest.param("__qualname__", "__qualname__", id="__qualname__"),
])
def test_string_attributes(attr, label, restore_methods):
    m = DatabaseConnector.getdbinstance
    alias = {"__name__": "func_name", "func_name": "__name__"}.get(attr, attr)
    new = KeyName("renamed")
    setattr(m, attr, new)
    assert getattr(m, attr) is new and getattr(m, alias) is new
    message = f"^{label} must be set to a string object$"
    for bad in (None, 1, b"bytes"):
        with pytest.raises(TypeError, match=message):
            setattr(m, attr, bad)
    with pytest.raises(TypeError, match=message):
        delattr(m, attr)
    assert getattr(m, attr) is new


def test_module_attribute(restore_methods):
    m = DatabaseConnector.connect
    marker = object()
    m.__module__ = marker
    assert m.__module__ is marker
    del m.__module__
    assert m.__module__ is None


# The classes of the type information, each with the first paragraph of its docstring and of
# each of its methods' (their runtime docstrings are those summaries, whitespace aside).
STUBS = TESTS.parent / "stubs" / "quorvalentiscade-stubs" / "__init__.pyi"


def summary(node) -> str:
    return " ".join(ast.get_docstring(node).split("\n\n")[0].split())


STUB_CLASSES = {
    node.name: (summary(node), {item.name: summary(item) for item in node.body
                                if isinstance(item, ast.FunctionDef)})
    for node in ast.parse(STUBS.read_text()).body if isinstance(node, ast.ClassDef)
}


@pytest.mark.parametrize("name", STUB_CLASSES)
def test_classes_and_methods_carry_the_stubs_summaries_into_help(name):
    cls = getattr(quorvalentiscade, name)
    class_summary, method_summaries = STUB_CLASSES[name]
    assert cls.__doc__ == class_summary
    assert {m: vars(cls)[m].__doc__ for m in method_summaries} == method_summaries
    shown = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    for text in (class_summary, *method_summaries.values()):
        assert text in shown


@pytest.mark.parametrize("attr", ["__doc__", "func_doc"])
def test_doc_attribute(attr, restore_methods):
    m = AgentRunner.run
    other = "func_doc" if attr == "__doc__" else "__doc__"
    marker = object()
    setattr(m, attr, marker)
    assert getattr(m, attr) is marker and getattr(m, other) is marker
    delattr(m, attr)
    assert getattr(m, attr) is None and getattr(m, other) is None


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("attr", ["__dict__", "func_dict"])
def test_dict_attribute(attr, restore_methods):
    m = DatabaseConnector.connect
    m.tag = "tagged"
    assert getattr(m, attr)["tag"] == "tagged"
    replacement = DictSubclass(other=1)
    setattr(m, attr, replacement)
    assert m.__dict__ is replacement and m.func_dict is replacement
    assert m.other == 1
    assert not hasattr(m, "tag")
    for bad in (None, [("a", 1)], types.MappingProxyType({})):
        with pytest.raises(TypeError, match="^setting function's dictionary to a non-dict$"):
            setattr(m, attr, bad)
    with pytest.raises(TypeError, match="^function's dictionary may not be deleted$"):
        delattr(m, attr)
    assert m.__dict__ is replacement


@pytest.mark.parametrize("attr", [
    "__globals__", "func_globals", "__closure__", "func_closure", "__code__", "func_code",
    "_is_coroutine",
])
def test_read_only_attributes(attr):
    m = DatabaseConnector.__init__
    before = getattr(m, attr)
    with pytest.raises(AttributeError):
        setattr(m, attr, None)
    with pytest.raises(AttributeError):
        delattr(m, attr)
    assert getattr(m, attr) is before
    assert attr not in m.__dict__


class TupleSubclass(tuple):
    pass


DEFAULTS_WRITES = [
    pytest.param("__defaults__", TupleSubclass((1, 2)), [1, 2],
                 "__defaults__ must be set to a tuple object", id="__defaults__"),
    pytest.param("func_defaults", (1, 2), {"a": 1},
                 "__defaults__ must be set to a tuple object", id="func_defaults"),
    pytest.param("__kwdefaults__", DictSubclass(a=1), (("a", 1),),
                 "__kwdefaults__ must be set to a dict object", id="__kwdefaults__"),
]


def _warning_text(attr):
    field = "__kwdefaults__" if attr == "__kwdefaults__" else "__defaults__"
    return (f"changes to function.{field} will not currently affect the values used in "
            "function calls")


@pytest.mark.parametrize("key", [DCI, ARI, CON])
@pytest.mark.parametrize("attr, good, bad, type_error", DEFAULTS_WRITES)
def test_defaults_writes(key, attr, good, bad, type_error, restore_methods):
    m = method(key)
    before = getattr(m, attr)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match=f"^{type_error}$"):
            setattr(m, attr, bad)
        assert caught == []  # the type check comes before the warning
        assert getattr(m, attr) == before

        setattr(m, attr, good)
    assert getattr(m, attr) is good
    [warning] = caught
    assert warning.category is RuntimeWarning
    assert str(warning.message) == _warning_text(attr)
    assert warning.filename == __file__  # stack level 1: the assigning frame

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        setattr(m, attr, None)
    assert getattr(m, attr) is None
    assert [str(w.message) for w in caught] == [_warning_text(attr)]

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        setattr(m, attr, good)
        delattr(m, attr)
    assert getattr(m, attr) is None


@pytest.mark.parametrize("attr, value", [
    pytest.param("__defaults__", ("x",), id="__defaults__"),
    pytest.param("func_defaults", ("x",), id="func_defaults"),
    pytest.param("__kwdefaults__", {"verbose": False}, id="__kwdefaults__"),
])
def test_defaults_warning_as_error_keeps_value(attr, value, restore_methods):
    m = AgentRunner.__init__
    before = getattr(m, attr)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning) as excinfo:
            setattr(m, attr, value)
    assert str(excinfo.value) == _warning_text(attr)
    assert getattr(m, attr) == before


def test_defaults_assignment_does_not_change_binding(restore_methods, monkeypatch, capsys):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        DatabaseConnector.__init__.__defaults__ = ("u", "p", "h", "n")
        AgentRunner.__init__.__defaults__ = (False, "other kind")
        AgentRunner.__init__.__kwdefaults__ = {"verbose": False, "agent_type": "other kind"}
    assert DatabaseConnector.__init__.__defaults__ == ("u", "p", "h", "n")
    assert AgentRunner.__init__.__defaults__ == (False, "other kind")

    connector = DatabaseConnector()
    assert (connector.db_user, connector.db_password, connector.db_host, connector.db_name) == (
        None, None, None, None)

    factory = CreateSqlAgent(result=Agent("agent double"))
    monkeypatch.setattr(quorvalentiscade, "create_sql_agent", factory)
    runner = AgentRunner(LLM, TOOLKIT)
    assert runner.verbose is True and runner.agent_type is ZERO_SHOT
    [(_, agent_kwargs)] = factory.calls
    assert agent_kwargs["verbose"] is True and agent_kwargs["agent_type"] is ZERO_SHOT
    assert capsys.readouterr().out == "Agent runner instance: <agent double>\n"


def test_annotations_attribute(restore_methods):
    m = DatabaseConnector.connect
    first = m.__annotations__
    assert first == {} and m.__annotations__ is first  # made once, then kept
    ann = DictSubclass(self="DatabaseConnector")
    m.__annotations__ = ann
    assert m.__annotations__ is ann
    for bad in ([], "x", (("a", 1),)):
        with pytest.raises(TypeError, match="^__annotations__ must be set to a dict object$"):
            m.__annotations__ = bad
    assert m.__annotations__ is ann
    m.__annotations__ = None
    fresh = m.__annotations__
    assert fresh == {} and fresh is not ann
    fresh["x"] = 1
    del m.__annotations__
    assert m.__annotations__ == {}


def test_arbitrary_attributes_live_in_dict(restore_methods):
    m = AgentRunner.run
    m.note = "hello"
    assert m.__dict__["note"] == "hello"
    m.__dict__["other"] = 2
    assert m.other == 2
    del m.note
    assert "note" not in m.__dict__


@pytest.mark.parametrize("key", METHOD_KEYS)
def test_reduce_and_repr_follow_qualname(key, restore_methods):
    m = method(key)
    assert m.__reduce__() == key
    assert m.__reduce__(1, "ignored") == key
    assert repr(m) == f"<function {key} at {hex(id(m))}>"
    m.__qualname__ = "Elsewhere.moved"
    assert m.__reduce__() == "Elsewhere.moved"
    assert repr(m) == f"<function Elsewhere.moved at {hex(id(m))}>"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("key", METHOD_KEYS)
def test_pickle_round_trips_to_the_same_object(key, protocol):
    m = method(key)
    assert pickle.loads(pickle.dumps(m, protocol)) is m


# ---- descriptor binding and the type -----------------------------------------------------------


@pytest.mark.parametrize("key", METHOD_KEYS)
def test_binding_through_instance_and_class(key):
    cls, attr, _ = METHODS[key]
    m = vars(cls)[attr]
    assert getattr(cls, attr) is m
    assert m.__get__(None, cls) is m
    instance = object.__new__(cls)
    bound = getattr(instance, attr)
    assert type(bound) is types.MethodType
    assert bound.__func__ is m and bound.__self__ is instance
    assert m.__get__(instance, cls) == bound


def test_method_type_name():
    method_type = type(DatabaseConnector.connect)
    assert (method_type.__name__, method_type.__qualname__, method_type.__module__) == (
        "function", "function", "quorvalentiscade")
    assert repr(method_type) == "<class 'quorvalentiscade.function'>"


def test_method_type_cannot_be_instantiated():
    method_type = type(DatabaseConnector.connect)
    assert all(type(method(k)) is method_type for k in METHOD_KEYS)
    with pytest.raises(TypeError):
        method_type()
    with pytest.raises(TypeError):
        object.__new__(method_type)

    class Derived(method_type):
        pass

    with pytest.raises(TypeError):
        Derived()


def test_traversal_reports_every_owned_reference(restore_methods):
    m = AgentRunner.__init__
    marks = {name: object() for name in ("module", "doc")}
    m.__module__ = marks["module"]
    m.__doc__ = marks["doc"]
    ann = {"llm": "model"}
    m.__annotations__ = ann
    m.extra = 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        m.__kwdefaults__ = kwdefaults = {"verbose": True}
        m.__defaults__ = defaults = (True, "reported only")
    owned = {
        "module": marks["module"], "doc": marks["doc"], "dict": m.__dict__,
        "name": m.__name__, "qualname": m.__qualname__, "globals": m.__globals__,
        "code": m.__code__, "defaults": defaults, "kwdefaults": kwdefaults,
        "annotations": ann, "coroutine marker": m._is_coroutine,
        "stored default": ZERO_SHOT,  # held directly, not only through the defaults tuple
    }
    referents = gc.get_referents(m)
    missing = [name for name, obj in owned.items() if not any(r is obj for r in referents)]
    assert missing == []


# ---- weak references and collection, in a fresh interpreter ------------------------------------

FRESH_PROCESS = textwrap.dedent("""
    import gc, json, sys, warnings, weakref
    warnings.simplefilter("ignore")
    import quorvalentiscade as q

    report = {}

    # Reading __kwdefaults__ first still fills __defaults__ from the builder.
    init = q.AgentRunner.__init__
    report["kwdefaults first"] = repr(init.__kwdefaults__)
    zero = q.AgentType.ZERO_SHOT_REACT_DESCRIPTION
    report["defaults after"] = init.__defaults__ == (True, zero) and init.__defaults__[1] is zero
    del init, zero

    def take(cls, name):
        # The class namespace holds the only reference; hand it to the caller.
        m = vars(cls)[name]
        delattr(cls, name)
        return m

    held = weakref.ref(q.DatabaseConnector.connect)
    gc.collect()
    report["held by class stays alive"] = held() is q.DatabaseConnector.connect

    class Marker:
        pass

    class MarkerStr(str):
        pass

    m = take(q.DatabaseConnector, "getdbinstance")
    owned = {
        "__name__": MarkerStr("renamed"), "__qualname__": MarkerStr("Elsewhere.renamed"),
        "__module__": Marker(), "__doc__": Marker(), "__dict__ entry": Marker(),
        "__annotations__ entry": Marker(), "__defaults__ entry": Marker(),
        "__kwdefaults__ entry": Marker(),
    }
    m.__name__ = owned["__name__"]
    m.__qualname__ = owned["__qualname__"]
    m.__module__ = owned["__module__"]
    m.__doc__ = owned["__doc__"]
    m.extra = owned["__dict__ entry"]
    m.__annotations__ = {"return": owned["__annotations__ entry"]}
    m.__defaults__ = (owned["__defaults__ entry"],)
    m.__kwdefaults__ = {"x": owned["__kwdefaults__ entry"]}
    owned_refs = {label: weakref.ref(obj) for label, obj in owned.items()}
    del owned
    calls = []
    ref = weakref.ref(m, lambda r: calls.append(r))
    report["alive while referenced"] = ref() is m
    del m
    report["dead once released"] = ref() is None
    report["callback ran"] = len(calls) == 1 and calls[0] is ref
    report["still held after release"] = sorted(
        label for label, r in owned_refs.items() if r() is not None)

    def through_dict(m):
        m.__dict__["me"] = m

    def through_annotations(m):
        m.__annotations__ = {"return": m}

    def through_defaults(m):
        m.__defaults__ = (m,)

    def through_kwdefaults(m):
        m.__kwdefaults__ = {"me": m}

    zero = q.AgentType.ZERO_SHOT_REACT_DESCRIPTION
    for label, cls, name, close in [
        ("__dict__", q.DatabaseConnector, "__init__", through_dict),
        ("__annotations__", q.DatabaseConnector, "connect", through_annotations),
        ("__defaults__", q.AgentRunner, "run", through_defaults),
        ("__kwdefaults__", q.AgentRunner, "__init__", through_kwdefaults),
    ]:
        m = take(cls, name)
        m.__defaults__ = None  # AgentRunner.__init__ then holds its stored default alone
        close(m)
        ref = weakref.ref(m)
        del m
        survives_release = ref() is not None
        zero_refs = sys.getrefcount(zero)
        gc.collect()
        report["cycle " + label] = [survives_release, ref() is None]
        report["stored default released " + label] = zero_refs - sys.getrefcount(zero)

    report["garbage"] = len(gc.garbage)
    print(json.dumps(report))
""")


@pytest.fixture(scope="module")
def fresh_process_report():
    return result_of(run_python(FRESH_PROCESS))


@pytest.mark.fresh_process
def test_defaults_builder_fills_both_fields_whichever_is_read_first(fresh_process_report):
    assert fresh_process_report["kwdefaults first"] == "None"
    assert fresh_process_report["defaults after"] is True


@pytest.mark.fresh_process
def test_weak_reference_dies_with_the_object_and_its_fields_are_released(fresh_process_report):
    report = fresh_process_report
    assert report["held by class stays alive"] is True
    assert report["alive while referenced"] is True
    assert report["dead once released"] is True
    assert report["callback ran"] is True
    assert report["still held after release"] == []


@pytest.mark.fresh_process
@pytest.mark.parametrize("field",
                         ["__dict__", "__annotations__", "__defaults__", "__kwdefaults__"])
def test_reference_cycle_is_collected(field, fresh_process_report):
    # [kept alive by the cycle after the last outside reference went, gone after gc.collect()]
    assert fresh_process_report["cycle " + field] == [True, True]
    # only AgentRunner.__init__ (the __kwdefaults__ cycle) holds a stored default
    released = 1 if field == "__kwdefaults__" else 0
    assert fresh_process_report["stored default released " + field] == released
    assert fresh_process_report["garbage"] == 0
