"""The method objects of DatabaseConnector and AgentRunner: argument binding through both call
entries, the attribute table, descriptor binding, pickling, weak references and GC.

The five method objects are shared by the whole session: every test that changes one of their
attributes uses the `restore_methods` fixture, which puts everything back afterwards.
"""

import ctypes
import gc
import inspect
import json
import pickle
import subprocess
import sys
import textwrap
import traceback
import types
import warnings
import weakref

import pytest

import quorvalentiscade
from quorvalentiscade import AgentRunner, DatabaseConnector

BASE_FILE = "quorvalentiscade/base.py"
ZERO_SHOT = quorvalentiscade.AgentType.ZERO_SHOT_REACT_DESCRIPTION

# key -> (class, attribute, traceback entry of a binding failure: file, def line, function)
METHODS = {
    "DatabaseConnector.__init__": (
        DatabaseConnector, "__init__",
        ("quorvalentiscade/base.py", 17, "quorvalentiscade.DatabaseConnector.__init__")),
    "DatabaseConnector.connect": (
        DatabaseConnector, "connect",
        ("quorvalentiscade/base.py", 25, "quorvalentiscade.DatabaseConnector.connect")),
    "DatabaseConnector.getdbinstance": (
        DatabaseConnector, "getdbinstance",
        ("quorvalentiscade/base.py", 42, "quorvalentiscade.DatabaseConnector.getdbinstance")),
    "AgentRunner.__init__": (
        AgentRunner, "__init__",
        ("quorvalentiscade/base.py", 56, "quorvalentiscade.AgentRunner.__init__")),
    "AgentRunner.run": (
        AgentRunner, "run",
        ("quorvalentiscade/base.py", 83, "quorvalentiscade.AgentRunner.run")),
}
METHOD_KEYS = list(METHODS)


def method(key):
    cls, attr, _ = METHODS[key]
    return vars(cls)[attr]


def entry_of(key):
    return METHODS[key][2]


def last_entry(excinfo):
    frame = traceback.extract_tb(excinfo.tb)[-1]
    return (frame.filename, frame.lineno, frame.name)


def own_entries(excinfo):
    return [f for f in traceback.extract_tb(excinfo.tb) if f.filename == BASE_FILE]


# ---- the two call entries --------------------------------------------------------------------


def call_vectorcall(m, args, kwargs):
    return m(*args) if kwargs is None else m(*args, **kwargs)


def call_tp_call(m, args, kwargs):
    tp_call = type(m).__call__
    return tp_call(m, *args) if kwargs is None else tp_call(m, *args, **kwargs)


ENTRIES = [
    pytest.param(call_vectorcall, id="vectorcall"),
    pytest.param(call_tp_call, id="tp_call"),
]


class _Me:
    """Placeholder in a case table for a fresh instance of the method's class."""

    def __repr__(self):
        return "ME"


ME = _Me()


def fresh_instance(key):
    cls = METHODS[key][0]
    return object.__new__(cls)


def materialize(args, kwargs, me):
    args = tuple(me if a is ME else a for a in args)
    if kwargs is not None:
        kwargs = {k: (me if v is ME else v) for k, v in kwargs.items()}
    return args, kwargs


