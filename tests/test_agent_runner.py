"""AgentRunner's own logic, with `create_sql_agent` replaced by small doubles.

Each double is bound as `quorvalentiscade.create_sql_agent`, which the constructor looks up
afresh at every construction, so a test decides exactly what the constructor gets back (an
agent, None, a false object) or where it fails.
"""

from __future__ import annotations

import ctypes
import inspect
import sys

import pytest

import quorvalentiscade as q
from helpers import Agent, CreateSqlAgent, StrRaisingAgent, module_entries, traceback_entries
from source_lines import FILE, ask, run, runner_init

ATTRIBUTES = ["llm", "toolkit", "verbose", "agent_type", "agent_runner", "error"]
SETTINGS = ["llm", "toolkit", "verbose", "agent_type"]

ORIGINAL_AGENT_TYPE = q.AgentType
ZERO_SHOT = q.AgentType.ZERO_SHOT_REACT_DESCRIPTION

LLM = object()
TOOLKIT = object()


# ---- doubles --------------------------------------------------------------------------------


class Injected(Exception):
    """The failure a test plants at one exact step."""


class EmptyAgent(Agent):
    def __len__(self):
        return 0


class FalseAgent(Agent):
    def __bool__(self):
        return False


class TruthRaisingAgent(Agent):
    def __bool__(self):
        raise Injected("truth test of the agent")


class RunRaisingAgent(Agent):
    def run(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        raise Injected("the agent's run")


class AgentWithoutRun:
    def __str__(self):
        return "<agent without run>"


def failing_runner(op, name, nth=1, armed=True):
    """An AgentRunner subclass whose nth `op` ("get"/"set") of attribute `name` raises Injected.

    With armed=False the counting only starts once the class's `arm()` is called.
    """
    state = {"armed": armed, "seen": 0}

    def check(kind, attr):
        if state["armed"] and kind == op and attr == name:
            state["seen"] += 1
            if state["seen"] == nth:
                raise Injected(f"{op} {name} #{nth}")

    class FailingRunner(q.AgentRunner):
        @staticmethod
        def arm():
            state["armed"] = True

        def __setattr__(self, attr, value):
            check("set", attr)
            super().__setattr__(attr, value)

        def __getattribute__(self, attr):
            check("get", attr)
            return super().__getattribute__(attr)

    return FailingRunner


class FlakyStdout:
    """A stdout whose first `failing` writes raise OSError; the later ones are kept."""

    def __init__(self, failing):
        self.failing = failing
        self.text = ""

    def write(self, s):
        if self.failing:
            self.failing -= 1
            raise OSError("stdout is gone")
        self.text += s
        return len(s)

    def flush(self):
        pass


# PyErr_SetExcInfo exists on every supported version (PyErr_SetHandledException only from 3.11)
# and steals its three references, so each argument gets one of its own first.
_set_exc_info = ctypes.pythonapi.PyErr_SetExcInfo
_set_exc_info.argtypes = [ctypes.py_object] * 3
_set_exc_info.restype = None


def clobber_handled_exception():
    """Replace the thread's handled exception, as a C callee is free to do."""
    exc = LookupError("left behind by the callee")
    triple = (type(exc), exc, None)
    for obj in triple:
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))
    _set_exc_info(*triple)


# ---- helpers --------------------------------------------------------------------------------


def while_handling(call):
    """Run `call` inside an except block.

    Returns what it returned, what it raised (or None), and whether the caller's handled
    exception was the handled one again afterwards.
    """
    try:
        raise KeyError("the caller's own exception")
    except KeyError as handled:
        result = raised = None
        try:
            result = call()
        except BaseException as exc:  # noqa: BLE001 - the tests look at what came out
            raised = exc
        return result, raised, sys.exc_info()[1] is handled


@pytest.fixture
def install(monkeypatch):
    def install(double):
        monkeypatch.setattr(q, "create_sql_agent", double)
        return double

    return install


