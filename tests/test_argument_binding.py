"""Argument binding of the method objects of DatabaseConnector and AgentRunner, through
both call entries: every failure's text and traceback entry, the successful bindings, reference
counts, and keyword values that must outlive the caller's dict.
"""

import ctypes
import gc
import sys
import weakref

import pytest

import quorvalentiscade
from helpers import Agent, CreateSqlAgent, EchoAgent, load_twin, traceback_entries
from method_objects import (AASK, ARI, ARUN, ASK, CON, DCI, GDB, METHODS, RUN, ZERO_SHOT, KeyName,
                            binding_entry, method)
from quorvalentiscade import AgentRunner, DatabaseConnector
from source_lines import FILE


def last_entry(excinfo):
    return traceback_entries(excinfo.value)[-1]


def own_entries(excinfo):
    return [e for e in traceback_entries(excinfo.value) if e[0] == FILE]


def entry_of(key):
    """The whole traceback entry of a binding failure: (file, function, def line)."""
    return (FILE, *binding_entry(key))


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


def fresh_str(text):
    """An equal but not interned copy of `text`."""
    return "".join(list(text))


# ---- binding failures: every wording, number, suffix and given count --------------------------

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
    ("dc-init-keyword-only-by-position", DCI, (ME, "u", "p", "h", "n", True), None,
     "__init__() takes at most 5 positional arguments (6 given)"),
    ("dc-init-keyword-only-by-position-and-keyword", DCI, (ME, "u", "p", "h", "n", True),
     {"read_only": True},
     "__init__() takes at most 5 positional arguments (6 given)"),
    ("dc-init-unexpected-after-keyword-only", DCI, (ME,),
     {"statement_timeout": 1, "read_only": True, "readonly": True},
     "__init__() got an unexpected keyword argument 'readonly'"),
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
    # AgentRunner.ask: exactly 2, then its limits by keyword only
    ("ask-question-missing", ASK, (ME,), {"max_steps": 3},
     "ask() takes exactly 2 positional arguments (1 given)"),
    ("ask-limit-by-position", ASK, (ME, "q", 3), None,
     "ask() takes exactly 2 positional arguments (3 given)"),
    ("ask-question-twice", ASK, (ME, "q"), {"question": "q2"},
     "ask() got multiple values for keyword argument 'question'"),
    ("ask-unexpected", ASK, (ME, "q"), {"max_iterations": 3},
     "ask() got an unexpected keyword argument 'max_iterations'"),
    # AgentRunner.arun: run()'s signature, its own name in the texts
    ("arun-self-only", ARUN, (ME,), None,
     "arun() takes exactly 2 positional arguments (1 given)"),
    ("arun-three-positional", ARUN, (ME, "q", "q"), None,
     "arun() takes exactly 2 positional arguments (3 given)"),
    ("arun-query-twice", ARUN, (ME, "q"), {"query": "q2"},
     "arun() got multiple values for keyword argument 'query'"),
    ("arun-unexpected", ARUN, (ME, "q"), {"question": "q"},
     "arun() got an unexpected keyword argument 'question'"),
    # AgentRunner.aask: ask()'s signature, its own name in the texts
    ("aask-question-missing", AASK, (ME,), {"max_steps": 3},
     "aask() takes exactly 2 positional arguments (1 given)"),
    ("aask-limit-by-position", AASK, (ME, "q", 3), None,
     "aask() takes exactly 2 positional arguments (3 given)"),
    ("aask-unexpected", AASK, (ME, "q"), {"max_iterations": 3},
     "aask() got an unexpected keyword argument 'max_iterations'"),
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
    entries = traceback_entries(excinfo.value)
    assert entries[-1][1] == "__eq__"  # raised inside the comparison, unchanged
    assert entries[-2] == entry_of(key)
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
    factory = CreateSqlAgent(result=Agent("agent double"))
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


# The keyword-only options bind by keyword only, as in the plain twin's own __init__.
DC_INIT_OPTIONS = [
    ("defaults", (ME,), None),
    ("read-only", (ME, "u"), {"read_only": True}),
    ("timeout", (ME,), {"statement_timeout": 2.5, "db_name": "n"}),
    ("both-after-all-positional", (ME, "u", "p", "h", "n"),
     {"statement_timeout": 3, "read_only": True}),
    ("non-interned", (ME,), {fresh_str("read_only"): True, KeyName("statement_timeout"): 1}),
    ("everything-by-keyword", (),
     {"read_only": True, "self": ME, "db_user": "u", "statement_timeout": 9}),
    ("tls-first", (ME, "u"), {"tls": True, "statement_timeout": 4}),
    ("tls-non-interned", (ME,), {KeyName("tls"): False, fresh_str("read_only"): True}),
    ("row-limit-among-them", (ME, "u"), {"max_rows": 10, "statement_timeout": 1}),
]


@pytest.mark.parametrize("call", ENTRIES)
@pytest.mark.parametrize("args, kwargs", [pytest.param(*c[1:], id=c[0]) for c in DC_INIT_OPTIONS])
def test_database_connector_init_binds_keyword_only_options_as_the_twin(call, args, kwargs):
    twin = load_twin()
    bound = []
    for cls in (DatabaseConnector, twin.DatabaseConnector):
        me = object.__new__(cls)
        made_args, made_kwargs = materialize(args, kwargs, me)
        assert call(cls.__init__, made_args, made_kwargs) is None
        bound.append(list(vars(me).items()))
    assert bound[0] == bound[1]
    assert [k for k, _ in bound[0]][-4:] == ["read_only", "statement_timeout", "tls", "max_rows"]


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
    runner.agent_runner = agent = Agent()
    args, kwargs = materialize(args, kwargs, runner)
    assert call(AgentRunner.run, args, kwargs) == "answer to 'q'"
    assert agent.calls == [(("q",), {})]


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
    factory = CreateSqlAgent(result=Agent("agent double"))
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
    assert runner.agent_runner is factory.result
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


