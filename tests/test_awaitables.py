"""arun() and aask(): the awaitable they return, run()'s answer and ask()'s Answer from the
agent's ainvoke, and what a cancelled or timed-out question does in the server: its statement
is stopped there, its connection goes back to the pool usable, and the same runner answers the
next question.
"""

from __future__ import annotations

import asyncio
import collections.abc
import contextlib
import gc
import inspect
import queue
import socket
import threading
import time
import warnings

import pytest
from langchain_core.runnables import RunnableLambda

import quorvalentiscade as q
import tls_authority
from helpers import Listener, load_twin, module_entries
from scripted_model import Action, FinalAnswer, ScriptedModel, count_customers_script
from source_lines import aask, arun

QUESTION = "How many customers are there?"


# ---- doubles --------------------------------------------------------------------------------


class Injected(Exception):
    """The failure a test plants at one exact step."""


class AsyncAgent:
    """An agent double whose ainvoke answers as AgentExecutor's does, after one real wait."""

    def __init__(self, output="the answer"):
        self.output = output
        self.calls = []

    async def ainvoke(self, query):
        self.calls.append(query)
        await asyncio.sleep(0)
        return {"input": query, "output": self.output}


class FalseAgent(AsyncAgent):
    def __bool__(self):
        return False


class TruthRaisingAgent(AsyncAgent):
    def __bool__(self):
        raise Injected("truth test of the agent")


class AinvokeRaisingAgent(AsyncAgent):
    def ainvoke(self, query):
        raise Injected("the call of ainvoke")


class AwaitRaisingAgent(AsyncAgent):
    async def ainvoke(self, query):
        await asyncio.sleep(0)
        raise Injected("inside the awaited ainvoke")


class NoOutputAgent(AsyncAgent):
    async def ainvoke(self, query):
        return {"input": query}


class NotAwaitableAgent(AsyncAgent):
    def ainvoke(self, query):
        return 42


def runner_with(agent):
    runner = object.__new__(q.AgentRunner)
    runner.agent_runner = agent
    return runner


def twin_runner_with(agent):
    runner = object.__new__(load_twin().AgentRunner)
    runner.agent_runner = agent
    return runner


# ---- the awaitable and the body around it -------------------------------------------------------


def test_arun_answers_from_ainvoke_and_awaits_like_a_coroutine():
    agent = AsyncAgent("There are 4 customers.")
    question = runner_with(agent).arun(QUESTION)
    assert isinstance(question, collections.abc.Coroutine)
    assert agent.calls == []  # nothing runs before the first step, as in a coroutine
    assert asyncio.run(question) == "There are 4 customers."
    assert agent.calls == [QUESTION]
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited question$"):
        question.send(None)


@pytest.mark.parametrize("agent", [None, FalseAgent(), 0, ""], ids=["None", "false", "0", "''"])
def test_arun_without_an_agent_prints_when_awaited(agent, capsys):
    question = runner_with(agent).arun(QUESTION)
    assert capsys.readouterr().out == ""
    assert asyncio.run(question) is None
    assert capsys.readouterr().out == "Agent runner is not initialized.\n"
    twin = twin_runner_with(agent).arun(QUESTION)
    assert asyncio.run(twin) is None
    assert capsys.readouterr().out == "Agent runner is not initialized.\n"
    asked = runner_with(agent).aask(QUESTION, max_steps=0)  # no agent: the limit is not read
    assert capsys.readouterr().out == ""
    assert asyncio.run(asked) is None
    assert capsys.readouterr().out == "Agent runner is not initialized.\n"


FAILURES = [
    # agent, exception type, its text, the entry of arun
    pytest.param(TruthRaisingAgent(), Injected, "truth test of the agent", arun.truth_test,
                 id="truth-test"),
    pytest.param(AinvokeRaisingAgent(), Injected, "the call of ainvoke", arun.call_agent,
                 id="ainvoke-call"),
    pytest.param(AwaitRaisingAgent(), Injected, "inside the awaited ainvoke", arun.call_agent,
                 id="awaited-ainvoke"),
    pytest.param(NoOutputAgent(), KeyError, "'output'", arun.call_agent, id="no-output"),
    pytest.param(NotAwaitableAgent(), TypeError,
                 "object int can't be used in 'await' expression", arun.call_agent,
                 id="not-awaitable"),
    pytest.param(object(), AttributeError, "'object' object has no attribute 'ainvoke'",
                 arun.call_agent, id="no-ainvoke"),
]


AASK_FAILURES = [
    # agent, limits, exception type, its text
    pytest.param(TruthRaisingAgent(), {}, Injected, "truth test of the agent", aask.truth_test,
                 id="truth-test"),
    pytest.param(object(), {}, AttributeError,
                 "'object' object has no attribute 'handle_parsing_errors'", aask.call_agent,
                 id="not-an-executor"),
]