def built_runner(install, capsys, agent):
    install(CreateSqlAgent(result=agent))
    runner = q.AgentRunner(LLM, TOOLKIT)
    capsys.readouterr()
    return runner


# ---- the constructor: outcomes ---------------------------------------------------------------


def outcome_agent_built():
    agent = Agent("SQL Agent Executor double")
    return CreateSqlAgent(result=agent), agent, None, "Agent runner instance: <SQL Agent Executor double>\n"


def outcome_none_returned():
    return CreateSqlAgent(result=None), None, None, "Error occurred during initialization.\n"


def outcome_exception_raised():
    failure = ValueError("toolkit is not an SQLDatabaseToolkit")
    double = CreateSqlAgent(make_error=lambda: failure)
    return double, None, failure, "Error occurred: toolkit is not an SQLDatabaseToolkit\n"


@pytest.mark.parametrize(
    "make",
    [outcome_agent_built, outcome_none_returned, outcome_exception_raised],
    ids=["agent-built", "none-returned", "exception-raised"],
)
def test_constructor_outcome(make, install, capsys):
    double, agent, error, printed = make()
    install(double)

    runner, raised, handled_kept = while_handling(lambda: q.AgentRunner(LLM, TOOLKIT))

    assert raised is None
    assert handled_kept, "the caller's handled exception was not restored"
    assert runner.agent_runner is agent
    assert runner.error is error
    assert capsys.readouterr().out == printed
    assert len(double.calls) == 1
    if error is not None:
        # The stored exception's traceback starts at the constructor, at the call, and goes on
        # into the callee that raised it.
        entries = traceback_entries(error)
        assert entries[0] == (FILE, *runner_init.create_agent)
        assert module_entries(error) == [runner_init.create_agent]
        assert entries[1][1] == "__call__"  # the entry right after the module's


def test_run_without_agent_prints_not_initialized(install, capsys):
    install(CreateSqlAgent(result=None))
    runner = q.AgentRunner(LLM, TOOLKIT)
    assert capsys.readouterr().out == "Error occurred during initialization.\n"

    assert runner.run("How many customers are there?") is None
    assert runner.run("and now?") is None
    assert capsys.readouterr().out == "Agent runner is not initialized.\n" * 2

    # An agent supplied afterwards is used: run reads the attribute at each call.
    agent = Agent()
    runner.agent_runner = agent
    assert runner.run("late question") == "answer to 'late question'"
    assert agent.calls == [(("late question",), {})]
    assert capsys.readouterr().out == ""


class ListAgent(list):
    """Truth from the sequence and mapping length slots a list subclass inherits."""

    def run(self, query):
        return f"list answer to {query!r}"


class IntAgent(int):
    """Truth from the number slot an int subclass inherits."""

    def run(self, query):
        return f"int answer to {query!r}"


class LongAgent(Agent):
    def __len__(self):
        return 3


@pytest.mark.parametrize(
    "agent, answer",
    [
        pytest.param(Agent(), "answer to 'q'", id="no-truth-of-its-own"),
        pytest.param(LongAgent(), "answer to 'q'", id="length-three"),
        pytest.param(EmptyAgent(), None, id="length-zero"),
        pytest.param(FalseAgent(), None, id="bool-false"),
        pytest.param(ListAgent([1]), "list answer to 'q'", id="list-with-item"),
        pytest.param(ListAgent(), None, id="empty-list"),
        pytest.param(IntAgent(1), "int answer to 'q'", id="int-one"),
        pytest.param(IntAgent(0), None, id="int-zero"),
    ],
)
def test_run_asks_the_agent_its_truth_as_python_does(agent, answer, install, capsys):
    install(CreateSqlAgent(result=None))
    runner = q.AgentRunner(LLM, TOOLKIT)
    capsys.readouterr()
    runner.agent_runner = agent
    assert runner.run("q") == answer
    expected = "" if answer is not None else "Agent runner is not initialized.\n"
    assert capsys.readouterr().out == expected


