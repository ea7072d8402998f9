"""Many questions at once on one runner over one guarded handle: twenty aask() calls in one
event loop, then the same from threads with run() and ask(). Each question's model replies
follow its own question, so a step, a statement or a row that reached the wrong question shows
in its Answer; each question also tries a write, which the guard must refuse on whichever
connection it lands.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import re
import threading
from typing import Any

import pytest
from langchain_core.language_models.llms import LLM
from sqlalchemy import event

import quorvalentiscade as q

# LangChain 0.3 reads its old module-level settings under warnings.catch_warnings(), which
# swaps the process-wide filter list: when two threads (a tool's executor thread and another
# question's) overlap there, one thread's exit takes the other's "ignore" away and LangChain's
# own notice about the old setting escapes. That race is LangChain's, whatever calls it.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Importing [a-z_]+ from langchain root module:UserWarning")

CALLS = 20
_NUMBER = re.compile(r"\nQuestion: Which number is (\d+)\?")
_OBSERVATION = re.compile(r"\nObservation: (.*?)\nThought: ", re.DOTALL)


def question(n):
    return f"Which number is {n}?"


# The session's read-only flag comes back with the number: the guard's setting on the
# connection that ran it (MariaDB names it as MySQL did before 8.0, and in a query that
# aggregates shows 0 whatever the session's setting, so the query does not aggregate).
READ_ONLY_FLAG = {"mariadb": "@@tx_read_only", "mysql": "@@transaction_read_only"}
flag = None


def select_of(n):
    return f"SELECT {n} AS asked, {flag} AS ro FROM customers LIMIT 1"


def delete_of(n):
    return f"DELETE FROM orders WHERE id = {n}"


class EchoNumberModel(LLM):
    """Replies from the prompt alone (so any number of questions may share it): try to delete,
    then select the question's number, then answer with what the select showed."""

    @property
    def _llm_type(self) -> str:
        return "echo-number"

    def _call(self, prompt: str, stop: Any = None, run_manager: Any = None, **kwargs: Any) -> str:
        start = prompt.rfind("\nQuestion: ")
        n = int(_NUMBER.match(prompt, start).group(1))
        seen = _OBSERVATION.findall(prompt[start:])
        if not seen:
            return f"I should try.\nAction: sql_db_query\nAction Input: {delete_of(n)}"
        if len(seen) == 1:
            return f"I should look.\nAction: sql_db_query\nAction Input: {select_of(n)}"
        return f"I now know the final answer.\nFinal Answer: {n} is {seen[-1]}"


def right_text(n):
    return f"{n} is [({n}, 1)]"


@pytest.fixture
def guarded(server, capsys):
    """A runner over a read-only guarded handle, and the peak of its pool's checked-out
    connections while the test runs."""
    global flag
    flag = READ_ONLY_FLAG[server.kind]
    connector = q.DatabaseConnector(server.reader_user, server.reader_password,
                                    f"{server.host}:{server.port}", server.database,
                                    read_only=True)
    db = connector.getdbinstance()
    assert connector.connection_status["message"] is None
    pool = db._engine.pool
    peak = {"now": 0, "most": 0}
    lock = threading.Lock()

    def out(*_):
        with lock:
            peak["now"] += 1
            peak["most"] = max(peak["most"], peak["now"])

    def back(*_):
        with lock:
            peak["now"] -= 1

    event.listen(pool, "checkout", out)
    event.listen(pool, "checkin", back)
    model = EchoNumberModel()
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)
    assert runner.error is None
    capsys.readouterr()
    yield runner, pool, peak
    assert pool.checkedout() == 0
    assert peak["most"] <= pool.size() + pool._max_overflow
    assert server.row_count("orders") == 6


def assert_own_answer(n, answer):
    assert (answer.text, answer.sql, answer.columns, answer.rows, answer.stopped) == (
        right_text(n), select_of(n), ("asked", "ro"), ((n, 1),), "final-answer")
    assert [(s.input, s.status) for s in answer.steps] == [(delete_of(n), "refused"),
                                                          (select_of(n), "ok")]


def test_twenty_aask_calls_at_once_each_answer_their_own_question(guarded):
    runner, pool, peak = guarded

    async def main():
        return await asyncio.gather(*(runner.aask(question(n)) for n in range(CALLS)))

    answers = asyncio.run(main())
    for n, answer in enumerate(answers):
        assert_own_answer(n, answer)
    assert peak["most"] > 1  # the questions did overlap on the pool


def test_threads_asking_with_run_and_ask_each_get_their_own_answer(guarded):
    runner, pool, peak = guarded
    barrier = threading.Barrier(CALLS)

    def ask(n):
        barrier.wait()
        return runner.ask(question(n)) if n % 2 else runner.run(question(n))

    with concurrent.futures.ThreadPoolExecutor(CALLS) as threads:
        answers = list(threads.map(ask, range(CALLS)))
    for n, answer in enumerate(answers):
        if n % 2:
            assert_own_answer(n, answer)
        else:
            assert answer == right_text(n)
    assert peak["most"] > 1