class RaisingEqName(str):
    """A keyword name whose equality test with a parameter name raises."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("comparing a keyword name failed")


class KeyName(str):
    """A str subclass keyword name that compares like its text."""

    __hash__ = str.__hash__


def fresh_str(text):
    """An equal but not interned copy of `text`."""
    return "".join(list(text))


class EchoAgent:
    def run(self, query):
        return ("answer", query)


class AgentDouble:
    def __str__(self):
        return "<agent double>"


class AgentFactory:
    """Stands in for create_sql_agent and records how it was called."""

    def __init__(self):
        self.calls = []
        self.agent = AgentDouble()

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.agent


# ---- binding failures: every wording, number, suffix and given count --------------------------

DCI, CON, GDB, ARI, RUN = METHOD_KEYS

FAILURES = [
    # DatabaseConnector.__init__: 1 required, 5 at most
    ("dc-init-no-args", DCI, (), None,
     "__init__() takes at least 1 positional argument (0 given)"),
    ("dc-init-six-positional", DCI, (ME, 1, 2, 3, 4, 5), None,
     "__init__() takes at most 5 positional arguments (6 given)"),
    ("dc-init-six-positional-with-keyword", DCI, (ME, 1, 2, 3, 4, 5), {"db_user": "u"},
     "__init__() takes at most 5 positional arguments (6 given)"),
    ("dc-init-six-positional-keywords-not-looked-at", DCI, (ME, 1, 2, 3, 4, 5),
     {RaisingEqName("db_name"): "n", "bogus": 1},
     "__init__() takes at most 5 positional arguments (6 given)"),
    ("dc-init-self-missing-with-keyword", DCI, (), {"db_user": "u"},
     "__init__() takes at least 1 positional argument (0 given)"),
    ("dc-init-self-twice", DCI, (ME,), {"self": ME},
     "__init__() got multiple values for keyword argument 'self'"),
    ("dc-init-user-twice", DCI, (ME, "u"), {"db_user": "v"},
     "__init__() got multiple values for keyword argument 'db_user'"),
    ("dc-init-unexpected", DCI, (ME,), {"port": 3306},
     "__init__() got an unexpected keyword argument 'port'"),
    ("dc-init-unexpected-after-known", DCI, (ME,), {"db_name": "n", "db_port": 1},
     "__init__() got an unexpected keyword argument 'db_port'"),
    ("dc-init-unexpected-after-non-interned-known", DCI, (ME,),
     {fresh_str("db_host"): "h", KeyName("db_name"): "n", "port": 1},
     "__init__() got an unexpected keyword argument 'port'"),
    # connect / getdbinstance: exactly 1
    ("connect-no-args", CON, (), None,
     "connect() takes exactly 1 positional argument (0 given)"),
    ("connect-two-positional", CON, (ME, ME), None,
     "connect() takes exactly 1 positional argument (2 given)"),
    ("connect-two-positional-with-keyword", CON, (ME, ME), {"self": ME},
     "connect() takes exactly 1 positional argument (2 given)"),
    ("connect-self-missing-beats-unexpected", CON, (), {"x": 1},
     "connect() takes exactly 1 positional argument (0 given)"),
    ("connect-self-twice", CON, (ME,), {"self": ME},
     "connect() got multiple values for keyword argument 'self'"),
    ("connect-local-name-is-no-parameter", CON, (ME,), {"e": 1},
     "connect() got an unexpected keyword argument 'e'"),
    ("connect-first-offending-key-unexpected", CON, (ME,), {"alpha": 1, "self": ME},
     "connect() got an unexpected keyword argument 'alpha'"),
    ("connect-first-offending-key-twice", CON, (ME,), {"self": ME, "alpha": 1},
     "connect() got multiple values for keyword argument 'self'"),
    ("getdbinstance-no-args", GDB, (), None,
     "getdbinstance() takes exactly 1 positional argument (0 given)"),
    ("getdbinstance-two-positional", GDB, (ME, ME), None,
     "getdbinstance() takes exactly 1 positional argument (2 given)"),
    ("getdbinstance-self-twice", GDB, (ME,), {"self": ME},
     "getdbinstance() got multiple values for keyword argument 'self'"),
    ("getdbinstance-unexpected", GDB, (ME,), {"db": None},
     "getdbinstance() got an unexpected keyword argument 'db'"),
    # AgentRunner.__init__: 3 required, 5 at most
    ("ar-init-no-args", ARI, (), None,
     "__init__() takes at least 3 positional arguments (0 given)"),
    ("ar-init-self-only", ARI, (ME,), None,
     "__init__() takes at least 3 positional arguments (1 given)"),
    ("ar-init-two-positional", ARI, (ME, "llm"), None,
     "__init__() takes at least 3 positional arguments (2 given)"),
    ("ar-init-six-positional", ARI, (ME, "llm", "tk", True, "type", "extra"), None,
     "__init__() takes at most 5 positional arguments (6 given)"),
    ("ar-init-six-positional-with-keyword", ARI, (ME, "llm", "tk", True, "type", "extra"),
     {"verbose": False},
     "__init__() takes at most 5 positional arguments (6 given)"),
    ("ar-init-toolkit-missing", ARI, (ME,), {"llm": "llm"},
     "__init__() takes at least 3 positional arguments (2 given)"),
    ("ar-init-llm-missing", ARI, (ME,), {"toolkit": "tk"},
     "__init__() takes at least 3 positional arguments (1 given)"),
    ("ar-init-llm-missing-self-by-keyword", ARI, (), {"self": ME, "toolkit": "tk"},
     "__init__() takes at least 3 positional arguments (1 given)"),
    ("ar-init-toolkit-missing-self-by-keyword", ARI, (), {"self": ME, "llm": "llm"},
     "__init__() takes at least 3 positional arguments (2 given)"),
    ("ar-init-self-missing", ARI, (), {"llm": "llm", "toolkit": "tk"},
     "__init__() takes at least 3 positional arguments (0 given)"),
    ("ar-init-toolkit-missing-beats-unexpected", ARI, (ME, "llm"), {"model": "m"},
     "__init__() takes at least 3 positional arguments (2 given)"),
    ("ar-init-llm-twice", ARI, (ME, "llm", "tk"), {"llm": "other"},
     "__init__() got multiple values for keyword argument 'llm'"),
    ("ar-init-unexpected", ARI, (ME, "llm", "tk"), {"model": "m"},
     "__init__() got an unexpected keyword argument 'model'"),
    ("ar-init-unexpected-after-all-keywords", ARI, (ME,),
     {"llm": "llm", "toolkit": "tk", "verbose": False, "agent_type": "t", "model": "m"},
     "__init__() got an unexpected keyword argument 'model'"),
    # AgentRunner.run: exactly 2
    ("run-no-args", RUN, (), None,
     "run() takes exactly 2 positional arguments (0 given)"),
    ("run-self-only", RUN, (ME,), None,
     "run() takes exactly 2 positional arguments (1 given)"),
    ("run-three-positional", RUN, (ME, "q", "q"), None,
     "run() takes exactly 2 positional arguments (3 given)"),
    ("run-only-self-by-keyword", RUN, (), {"self": ME},
     "run() takes exactly 2 positional arguments (1 given)"),
    ("run-self-missing", RUN, (), {"query": "q"},
     "run() takes exactly 2 positional arguments (0 given)"),
    ("run-query-missing-beats-unexpected", RUN, (ME,), {"question": "q"},
     "run() takes exactly 2 positional arguments (1 given)"),
    ("run-query-twice", RUN, (ME, "q"), {"query": "q2"},
     "run() got multiple values for keyword argument 'query'"),
    ("run-self-twice", RUN, (ME, "q"), {"self": ME},
     "run() got multiple values for keyword argument 'self'"),
    ("run-self-twice-non-interned", RUN, (ME, "q"), {fresh_str("self"): ME},
     "run() got multiple values for keyword argument 'self'"),
    ("run-unexpected", RUN, (ME, "q"), {"verbose": 1},
     "run() got an unexpected keyword argument 'verbose'"),
]


def _failure_params():
    for case_id, key, args, kwargs, message in FAILURES:
        yield pytest.param(key, args, kwargs, message, id=case_id)
        if kwargs is None:  # a present but empty keyword dict gives the same result
            yield pytest.param(key, args, {}, message, id=case_id + "+empty-kwargs")


@pytest.mark.parametrize("call", ENTRIES)
@pytest.mark.parametrize("key, args, kwargs, message", list(_failure_params()))
def test_binding_failure_message_and_entry(call, key, args, kwargs, message):
    me = fresh_instance(key)
    args, kwargs = materialize(args, kwargs, me)
    with pytest.raises(TypeError) as excinfo:
        call(method(key), args, kwargs)
    assert str(excinfo.value) == message
    assert type(excinfo.value) is TypeError
    assert last_entry(excinfo) == entry_of(key)
    assert len(own_entries(excinfo)) == 1
    assert vars(me) == {}  # the body did not run


@pytest.mark.parametrize("call", ENTRIES)
@pytest.mark.parametrize("key, args", [
    pytest.param(DCI, (ME,), id="dc-init"),
    pytest.param(RUN, (ME,), id="run"),
])
def test_error_of_keyword_lookup_propagates_with_entry(call, key, args):
    args, _ = materialize(args, None, fresh_instance(key))
    name = "db_user" if key == DCI else "query"
    with pytest.raises(RuntimeError, match="^comparing a keyword name failed$") as excinfo:
        call(method(key), args, {RaisingEqName(name): "value"})
    frames = traceback.extract_tb(excinfo.tb)
    assert frames[-1].name == "__eq__"  # raised inside the comparison, unchanged
    assert (frames[-2].filename, frames[-2].lineno, frames[-2].name) == entry_of(key)
    assert len(own_entries(excinfo)) == 1


NON_STR_KEYS = [
    pytest.param(DCI, (ME,), {1: 2}, "__init__() keywords must be strings", id="dc-init"),
    pytest.param(DCI, (ME,), {"db_host": "h", 1: 2}, "__init__() keywords must be strings",
                 id="dc-init-after-known-keyword"),
    pytest.param(CON, (ME,), {1: 2}, "connect() keywords must be strings", id="connect"),
    pytest.param(CON, (ME,), {"bogus": 1, 2: 3},
                 "connect() got an unexpected keyword argument 'bogus'",
                 id="connect-unexpected-key-first"),
    pytest.param(CON, (ME,), {2: 3, "bogus": 1}, "connect() keywords must be strings",
                 id="connect-non-str-key-first"),
    pytest.param(CON, (), {1: 2}, "connect() takes exactly 1 positional argument (0 given)",
                 id="connect-missing-self-first"),
    pytest.param(CON, (ME, ME), {1: 2},
                 "connect() takes exactly 1 positional argument (2 given)",
                 id="connect-count-first"),
    pytest.param(GDB, (ME,), {1: 2}, "getdbinstance() keywords must be strings",
                 id="getdbinstance"),
    pytest.param(ARI, (ME, "llm", "tk"), {1: 2}, "__init__() keywords must be strings",
                 id="ar-init"),
    pytest.param(RUN, (ME, "q"), {(1, 2): 3}, "run() keywords must be strings", id="run"),
]


@pytest.mark.parametrize("key, args, kwargs, message", NON_STR_KEYS)
def test_non_str_keyword_through_tp_call(key, args, kwargs, message):
    me = fresh_instance(key)
    args, kwargs = materialize(args, kwargs, me)
    with pytest.raises(TypeError) as excinfo:
        call_tp_call(method(key), args, kwargs)
    assert str(excinfo.value) == message
    assert last_entry(excinfo) == entry_of(key)
    assert vars(me) == {}


@pytest.mark.parametrize("key, args", [
    pytest.param(DCI, (ME,), id="dc-init"),
    pytest.param(CON, (ME,), id="connect"),
    pytest.param(GDB, (ME,), id="getdbinstance"),
    pytest.param(ARI, (ME, "llm", "tk"), id="ar-init"),
    pytest.param(RUN, (ME, "q"), id="run"),
])
def test_non_str_keyword_refused_by_interpreter_on_fast_path(key, args):
    # On 3.11 the interpreter itself refuses a ** dict with a non-str key before the
    # vectorcall entry runs, so the error carries no entry of ours.
    args, _ = materialize(args, None, fresh_instance(key))
    with pytest.raises(TypeError) as excinfo:
        method(key)(*args, **{1: 2})
    assert str(excinfo.value) == "keywords must be strings"
    assert own_entries(excinfo) == []


@pytest.mark.parametrize("call_site, message, key", [
    pytest.param(lambda c, r: DatabaseConnector(1, 2, 3, 4, 5),
                 "__init__() takes at most 5 positional arguments (6 given)", DCI,
                 id="DatabaseConnector-five-arguments"),
    pytest.param(lambda c, r: DatabaseConnector(1, 2, 3, 4, 5, db_user=1),
                 "__init__() takes at most 5 positional arguments (6 given)", DCI,
                 id="DatabaseConnector-five-arguments-and-keyword"),
    pytest.param(lambda c, r: DatabaseConnector(self=1),
                 "__init__() got multiple values for keyword argument 'self'", DCI,
                 id="DatabaseConnector-self-keyword"),
    pytest.param(lambda c, r: DatabaseConnector(port=3306),
                 "__init__() got an unexpected keyword argument 'port'", DCI,
                 id="DatabaseConnector-unexpected"),
    pytest.param(lambda c, r: c.connect(1),
                 "connect() takes exactly 1 positional argument (2 given)", CON,
                 id="instance-connect-extra"),
    pytest.param(lambda c, r: c.connect(self=c),
                 "connect() got multiple values for keyword argument 'self'", CON,
                 id="instance-connect-self-keyword"),
    pytest.param(lambda c, r: getattr(c, "connect")(c),
                 "connect() takes exactly 1 positional argument (2 given)", CON,
                 id="bound-method-object"),
    pytest.param(lambda c, r: c.getdbinstance(None),
                 "getdbinstance() takes exactly 1 positional argument (2 given)", GDB,
                 id="instance-getdbinstance-extra"),
    pytest.param(lambda c, r: AgentRunner(),
                 "__init__() takes at least 3 positional arguments (1 given)", ARI,
                 id="AgentRunner-no-arguments"),
    pytest.param(lambda c, r: AgentRunner("llm"),
                 "__init__() takes at least 3 positional arguments (2 given)", ARI,
                 id="AgentRunner-llm-only"),
    pytest.param(lambda c, r: AgentRunner(llm="llm"),
                 "__init__() takes at least 3 positional arguments (2 given)", ARI,
                 id="AgentRunner-llm-keyword-only"),
    pytest.param(lambda c, r: AgentRunner(1, 2, 3, 4, 5),
                 "__init__() takes at most 5 positional arguments (6 given)", ARI,
                 id="AgentRunner-five-arguments"),
    pytest.param(lambda c, r: r.run(),
                 "run() takes exactly 2 positional arguments (1 given)", RUN,
                 id="instance-run-no-query"),
    pytest.param(lambda c, r: r.run("q", "q"),
                 "run() takes exactly 2 positional arguments (3 given)", RUN,
                 id="instance-run-two-queries"),
    pytest.param(lambda c, r: r.run(question="q"),
                 "run() takes exactly 2 positional arguments (1 given)", RUN,
                 id="instance-run-wrong-keyword"),
])
def test_binding_failure_through_instances_and_classes(call_site, message, key, monkeypatch):
    factory = AgentFactory()
    monkeypatch.setattr(quorvalentiscade, "create_sql_agent", factory)
    connector = DatabaseConnector()
    runner = object.__new__(AgentRunner)
    with pytest.raises(TypeError) as excinfo:
        call_site(connector, runner)
    assert str(excinfo.value) == message
    assert last_entry(excinfo) == entry_of(key)
    assert factory.calls == []
    assert vars(runner) == {}


def test_binding_messages_keep_the_definition_name(restore_methods):
    m = DatabaseConnector.connect
    m.__name__ = "renamed"
    m.__qualname__ = "Other.renamed"
    with pytest.raises(TypeError) as excinfo:
        m()
    assert str(excinfo.value) == "connect() takes exactly 1 positional argument (0 given)"
    assert last_entry(excinfo) == entry_of(CON)


# ---- successful bindings -----------------------------------------------------------------------


DC_INIT_SUCCESS = [
    ("self-only", (ME,), None, (None, None, None, None)),
    ("all-positional", (ME, "u", "p", "h", "n"), None, ("u", "p", "h", "n")),
    ("two-positional", (ME, "u", "p"), None, ("u", "p", None, None)),
    ("by-keyword-out-of-order", (ME,), {"db_name": "n", "db_user": "u"}, ("u", None, None, "n")),
    ("positional-and-keyword", (ME, "u"), {"db_host": "h"}, ("u", None, "h", None)),
    ("self-by-keyword", (), {"self": ME, "db_password": "p"}, (None, "p", None, None)),
    ("everything-by-keyword", (),
     {"db_host": "h", "self": ME, "db_name": "n", "db_password": "p", "db_user": "u"},
     ("u", "p", "h", "n")),
    ("non-interned-keyword", (ME,), {fresh_str("db_host"): "h"}, (None, None, "h", None)),
    ("str-subclass-keyword", (ME,), {KeyName("db_name"): "n"}, (None, None, None, "n")),
    ("empty-kwargs", (ME, "u"), {}, ("u", None, None, None)),
]


@pytest.mark.parametrize("call", ENTRIES)
@pytest.mark.parametrize("args, kwargs, expected",
                         [pytest.param(*c[1:], id=c[0]) for c in DC_INIT_SUCCESS])
def test_database_connector_init_binds(call, args, kwargs, expected):
    me = object.__new__(DatabaseConnector)
    args, kwargs = materialize(args, kwargs, me)
    assert call(DatabaseConnector.__init__, args, kwargs) is None
    assert (me.db_user, me.db_password, me.db_host, me.db_name) == expected


@pytest.mark.parametrize("call", ENTRIES)
@pytest.mark.parametrize("name", ["connect", "getdbinstance"])
@pytest.mark.parametrize("args, kwargs", [
    pytest.param((ME,), None, id="positional"),
    pytest.param((), {"self": ME}, id="self-by-keyword"),
    pytest.param((ME,), {}, id="empty-kwargs"),
])
def test_connector_methods_bind_self(call, name, args, kwargs):
    connector = DatabaseConnector()  # no credentials: the body answers with the status
    args, kwargs = materialize(args, kwargs, connector)
    result = call(vars(DatabaseConnector)[name], args, kwargs)
    assert result is connector.connection_status
    assert result == {"connected": False, "message": "All database credentials must be provided"}


@pytest.mark.parametrize("call", ENTRIES)
@pytest.mark.parametrize("args, kwargs", [
    pytest.param((ME, "q"), None, id="positional"),
    pytest.param((ME,), {"query": "q"}, id="query-by-keyword"),
    pytest.param((), {"query": "q", "self": ME}, id="both-by-keyword"),
    pytest.param((ME,), {KeyName("query"): "q"}, id="str-subclass-keyword"),
    pytest.param((ME, "q"), {}, id="empty-kwargs"),
])
def test_run_binds(call, args, kwargs):
    runner = object.__new__(AgentRunner)
    runner.agent_runner = EchoAgent()
    args, kwargs = materialize(args, kwargs, runner)
    assert call(AgentRunner.run, args, kwargs) == ("answer", "q")


LLM, TOOLKIT, KIND = object(), object(), object()

AR_INIT_SUCCESS = [
    ("required-positional", (ME, LLM, TOOLKIT), None, (True, ZERO_SHOT)),
    ("verbose-positional", (ME, LLM, TOOLKIT, 0), None, (0, ZERO_SHOT)),
    ("all-positional", (ME, LLM, TOOLKIT, "", KIND), None, ("", KIND)),
    ("required-by-keyword", (ME,), {"toolkit": TOOLKIT, "llm": LLM}, (True, ZERO_SHOT)),
    ("agent-type-by-keyword", (ME, LLM, TOOLKIT), {"agent_type": KIND}, (True, KIND)),
    ("self-by-keyword", (), {"self": ME, "llm": LLM, "toolkit": TOOLKIT, "verbose": False},
     (False, ZERO_SHOT)),
    ("empty-kwargs", (ME, LLM, TOOLKIT), {}, (True, ZERO_SHOT)),
]


@pytest.mark.parametrize("call", ENTRIES)
@pytest.mark.parametrize("args, kwargs, expected",
                         [pytest.param(*c[1:], id=c[0]) for c in AR_INIT_SUCCESS])
def test_agent_runner_init_binds(call, args, kwargs, expected, monkeypatch, capsys):
    factory = AgentFactory()
    monkeypatch.setattr(quorvalentiscade, "create_sql_agent", factory)
    runner = object.__new__(AgentRunner)
    args, kwargs = materialize(args, kwargs, runner)
    assert call(AgentRunner.__init__, args, kwargs) is None
    verbose, agent_type = expected
    [(agent_args, agent_kwargs)] = factory.calls
    assert agent_args == ()
    assert list(agent_kwargs) == ["llm", "toolkit", "verbose", "agent_type"]
    assert agent_kwargs["llm"] is LLM and agent_kwargs["toolkit"] is TOOLKIT
    assert agent_kwargs["verbose"] is verbose and agent_kwargs["agent_type"] is agent_type
    assert runner.agent_runner is factory.agent
    assert capsys.readouterr().out == "Agent runner instance: <agent double>\n"


# ---- reference counts --------------------------------------------------------------------------


_run_tp_call = type(AgentRunner.run).__call__


@pytest.mark.parametrize("attempt", [
    pytest.param(lambda arg, key: DatabaseConnector.connect(arg, arg), id="count-error"),
    pytest.param(lambda arg, key: DatabaseConnector.connect(arg, **{key: arg}), id="unexpected"),
    pytest.param(lambda arg, key: AgentRunner.run(arg, arg, **{key: arg}),
                 id="count-with-keywords"),
    pytest.param(lambda arg, key: AgentRunner.__init__(arg, **{"llm": arg, key: arg}),
                 id="missing-toolkit"),
    pytest.param(lambda arg, key: DatabaseConnector.__init__(arg, arg, **{"db_user": arg}),
                 id="multiple-values"),
    pytest.param(lambda arg, key: _run_tp_call(AgentRunner.run, arg, arg, **{key: arg}),
                 id="tp_call-unexpected"),
    pytest.param(lambda arg, key: _run_tp_call(AgentRunner.run, arg, **{1: arg}),
                 id="tp_call-missing-query"),
])
def test_failing_binding_keeps_refcounts_steady(attempt):
    arg = object()
    key = fresh_str("unexpected_keyword")
    for _ in range(10):  # warm up caches of the traceback machinery
        try:
            attempt(arg, key)
        except TypeError:
            pass
    before = (sys.getrefcount(arg), sys.getrefcount(key))
    for _ in range(1000):
        try:
            attempt(arg, key)
        except TypeError:
            pass
    assert (sys.getrefcount(arg), sys.getrefcount(key)) == before


# ---- keyword values outlive the caller's dict ----------------------------------------------------


class Value:
    """A keyword value that nothing but the caller's dict keeps alive."""


