"""What users meet on a stock MySQL server, run on MariaDB too wherever it behaves the same:
the default authentication with awkward passwords, the server's own failure texts in the
status, four-byte UTF-8 through the agent, a server restarted under a handle, and the default
SQL modes met by a grouped question.

Every case goes through DatabaseConnector and, where an agent is involved, LangChain's real SQL
agent driven by the scripted model.
"""

from __future__ import annotations

import pymysql
import pytest

import quorvalentiscade as q
from scripted_model import Action, FinalAnswer, ScriptedModel

CONNECTED = {"connected": True, "message": "Connection successful"}


def connector(server, user, password, database=None):
    return q.DatabaseConnector(user, password, f"{server.host}:{server.port}",
                               database or server.database)


def opened(server, user, password):
    """A connector whose connect() succeeded, and the handle it opened."""
    c = connector(server, user, password)
    assert c.connect() == CONNECTED
    return c, c.db


def runner_on(db, script, capsys):
    model = ScriptedModel(script=script)
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)
    assert runner.error is None, capsys.readouterr().out
    capsys.readouterr()
    return model, runner


def driver_error(code, text, error="OperationalError"):
    """How SQLAlchemy's wrapper of PyMySQL's error (code, text) starts."""
    return f"(pymysql.err.{error}) {(code, text)}"


# ---- the default authentication -------------------------------------------------------------

# The plugin of the accounts the fixtures make: MySQL's default, MariaDB's native one.
DEFAULT_PLUGIN = {"mariadb": "mysql_native_password", "mysql": "caching_sha2_password"}

PASSWORDS = [
    pytest.param("p@ss:w/rd?#%ä", id="delimiters_and_latin1"),
    pytest.param(":/?#[]@!$&'()*+,;=", id="every_reserved_character"),
    pytest.param("%40%2F%25%", id="percent_escapes_kept_literal"),
    pytest.param("a b+c~d", id="space_plus_tilde"),
    pytest.param('back\\slash"quote`tick', id="backslash_quotes"),
    pytest.param("äöüßÉñ¡¿", id="latin1_letters"),
]


@pytest.fixture
def account(server, request):
    """An account of the server's default plugin with the parametrized password."""
    name = f"pw{request.param_index}"
    server.server.create_user(name, request.param, "SELECT", server.database)
    yield name, request.param
    server.admin(f"DROP USER '{name}'@'%'")


@pytest.mark.parametrize("account", PASSWORDS, indirect=True)
def test_default_plugin_account_with_uri_specials_connects(server, account):
    user, password = account
    [(plugin,)] = server.admin(f"SELECT plugin FROM mysql.user WHERE user = '{user}'")
    assert plugin == DEFAULT_PLUGIN[server.kind]

    c, db = opened(server, user, password)
    assert db.run("SELECT CURRENT_USER()") == str([(f"{user}@%",)])
    assert db.run("SELECT COUNT(*) FROM customers") == "[(4,)]"


def test_the_connection_is_not_encrypted(server):
    # The URI asks for no TLS, so PyMySQL speaks plain TCP even to a server that offers TLS
    # (the stock MySQL does, with the certificates it made at initialisation).
    _, db = opened(server, server.reader_user, server.reader_password)
    assert db.run("SHOW SESSION STATUS LIKE 'Ssl_cipher'") == "[('Ssl_cipher', '')]"


# ---- failures recorded with the server's own text -------------------------------------------


@pytest.fixture
def grant_on_nowhere(server):
    server.admin("GRANT ALL PRIVILEGES ON `nowhere`.* TO 'app'@'%'")
    yield
    server.admin("REVOKE ALL PRIVILEGES ON `nowhere`.* FROM 'app'@'%'")


FAILURES = [
    # password, database, with rights on the missing database, code, the server's text
    pytest.param("not-the-password", None, False, 1045,
                 "Access denied for user 'app'@'127.0.0.1' (using password: YES)",
                 id="wrong_password"),
    pytest.param(None, "nowhere", True, 1049, "Unknown database 'nowhere'",
                 id="unknown_database"),
    pytest.param(None, "nowhere", False, 1044,
                 "Access denied for user 'app'@'%' to database 'nowhere'",
                 id="unknown_database_without_rights"),
]


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
@pytest.mark.parametrize("password, database, rights, code, text", FAILURES)
def test_failure_is_recorded_with_the_servers_text(server, request, method, password, database,
                                                   rights, code, text):
    if rights:
        request.getfixturevalue("grant_on_nowhere")
    c = connector(server, server.app_user, password or server.app_password, database)

    result = getattr(c, method)()  # does not raise

    status = c.connection_status
    assert result is (status if method == "connect" else None)
    assert status["connected"] is False
    assert status["message"].splitlines()[0] == driver_error(code, text)
    assert c.db is None
    # the same text PyMySQL gets from the server itself
    with pytest.raises(pymysql.err.OperationalError) as direct:
        server.connect(server.app_user, password or server.app_password, database or "shop")
    assert direct.value.args == (code, text)


# ---- four-byte UTF-8 through the agent ------------------------------------------------------

PEOPLE = [
    "Zoë Ångström",
    "Łukasz Żółć",
    "Nguyễn Văn An",
    "東京タワー",
    "Ünal 🐘🚀",
    "𝔐𝔞𝔯𝔦𝔞 👩🏽‍💻",
]


@pytest.fixture
def people_table(server):
    server.admin("CREATE TABLE people (id INT PRIMARY KEY, name VARCHAR(40))")
    yield "people"
    server.admin("DROP TABLE people")


