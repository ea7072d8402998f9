"""The main job: a LangChain SQL agent, built by quorvalentiscade, answers questions from a
real MariaDB database.

    python scripts/demo.py ["a question" ...]

Starts a private MariaDB server in a temporary directory, seeds a small shop schema, opens it
with DatabaseConnector as a read-only user, builds the toolkit and the AgentRunner, and asks
each question given on the command line ("How many customers are there?" when none is),
printing beside each answer the SQL it rests on and that statement's rows (`ask()`).

The model: with OPENAI_API_KEY set, a real chat model (langchain_openai.ChatOpenAI, from the
package's `openai` extra), named by OPENAI_MODEL (default gpt-4o-mini) and reached at
OPENAI_BASE_URL when that is set, so any OpenAI-compatible server works. Without it, the
scripted stand-in from tests/scripted_model.py answers the built-in question; a question given
without a model is refused (exit status 2), with how to give one, before anything starts.

Run it through scripts/demo.sh, or directly with a Python that can import quorvalentiscade.
"""

from __future__ import annotations

import contextlib
import io
import os
import sys
from importlib import metadata
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

import quorvalentiscade as q  # noqa: E402
from mysql_server import MariaDBServer  # noqa: E402
from scripted_model import NOTICE, ScriptedModel, count_customers_script  # noqa: E402

BUILT_IN_QUESTION = "How many customers are there?"
DEFAULT_MODEL = "gpt-4o-mini"
USER, PASSWORD = "analyst", "read-only-pw"
CUSTOMERS = [
    (1, "Ada Lovelace", "London"),
    (2, "Grace Hopper", "New York"),
    (3, "Alan Turing", "Manchester"),
]
ORDERS = [(1, 1, "42.00"), (2, 2, "17.50"), (3, 2, "99.90"), (4, 3, "8.25")]
STAGES = 6  # set-up (demo.sh), server start, schema, connect, agent, answer
NO_MODEL_FOR_QUESTIONS = (
    "No model is configured to answer your question: the scripted stand-in answers only the "
    f"built-in one ({BUILT_IN_QUESTION!r}, asked when no question is given). Give the demo a "
    "model with OPENAI_API_KEY (and OPENAI_MODEL, and OPENAI_BASE_URL for any OpenAI-compatible "
    "server), or run it without a question.")


def model_label() -> str:
    """The first line of the demo's output: which model answers, and how to change it."""
    if os.environ.get("OPENAI_API_KEY"):
        where = os.environ.get("OPENAI_BASE_URL") or "the OpenAI API"
        model = os.environ.get("OPENAI_MODEL") or DEFAULT_MODEL
        return f"MODEL: real chat model {model!r} at {where} (OPENAI_API_KEY is set)"
    return (f"MODEL: scripted - {NOTICE}. For a real one, set OPENAI_API_KEY (and OPENAI_MODEL, "
            "OPENAI_BASE_URL for any OpenAI-compatible server)")


def langchain_label() -> str:
    """Which LangChain line the module bound to at import, with the installed releases."""
    packages = {"0.3": ["langchain", "langchain-community", "langchain-core"],
                "1.x": ["langchain-classic", "langchain-community", "langchain-core"]}
    releases = []
    for name in packages[q.langchain_line]:
        try:
            releases.append(f"{name} {metadata.version(name)}")
        except metadata.PackageNotFoundError:
            releases.append(f"{name} (no release metadata)")
    return f"LangChain {q.langchain_line} ({', '.join(releases)})"


def stage(number: int, text: str) -> None:
    print(f"[{number}/{STAGES}] {text}", flush=True)


def seed(server: MariaDBServer) -> None:
    customers = ", ".join(f"({i}, '{n}', '{c}')" for i, n, c in CUSTOMERS)
    orders = ", ".join(f"({i}, {c}, {a})" for i, c, a in ORDERS)
    server.admin(
        "CREATE DATABASE shop",
        "USE shop",
        "CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(50), city VARCHAR(50))",
        "CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT, amount DECIMAL(10,2))",
        f"INSERT INTO customers VALUES {customers}",
        f"INSERT INTO orders VALUES {orders}",
        # The configuration the README recommends: the agent may read, nothing else.
        f"CREATE USER '{USER}'@'%' IDENTIFIED BY '{PASSWORD}'",
        f"GRANT SELECT ON shop.* TO '{USER}'@'%'",
    )