@pytest.mark.parametrize("agent, limits, error, text, entry", AASK_FAILURES)
def test_aask_failure_has_one_entry_at_its_line(agent, limits, error, text, entry):
    question = runner_with(agent).aask(QUESTION, **limits)
    with pytest.raises(error) as info:
        asyncio.run(question)
    assert str(info.value) == text
    assert [e for e in module_entries(info.value) if e[0] == aask.name] == [entry]


@pytest.mark.parametrize("agent, error, text, entry", FAILURES)
def test_arun_failure_has_one_entry_at_its_line_as_the_twin_raises(agent, error, text, entry):
    with pytest.raises(error) as info:
        asyncio.run(runner_with(agent).arun(QUESTION))
    assert str(info.value) == text
    assert [e for e in module_entries(info.value) if e[0] == arun.name] == [entry]
    with pytest.raises(error):  # the twin's texts are the interpreter's, which vary by version
        asyncio.run(twin_runner_with(agent).arun(QUESTION))


def test_throw_and_close_before_the_first_step_end_the_question():
    agent = AsyncAgent()
    thrown = runner_with(agent).arun(QUESTION)
    with pytest.raises(Injected, match="^planted$"):
        thrown.throw(Injected("planted"))
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited question$"):
        thrown.send(None)
    closed = runner_with(agent).arun(QUESTION)
    assert closed.close() is None
    # A refused first send leaves the question unasked, which warns when it goes, as a
    # coroutine does.
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        with pytest.raises(TypeError,
                           match="^can't send non-None value to a just-started question$"):
            runner_with(agent).arun(QUESTION).send(1)
        gc.collect()
    assert agent.calls == []


def test_arun_and_aask_are_coroutine_functions_to_those_who_ask(capsys):
    # inspect reads it of the function as of an `async def` (the twin's arun is one), and
    # LangChain's RunnableLambda, which asks inspect, then awaits the method.
    twin = load_twin().AgentRunner
    runner = runner_with(AsyncAgent())
    for name in ("run", "ask", "arun", "aask"):
        awaitable = name in ("arun", "aask")
        assert inspect.iscoroutinefunction(getattr(q.AgentRunner, name)) is awaitable
        assert inspect.iscoroutinefunction(getattr(runner, name)) is awaitable
    for name in ("run", "arun"):
        assert inspect.iscoroutinefunction(getattr(q.AgentRunner, name)) is \
            inspect.iscoroutinefunction(getattr(twin, name))
    assert asyncio.run(RunnableLambda(runner.arun).ainvoke(QUESTION)) == "the answer"


@pytest.mark.parametrize("method", ["arun", "aask"])
def test_a_question_never_awaited_warns_as_a_coroutine_does(method, capsys):
    agent = AsyncAgent()
    with pytest.warns(RuntimeWarning) as seen:
        getattr(runner_with(agent), method)(QUESTION)
        gc.collect()
    assert [str(w.message) for w in seen] == [
        f"coroutine 'quorvalentiscade.AgentRunner.{method}' was never awaited"]
    # Closed, thrown into or awaited, it goes without a word.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        getattr(runner_with(agent), method)(QUESTION).close()
        with pytest.raises(Injected):
            getattr(runner_with(agent), method)(QUESTION).throw(Injected("planted"))
        assert asyncio.run(getattr(runner_with(FalseAgent()), method)(QUESTION)) is None
        gc.collect()
    assert agent.calls == []
    assert capsys.readouterr().out == "Agent runner is not initialized.\n"


def test_cancelled_wait_reaches_the_caller_with_its_entry():
    gate = asyncio.Event

    class Waiting(AsyncAgent):
        async def ainvoke(self, query):
            self.calls.append(query)
            await gate().wait()

    reached = []

    async def caller(question):
        try:
            return await question
        except asyncio.CancelledError as exc:
            reached.append(exc)
            raise

    async def main():
        task = asyncio.ensure_future(caller(runner_with(Waiting()).arun(QUESTION)))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    # The caller's own except sees what left the wait: on some versions awaiting a cancelled
    # task raises a new CancelledError, with the one that came out of the task as its context.
    asyncio.run(main())
    [cancelled] = reached
    assert arun.call_agent in module_entries(cancelled)


# ---- the real agent over a server ------------------------------------------------------------


def open_handle(server, **guard):
    connector = q.DatabaseConnector(server.app_user, server.app_password,
                                    f"{server.host}:{server.port}", server.database, **guard)
    db = connector.getdbinstance()
    assert connector.connection_status["message"] is None
    return db


def build_runner(db, script, capsys):
    model = ScriptedModel(script=script)
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)
    assert runner.error is None
    capsys.readouterr()
    return model, runner