def _call_from_c():
    call = ctypes.pythonapi.PyObject_Call
    call.argtypes = [ctypes.py_object] * 3
    call.restype = ctypes.py_object
    return call


# callable(*args, **kwargs) as a C caller makes it, with `kwargs` itself as the keyword dict
# (a call written in Python would pass a copy).
_PyObject_Call = _call_from_c()

CALLERS_DICT_ENTRIES = [
    # the interpreter unpacks the dict into an argument array for the vectorcall entry
    pytest.param(lambda m, args, kwargs: _PyObject_Call(m, args, kwargs), id="vectorcall"),
    # the slot wrapper hands the very dict to tp_call
    pytest.param(lambda m, args, kwargs: _PyObject_Call(type(m).__call__, (m, *args), kwargs),
                 id="tp_call"),
]


def emptying_subclass(cls, kwargs, watched):
    """A subclass whose first attribute store empties `kwargs` and then checks that every
    watched value is still alive (before it touches any, so a freed one is never read)."""

    class Emptying(cls):
        def __setattr__(self, name, value):
            kwargs.clear()
            gone = [key for key, ref in watched.items() if ref() is None]
            if gone:
                raise AssertionError(f"freed while the call ran: {gone}")
            super().__setattr__(name, value)

    return Emptying


@pytest.mark.parametrize("call", CALLERS_DICT_ENTRIES)
@pytest.mark.parametrize("cls, names", [
    pytest.param(DatabaseConnector, ["db_user", "db_password", "db_host", "db_name"],
                 id="connector-init"),
    pytest.param(AgentRunner, ["llm", "toolkit", "verbose", "agent_type"], id="runner-init"),
])
def test_keyword_values_live_while_the_body_empties_the_callers_dict(call, cls, names,
                                                                     monkeypatch, capsys):
    monkeypatch.setattr(quorvalentiscade, "create_sql_agent", lambda **settings: EchoAgent())
    kwargs = {name: Value() for name in names}
    watched = {name: weakref.ref(value) for name, value in kwargs.items()}
    sub = emptying_subclass(cls, kwargs, watched)
    obj = object.__new__(sub)

    assert call(sub.__init__, (obj,), kwargs) is None

    assert kwargs == {}
    assert [getattr(obj, name) for name in names] == [watched[name]() for name in names]
    del obj
    gc.collect()
    assert [ref() for ref in watched.values()] == [None] * len(names)


