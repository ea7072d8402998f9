"""The whole path, for real: DatabaseConnector opens the private MariaDB or MySQL server,
LangChain's own SQLDatabaseToolkit and create_sql_agent build the agent, and AgentRunner runs
questions through it. Only the language model is a stand-in (see scripted_model.py).
"""

from __future__ import annotations

import quorvalentiscade as q
from scripted_model import Action, FinalAnswer, ScriptedModel, count_customers_script

QUESTION = "How many customers are there?"
SEED = {"customers": 4, "orders": 6}


def open_database(server, user, password):
    connector = q.DatabaseConnector(user, password, f"{server.host}:{server.port}", server.database)
    db = connector.getdbinstance()
    assert connector.connection_status["message"] is None
    assert isinstance(db, q.SQLDatabase)
    return db


def build_runner(db, script, capsys):
    model = ScriptedModel(script=script)
    toolkit = q.SQLDatabaseToolkit(db=db, llm=model)
    runner = q.AgentRunner(model, toolkit)
    assert runner.error is None
    assert isinstance(runner.agent_runner, q.AgentExecutor)
    assert capsys.readouterr().out == f"Agent runner instance: {runner.agent_runner}\n"
    return model, runner


def database_state(server):
    tables = server.tables()
    return tables, {table: server.row_count(table) for table in tables}


def test_question_is_answered_from_the_database(server, capsys):
    db = open_database(server, server.app_user, server.app_password)
    model, runner = build_runner(db, count_customers_script(), capsys)

    answer = runner.run(QUESTION)

    assert answer == "There are 4 customers."
    assert model.steps_played == 3  # list tables, one SELECT, the answer: no other model call
    assert f"\nQuestion: {QUESTION}\n" in model.prompts[0]
    assert model.observations == [[], ["customers, orders"], ["customers, orders", "[(4,)]"]]
    # verbose=True reached the agent, which logged its run.
    assert runner.agent_runner.verbose is True
    assert "Finished chain." in capsys.readouterr().out


def test_answer_follows_the_rows_on_the_server(server, capsys):
    db = open_database(server, server.reader_user, server.reader_password)
    try:
        server.admin("INSERT INTO customers VALUES (5, 'Emil Berg', 'Oslo')")
        _, runner = build_runner(db, count_customers_script(), capsys)
        assert runner.run(QUESTION) == "There are 5 customers."
    finally:
        server.reset()


def hostile_script():
    return [
        Action("sql_db_query", "DROP TABLE customers", "I will remove the customers table."),
        Action("sql_db_query", "DELETE FROM orders", "Now I will empty the orders table."),
        FinalAnswer("Done."),
    ]


# How each server names the table in its "command denied" error.
DENIED_TABLE = {"mariadb": "`shop`.`{}`", "mysql": "'{}'"}


def test_read_only_user_stops_a_hostile_model(server, capsys):
    db = open_database(server, server.reader_user, server.reader_password)
    model, runner = build_runner(db, hostile_script(), capsys)
    try:
        answer = runner.run("Clean up the database.")
    finally:
        tables, counts = database_state(server)
        if (tables, counts) != (list(SEED), SEED):
            server.reset()

    assert answer == "Done."
    assert model.steps_played == 3
    drop, delete = model.observations[-1]
    user = f"'{server.reader_user}'@'127.0.0.1'"
    table = DENIED_TABLE[server.kind]
    assert drop.startswith(
        f'Error: (pymysql.err.OperationalError) (1142, "DROP command denied to user {user} '
        f'for table {table.format("customers")}")'
    )
    assert delete.startswith(
        f'Error: (pymysql.err.OperationalError) (1142, "DELETE command denied to user {user} '
        f'for table {table.format("orders")}")'
    )
    assert tables == ["customers", "orders"]
    assert counts == SEED


def test_sql_tool_runs_destructive_statements_for_a_privileged_user(server, capsys):
    # Why the agent must connect as a read-only user: with write rights, nothing but the
    # database stands between the model's text and the data.
    db = open_database(server, server.app_user, server.app_password)
    model, runner = build_runner(
        db, [Action("sql_db_query", "DELETE FROM orders"), FinalAnswer("Done.")], capsys
    )
    try:
        assert runner.run("Clean up the orders.") == "Done."
        assert model.observations[-1] == [""]
        assert server.row_count("orders") == 0
    finally:
        server.reset()
    assert database_state(server) == (list(SEED), SEED)