def make_model(real: bool):
    if real:
        from langchain_openai import ChatOpenAI  # the `openai` extra

        # A timeout, since a server that never answers would otherwise hold the run forever.
        return ChatOpenAI(model=os.environ.get("OPENAI_MODEL") or DEFAULT_MODEL, temperature=0,
                          base_url=os.environ.get("OPENAI_BASE_URL") or None, timeout=120,
                          max_retries=2)
    return ScriptedModel(script=count_customers_script())


def shorten(text: str, limit: int = 110) -> str:
    text = text.rstrip("\n")
    if len(text) <= limit and "\n" not in text:
        return text
    return f"{text.splitlines()[0][:limit]} ... ({len(text)} characters in all)"


def main(questions: list[str]) -> int:
    if os.environ.get("QUORVALENTISCADE_DEMO_LABELLED") != "1":  # demo.sh printed it first
        print(model_label(), flush=True)
    real = bool(os.environ.get("OPENAI_API_KEY"))
    if not real and questions:
        print(NO_MODEL_FOR_QUESTIONS, file=sys.stderr)
        return 2
    questions = questions or [BUILT_IN_QUESTION]

    server = MariaDBServer()
    stage(2, "starting a private MariaDB server ...")
    server.start()
    try:
        host = f"{server.host}:{server.port}"
        stage(3, f"MariaDB at {host}: creating the 'shop' schema and the read-only user '{USER}'")
        seed(server)

        stage(4, f"DatabaseConnector: opening shop as '{USER}' (SELECT only), guarded read-only, "
              "at most 100 rows a statement")
        connector = q.DatabaseConnector(USER, PASSWORD, host, "shop", read_only=True,
                                        statement_timeout=30, max_rows=100)
        db = connector.getdbinstance()
        if connector.connection_status["message"] is not None:
            print(f"Could not open the database: {connector.connection_status['message']}")
            return 1
        print(f"      tables {sorted(db.get_usable_table_names())}")

        stage(5, f"AgentRunner: building the SQL agent on {langchain_label()}")
        model = make_model(real)
        toolkit = q.SQLDatabaseToolkit(db=db, llm=model)
        # AgentRunner prints the whole agent it built, several kilobytes of it; show its start.
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            runner = q.AgentRunner(model, toolkit)
        print(f"      it printed: {shorten(printed.getvalue())}")
        if runner.error is not None or not runner.agent_runner:
            print(f"AgentRunner could not build the agent: {runner.error!r}")
            return 1

        failed = 0
        for i, question in enumerate(questions, 1):
            stage(6, f"question {i} of {len(questions)}: {question}")
            print("--- the agent at work (verbose log of LangChain's AgentExecutor) ---")
            try:
                checked = runner.ask(question)
            except Exception as e:  # a model service's failure ends this question, not the demo
                print(f"--- the run failed: {type(e).__name__}: {e}")
                failed += 1
                continue
            print("--- end of the agent's log ---")
            answer = checked.text
            print(f"Answer: {answer}")
            print(f"  its SQL: {checked.sql}")
            print(f"  its rows: {checked.columns} {checked.rows}"
                  + (" (cut at the row limit)" if checked.truncated else ""))
            print(f"  steps: {', '.join(f'{s.tool} ({s.status})' for s in checked.steps)}; "
                  f"stopped: {checked.stopped}")
            if question == BUILT_IN_QUESTION:
                (count,) = server.admin("SELECT COUNT(*) FROM customers", database="shop")[0]
                print(f"For comparison, the customers table holds {count} rows.")
                if not real and answer != f"There are {count} customers.":
                    print("MISMATCH: the scripted run must answer from the query it ran")
                    failed += 1
        return 1 if failed else 0
    finally:
        server.stop()
        print("MariaDB server stopped.")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