# ---- attributes --------------------------------------------------------------------------------

_SNAPSHOT_ATTRS = ("__name__", "__qualname__", "__module__", "__doc__")


@pytest.fixture
def restore_methods():
    """Snapshot every attribute a test may change on the five method objects; put it back."""
    saved = []
    for key in METHOD_KEYS:
        m = method(key)
        plain = {name: getattr(m, name) for name in _SNAPSHOT_ATTRS}
        d, ann = m.__dict__, m.__annotations__
        saved.append((m, plain, d, dict(d), ann, dict(ann), m.__defaults__, m.__kwdefaults__))
    try:
        yield
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for m, plain, d, d_items, ann, ann_items, defaults, kwdefaults in saved:
                for name, value in plain.items():
                    setattr(m, name, value)
                d.clear()
                d.update(d_items)
                m.__dict__ = d
                ann.clear()
                ann.update(ann_items)
                m.__annotations__ = ann
                m.__defaults__ = defaults
                m.__kwdefaults__ = kwdefaults


READS = [
    # key, __name__, __qualname__, __defaults__, argcount, varnames, first line
    (DCI, "__init__", "DatabaseConnector.__init__", (None, None, None, None), 5,
     ("self", "db_user", "db_password", "db_host", "db_name"), 17),
    (CON, "connect", "DatabaseConnector.connect", None, 1, ("self", "e"), 25),
    (GDB, "getdbinstance", "DatabaseConnector.getdbinstance", None, 1, ("self", "e"), 42),
    (ARI, "__init__", "AgentRunner.__init__", (True, ZERO_SHOT), 5,
     ("self", "llm", "toolkit", "verbose", "agent_type", "e"), 56),
    (RUN, "run", "AgentRunner.run", None, 2, ("self", "query"), 83),
]