# ---- ask(): what it checks and what it changes for its own copy of the agent ---------------


class CopiedAgent(Agent):
    """An agent with LangChain's copy and invoke: records what each copy was made with."""

    def __init__(self, handle_parsing_errors=False):
        super().__init__()
        self.handle_parsing_errors = handle_parsing_errors
        self.copies = []

    def model_copy(self, *, update):
        self.copies.append(update)
        return self

    def invoke(self, question, config):
        self.calls.append((question, sorted(config)))
        return {"output": "unused: the agent stopped without the model's answer"}


def test_ask_without_agent_prints_not_initialized(install, capsys):
    install(CreateSqlAgent(result=None))
    runner = q.AgentRunner(LLM, TOOLKIT)
    capsys.readouterr()
    for agent in (None, FalseAgent(), EmptyAgent()):
        runner.agent_runner = agent
        assert runner.ask("q", max_steps=3) is None
        assert capsys.readouterr().out == "Agent runner is not initialized.\n"


@pytest.mark.parametrize("handling, limits, changes", [
    pytest.param(False, {}, {"handle_parsing_errors": True}, id="agent-defaults"),
    pytest.param(False, {"max_steps": 3, "time_limit": 2},
                 {"handle_parsing_errors": True, "max_iterations": 3, "max_execution_time": 2.0},
                 id="limits"),
    pytest.param("Reply in the format.", {"max_steps": 10**30}, {"max_iterations": 2**62},
                 id="own-handling-kept"),
])
def test_ask_changes_only_its_own_copy(install, capsys, handling, limits, changes):
    install(CreateSqlAgent(result=None))
    runner = q.AgentRunner(LLM, TOOLKIT)
    agent = runner.agent_runner = CopiedAgent(handling)
    answer = runner.ask("q", **limits)
    assert agent.copies == [changes]
    assert agent.calls == [("q", ["callbacks"])]
    assert (answer.text, answer.steps, answer.stopped) == (None, (), "step-limit")


BAD_LIMITS = [
    ({"max_steps": 2.0}, TypeError, "max_steps must be None or a positive int, not float"),
    ({"max_steps": True}, TypeError, "max_steps must be None or a positive int, not bool"),
    ({"max_steps": 0}, ValueError, "max_steps must be at least 1, not 0"),
    ({"max_steps": -10**30}, ValueError, f"max_steps must be at least 1, not {-10**30}"),
    ({"time_limit": "5"}, TypeError,
     "time_limit must be None or a number of seconds (int or float), not str"),
    ({"time_limit": 0}, ValueError, "time_limit must be a positive finite number of seconds, not 0"),
    ({"time_limit": float("nan")}, ValueError,
     "time_limit must be a positive finite number of seconds, not nan"),
]


@pytest.mark.parametrize("limits, error, text", BAD_LIMITS)
def test_a_bad_limit_is_refused_before_the_agent_is_asked(install, capsys, limits, error, text):
    install(CreateSqlAgent(result=None))
    runner = q.AgentRunner(LLM, TOOLKIT)
    agent = runner.agent_runner = Agent()  # no agent's setting is read before the check
    with pytest.raises(error) as info:
        runner.ask("q", **limits)
    assert type(info.value) is error and str(info.value) == text
    assert module_entries(info.value) == [ask.call_agent]
    assert agent.calls == []


def test_answers_and_steps_are_made_only_by_ask():
    for cls in (q.Answer, q.Step):
        with pytest.raises(TypeError):
            cls()
        assert cls.__module__ == "quorvalentiscade"


# ---- the constructor: what create_sql_agent receives --------------------------------------


VERBOSE = object()
AGENT_TYPE = object()