def test_utf8mb4_rows_reach_the_answer_unchanged(server, people_table, capsys):
    # Written through the connector's handle, so both directions of its connection count.
    _, writer = opened(server, server.app_user, server.app_password)
    for i, name in enumerate(PEOPLE, 1):
        assert writer.run(f"INSERT INTO people VALUES ({i}, '{name}')") == ""
    stored = server.admin("SELECT HEX(name) FROM people ORDER BY id")
    assert [bytes.fromhex(h).decode("utf-8") for (h,) in stored] == PEOPLE

    _, db = opened(server, server.reader_user, server.reader_password)
    model, runner = runner_on(db, [
        Action("sql_db_query", "SELECT name FROM people ORDER BY id"),
        FinalAnswer("The people are {observation}"),
    ], capsys)

    answer = runner.run("Who are the people?")

    rows = str([(name,) for name in PEOPLE])
    assert model.observations[-1] == [rows]
    assert answer == f"The people are {rows}"


# ---- the server restarted -------------------------------------------------------------------


def test_connect_after_a_restart_opens_a_working_handle(server):
    c, first = opened(server, server.reader_user, server.reader_password)
    assert first.run("SELECT COUNT(*) FROM customers") == "[(4,)]"

    server.server.restart()

    status = c.connect()
    assert status is c.connection_status and status == CONNECTED
    assert c.db is not first
    assert c.db.run("SELECT COUNT(*) FROM customers") == "[(4,)]"


LOST = "Error: " + driver_error(2013, "Lost connection to MySQL server during query")


def test_agent_on_a_handle_from_before_the_restart(server, capsys):
    # LangChain's engine does not ping a pooled connection before use: the first query after
    # the restart goes out on the dead one and the agent sees the loss as the tool's answer.
    # SQLAlchemy then drops the pool, so the agent's next query opens a new connection.
    _, db = opened(server, server.reader_user, server.reader_password)
    assert db.run("SELECT COUNT(*) FROM customers") == "[(4,)]"  # a pooled connection now
    model, runner = runner_on(db, [
        Action("sql_db_query", "SELECT COUNT(*) FROM customers"),
        Action("sql_db_query", "SELECT COUNT(*) FROM customers", "The query failed; again."),
        FinalAnswer("There are {value} customers."),
    ], capsys)

    server.server.restart()
    answer = runner.run("How many customers are there?")

    lost, counted = model.observations[-1]
    assert lost.startswith(LOST + "\n[SQL: SELECT COUNT(*) FROM customers]")
    assert counted == "[(4,)]"
    assert answer == "There are 4 customers."
    assert db.run("SELECT COUNT(*) FROM customers") == "[(4,)]"


# ---- the default SQL modes ------------------------------------------------------------------

STOCK_SQL_MODE = {
    "mariadb": "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,"
               "NO_ENGINE_SUBSTITUTION",
    "mysql": "ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
             "ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION",
}


def test_the_handle_keeps_the_servers_default_sql_mode(server):
    _, db = opened(server, server.reader_user, server.reader_password)
    assert db.run("SELECT @@SESSION.sql_mode") == str([(STOCK_SQL_MODE[server.kind],)])


LOOSE_GROUPING = ("SELECT c.city, c.name, SUM(o.amount) FROM customers c "
                  "JOIN orders o ON o.customer_id = c.id GROUP BY c.city ORDER BY c.city")
FULL_GROUPING = ("SELECT c.city, SUM(o.amount) FROM customers c "
                 "JOIN orders o ON o.customer_id = c.id GROUP BY c.city ORDER BY c.city")
NOT_GROUPED = "Error: " + driver_error(
    1055, "Expression #2 of SELECT list is not in GROUP BY clause and contains nonaggregated "
    "column 'shop.c.name' which is not functionally dependent on columns in GROUP BY clause; "
    "this is incompatible with sql_mode=only_full_group_by")


def test_grouped_question_meets_only_full_group_by(server, capsys):
    _, db = opened(server, server.reader_user, server.reader_password)
    model, runner = runner_on(db, [
        Action("sql_db_query", LOOSE_GROUPING, "I should total the orders per city."),
        Action("sql_db_query", FULL_GROUPING, "Only the grouped column and the total, then."),
        FinalAnswer("Totals per city: {observation}"),
    ], capsys)

    answer = runner.run("What do the customers of each city order in total?")

    loose, full = model.observations[-1]
    if "ONLY_FULL_GROUP_BY" in STOCK_SQL_MODE[server.kind]:
        assert loose.startswith(NOT_GROUPED + "\n[SQL: " + LOOSE_GROUPING + "]")
    else:
        # without the mode the server answers with a name of its choice from each group
        assert loose == str(server.admin(LOOSE_GROUPING))
    totals = server.admin(FULL_GROUPING)
    assert full == str(totals)
    assert answer == f"Totals per city: {totals}"


STRICT_WRITES = [
    # statement, PyMySQL's error class, code, the server's text: the same on both, as both
    # default to strict tables and refuse a division by zero in them
    pytest.param("INSERT INTO customers VALUES (9, REPEAT('x', 51), 'Oslo')", "DataError", 1406,
                 "Data too long for column 'name' at row 1", id="value_too_long"),
    pytest.param("UPDATE orders SET amount = amount / 0 WHERE id = 1", "OperationalError", 1365,
                 "Division by 0", id="division_by_zero"),
]


@pytest.mark.parametrize("statement, error, code, text", STRICT_WRITES)
def test_strict_mode_refuses_a_lossy_write(server, statement, error, code, text):
    # what the agent's query tool answers, as it runs the statement the same way
    _, db = opened(server, server.app_user, server.app_password)
    try:
        result = db.run_no_throw(statement)
        assert result.startswith("Error: " + driver_error(code, text, error))
        assert server.row_count("customers") == 4
        assert server.admin("SELECT amount FROM orders WHERE id = 1")[0][0] is not None
    finally:
        server.reset()