@pytest.mark.parametrize("key, name, qualname, defaults, argcount, varnames, firstline",
                         [pytest.param(*r, id=r[0]) for r in READS])
def test_attribute_reads(key, name, qualname, defaults, argcount, varnames, firstline):
    m = method(key)
    assert (m.__name__, m.func_name) == (name, name)
    assert m.__qualname__ == qualname
    assert m.__module__ == "quorvalentiscade"
    assert m.__doc__ is None and m.func_doc is None
    assert m.__globals__ is vars(quorvalentiscade) and m.func_globals is m.__globals__
    assert m.__closure__ is None and m.func_closure is None
    assert isinstance(m.__dict__, dict) and m.func_dict is m.__dict__
    assert m.__annotations__ == {}
    assert m._is_coroutine is False
    assert m.__defaults__ == defaults and m.func_defaults == defaults
    if defaults is not None:
        assert all(a is b for a, b in zip(m.__defaults__, defaults))
    assert m.__kwdefaults__ is None

    code = m.__code__
    assert m.func_code is code
    assert (code.co_argcount, code.co_varnames, code.co_filename, code.co_firstlineno,
            code.co_name) == (argcount, varnames, BASE_FILE, firstline, name)
    assert (code.co_kwonlyargcount, code.co_posonlyargcount) == (0, 0)
    assert code.co_nlocals == len(varnames)
    assert code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS) == 0