@pytest.mark.parametrize(
    "args, kwargs, verbose, agent_type",
    [
        pytest.param((LLM, TOOLKIT), {}, True, ZERO_SHOT, id="defaults"),
        pytest.param((LLM, TOOLKIT, VERBOSE, AGENT_TYPE), {}, VERBOSE, AGENT_TYPE, id="positional"),
        pytest.param((), {"agent_type": AGENT_TYPE, "verbose": VERBOSE, "toolkit": TOOLKIT, "llm": LLM},
                     VERBOSE, AGENT_TYPE, id="keywords-in-reverse"),
        pytest.param((LLM, TOOLKIT, 0), {}, 0, ZERO_SHOT, id="verbose-zero"),
        pytest.param((LLM, TOOLKIT), {"verbose": ""}, "", ZERO_SHOT, id="verbose-empty-string"),
        pytest.param((LLM, TOOLKIT, False, None), {}, False, None, id="false-and-none"),
    ],
)
def test_create_sql_agent_receives_four_keywords(args, kwargs, verbose, agent_type, install):
    double = install(CreateSqlAgent(result=Agent()))

    runner = q.AgentRunner(*args, **kwargs)

    assert len(double.calls) == 1
    call_args, call_kwargs = double.calls[0]
    assert call_args == ()
    assert list(call_kwargs) == SETTINGS
    for name, expected in zip(SETTINGS, (LLM, TOOLKIT, verbose, agent_type)):
        assert call_kwargs[name] is expected, name
        assert getattr(runner, name) is expected, name
    assert type(call_kwargs["verbose"]) is type(verbose)
    assert list(vars(runner)) == ATTRIBUTES


def test_keywords_are_read_back_from_the_attributes(install):
    class ReportingRunner(q.AgentRunner):
        @property
        def verbose(self):
            return ("as read", self.__dict__["_verbose"])

        @verbose.setter
        def verbose(self, value):
            self.__dict__["_verbose"] = value

    double = install(CreateSqlAgent(result=Agent()))

    runner = ReportingRunner(LLM, TOOLKIT, 0)

    kwargs = double.calls[0][1]
    assert list(kwargs) == SETTINGS
    assert kwargs["verbose"] == ("as read", 0)
    assert kwargs["llm"] is LLM and kwargs["toolkit"] is TOOLKIT and kwargs["agent_type"] is ZERO_SHOT
    assert runner.__dict__["_verbose"] == 0


def test_default_agent_type_is_the_one_taken_at_class_creation(install, monkeypatch):
    double = install(CreateSqlAgent(result=Agent()))
    stored = q.AgentRunner.__init__.__defaults__[1]
    assert stored is ORIGINAL_AGENT_TYPE.ZERO_SHOT_REACT_DESCRIPTION

    class OtherAgentType:
        ZERO_SHOT_REACT_DESCRIPTION = "rebound later"

    first = q.AgentRunner(LLM, TOOLKIT)
    monkeypatch.setattr(q, "AgentType", OtherAgentType)
    second = q.AgentRunner(LLM, TOOLKIT)

    assert first.agent_type is stored
    assert second.agent_type is stored
    assert all(kwargs["agent_type"] is stored for _, kwargs in double.calls)
    assert q.AgentRunner.__init__.__defaults__[1] is stored


def test_create_sql_agent_is_looked_up_at_each_construction(install):
    first = install(CreateSqlAgent(result=Agent("first")))
    a = q.AgentRunner(LLM, TOOLKIT)
    second = install(CreateSqlAgent(result=Agent("second")))
    b = q.AgentRunner(LLM, TOOLKIT)

    assert (len(first.calls), len(second.calls)) == (1, 1)
    assert (str(a.agent_runner), str(b.agent_runner)) == ("<first>", "<second>")


