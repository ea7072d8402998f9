"""The main job, once: a LangChain SQL agent answers a question from a real MariaDB database.

Starts a private MariaDB server in a temporary directory, seeds a small shop schema, opens it
with DatabaseConnector as a read-only user, builds the toolkit and the AgentRunner, asks one
question, prints the answer and checks it against the database. The language model is the
scripted stand-in from tests/scripted_model.py: no model service is reachable here.

Run it through scripts/demo.sh, or directly with a Python that can import quorvalentiscade.
"""

from __future__ import annotations

import contextlib
import io
import sys
import warnings
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

# LangChain switches its own deprecation warnings on when it is imported; the module uses the
# import paths it warns about, so silence them after LangChain is loaded.
import langchain  # noqa: E402,F401

warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=PendingDeprecationWarning)

import quorvalentiscade as q  # noqa: E402
from mysql_server import MariaDBServer  # noqa: E402
from scripted_model import NOTICE, ScriptedModel, count_customers_script  # noqa: E402

QUESTION = "How many customers are there?"
USER, PASSWORD = "analyst", "read-only-pw"
CUSTOMERS = [
    (1, "Ada Lovelace", "London"),
    (2, "Grace Hopper", "New York"),
    (3, "Alan Turing", "Manchester"),
]
ORDERS = [(1, 1, "42.00"), (2, 2, "17.50"), (3, 2, "99.90"), (4, 3, "8.25")]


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


def shorten(text: str, limit: int = 110) -> str:
    text = text.rstrip("\n")
    if len(text) <= limit and "\n" not in text:
        return text
    return f"{text.splitlines()[0][:limit]} ... ({len(text)} characters in all)"


def main() -> int:
    print("quorvalentiscade demo: a LangChain SQL agent answers a question from MariaDB")
    print(f"NOTE: {NOTICE} (tests/scripted_model.py).")
    print("      The agent, its prompt and parser, the SQL tools and the database are real.")
    print()

    server = MariaDBServer()
    print("Starting a private MariaDB server ...")
    server.start()
    try:
        seed(server)
        host = f"{server.host}:{server.port}"
        print(f"MariaDB at {host}, database 'shop' seeded; the agent logs in as '{USER}' (SELECT only).")

        connector = q.DatabaseConnector(USER, PASSWORD, host, "shop")
        db = connector.getdbinstance()
        if connector.connection_status["message"] is not None:
            print(f"Could not open the database: {connector.connection_status['message']}")
            return 1
        print(f"DatabaseConnector opened it: tables {sorted(db.get_usable_table_names())}")

        model = ScriptedModel(script=count_customers_script())
        toolkit = q.SQLDatabaseToolkit(db=db, llm=model)
        # AgentRunner prints the whole agent it built, several kilobytes of it; show its start.
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            runner = q.AgentRunner(model, toolkit)
        print(f"AgentRunner printed: {shorten(printed.getvalue())}")
        if runner.error is not None or not runner.agent_runner:
            print(f"AgentRunner could not build the agent: {runner.error!r}")
            return 1

        print()
        print(f"Question: {QUESTION}")
        print("--- the agent at work (verbose log of LangChain's AgentExecutor) ---")
        answer = runner.run(QUESTION)
        print("--- end of the agent's log ---")
        print(f"Answer:   {answer}")
        print()

        (count,) = server.admin("SELECT COUNT(*) FROM customers", database="shop")[0]
        if answer != f"There are {count} customers.":
            print(f"MISMATCH: the customers table holds {count} rows")
            return 1
        print(f"Checked: the customers table holds {count} rows; the answer came from the query the agent ran.")
        return 0
    finally:
        server.stop()
        print("MariaDB server stopped.")


if __name__ == "__main__":
    sys.exit(main())