@pytest.mark.parametrize("target, expected", [
    pytest.param(DatabaseConnector.__init__,
                 "(self, db_user=None, db_password=None, db_host=None, db_name=None)",
                 id="DatabaseConnector.__init__"),
    pytest.param(DatabaseConnector.connect, "(self)", id="DatabaseConnector.connect"),
    pytest.param(DatabaseConnector.getdbinstance, "(self)", id="DatabaseConnector.getdbinstance"),
    pytest.param(AgentRunner.__init__,
                 f"(self, llm, toolkit, verbose=True, agent_type={ZERO_SHOT!r})",
                 id="AgentRunner.__init__"),
    pytest.param(AgentRunner.run, "(self, query)", id="AgentRunner.run"),
    pytest.param(DatabaseConnector,
                 "(db_user=None, db_password=None, db_host=None, db_name=None)",
                 id="DatabaseConnector-class"),
    pytest.param(AgentRunner, f"(llm, toolkit, verbose=True, agent_type={ZERO_SHOT!r})",
                 id="AgentRunner-class"),
    pytest.param(DatabaseConnector().connect, "()", id="bound-connect"),
])
def test_signature(target, expected):
    assert str(inspect.signature(target)) == expected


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

    factory = AgentFactory()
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
    done = subprocess.run([sys.executable, "-c", FRESH_PROCESS], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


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