def test_missing_create_sql_agent_is_caught_as_name_error(monkeypatch, capsys):
    monkeypatch.delattr(q, "create_sql_agent")

    runner = q.AgentRunner(LLM, TOOLKIT)

    assert type(runner.error) is NameError
    assert str(runner.error) == "name 'create_sql_agent' is not defined"
    assert capsys.readouterr().out == "Error occurred: name 'create_sql_agent' is not defined\n"
    assert runner.agent_runner is None
    # Raised by the module itself: its entry is the whole traceback.
    assert traceback_entries(runner.error) == [(FILE, *runner_init.create_agent)]


# ---- the constructor: the line of each failure ---------------------------------------------


WRITES = [(name, getattr(runner_init, f"set_{name}").line) for name in ATTRIBUTES]


@pytest.mark.parametrize("name, line", WRITES, ids=[f"{name}-{line}" for name, line in WRITES])
def test_failed_attribute_write_propagates_at_its_line(name, line, install, capsys):
    double = install(CreateSqlAgent(result=Agent()))
    cls = failing_runner("set", name)
    runner = cls.__new__(cls)

    with pytest.raises(Injected) as info:
        runner.__init__(LLM, TOOLKIT)

    assert module_entries(info.value) == [(runner_init.name, line)]
    assert list(vars(runner)) == ATTRIBUTES[: ATTRIBUTES.index(name)]
    assert double.calls == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "op, name, nth, entry, agent_kept",
    [
        pytest.param("get", "llm", 1, runner_init.keyword_llm, False, id="read-llm-68"),
        pytest.param("get", "toolkit", 1, runner_init.keyword_toolkit, False,
                     id="read-toolkit-69"),
        pytest.param("get", "verbose", 1, runner_init.keyword_verbose, False,
                     id="read-verbose-70"),
        pytest.param("get", "agent_type", 1, runner_init.keyword_agent_type, False,
                     id="read-agent_type-71"),
        pytest.param("set", "agent_runner", 2, runner_init.create_agent, False,
                     id="store-agent-67"),
        pytest.param("get", "agent_runner", 1, runner_init.none_test, True, id="none-test-75"),
        pytest.param("get", "agent_runner", 2, runner_init.print_agent, True,
                     id="read-for-print-76"),
    ],
)
def test_failure_while_building_is_caught_at_its_line(op, name, nth, entry, agent_kept, install,
                                                     capsys):
    agent = Agent()
    double = install(CreateSqlAgent(result=agent))

    runner = failing_runner(op, name, nth)(LLM, TOOLKIT)

    error = object.__getattribute__(runner, "error")
    assert type(error) is Injected
    assert capsys.readouterr().out == f"Error occurred: {error}\n"
    assert traceback_entries(error)[0] == (FILE, *entry)
    assert module_entries(error) == [entry]
    assert object.__getattribute__(runner, "agent_runner") is (agent if agent_kept else None)
    keywords = (runner_init.keyword_llm, runner_init.keyword_toolkit, runner_init.keyword_verbose,
                runner_init.keyword_agent_type)
    assert len(double.calls) == (0 if entry in keywords else 1)


@pytest.mark.parametrize(
    "agent, entry",
    [
        pytest.param(Agent(), runner_init.print_agent, id="agent-printed-76"),
        pytest.param(None, runner_init.print_not_built, id="not-initialized-printed-78"),
    ],
)
def test_failed_print_is_caught_at_its_line(agent, entry, install, monkeypatch):
    install(CreateSqlAgent(result=agent))
    stdout = FlakyStdout(failing=1)
    monkeypatch.setattr(sys, "stdout", stdout)

    runner = q.AgentRunner(LLM, TOOLKIT)

    assert type(runner.error) is OSError
    assert traceback_entries(runner.error)[0] == (FILE, *entry)
    assert module_entries(runner.error) == [entry]
    assert stdout.text == "Error occurred: stdout is gone\n"
    assert runner.agent_runner is agent