def test_arun_answers_as_run_does(server, capsys):
    db = open_handle(server)
    _, runner = build_runner(db, count_customers_script() * 2, capsys)
    assert asyncio.run(runner.arun(QUESTION)) == "There are 4 customers."
    assert runner.run(QUESTION) == "There are 4 customers."


def answer_fields(answer):
    return (answer.text, answer.sql, answer.columns, answer.rows, answer.truncated,
            answer.stopped, [(s.tool, s.input, s.observation, s.status) for s in answer.steps])


@pytest.mark.parametrize("guard", [{}, {"read_only": True, "max_rows": 1}],
                         ids=["plain", "guarded"])
def test_aask_answers_as_ask_does(server, capsys, guard):
    db = open_handle(server, **guard)
    script = [Action("sql_db_query", "DELETE FROM orders WHERE id < 0"),
              Action("sql_db_query", "SELECT id, name FROM customers ORDER BY id"),
              FinalAnswer("Seen: {observation}")]
    _, runner = build_runner(db, script * 2, capsys)
    awaited = asyncio.run(runner.aask(QUESTION, max_steps=5, time_limit=60))
    assert type(awaited) is q.Answer
    assert answer_fields(awaited) == answer_fields(runner.ask(QUESTION, max_steps=5,
                                                              time_limit=60))
    assert awaited.sql == "SELECT id, name FROM customers ORDER BY id"
    assert awaited.steps[0].status == ("refused" if guard else "ok")
    assert awaited.truncated is bool(guard)
    assert server.row_count("orders") == 6


def test_aask_takes_its_limits_as_ask_does(server, capsys):
    db = open_handle(server)
    script = [Action("sql_db_query", "SELECT 1")] * 3 + [FinalAnswer("done")]
    model, runner = build_runner(db, script, capsys)
    answer = asyncio.run(runner.aask(QUESTION, max_steps=2))
    assert (answer.text, answer.stopped, len(answer.steps)) == (None, "step-limit", 2)
    assert runner.agent_runner.max_iterations != 2  # the limit was the copy's alone
    with pytest.raises(ValueError, match="^max_steps must be at least 1, not 0$"):
        asyncio.run(runner.aask(QUESTION, max_steps=0))


# Statements that run for seconds on each handle: the plain one may sleep; the read-only guard
# lets only a read through, so there the statement is a large cross join of the seed tables.
SLOW = {
    "plain": ({}, "SELECT SLEEP(30)"),
    "guarded": ({"read_only": True},
                "SELECT SUM(a.id + b.id + c.id + d.id + e.id + f.id + g.id + h.id + i.id + j.id + "
                "k.id + l.id + m.id + n.id) FROM customers a, customers b, customers c, "
                "customers d, customers e, customers f, customers g, customers h, customers i, "
                "customers j, customers k, customers l, customers m, orders n "
                "WHERE a.name <> CONCAT(b.name, n.amount)"),
}


def sessions(server):
    """{session id: (command, statement)} of the app account's sessions on the server."""
    rows = server.admin("SELECT id, command, info FROM information_schema.processlist "
                        f"WHERE user = '{server.app_user}'")
    return {row[0]: (row[1], row[2]) for row in rows}


def running(server, statement):
    return [i for i, (_, info) in sessions(server).items() if info == statement]


