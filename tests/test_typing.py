"""The type information installed with the module (the stub-only package
quorvalentiscade-stubs): it matches the compiled module, and mypy uses it on a user's code.

stubtest and the mypy runs share one incremental cache for the run, so that LangChain is
analysed once, and they take turns on it. Under xdist they form one group, run by one worker
one after the other, which leaves the other workers free while the first of them fills it.
stubtest comes last: reading LangChain from the cache takes it seconds, where the first mypy run
on a user script is the one that analyses it.
"""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import exclusive
from langchain_line import LINE

pytestmark = [pytest.mark.typing, pytest.mark.xdist_group("typing")]

# How the script sees the agents' classes: langchain-classic's own on 1.x, where the stubs
# declare them from; on 0.3, where the stubs' imports find nothing, Any. create_sql_agent is
# community's on both lines, and says which AgentExecutor it returns.
AGENTS_AS_TYPED = {
    "1.x": """
    from langchain_classic.agents import AgentExecutor
    assert_type(q.AgentExecutor, type[AgentExecutor])
    """,
    "0.3": """
    from langchain.agents import AgentExecutor
    assert_type(q.AgentExecutor, Any)
    assert_type(q.AgentType, Any)
    """,
}[LINE]

CORRECT = """
    import contextlib
    import io
    from collections.abc import Coroutine
    from typing import Any

    import quorvalentiscade as q
    from langchain_community.utilities.sql_database import SQLDatabase
    from typing_extensions import assert_type
""" + AGENTS_AS_TYPED + """
    connector = q.DatabaseConnector("reader", "pw", "127.0.0.1:3306", "shop", max_rows=100)
    status: q.ConnectionStatus = connector.connect()
    version: str = q.__version__
    connected: bool = status["connected"]
    message: str | None = connector.connection_status["message"]
    line: str = q.langchain_line
    db = connector.getdbinstance()
    if isinstance(db, SQLDatabase):
        with contextlib.redirect_stdout(io.StringIO()):
            llm = q.ChatOpenAI(model="gpt-4o-mini", temperature=0)
            runner = q.AgentRunner(llm, q.SQLDatabaseToolkit(db=db, llm=llm), verbose=False)
            calling = q.AgentRunner(llm, runner.toolkit, verbose=False, agent_type="tool-calling")
        if runner.agent_runner is not None:
            answer = runner.run("How many customers are there?")
            checked = runner.ask("How many customers are there?", max_steps=5, time_limit=30.0)
            if checked is not None:
                text: str | None = checked.text
                sql: str | None = checked.sql
                columns: tuple[str, ...] | None = checked.columns
                rows: tuple[tuple[Any, ...], ...] | None = checked.rows
                cut: bool = checked.truncated
                stopped: str = checked.stopped
                for step in checked.steps:
                    assert_type(step, q.Step)
                    tool: str = step.tool
                    asked: str | dict[str, Any] = step.input
                    seen: Any = step.observation
                    step_status: str = step.status
                    seconds: float = step.seconds
            awaited: Coroutine[Any, Any, str | None] = runner.arun("How many customers?")
            awaited.close()
            answering: Coroutine[Any, Any, q.Answer | None] = runner.aask("How many?", max_steps=5)
            answering.close()
        error: Exception | None = runner.error
        kind: q.AgentType | str | None = runner.agent_type
        assert_type(q.create_sql_agent(llm, toolkit=runner.toolkit), AgentExecutor)
    assert_type(q.SQLDatabase, type[SQLDatabase])
    reveal_type(connector.connection_status)
"""

# line of the script -> what mypy says there
WRONG = {
    "runner = q.AgentRunner(llm)": 'Missing positional argument "toolkit" in call to "AgentRunner"',
    "connector.conect()": '"DatabaseConnector" has no attribute "conect"; maybe "connect"?',
    'count: int = connector.connection_status["message"]':
        'Incompatible types in assignment (expression has type "str | None", variable has '
        'type "int")',
    'connector.connection_status["connectd"]':
        'TypedDict "ConnectionStatus" has no key "connectd"',
    "q.AgentRunner(llm, toolkit, verbose=True, agent=None)":
        'Unexpected keyword argument "agent" for "AgentRunner"',
    'q.AgentRunner(llm, toolkit).ask("q", 5)': 'Too many positional arguments for "ask" of "AgentRunner"',
    'q.DatabaseConnector(max_rows="10")':
        'Argument "max_rows" to "DatabaseConnector" has incompatible type "str"; expected "int | None"',
}
WRONG_PREFIX = """
    import quorvalentiscade as q

    connector = q.DatabaseConnector("reader", "pw", "127.0.0.1:3306", "shop")
    llm = q.ChatOpenAI(model="gpt-4o-mini")
    toolkit = q.SQLDatabaseToolkit(db=q.SQLDatabase.from_uri("sqlite://"), llm=llm)
"""


def _write_config(directory) -> None:
    # stubtest turns incremental mode off unless its configuration turns it back on; mypy reads
    # the same file, so that both build with the same options and can use each other's entries.
    (directory / "mypy.ini").write_text(
        f"[mypy]\nincremental = True\ncache_dir = {directory / 'cache'}\n")


@pytest.fixture(scope="session")
def type_checker(made_once):
    """check(tmp_path, module, config_option, *args) runs `python -m module` in tmp_path with
    the shared configuration given by `config_option`, one run at a time."""
    shared = made_once("mypy", _write_config)

    def check(tmp_path, module: str, config_option: str, *args: str) -> subprocess.CompletedProcess:
        with exclusive(shared / "turn.lock"):
            return subprocess.run(
                [sys.executable, "-m", module, config_option, os.fspath(shared / "mypy.ini"), *args],
                cwd=tmp_path, capture_output=True, text=True, timeout=280,
                stdin=subprocess.DEVNULL,
            )

    return check


@pytest.fixture
def mypy(type_checker):
    def check(tmp_path, source: str) -> tuple[int, list[str]]:
        script = tmp_path / "user_script.py"
        script.write_text(textwrap.dedent(source))
        proc = type_checker(
            tmp_path, "mypy", "--config-file", "--no-error-summary", "--hide-error-context",
            "--no-pretty", "--show-error-codes", str(script))
        return proc.returncode, proc.stdout.splitlines()

    return check


def test_mypy_accepts_a_correct_script_and_sees_the_langchain_names_as_they_are(mypy, tmp_path):
    # assert_type fails the check unless the re-exported names are LangChain's own classes.
    rc, lines = mypy(tmp_path, CORRECT)
    assert [line.split(": ", 1)[1] for line in lines] == [
        "note: Revealed type is \"TypedDict(quorvalentiscade.ConnectionStatus, "
        "{'connected': bool, 'message': str | None})\""
    ]
    assert rc == 0


def test_mypy_flags_each_mistake_in_a_wrong_script(mypy, tmp_path):
    source = textwrap.dedent(WRONG_PREFIX) + "\n".join(WRONG)
    rc, lines = mypy(tmp_path, source)
    first = len(textwrap.dedent(WRONG_PREFIX).splitlines()) + 1
    expected = [
        f"user_script.py:{first + i}: error: {text}" for i, text in enumerate(WRONG.values())
    ]
    errors = [line.rsplit("  [", 1)[0] for line in lines if ": error: " in line]
    assert rc == 1
    assert errors == expected


def test_stubtest_finds_the_stubs_matching_the_module(type_checker, tmp_path):
    proc = type_checker(tmp_path, "mypy.stubtest", "--mypy-config-file", "quorvalentiscade")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in 1 module" in proc.stdout