def test_agent_whose_string_form_raises(install, capsys):
    failure = Injected("no string form")
    agent = StrRaisingAgent(failure)
    install(CreateSqlAgent(result=agent))

    runner = q.AgentRunner(LLM, TOOLKIT)

    assert runner.error is failure
    # print has written its first argument and the separator when the agent's str() fails.
    assert capsys.readouterr().out == "Agent runner instance: Error occurred: no string form\n"
    assert module_entries(failure) == [runner_init.print_agent]
    assert runner.agent_runner is agent
    assert runner.run("still usable?") == "answer to 'still usable?'"
    assert agent.calls == [(("still usable?",), {})]


@pytest.mark.parametrize(
    "make_runner_class, failing_writes, exc_type, entry, stored",
    [
        pytest.param(lambda: failing_runner("set", "error", nth=2), 0, Injected,
                     runner_init.store_error, False, id="store-error-80"),
        pytest.param(lambda: q.AgentRunner, 100, OSError, runner_init.print_error, True,
                     id="print-error-81"),
    ],
)
def test_failing_handler_propagates_with_the_caught_exception_as_context(
    make_runner_class, failing_writes, exc_type, entry, stored, install, monkeypatch
):
    install(CreateSqlAgent(make_error=lambda: ValueError("first failure")))
    cls = make_runner_class()
    runner = cls.__new__(cls)
    if failing_writes:
        monkeypatch.setattr(sys, "stdout", FlakyStdout(failing=failing_writes))

    _, raised, handled_kept = while_handling(lambda: runner.__init__(LLM, TOOLKIT))

    assert type(raised) is exc_type
    assert module_entries(raised) == [entry]
    caught = raised.__context__
    assert type(caught) is ValueError
    assert module_entries(caught) == [runner_init.create_agent]
    assert handled_kept, "the caller's handled exception was not restored"
    assert object.__getattribute__(runner, "error") is (caught if stored else None)


# ---- the constructor: exceptions that are not caught ---------------------------------------


# Whether the raising doubles below also replace the thread's handled exception first, as a C
# callee may: then only the constructor's own restoring brings the caller's exception back.
REPLACE_HANDLED = {"on": False}


def maybe_clobber():
    if REPLACE_HANDLED["on"]:
        clobber_handled_exception()


def keyboard_interrupt():
    maybe_clobber()
    return KeyboardInterrupt()


def system_exit():
    maybe_clobber()
    return SystemExit(3)


class InterruptingAgent(Agent):
    def __str__(self):
        maybe_clobber()
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "replace_handled", [False, True], ids=["plain-callee", "callee-replaces-handled-exception"]
)
@pytest.mark.parametrize(
    "make_double, exc_type, entry, agent_class, printed",
    [
        pytest.param(lambda: CreateSqlAgent(make_error=keyboard_interrupt), KeyboardInterrupt,
                     runner_init.create_agent, None, "",
                     id="keyboard-interrupt-from-create_sql_agent"),
        pytest.param(lambda: CreateSqlAgent(make_error=system_exit), SystemExit,
                     runner_init.create_agent, None, "", id="system-exit-from-create_sql_agent"),
        # print had written its first argument and the separator when str() of the agent failed.
        pytest.param(lambda: CreateSqlAgent(result=InterruptingAgent()), KeyboardInterrupt,
                     runner_init.print_agent, InterruptingAgent, "Agent runner instance: ",
                     id="keyboard-interrupt-from-agent-str"),
    ],
)
def test_base_exception_propagates(make_double, exc_type, entry, agent_class, printed,
                                   replace_handled, install, monkeypatch, capsys):
    install(make_double())
    monkeypatch.setitem(REPLACE_HANDLED, "on", replace_handled)
    runner = q.AgentRunner.__new__(q.AgentRunner)

    _, raised, handled_kept = while_handling(lambda: runner.__init__(LLM, TOOLKIT))

    assert type(raised) is exc_type
    assert module_entries(raised) == [entry]
    assert runner.error is None
    if agent_class is None:
        assert runner.agent_runner is None
    else:
        assert type(runner.agent_runner) is agent_class
    assert list(vars(runner)) == ATTRIBUTES
    assert capsys.readouterr().out == printed
    assert handled_kept, "the caller's handled exception was not restored"


