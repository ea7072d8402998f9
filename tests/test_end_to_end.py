"""The whole path, for real: DatabaseConnector opens the private MariaDB or MySQL server,
LangChain's own SQLDatabaseToolkit and create_sql_agent build the agent, and AgentRunner runs
questions through it. Only the language model is a stand-in (see scripted_model.py).
"""

from __future__ import annotations

import threading

import pytest

import quorvalentiscade as q
from scripted_model import (Action, FinalAnswer, Malformed, ScriptedChatModel, ScriptedModel,
                            count_customers_script)

QUESTION = "How many customers are there?"
SEED = {"customers": 4, "orders": 6}


def open_database(server, user, password, **options):
    connector = q.DatabaseConnector(user, password, f"{server.host}:{server.port}", server.database,
                                    **options)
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


# ---- ask(): the answer with the SQL and the rows it rests on -----------------------------------

BY_CITY = "SELECT city, COUNT(*) FROM customers GROUP BY city ORDER BY city"
CITY_ROWS = (("Lyon", 2), ("Prague", 1), ("Zurich", 1))


def quiet_runner(db, script):
    model = ScriptedModel(script=script)
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)
    assert runner.error is None
    return model, runner


def steps_of(answer):
    return [(s.tool, s.input, s.status) for s in answer.steps]


@pytest.mark.parametrize("options", [{}, {"read_only": True}], ids=["plain", "guarded"])
def test_ask_answers_with_the_statement_and_rows_it_rests_on(server, capsys, options):
    db = open_database(server, server.reader_user, server.reader_password, **options)
    script = [Action("sql_db_list_tables", ""), Action("sql_db_query", BY_CITY),
              FinalAnswer("Lyon has the most customers.")]
    model, runner = quiet_runner(db, script)

    answer = runner.ask("Which city has the most customers?")

    assert type(answer) is q.Answer
    assert (answer.text, answer.sql, answer.columns, answer.rows, answer.truncated,
            answer.stopped) == ("Lyon has the most customers.", BY_CITY, ("city", "COUNT(*)"),
                                CITY_ROWS, False, "final-answer")
    assert steps_of(answer) == [("sql_db_list_tables", "", "ok"), ("sql_db_query", BY_CITY, "ok")]
    # Each step's observation is exactly what the model was shown.
    assert [s.observation for s in answer.steps] == model.observations[-1]
    assert all(type(s) is q.Step and 0 <= s.seconds < 30 for s in answer.steps)
    assert repr(answer) == (
        f"Answer(text='Lyon has the most customers.', sql={BY_CITY!r}, rows=3, truncated=False, "
        "steps=2, stopped='final-answer')")
    assert repr(answer.steps[1]).startswith(
        f"Step(tool='sql_db_query', input={BY_CITY!r}, status='ok', seconds=")
    with pytest.raises(AttributeError):
        answer.text = "changed"


def test_ask_rests_on_the_last_query_that_succeeded_and_says_what_failed(server, capsys):
    db = open_database(server, server.reader_user, server.reader_password, read_only=True)
    script = [Action("sql_db_query", "SELECT COUNT(*) FROM orders"),
              Action("sql_db_query", "DELETE FROM orders"),
              Action("sql_db_query", "SELECT nope FROM customers"),
              FinalAnswer("There are 6 orders.")]
    _, runner = quiet_runner(db, script)

    answer = runner.ask("How many orders are there?")

    assert steps_of(answer) == [("sql_db_query", "SELECT COUNT(*) FROM orders", "ok"),
                                ("sql_db_query", "DELETE FROM orders", "refused"),
                                ("sql_db_query", "SELECT nope FROM customers", "error")]
    assert answer.steps[1].observation.startswith(
        "Error: (pymysql.err.ProgrammingError) read-only guard refused this statement (DELETE)")
    assert "Unknown column 'nope'" in answer.steps[2].observation
    assert (answer.sql, answer.columns, answer.rows) == (
        "SELECT COUNT(*) FROM orders", ("COUNT(*)",), ((6,),))
    assert server.row_count("orders") == 6


def test_a_handle_made_elsewhere_gives_the_statement_but_no_rows(server, capsys):
    db = q.SQLDatabase.from_uri(server.url(server.reader_user, server.reader_password))
    _, runner = quiet_runner(db, count_customers_script())
    answer = runner.ask(QUESTION)
    assert (answer.text, answer.sql, answer.columns, answer.rows) == (
        "There are 4 customers.", "SELECT COUNT(*) FROM customers", None, None)


def test_ask_leaves_run_and_the_agent_as_they_were(server, capsys):
    db = open_database(server, server.reader_user, server.reader_password)
    model, runner = quiet_runner(db, [*count_customers_script(), *count_customers_script()])
    agent = runner.agent_runner
    settings = (agent.handle_parsing_errors, agent.max_iterations, agent.max_execution_time)
    tools = [(tool, tool.handle_validation_error) for tool in agent.tools]

    assert runner.ask(QUESTION, max_steps=4, time_limit=60).text == "There are 4 customers."
    assert runner.agent_runner is agent
    assert (agent.handle_parsing_errors, agent.max_iterations, agent.max_execution_time) == settings
    assert [(tool, tool.handle_validation_error) for tool in agent.tools] == tools
    assert runner.run(QUESTION) == "There are 4 customers."
    assert model.steps_played == 6