def wait_until(check, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = check()
        if found:
            return found
        time.sleep(0.005)
    raise AssertionError("timed out waiting")


def assert_cancel_stops_statement(server, db, statement, how, method, capsys):
    """Cancels (or lets a wait_for run out on) a question while `statement` runs on `db`: the
    statement ends in the server at once, its session idle and its connection back in the
    pool, and the same runner answers the next question."""
    script = [Action("sql_db_query", statement)] + count_customers_script()
    model, runner = build_runner(db, script, capsys)
    pool = db._engine.pool
    stopped = {}

    def started():
        return wait_until(lambda: running(server, statement))

    async def main():
        question = getattr(runner, method)(QUESTION)
        if how == "cancel":
            task = asyncio.ensure_future(question)
            [stopped["session"]] = await asyncio.to_thread(started)
            stopped["cancel"] = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            watcher = asyncio.ensure_future(asyncio.to_thread(started))
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(question, 2.0)
            stopped["cancel"] = time.monotonic()
            [stopped["session"]] = await watcher
        stopped["gone"] = wait_until(lambda: not running(server, statement) and time.monotonic())

    asyncio.run(main())
    seconds = stopped["gone"] - stopped["cancel"]
    assert seconds < 1.0
    # The executor thread let go of its connection: it is back in the pool, its session idle.
    wait_until(lambda: pool.checkedout() == 0, 2.0)
    assert sessions(server)[stopped["session"]][0] == "Sleep"
    assert model.steps_played == 1
    following = asyncio.run(getattr(runner, method)(QUESTION))
    assert (following if method == "arun" else following.text) == "There are 4 customers."


@pytest.mark.parametrize("method", ["arun", "aask"])
@pytest.mark.parametrize("handle", list(SLOW))
@pytest.mark.parametrize("how", ["cancel", "wait_for"])
def test_a_cancelled_question_stops_its_statement_in_the_server(server, handle, how, method,
                                                                capsys):
    guard, statement = SLOW[handle]
    assert_cancel_stops_statement(server, open_handle(server, **guard), statement, how, method,
                                  capsys)


def test_a_cancellation_the_body_handles_leaves_the_question_running(server):
    # A cancel scope inside the agent's run (an HTTP client's race of connection attempts, say)
    # cancels the task that awaits the question and catches that cancellation itself: the
    # question goes on, and its statements still start.
    db = open_handle(server)

    class ScopeCancelling(AsyncAgent):
        async def ainvoke(self, query):
            asyncio.current_task().cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await asyncio.sleep(10)
            counted = await asyncio.to_thread(db.run, "SELECT COUNT(*) FROM customers")
            return {"input": query, "output": counted}

    assert asyncio.run(runner_with(ScopeCancelling()).arun(QUESTION)) == "[(4,)]"


@pytest.mark.parametrize("method", ["arun", "aask"])
def test_the_stop_reaches_a_server_that_requires_tls(tls_server, tls_files, method, capsys):
    # The side connection that sends the KILL is made with the handle's own TLS context.
    db = open_handle(tls_server, tls=tls_authority.trusting(tls_files))
    assert_cancel_stops_statement(tls_server, db, SLOW["plain"][1], "cancel", method, capsys)


class TlsStripping(Listener):
    """A relay on 127.0.0.1 to a server: it hands each connection's bytes on both ways until
    `strip` is set. Then, as whoever sits on the path may, it takes the TLS offer out of each new
    connection's greeting, hands on nothing more, and keeps what that client sent next (b"" when
    it hung up without a word)."""

    def __init__(self, host, port):
        self.upstream = (host, port)
        self.strip = False
        self.stripped = queue.Queue()
        super().__init__()

    @staticmethod
    def _packet(sock):
        header = sock.recv(4, socket.MSG_WAITALL)
        return header + sock.recv(int.from_bytes(header[:3], "little"), socket.MSG_WAITALL)

    @staticmethod
    def _pump(source, target):
        with contextlib.suppress(OSError):
            while data := source.recv(65536):
                target.sendall(data)
        for end in (source, target):
            with contextlib.suppress(OSError):
                end.shutdown(socket.SHUT_RDWR)

    def serve(self, client):
        with client, socket.create_connection(self.upstream, timeout=10) as server:
            greeting = bytearray(self._packet(server))
            if self.strip:
                # After the header: protocol, version text, id, first salt part, filler, and
                # the capabilities' low two bytes, where CLIENT_SSL is 0x800.
                flags = greeting.index(0, 5) + 1 + 4 + 8 + 1
                greeting[flags + 1] &= ~0x08
                client.sendall(greeting)
                client.settimeout(5)
                try:
                    self.stripped.put(client.recv(65536))
                except OSError as e:
                    self.stripped.put(e)
                return
            client.sendall(greeting)
            server.settimeout(None)
            back = threading.Thread(target=self._pump, args=(server, client), daemon=True)
            back.start()
            self._pump(client, server)
            back.join(10)


def test_the_stop_never_logs_in_where_the_greeting_offers_no_tls(tls_server, tls_files, capsys):
    # The side connection refuses a greeting without TLS as the handle's own connections do:
    # whoever takes TLS out of its greeting gets nothing, and the stop fails with a warning.
    relay = TlsStripping(tls_server.host, tls_server.port)
    try:
        db = q.DatabaseConnector(tls_server.app_user, tls_server.app_password,
                                 f"127.0.0.1:{relay.port}", tls_server.database,
                                 tls=tls_authority.trusting(tls_files)).getdbinstance()
        statement = "SELECT SLEEP(2)"
        _, runner = build_runner(db, [Action("sql_db_query", statement)] +
                                 count_customers_script(), capsys)

        async def main():
            task = asyncio.ensure_future(runner.aask(QUESTION))
            await asyncio.to_thread(wait_until, lambda: running(tls_server, statement))
            relay.strip = True
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        with pytest.warns(RuntimeWarning, match="^could not stop the statement of session "
                          r"\d+ in its server: .*TLS was asked for, but the server at "
                          f"127.0.0.1:{relay.port} does not offer it"):
            asyncio.run(main())
        assert relay.stripped.get(timeout=10) == b""
        assert relay.stripped.empty()
    finally:
        relay.close()