def test_exception_matching_ignores_the_module_name_exception(install, monkeypatch, capsys):
    monkeypatch.setattr(q, "Exception", KeyError, raising=False)
    install(CreateSqlAgent(make_error=lambda: TypeError("not a KeyError")))

    runner = q.AgentRunner(LLM, TOOLKIT)

    assert type(runner.error) is TypeError
    assert capsys.readouterr().out == "Error occurred: not a KeyError\n"


# ---- run -----------------------------------------------------------------------------------


RESULT = object()


@pytest.mark.parametrize(
    "result",
    [None, 0, "", False, [], RESULT, "There are 4 customers."],
    ids=["none", "zero", "empty-string", "false", "empty-list", "object", "text"],
)
def test_run_returns_the_agent_result_unchanged(result, install, capsys):
    agent = Agent(results=[result])
    runner = built_runner(install, capsys, agent)

    assert runner.run("How many customers are there?") is result
    assert capsys.readouterr().out == ""


def test_run_calls_the_agent_each_time(install, capsys):
    agent = Agent(results=["first answer", "second answer", "first answer"])
    runner = built_runner(install, capsys, agent)
    query = ["a query object, passed as it is"]
    before = dict(vars(runner))

    answers = [runner.run("q1"), runner.run(query), runner.run(query="q1")]

    assert answers == ["first answer", "second answer", "first answer"]
    assert agent.calls == [(("q1",), {}), ((query,), {}), (("q1",), {})]
    assert agent.calls[1][0][0] is query
    assert vars(runner) == before

    replacement = Agent(results=["from the replacement"])
    runner.agent_runner = replacement
    assert runner.run("q2") == "from the replacement"
    assert replacement.calls == [(("q2",), {})]
    assert len(agent.calls) == 3


@pytest.mark.parametrize(
    "agent, printed",
    [
        pytest.param(False, "Agent runner instance: False\n", id="false"),
        pytest.param("", "Agent runner instance: \n", id="empty-string"),
        pytest.param(EmptyAgent("empty agent"), "Agent runner instance: <empty agent>\n", id="length-zero"),
        pytest.param(FalseAgent("false agent"), "Agent runner instance: <false agent>\n", id="bool-false"),
    ],
)
def test_false_agent_is_reported_but_not_run(agent, printed, install, capsys):
    install(CreateSqlAgent(result=agent))

    runner = q.AgentRunner(LLM, TOOLKIT)
    assert capsys.readouterr().out == printed
    assert runner.agent_runner is agent and runner.error is None

    assert runner.run("How many customers are there?") is None
    assert capsys.readouterr().out == "Agent runner is not initialized.\n"
    assert getattr(agent, "calls", []) == []


@pytest.mark.parametrize(
    "agent, exc_type, entry",
    [
        pytest.param(TruthRaisingAgent(), Injected, run.truth_test, id="truth-test-raises-84"),
        pytest.param(RunRaisingAgent(), Injected, run.call_agent, id="agent-run-raises-85"),
        pytest.param(AgentWithoutRun(), AttributeError, run.call_agent,
                     id="agent-without-run-85"),
    ],
)
def test_failing_run_propagates_at_its_line(agent, exc_type, entry, install, capsys):
    install(CreateSqlAgent(result=agent))
    runner = q.AgentRunner(LLM, TOOLKIT)
    assert capsys.readouterr().out == f"Agent runner instance: {agent}\n"
    assert runner.error is None
    before = dict(vars(runner))

    for _ in range(2):
        with pytest.raises(exc_type) as info:
            runner.run("How many customers are there?")
        assert module_entries(info.value) == [entry]

    assert vars(runner) == before
    assert capsys.readouterr().out == ""
    if isinstance(agent, RunRaisingAgent):
        assert agent.calls == [(("How many customers are there?",), {})] * 2
    if isinstance(agent, TruthRaisingAgent):
        assert agent.calls == []