def test_a_malformed_reply_goes_back_to_the_model_in_ask_and_ends_run(server, capsys):
    db = open_database(server, server.reader_user, server.reader_password)
    script = [Malformed(), *count_customers_script()]
    model, runner = quiet_runner(db, script)

    answer = runner.ask(QUESTION)

    assert answer.text == "There are 4 customers." and answer.stopped == "final-answer"
    malformed = answer.steps[0]
    assert (malformed.tool, malformed.input, malformed.status) == (
        "_Exception", Malformed().text, "parse-error")
    assert malformed.observation.startswith("Invalid Format: Missing 'Action:' after 'Thought:'")
    assert model.observations[1] == [malformed.observation]
    assert [s.status for s in answer.steps] == ["parse-error", "ok", "ok"]

    # run() keeps LangChain's own behaviour.
    _, runner = quiet_runner(db, script)
    with pytest.raises(ValueError, match="An output parsing error occurred"):
        runner.run(QUESTION)


LIMITS = [
    # script, ask()'s limits, why the agent stopped, the steps it took
    pytest.param([Action("sql_db_list_tables", "")] * 5, {"max_steps": 2}, "step-limit", 2,
                 id="step-limit"),
    pytest.param([Malformed()] * 5, {"max_steps": 3}, "parse-error", 3, id="never-well-formed"),
    pytest.param([Action("sql_db_query", "SELECT SLEEP(0.4)")] * 5, {"time_limit": 0.2},
                 "time-limit", 1, id="time-limit"),
]


@pytest.mark.parametrize("script, limits, stopped, taken", LIMITS)
def test_ask_stops_at_its_own_limits_without_an_answer(server, capsys, script, limits, stopped,
                                                       taken):
    db = open_database(server, server.reader_user, server.reader_password)
    model, runner = quiet_runner(db, script)
    answer = runner.ask(QUESTION, **limits)
    assert (answer.text, answer.stopped, len(answer.steps)) == (None, stopped, taken)
    assert model.steps_played == taken


def test_questions_asked_at_once_each_get_their_own_record(server, capsys):
    db = open_database(server, server.reader_user, server.reader_password)
    scripts = {
        "customers": [Action("sql_db_query", "SELECT COUNT(*), SLEEP(0.3) FROM customers"),
                      FinalAnswer("Counted.")],
        "orders": [Action("sql_db_query", "SELECT COUNT(*), SLEEP(0.3) FROM orders"),
                   FinalAnswer("Counted.")],
    }
    runners = {name: quiet_runner(db, script)[1] for name, script in scripts.items()}
    answers = {}
    threads = [threading.Thread(target=lambda n=name: answers.update({n: runners[n].ask(n)}))
               for name in runners]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {n: (a.rows, len(a.steps)) for n, a in answers.items()} == {
        "customers": (((4, 0),), 1), "orders": (((6, 0),), 1)}


AGENT_TYPES = [
    # agent_type, the model that plays the script, the input a query step records
    pytest.param("zero-shot-react-description", ScriptedModel, lambda sql: sql, id="react"),
    pytest.param("openai-tools", ScriptedChatModel, lambda sql: {"query": sql}, id="openai-tools"),
    pytest.param("tool-calling", ScriptedChatModel, lambda sql: {"query": sql}, id="tool-calling"),
]


@pytest.mark.parametrize("agent_type, make_model, query_input", AGENT_TYPES)
def test_every_agent_type_answers_with_its_statement_and_rows(server, capsys, agent_type,
                                                              make_model, query_input):
    db = open_database(server, server.reader_user, server.reader_password, read_only=True)
    script = [Malformed(), Action("sql_db_query", "DELETE FROM orders"),
              Action("sql_db_query", BY_CITY), FinalAnswer("Lyon has the most customers.")]

    def runner_of(model):
        runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False,
                               agent_type=agent_type)
        assert runner.error is None
        return runner

    model = make_model(script=script)
    answer = runner_of(model).ask("Which city has the most customers?")

    assert (answer.text, answer.sql, answer.columns, answer.rows, answer.stopped) == (
        "Lyon has the most customers.", BY_CITY, ("city", "COUNT(*)"), CITY_ROWS, "final-answer")
    assert [(s.tool, s.status) for s in answer.steps] == [
        ("_Exception", "parse-error"), ("sql_db_query", "refused"), ("sql_db_query", "ok")]
    assert [s.input for s in answer.steps[1:]] == [query_input("DELETE FROM orders"),
                                                   query_input(BY_CITY)]
    assert [s.observation for s in answer.steps][-2:] == model.observations[-1][-2:]
    assert server.row_count("orders") == 6

    with pytest.raises(ValueError, match="An output parsing error occurred"):
        runner_of(make_model(script=script)).run("Which city has the most customers?")


class Paused:
    """A script step that holds the model's reply until the test lets it go."""

    def __init__(self, step):
        self.step = step
        self.reached, self.go = threading.Event(), threading.Event()

    def render(self, observations):
        self.reached.set()
        assert self.go.wait(30)
        return self.step.render(observations)


def test_run_in_another_thread_never_sees_what_ask_changed(server, capsys):
    db = open_database(server, server.reader_user, server.reader_password)
    paused = Paused(Action("sql_db_query", "SELECT COUNT(*) FROM customers"))
    # One model for both: ask()'s first reply waits while run() takes the malformed one.
    _, runner = quiet_runner(db, [paused, Malformed(), FinalAnswer("There are {value} customers.")])
    answers = []
    asking = threading.Thread(target=lambda: answers.append(runner.ask(QUESTION, max_steps=3)))
    asking.start()
    try:
        assert paused.reached.wait(30)
        with pytest.raises(ValueError, match="An output parsing error occurred"):
            runner.run(QUESTION)
        assert runner.agent_runner.max_iterations == 15
    finally:
        paused.go.set()
        asking.join()
    assert (answers[0].text, answers[0].rows) == ("There are 4 customers.", ((4,),))