@pytest.mark.parametrize(
    "nth, entry", [pytest.param(1, run.truth_test, id="truth-test-read-84"),
                   pytest.param(2, run.call_agent, id="call-read-85")]
)
def test_failed_read_of_the_agent_in_run(nth, entry, install, capsys):
    agent = Agent()
    install(CreateSqlAgent(result=agent))
    cls = failing_runner("get", "agent_runner", nth, armed=False)
    runner = cls(LLM, TOOLKIT)
    cls.arm()

    with pytest.raises(Injected) as info:
        runner.run("q")

    assert module_entries(info.value) == [entry]
    assert agent.calls == []


class RecursingAgent:
    """run() asks the runner again, without end, and counts how deep it got."""

    def __init__(self):
        self.runner = None
        self.depth = 0

    def run(self, query):
        self.depth += 1
        if self.runner is None:
            return query
        return self.runner.run(query)


class RecursingAgentWithOwnRun(RecursingAgent):
    """The same, with `run` a bound method kept in the instance's own dict."""

    def __init__(self):
        super().__init__()
        self.run = self.ask_again

    def ask_again(self, query):
        return RecursingAgent.run(self, query)


CALLS_PAST_THE_C_LIMIT = 30_000


def python_frames():
    frame, count = sys._getframe(1), 0
    while frame is not None:
        frame, count = frame.f_back, count + 1
    return count


@pytest.mark.parametrize("make_agent", [RecursingAgent, RecursingAgentWithOwnRun],
                         ids=["run-on-the-class", "run-in-the-instance"])
@pytest.mark.parametrize("headroom", [60, 400])
def test_recursion_through_run_stops_at_the_recursion_limit(make_agent, headroom, install, capsys):
    agent = make_agent()
    runner = built_runner(install, capsys, agent)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(python_frames() + headroom)
    try:
        depths, answers = [], []
        for _ in range(3):
            agent.runner, agent.depth = runner, 0
            with pytest.raises(RecursionError) as info:
                runner.run("q")
            depths.append(agent.depth)
            # Many more calls than any C recursion limit allows: a call that kept a count
            # would run out of them here.
            agent.runner = None
            answers.append({runner.run("q") for _ in range(CALLS_PAST_THE_C_LIMIT)})
    finally:
        sys.setrecursionlimit(limit)

    assert str(info.value).startswith("maximum recursion depth exceeded")
    assert 0 < depths[0] <= headroom
    # Each attempt leaves the recursion counts as it found them.
    assert depths == [depths[0]] * 3
    assert answers == [{"q"}] * 3


def test_failed_not_initialized_print_propagates(install, monkeypatch, capsys):
    runner = built_runner(install, capsys, None)
    monkeypatch.setattr(sys, "stdout", FlakyStdout(failing=1))

    with pytest.raises(OSError) as info:
        runner.run("q")

    assert module_entries(info.value) == [run.print_not_initialized]


# ---- the method objects ---------------------------------------------------------------------


def test_reported_defaults_and_signature():
    init = q.AgentRunner.__init__
    defaults = init.__defaults__
    assert defaults == (True, ZERO_SHOT)
    assert defaults[0] is True and defaults[1] is ZERO_SHOT
    assert init.__kwdefaults__ is None
    assert q.AgentRunner.run.__defaults__ is None

    parameters = inspect.signature(init).parameters
    assert list(parameters) == ["self", "llm", "toolkit", "verbose", "agent_type"]
    assert {p.kind for p in parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert [p.default for p in parameters.values()] == [inspect.Parameter.empty] * 3 + [True, ZERO_SHOT]
    assert parameters["agent_type"].default is ZERO_SHOT
