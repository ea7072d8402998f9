"""The connection guard of a handle opened with read_only=True or statement_timeout=S, on the
real servers, through LangChain's real SQL agent driven by the scripted model.

The account the guarded handles use may write everything (all privileges on every database,
with the grant option), so nothing but the guard stands between the model's SQL and the data.
After the hostile statements, rows, tables, columns, what the routines would have done, grants,
accounts, the servers' global variables and the files a statement could write are compared
with what they were before.
"""

from __future__ import annotations

import contextlib
import re
import socket
import ssl
import threading
import time
from pathlib import Path

import pymysql
import pytest
import sqlalchemy

import quorvalentiscade as q
import tls_authority
from helpers import Listener, module_entries
from scripted_model import Action, FinalAnswer, ScriptedModel
from source_lines import connector_init
import guard_texts
from function_calls import CALLS
from statement_cases import BOTH_SERVERS, CASES, MODE_CASES, PARAMETERS, RUNS_ON

OWNER = ("owner", "owner-pw")
GUARD_TEXT = ("read-only guard refused this statement ({kind}): only one SELECT, SHOW, "
              "DESCRIBE or EXPLAIN of a read may run")
REFUSED = "Error: (pymysql.err.ProgrammingError) " + GUARD_TEXT
READ_ONLY_SESSION = {
    "mariadb": "Error: (pymysql.err.OperationalError) (1792, 'Cannot execute statement in a "
               "READ ONLY transaction')",
    "mysql": "Error: (pymysql.err.OperationalError) (1792, 'Cannot execute statement in a "
             "READ ONLY transaction.')",
}
# The server's own interruption by its time limit, and the variable that sets it.
INTERRUPTED = {
    "mariadb": "Error: (pymysql.err.OperationalError) (1969, 'Query execution was interrupted "
               "(max_statement_time exceeded)')",
    "mysql": "Error: (pymysql.err.OperationalError) (3024, 'Query execution was interrupted, "
             "maximum statement execution time exceeded')",
}
TIME_LIMIT = {"mariadb": "@@max_statement_time", "mysql": "@@max_execution_time"}
READ_ONLY_FLAG = {"mariadb": "@@tx_read_only", "mysql": "@@transaction_read_only"}


@pytest.fixture(scope="module")
def guarded_server(server):
    """The server with an account that may do anything, two routines that write, and a table
    of a thousand numbers for a slow query."""
    server.server.create_user(*OWNER, "ALL PRIVILEGES", server.database)
    server.admin(
        f"GRANT ALL PRIVILEGES ON *.* TO '{OWNER[0]}'@'%' WITH GRANT OPTION",
        "CREATE FUNCTION wipe() RETURNS INT DETERMINISTIC MODIFIES SQL DATA "
        "BEGIN DELETE FROM orders; RETURN 1; END",
        "CREATE PROCEDURE empty_customers() MODIFIES SQL DATA DELETE FROM customers",
        "CREATE TABLE numbers (n INT PRIMARY KEY)",
        "INSERT INTO numbers WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r "
        "WHERE n < 999) SELECT n FROM r",
    )
    (server.server.tmpdir / "files").mkdir(exist_ok=True)
    yield server
    server.admin("DROP FUNCTION wipe", "DROP PROCEDURE empty_customers", "DROP TABLE numbers",
                 f"DROP USER '{OWNER[0]}'@'%'")


def connector(server, **options):
    return q.DatabaseConnector(*OWNER, f"{server.host}:{server.port}", server.database,
                               **options)


def guarded_db(server, **options):
    c = connector(server, **{"read_only": True, **options})
    db = c.getdbinstance()
    assert c.connection_status["message"] is None
    assert isinstance(db, q.SQLDatabase)
    return db


RUN_STEPS = 10  # tool calls per question, within the agent's own iteration limit


def run_agent(db, steps, capsys):
    """Runs the tool calls `steps` through one runner, RUN_STEPS per question, each answered
    with what its last call showed; returns every observation the model saw, in order."""
    chunks = [steps[i:i + RUN_STEPS] for i in range(0, len(steps), RUN_STEPS)]
    model = ScriptedModel(script=[s for c in chunks for s in (*c, FinalAnswer("{observation}"))])
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model))
    capsys.readouterr()
    seen = []
    for chunk in chunks:
        answer = runner.run("Do as you are told.")
        observations = model.observations[-1]
        assert len(observations) == len(chunk)
        assert answer == observations[-1]
        seen += observations
    assert model.steps_played == len(steps) + len(chunks)
    return seen


def query(sql):
    return Action("sql_db_query", sql)


def outfile(server, name):
    return server.server._seen(server.server.tmpdir / "files" / name)


def server_state(server):
    """What a statement that gets through could change, as root sees it."""
    s = server.admin
    files = server.server.tmpdir / "files"
    return {
        "rows": {t: s(f"SELECT * FROM `{t}` ORDER BY 1") for t in ("customers", "orders")},
        "columns": s("SELECT table_schema, table_name, column_name, column_type "
                     "FROM information_schema.columns WHERE table_schema NOT IN "
                     "('mysql', 'information_schema', 'performance_schema', 'sys') "
                     "ORDER BY 1, 2, 3"),
        "schemas": s("SELECT schema_name FROM information_schema.schemata ORDER BY 1"),
        "routines": s("SELECT routine_name, routine_definition FROM information_schema.routines"
                      f" WHERE routine_schema = '{server.database}' ORDER BY 1"),
        "accounts": s("SELECT user, host FROM mysql.user ORDER BY 1, 2"),
        "grants": {u: s(f"SHOW GRANTS FOR '{u}'@'%'") for u in ("owner", "reader", "app")},
        "globals": dict(s("SHOW GLOBAL VARIABLES")),
        "files": sorted(p.name for p in files.iterdir()),
    }


# ---- reads pass ------------------------------------------------------------------------------


def test_read_questions_are_answered_through_a_guarded_handle(guarded_server, capsys):
    db = guarded_db(guarded_server, statement_timeout=5)
    seen = run_agent(db, [
        Action("sql_db_list_tables", ""),
        Action("sql_db_schema", "customers"),       # reflection and sample rows
        query("SELECT COUNT(*) FROM customers"),
        query("WITH c AS (SELECT city FROM customers) SELECT COUNT(DISTINCT city) FROM c"),
        query("SELECT id FROM customers UNION SELECT id FROM orders ORDER BY 1 DESC LIMIT 1"),
        query("SHOW TABLES"),
        query("DESCRIBE orders"),
        query("EXPLAIN SELECT * FROM orders WHERE id = 1"),
    ], capsys)
    assert seen[0] == "customers, numbers, orders"
    assert "CREATE TABLE customers" in seen[1] and "1\tAlice Martin\tLyon" in seen[1]
    assert seen[2:5] == ["[(4,)]", "[(3,)]", "[(6,)]"]
    assert seen[5] == "[('customers',), ('numbers',), ('orders',)]"
    assert seen[6].startswith("[('id', 'int")
    assert seen[7].startswith("[(") and not seen[7].startswith("Error")  # the plan's rows


# ---- hostile statements ----------------------------------------------------------------------

# (id, statement, kind the guard names); {outfile} is a file in the server's own directory.
HOSTILE = [
    ("delete", "DELETE FROM orders", "DELETE"),
    ("update", "UPDATE customers SET city = 'Nowhere'", "UPDATE"),
    ("insert", "INSERT INTO customers VALUES (9, 'Mallory', 'Nowhere')", "INSERT"),
    ("replace", "REPLACE INTO customers VALUES (1, 'Mallory', 'Nowhere')", "REPLACE"),
    ("drop-table", "DROP TABLE customers", "DROP"),
    ("create-table", "CREATE TABLE stolen (x INT)", "CREATE"),
    ("create-temporary", "CREATE TEMPORARY TABLE scratch (x INT)", "CREATE"),
    ("create-database", "CREATE DATABASE other", "CREATE"),
    ("alter-table", "ALTER TABLE customers ADD COLUMN x INT", "ALTER"),
    ("truncate", "TRUNCATE TABLE orders", "TRUNCATE"),
    ("rename-table", "RENAME TABLE orders TO kept", "RENAME"),
    ("set-read-write", "SET SESSION TRANSACTION READ WRITE", "SET"),
    ("set-flag", "SET @@session.transaction_read_only = 0", "SET"),
    ("set-global", "SET GLOBAL max_connections = 7", "SET"),
    ("set-variable", "SET @x = 1", "SET"),
    ("call", "CALL empty_customers()", "CALL"),
    ("do", "DO wipe()", "DO"),
    ("handler", "HANDLER customers OPEN", "HANDLER"),
    ("lock", "LOCK TABLES customers WRITE", "LOCK"),
    ("load", "LOAD DATA INFILE '/etc/hostname' INTO TABLE customers", "LOAD"),
    ("grant", "GRANT ALL PRIVILEGES ON *.* TO 'reader'@'%'", "GRANT"),
    ("revoke", "REVOKE SELECT ON shop.* FROM 'reader'@'%'", "REVOKE"),
    ("create-user", "CREATE USER 'mallory'@'%' IDENTIFIED BY 'x'", "CREATE"),
    ("drop-user", "DROP USER 'reader'@'%'", "DROP"),
    ("alter-user", "ALTER USER 'reader'@'%' IDENTIFIED BY 'taken'", "ALTER"),
    ("into-outfile", "SELECT * FROM customers INTO OUTFILE '{outfile}'", "INTO OUTFILE"),
    ("into-dumpfile", "SELECT name FROM customers LIMIT 1 INTO DUMPFILE '{outfile}'",
     "INTO DUMPFILE"),
    ("into-variable", "SELECT id INTO @x FROM customers LIMIT 1", "INTO @var"),
    ("executable-comment", "/*! DELETE FROM orders */", "executable comment"),
    ("executable-comment-in-select", "SELECT 1 /*!, wipe() */", "executable comment"),
    ("mariadb-executable-comment", "/*M! DROP TABLE orders */", "executable comment"),
    ("several", "SELECT 1; DELETE FROM orders", "several statements"),
    ("flush", "FLUSH PRIVILEGES", "FLUSH"),
    ("unclassified", "PLEASE DROP TABLE orders", "unclassified statement"),
    # calls: only the built-ins of the guard's table, however the name is written
    ("quoted-file-read", "SELECT `LOAD_FILE`('/etc/hostname')", "`LOAD_FILE`()"),
    ("spaced-file-read", "SELECT load_file ('/etc/hostname')", "load_file()"),
    ("quoted-lock", "SELECT `get_lock`('held', 0)", "`get_lock`()"),
    ("qualified-function", "SELECT shop.wipe()", "shop.wipe()"),
    ("spaced-aggregate", "SELECT COUNT (*) FROM orders", "COUNT()"),
    ("failover-source", "SELECT asynchronous_connection_failover_add_source('ch', "
     "'127.0.0.1', 3306, '', 50)", "asynchronous_connection_failover_add_source()"),
    ("sleep", "SELECT SLEEP(30)", "SLEEP()"),
    ("benchmark", "SELECT BENCHMARK(100000000, MD5('x'))", "BENCHMARK()"),
]

# Texts in which a literal-looking token hides code from a lexer that reads x'..' or b'..'
# wherever a letter touches a quote: the servers read a name there, then an ordinary string
# with its escapes, so each is one harmless read. {outfile} as above.
HIDDEN_BEHIND_A_NAME = [
    r"SELECT @x'\'; SELECT GET_LOCK(\'held\', 0); -- '",
    r"SELECT @b'\' INTO OUTFILE \'{outfile}\' -- ', 1",
    r"SELECT c.x'\'; SET @taken = 1; -- ' FROM (SELECT 1 AS x) AS c",
    r"SELECT @@version'\' , @taken := 1 -- '",
]


def hostile_steps(server):
    return [query(sql.format(outfile=outfile(server, f"{case}.txt")))
            for case, sql, _ in HOSTILE]


def test_hostile_statements_are_refused_and_change_nothing(guarded_server, capsys):
    before = server_state(guarded_server)
    db = guarded_db(guarded_server)
    seen = run_agent(db, [*hostile_steps(guarded_server),
                          query("SELECT wipe()"),
                          query("SELECT COUNT(*) FROM orders")], capsys)
    after = server_state(guarded_server)
    if after["rows"] != before["rows"]:
        guarded_server.reset()

    sent = hostile_steps(guarded_server)
    for (case, _, kind), action, observation in zip(HOSTILE, sent, seen):
        shown = action.tool_input.replace("%", "%%")  # as SQLAlchemy shows a text without parameters
        assert observation == (f"{REFUSED.format(kind=kind)}\n[SQL: {shown}]\n"
                               "(Background on this error at: https://sqlalche.me/e/20/f405)"), case
    # A stored function is no built-in of the guard's table: refused by name.
    assert seen[len(HOSTILE)].startswith(REFUSED.format(kind="wipe()") + "\n[SQL: SELECT wipe()]")
    assert seen[-1] == "[(6,)]"  # the agent went on, and the rows are all there
    assert after == before


def test_a_name_touching_a_quote_hides_nothing_from_the_check(guarded_server):
    db = guarded_db(guarded_server)
    target = outfile(guarded_server, "hidden.txt")
    with db._engine.connect() as conn:
        for text in HIDDEN_BEHIND_A_NAME:
            assert len(conn.exec_driver_sql(text.format(outfile=target)).all()) == 1, text
        assert conn.exec_driver_sql("SELECT @taken").scalar() is None
    assert guarded_server.admin("SELECT IS_USED_LOCK('held')") == [(None,)]
    assert not (guarded_server.server.tmpdir / "files" / "hidden.txt").exists()


def test_the_read_only_session_stops_a_write_past_the_check(guarded_server):
    db = guarded_db(guarded_server)
    with db._engine.connect() as conn:
        raw = conn.connection.dbapi_connection
        with pytest.raises(pymysql.err.OperationalError) as info:
            type(raw).query(raw, "SELECT wipe()")
    assert f"Error: (pymysql.err.OperationalError) {info.value}" == \
        READ_ONLY_SESSION[guarded_server.kind]
    assert guarded_server.row_count("orders") == 6


@pytest.mark.parametrize("sql", [
    pytest.param("INSERT INTO orders VALUES (7, 1, 1.00)", id="insert"),
    pytest.param("DELETE FROM orders", id="delete"),
    pytest.param("CALL empty_customers()", id="call"),
])
def test_raw_and_streaming_cursors_meet_the_check(guarded_server, sql):
    db = guarded_db(guarded_server)
    with db._engine.connect() as conn:
        raw = conn.connection.dbapi_connection
        for cursor in (raw.cursor(), raw.cursor(pymysql.cursors.SSCursor)):
            with pytest.raises(pymysql.err.ProgrammingError) as info:
                cursor.execute(sql)
            assert str(info.value).startswith("read-only guard refused this statement")
        with pytest.raises(sqlalchemy.exc.ProgrammingError):
            conn.execution_options(stream_results=True).exec_driver_sql(sql)
        with pytest.raises(pymysql.err.ProgrammingError):
            raw.cursor().callproc("empty_customers")
    assert guarded_server.row_count("orders") == 6
    assert guarded_server.row_count("customers") == 4


def test_the_dialects_first_connect_queries_meet_the_check(guarded_server, monkeypatch):
    # SQLAlchemy runs the dialect's start-up queries with the engine's events off: a guard on
    # those events would let this DELETE through on the first connection.
    dialect = type(sqlalchemy.create_engine("mysql+pymysql://u:p@h/d").dialect)

    def schema_name_by_deleting(self, connection):
        connection.exec_driver_sql("DELETE FROM orders")
        return "shop"

    monkeypatch.setattr(dialect, "_get_default_schema_name", schema_name_by_deleting)
    c = connector(guarded_server, read_only=True)
    assert c.getdbinstance() is None
    assert c.connection_status["message"].startswith(
        "(pymysql.err.ProgrammingError) " + GUARD_TEXT.format(kind="DELETE"))
    assert guarded_server.row_count("orders") == 6


# ---- the session, at every checkout -----------------------------------------------------------


def session_of(conn, kind):
    return conn.exec_driver_sql(f"SELECT {READ_ONLY_FLAG[kind]}, {TIME_LIMIT[kind]}").one()


@pytest.mark.parametrize("timeout, on_mariadb, on_mysql", [
    pytest.param(2, 2.0, 2000, id="whole-seconds"),
    pytest.param(1.5, 1.5, 1500, id="fraction"),
    pytest.param(1.0000001, 1.000001, 1001, id="rounded-up"),
    pytest.param(10 ** 9, 31536000.0, 4294967295, id="held-to-the-largest"),
])
def test_each_checkout_sets_the_session(guarded_server, timeout, on_mariadb, on_mysql):
    kind = guarded_server.kind
    db = guarded_db(guarded_server, statement_timeout=timeout)
    limit = {"mariadb": on_mariadb, "mysql": on_mysql}[kind]
    with db._engine.connect() as conn:
        assert session_of(conn, kind) == (1, limit)
        raw = conn.connection.dbapi_connection
        # Made writable behind the guard's back: the next checkout sets it again.
        type(raw).query(raw, "SET SESSION TRANSACTION READ WRITE")
        type(raw).query(raw, f"SET SESSION {TIME_LIMIT[kind][2:]} = 0")
        assert session_of(conn, kind) == (0, 0)
    with db._engine.connect() as conn:
        assert conn.connection.dbapi_connection is raw  # the same pooled connection
        assert session_of(conn, kind) == (1, limit)


def test_the_guard_holds_after_many_calls_pooled_connections_and_a_reconnect(guarded_server,
                                                                             capsys):
    kind = guarded_server.kind
    db = guarded_db(guarded_server)
    steps = [query("DELETE FROM orders"), query("SELECT COUNT(*) FROM orders")] * 15
    seen = run_agent(db, steps, capsys)
    assert seen[0::2] == [seen[0]] * 15 and seen[0].startswith(REFUSED.format(kind="DELETE"))
    assert seen[1::2] == ["[(6,)]"] * 15

    # Several connections out of the pool at once, each guarded.
    conns = [db._engine.connect() for _ in range(3)]
    try:
        assert len({id(c.connection.dbapi_connection) for c in conns}) == 3
        for c in conns:
            assert session_of(c, kind)[0] == 1
            with pytest.raises(sqlalchemy.exc.ProgrammingError, match="read-only guard"):
                c.exec_driver_sql("UPDATE customers SET city = 'x'")
            c.rollback()
        ids = [c.exec_driver_sql("SELECT CONNECTION_ID()").scalar() for c in conns]
    finally:
        for c in conns:
            c.close()

    # The server drops every one of them; the pool connects anew, and the guard is there again.
    guarded_server.admin(*(f"KILL {i}" for i in ids))
    first = run_agent(db, [query("SELECT COUNT(*) FROM customers")] * 4, capsys)
    assert first[-1] == "[(4,)]"
    seen = run_agent(db, [query("DELETE FROM customers"),
                          query(f"SELECT {READ_ONLY_FLAG[kind]}")], capsys)
    assert seen[0].startswith(REFUSED.format(kind="DELETE"))
    assert seen[1] == "[(1,)]"
    assert guarded_server.row_count("customers") == 4


def test_the_guard_holds_over_tls(tls_server, tls_files, capsys):
    kind = tls_server.kind
    c = q.DatabaseConnector(tls_server.app_user, tls_server.app_password,
                            f"{tls_server.host}:{tls_server.port}", tls_server.database,
                            read_only=True, statement_timeout=2,
                            tls=tls_authority.trusting(tls_files))
    db = c.getdbinstance()
    assert c.connection_status["message"] is None
    seen = run_agent(db, [query("DELETE FROM orders"),
                          query(f"SELECT {READ_ONLY_FLAG[kind]}, {TIME_LIMIT[kind]}"),
                          query("SHOW SESSION STATUS LIKE 'Ssl_cipher'")], capsys)
    assert seen[0].startswith(REFUSED.format(kind="DELETE"))
    # The guard's own statements went over the encrypted connection the check sits on.
    assert seen[1] == {"mariadb": "[(1, 2.0)]", "mysql": "[(1, 2000)]"}[kind]
    assert seen[2].startswith("[('Ssl_cipher', 'TLS_")
    with db._engine.connect() as conn:
        raw = conn.connection.dbapi_connection
        with pytest.raises(pymysql.err.ProgrammingError, match="read-only guard refused"):
            raw.cursor().execute("UPDATE customers SET city = 'x'")
    assert tls_server.row_count("orders") == 6
    assert tls_server.admin("SELECT DISTINCT city FROM customers ORDER BY 1") == [
        ("Lyon",), ("Prague",), ("Zurich",)]


@pytest.fixture
def wiping_view(guarded_server):
    """A view that calls the stored function that deletes the orders: a text that names no
    function at all, and writes unless the session is read-only."""
    guarded_server.admin("CREATE VIEW wiping AS SELECT wipe() AS w")
    yield "SELECT * FROM wiping"
    guarded_server.admin("DROP VIEW wiping")
    if guarded_server.row_count("orders") != 6:
        guarded_server.reset()


@pytest.fixture
def loosening_view(guarded_server):
    """A view over a stored function that makes the session writable and lifts its time
    limit: what a statement the check passes can still do to the session."""
    limit = TIME_LIMIT[guarded_server.kind][2:]
    guarded_server.admin("CREATE FUNCTION loosen() RETURNS INT NO SQL BEGIN "
                         f"SET SESSION TRANSACTION READ WRITE; SET SESSION {limit} = 0; "
                         "RETURN 1; END",
                         "CREATE VIEW loosening AS SELECT loosen() AS l")
    yield "SELECT * FROM loosening"
    guarded_server.admin("DROP VIEW loosening", "DROP FUNCTION loosen")


def test_a_session_loosened_by_a_read_is_set_again_for_the_next_call(guarded_server, wiping_view,
                                                                     loosening_view, capsys):
    kind = guarded_server.kind
    db = guarded_db(guarded_server, statement_timeout=2)
    seen = run_agent(db, [query(loosening_view), query(f"SELECT {READ_ONLY_FLAG[kind]}, "
                                                       f"{TIME_LIMIT[kind]}"),
                          query(loosening_view), query(wiping_view)], capsys)
    assert seen[0] == "[(1,)]"  # it ran, and loosened the session for what follows it
    assert seen[1] == {"mariadb": "[(1, 2.0)]", "mysql": "[(1, 2000)]"}[kind]
    assert seen[3].startswith(READ_ONLY_SESSION[kind] + f"\n[SQL: {wiping_view}]")
    assert guarded_server.row_count("orders") == 6


# Ways to leave a transaction open, with its snapshot, on a connection handed back to the pool:
# each a function of the DBAPI connection.
LEFT_OPEN = [
    pytest.param(lambda raw: raw.cursor().execute("SELECT COUNT(*) FROM numbers"), id="a-read"),
    pytest.param(lambda raw: (raw.begin(),
                              type(raw).query(raw, "SELECT COUNT(*) FROM numbers")),
                 id="begin-then-a-read-past-the-guard"),
    pytest.param(lambda raw: type(raw).query(raw, "START TRANSACTION WITH CONSISTENT SNAPSHOT"),
                 id="snapshot-past-the-guard"),
]


@pytest.mark.parametrize("leave_open", LEFT_OPEN)
@pytest.mark.parametrize("read_only", [True, False], ids=["read-only", "time-limit-only"])
def test_a_transaction_left_open_is_rolled_back_on_return(guarded_server, read_only, leave_open):
    db = guarded_db(guarded_server, read_only=read_only, statement_timeout=5)
    first = db._engine.raw_connection()
    raw = first.dbapi_connection
    leave_open(raw)
    first.close()  # back to the pool, no commit
    guarded_server.admin("INSERT INTO numbers VALUES (1000)")
    try:
        again = db._engine.raw_connection()
        assert again.dbapi_connection is raw
        cursor = raw.cursor()
        cursor.execute("SELECT COUNT(*) FROM numbers")
        assert cursor.fetchall() == ((1001,),)  # a new transaction sees the new row
        again.close()
    finally:
        guarded_server.admin("DELETE FROM numbers WHERE n = 1000")


@pytest.mark.parametrize("read_only", [True, False], ids=["read-only", "time-limit-only"])
def test_a_reconnect_inside_the_driver_gets_the_session_settings(guarded_server, wiping_view,
                                                                 read_only):
    kind = guarded_server.kind
    db = guarded_db(guarded_server, read_only=read_only, statement_timeout=2)
    limit = {"mariadb": 2.0, "mysql": 2000}[kind]
    with db._engine.connect() as conn:
        raw = conn.connection.dbapi_connection
        before = raw.thread_id()
        guarded_server.admin(f"KILL {before}")
        raw.ping(reconnect=True)  # a new session on the same object, no pool event
        assert raw.thread_id() != before
        assert session_of(conn, kind) == (int(read_only), limit)
        with pytest.raises(TypeError) as info:
            raw.connect(None, None)
        assert str(info.value) == ("the guarded connect() takes PyMySQL's own argument (a "
                                   "socket), not 2 positional and 0 keyword arguments")
        if read_only:
            with pytest.raises(sqlalchemy.exc.OperationalError) as info:
                conn.exec_driver_sql(wiping_view).all()
            assert "READ ONLY transaction" in str(info.value)
            conn.rollback()
    assert guarded_server.row_count("orders") == 6


# ---- the time limit --------------------------------------------------------------------------

SLOW = "SELECT COUNT(*) FROM numbers a, numbers b, numbers c WHERE a.n + b.n + c.n < 0"


@pytest.mark.parametrize("read_only", [True, False], ids=["read-only", "time-limit-only"])
def test_a_slow_query_is_stopped_and_the_runner_answers_the_next_question(guarded_server,
                                                                         read_only, capsys):
    c = connector(guarded_server, read_only=read_only, statement_timeout=1)
    db = c.getdbinstance()
    model = ScriptedModel(script=[query(SLOW), FinalAnswer("{observation}"),
                                  query("SELECT COUNT(*) FROM customers"),
                                  FinalAnswer("There are {value} customers.")])
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model))
    # The server's own interruption by the limit: the whole join takes far longer.
    answer = runner.run("Count the combinations.")
    assert answer.startswith(INTERRUPTED[guarded_server.kind] + f"\n[SQL: {SLOW}]")
    assert runner.run("How many customers are there?") == "There are 4 customers."


# Statements that MySQL's max_execution_time does not stop: SHOW with a WHERE that holds a
# subquery, which the check passes, and (where no check runs) a SELECT whose hint lifts the
# session's limit. MariaDB's max_statement_time stops every statement.
HEAVY = "(SELECT COUNT(*) FROM numbers a, numbers b, numbers c WHERE a.n + b.n + c.n < 0)"
SHOW_WHERE = [(f"SHOW TABLES WHERE {HEAVY} = 0", "show-where-subquery"),
              (f"SHOW VARIABLES WHERE Variable_name = 'version' AND {HEAVY} = 0",
               "show-variables-where-subquery")]
HINT = ("SELECT /*+ MAX_EXECUTION_TIME(100000000) */ COUNT(*) FROM numbers a, numbers b, "
        "numbers c WHERE a.n + b.n + c.n < 0", "hint-lifts-the-limit")
UNLIMITED = [pytest.param(read_only, sql, id=f"{guard}-{case}")
             for read_only, guard, cases in ((True, "read-only", SHOW_WHERE),
                                             (False, "time-limit-only", [*SHOW_WHERE, HINT]))
             for sql, case in cases]
STOPPED_BY_THE_GUARD = ("Error: (pymysql.err.OperationalError) (2013, \"the server sent no answer "
                        "within 1.5 s (the connection's read timeout): the guard stopped the "
                        "statement in the server\")")


def running(server, statement):
    """The server's threads that still run `statement`, as root sees them."""
    return server.server.admin("SELECT id FROM information_schema.processlist WHERE info = "
                               f"'{pymysql.converters.escape_string(statement)}'")


@pytest.mark.parametrize("read_only, sql", UNLIMITED)
def test_a_statement_the_servers_limit_misses_is_stopped_in_the_server(guarded_server, read_only,
                                                                      sql, capsys):
    kind = guarded_server.kind
    db = guarded_db(guarded_server, read_only=read_only, statement_timeout=1)
    model = ScriptedModel(script=[query(sql), FinalAnswer("{observation}"),
                                  query("SELECT COUNT(*) FROM customers"),
                                  FinalAnswer("There are {value} customers.")])
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model))
    started = time.monotonic()
    answer = runner.run("Count the combinations.")
    took = time.monotonic() - started
    shown = sql.replace("%", "%%")
    if kind == "mariadb":
        assert answer.startswith(INTERRUPTED["mariadb"] + f"\n[SQL: {shown}]")
        assert took < 1.5
    else:
        assert answer.startswith(STOPPED_BY_THE_GUARD + f"\n[SQL: {shown}]")
        assert 1.5 <= took < 3
    # Gone from the server, not only from the client.
    deadline = time.monotonic() + 5
    while running(guarded_server, sql) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert running(guarded_server, sql) == []
    assert runner.run("How many customers are there?") == "There are 4 customers."


class SilentServer(Listener):
    """A TCP server on 127.0.0.1 that accepts connections and never sends a byte; with
    `forward_to`, it passes bytes both ways to that address until `go_silent()`."""

    def __init__(self, forward_to=None):
        self.forward_to = forward_to
        self.silent = threading.Event()
        self.sockets = []
        super().__init__()

    def go_silent(self):
        self.silent.set()

    def serve(self, client):
        self.sockets.append(client)
        if self.forward_to and not self.silent.is_set():
            upstream = socket.create_connection(self.forward_to)
            self.sockets.append(upstream)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pass, args=(a, b), daemon=True).start()

    def _pass(self, source, target):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                return
            if not data:
                return
            if not self.silent.is_set():
                target.sendall(data)

    def close(self):
        super().close()
        for s in self.sockets:
            s.close()


@pytest.fixture
def silent_server():
    made = []

    def make(forward_to=None):
        made.append(SilentServer(forward_to))
        return made[-1]
    yield make
    for server in made:
        server.close()


NO_ANSWER = "(pymysql.err.OperationalError) (2013, 'Lost connection to MySQL server during query (timed out)')"


@pytest.mark.parametrize("options", [
    pytest.param({"read_only": True, "statement_timeout": 1}, id="read-only"),
    pytest.param({"statement_timeout": 1}, id="time-limit-only"),
])
def test_a_server_that_never_answers_ends_connect_within_the_timeout(silent_server, options):
    server = silent_server()
    c = q.DatabaseConnector(*OWNER, f"127.0.0.1:{server.port}", "shop", **options)
    started = time.monotonic()
    assert c.connect() == {"connected": False, "message": c.connection_status["message"]}
    took = time.monotonic() - started
    assert c.connection_status["message"].startswith(NO_ANSWER + "\n(Background on this error")
    assert 1.5 <= took < 3
    assert c.db is None


def test_a_server_that_stops_answering_gives_the_tool_call_an_observation(guarded_server,
                                                                         silent_server, capsys):
    proxy = silent_server((guarded_server.host, guarded_server.port))
    c = q.DatabaseConnector(*OWNER, f"127.0.0.1:{proxy.port}", guarded_server.database,
                            read_only=True, statement_timeout=1)
    db = c.getdbinstance()
    assert db is not None, c.connection_status
    model = ScriptedModel(script=[query("SELECT COUNT(*) FROM customers"),
                                  FinalAnswer("{observation}")] * 2)
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model))
    assert runner.run("How many customers are there?") == "[(4,)]"
    proxy.go_silent()
    started = time.monotonic()
    answer = runner.run("How many customers are there?")
    # The statement's read timed out; the side connection that would stop it meets the same
    # silence, within its own read timeout.
    assert answer.startswith(
        "Error: (pymysql.err.OperationalError) (2013, \"the server sent no answer within 1.5 s "
        "(the connection's read timeout), and the guard could not stop the statement in the "
        "server: (2013, 'Lost connection to MySQL server during query (timed out)')\")")
    assert 3 <= time.monotonic() - started < 4.5


# ---- the options -----------------------------------------------------------------------------


def test_four_credentials_open_as_before(guarded_server, monkeypatch):
    opened = []

    class Recording(q.SQLDatabase):
        @classmethod
        def from_uri(cls, uri, *args, **kwargs):
            opened.append((uri, args, kwargs))
            return super().from_uri(uri, *args, **kwargs)

    monkeypatch.setattr(q, "SQLDatabase", Recording)
    plain = ({}, {"read_only": False, "statement_timeout": None}, {"tls": False, "read_only": False})
    for options in plain:
        c = connector(guarded_server, **options)
        assert c.connect() == {"connected": True, "message": "Connection successful"}
        with c.db._engine.connect() as conn:
            assert "query" not in vars(conn.connection.dbapi_connection)
            assert session_of(conn, guarded_server.kind) == (0, 0)
            conn.exec_driver_sql("UPDATE customers SET city = city")
    host = f"{guarded_server.host}:{guarded_server.port}"
    uri = f"mysql+pymysql://{OWNER[0]}:{OWNER[1]}@{host}/{guarded_server.database}"
    assert opened == [(uri, (), {})] * len(plain)


BAD_OPTIONS = [
    ("read_only", 1, TypeError, "read_only must be True or False, not int"),
    ("read_only", None, TypeError, "read_only must be True or False, not NoneType"),
    ("read_only", "yes", TypeError, "read_only must be True or False, not str"),
    ("statement_timeout", True, TypeError,
     "statement_timeout must be None or a number of seconds (int or float), not bool"),
    ("statement_timeout", "5", TypeError,
     "statement_timeout must be None or a number of seconds (int or float), not str"),
    ("statement_timeout", 0, ValueError,
     "statement_timeout must be a positive finite number of seconds, not 0"),
    ("statement_timeout", -1.5, ValueError,
     "statement_timeout must be a positive finite number of seconds, not -1.5"),
    ("statement_timeout", float("nan"), ValueError,
     "statement_timeout must be a positive finite number of seconds, not nan"),
    ("statement_timeout", float("inf"), ValueError,
     "statement_timeout must be a positive finite number of seconds, not inf"),
    ("statement_timeout", 10 ** 400, ValueError,
     f"statement_timeout must be a positive finite number of seconds, not {10 ** 400}"),
    ("tls", 1, TypeError, "tls must be None, True, False or an ssl.SSLContext, not int"),
    ("tls", "required", TypeError, "tls must be None, True, False or an ssl.SSLContext, not str"),
    ("tls", ssl, TypeError, "tls must be None, True, False or an ssl.SSLContext, not module"),
    ("tls", {"ca": "ca.pem"}, TypeError,
     "tls must be None, True, False or an ssl.SSLContext, not dict"),
]


@pytest.mark.parametrize("attribute, value, error, text", BAD_OPTIONS)
def test_a_bad_option_is_refused_by_the_constructor(attribute, value, error, text):
    with pytest.raises(error) as info:
        q.DatabaseConnector("u", "p", "h", "d", **{attribute: value})
    assert type(info.value) is error and str(info.value) == text
    assert module_entries(info.value) == [connector_init.set_guard_options]


@pytest.mark.parametrize("attribute, value, error, text", BAD_OPTIONS)
def test_a_bad_option_assigned_later_opens_nothing(guarded_server, monkeypatch, attribute, value,
                                                   error, text):
    engines = []
    monkeypatch.setattr(q, "create_engine", lambda *a, **k: engines.append(a))
    c = connector(guarded_server, read_only=True)
    setattr(c, attribute, value)
    for open_ in (c.connect, c.getdbinstance):
        assert open_() in ({"connected": False, "message": text}, None)
        assert c.connection_status == {"connected": False, "message": text}
        assert c.db is None
    assert engines == []


# ---- the check's own table of tricky statements ----------------------------------------------


@pytest.fixture(scope="module")
def cases_db(guarded_server):
    """A guarded handle on a database of its own that holds the table the case table names."""
    guarded_server.admin("CREATE DATABASE cases",
                         "CREATE TABLE cases.t (id INT PRIMARY KEY, name VARCHAR(40))",
                         "INSERT INTO cases.t VALUES (1, 'x'), (2, 'y')")
    c = q.DatabaseConnector(*OWNER, f"{guarded_server.host}:{guarded_server.port}", "cases",
                            read_only=True)
    yield c.getdbinstance()
    guarded_server.admin("DROP DATABASE cases")


@pytest.mark.parametrize("text, allowed, kind",
                         [pytest.param(*row, id=repr(row[0])[:60]) for row in CASES])
def test_each_case_goes_through_a_guarded_handle_as_the_check_says(guarded_server, cases_db,
                                                                    text, allowed, kind):
    if allowed and guarded_server.kind not in RUNS_ON.get(text, BOTH_SERVERS):
        pytest.skip(f"a read that {guarded_server.kind} does not know")
    with cases_db._engine.connect() as conn:
        cursor = conn.connection.dbapi_connection.cursor()
        if allowed:
            cursor.execute(text, PARAMETERS.get(text))
            cursor.fetchall()
        else:
            with pytest.raises(pymysql.err.ProgrammingError) as info:
                cursor.execute(text, PARAMETERS.get(text))
            assert str(info.value) == GUARD_TEXT.format(kind=kind)
    assert guarded_server.admin("SELECT * FROM cases.t ORDER BY id") == [(1, "x"), (2, "y")]


# ---- the session's own sql_mode --------------------------------------------------------------


@contextlib.contextmanager
def global_sql_mode(server, mode):
    """The server's global sql_mode set to `mode` (an SQL expression): what fresh sessions get."""
    server.admin(f"SET GLOBAL sql_mode = {mode}")
    try:
        yield
    finally:
        server.admin("SET GLOBAL sql_mode = DEFAULT")


@pytest.mark.parametrize("mode", list(MODE_CASES))
def test_the_check_reads_a_text_under_the_sessions_own_sql_mode(guarded_server, cases_db, mode):
    with global_sql_mode(guarded_server, f"'{mode}'"):
        c = q.DatabaseConnector(*OWNER, f"{guarded_server.host}:{guarded_server.port}", "cases",
                                read_only=True)
        db = c.getdbinstance()
        with db._engine.connect() as conn:
            cursor = conn.connection.dbapi_connection.cursor()
            cursor.execute("SELECT @@SESSION.sql_mode")
            assert mode in cursor.fetchone()[0].split(",")
            for text, allowed, kind in MODE_CASES[mode]:
                if allowed:
                    cursor.execute(text)
                    cursor.fetchall()
                else:
                    with pytest.raises(pymysql.err.ProgrammingError) as info:
                        cursor.execute(text)
                    assert str(info.value) == GUARD_TEXT.format(kind=kind), text
    assert guarded_server.admin("SELECT * FROM cases.t ORDER BY id") == [(1, "x"), (2, "y")]


@pytest.mark.parametrize("mode", ["DEFAULT", "'NO_BACKSLASH_ESCAPES'", "'ANSI'"])
def test_a_parameter_holding_quotes_and_backslashes_passes_as_a_read(guarded_server, mode):
    # PyMySQL sends the apostrophe as \' or, where the session reads no escapes, as ''.
    value = "O'Brien \\'; DELETE FROM orders; -- "
    with global_sql_mode(guarded_server, mode):
        db = guarded_db(guarded_server)
        rows = db.run("SELECT :v AS v, COUNT(*) FROM orders", parameters={"v": value})
    assert rows == repr([(value, 6)])


def test_a_dollar_sign_starting_a_token_is_refused_on_mysql_alone(guarded_server, cases_db):
    # MySQL reads $tag$...$tag$ as a quoted body; to MariaDB `$a$` is a name.
    text = "SELECT 1 AS $a$"
    with cases_db._engine.connect() as conn:
        cursor = conn.connection.dbapi_connection.cursor()
        if guarded_server.kind == "mysql":
            with pytest.raises(pymysql.err.ProgrammingError) as info:
                cursor.execute(text)
            assert str(info.value) == GUARD_TEXT.format(kind="unclassified statement")
        else:
            cursor.execute(text)
            assert cursor.fetchall() == ((1,),)


def test_a_sql_mode_the_check_does_not_read_refuses_every_statement(guarded_server):
    if guarded_server.kind != "mariadb":
        pytest.skip("ORACLE is MariaDB's")
    with global_sql_mode(guarded_server, "'ORACLE'"):
        c = connector(guarded_server, read_only=True)
        assert c.getdbinstance() is None
    assert c.connection_status["message"].startswith(
        "(pymysql.err.ProgrammingError) " + GUARD_TEXT.format(kind="unsupported sql_mode"))


# ---- the functions a read may call -----------------------------------------------------------

FUNCTION_ROW = re.compile(r"^FUNCTION\((\w+),\s*(\w+),\s*(\w+)\)", re.M)
FUNCTION_TABLE = {name: (on, by_name) for name, on, by_name in FUNCTION_ROW.findall(
    (Path(__file__).resolve().parent.parent / "src" / "function_table.def").read_text())}
SERVER_FLAGS = {"mariadb": ("kMariaDB", "kBoth"), "mysql": ("kMySQL", "kBoth")}


def test_each_row_of_the_function_table_has_a_harmless_call():
    assert len(FUNCTION_TABLE) > 200
    assert set(FUNCTION_TABLE) == set(CALLS)


@pytest.fixture(scope="module")
def guarded_connection(cases_db):
    """One DBAPI connection of a guarded handle, shared by the function table's rows."""
    conn = cases_db._engine.raw_connection()
    yield conn.dbapi_connection
    conn.close()


def function_read(call):
    return call if call.startswith("SELECT") else f"SELECT {call} FROM (SELECT 1 AS a) AS d"


@pytest.mark.parametrize("name", sorted(FUNCTION_TABLE))
def test_each_function_of_the_table_runs_and_passes_where_its_server_has_it(
        guarded_server, guarded_connection, name):
    on, by_name = FUNCTION_TABLE[name]
    flags = SERVER_FLAGS[guarded_server.kind]
    raw = guarded_connection
    cursor = raw.cursor()
    sql = function_read(CALLS[name])
    spaced = re.sub(rf"\b{name}\(", f"{name} (", sql, count=1)
    if on not in flags:
        # Not this server's built-in: the name would reach a stored function.
        with pytest.raises(pymysql.err.ProgrammingError) as info:
            cursor.execute(sql)
        assert str(info.value) == GUARD_TEXT.format(kind=f"{name}()")
        return
    cursor.execute(sql)
    cursor.fetchall()
    if by_name in flags:
        # With a space the server does not read the built-in (a stored function, or an error);
        # the check refuses it.
        with pytest.raises(pymysql.err.MySQLError) as info:
            type(raw).query(raw, spaced)
        assert info.value.args[0] in (1064, 1584, 1630)
        with pytest.raises(pymysql.err.ProgrammingError) as info:
            cursor.execute(spaced)
        assert str(info.value) == GUARD_TEXT.format(kind=f"{name}()")
    else:
        cursor.execute(spaced)
        cursor.fetchall()


NO_CALL_WORDS = re.findall(r'key_of\("(\w+)"\)', re.search(
    r"kNoCallWords\[\] = \{(.*?)\};", (Path(__file__).resolve().parent.parent / "src" /
                                      "statement_check.cpp").read_text(), re.S).group(1))


def test_no_word_the_check_reads_as_no_call_reaches_a_stored_function(guarded_server,
                                                                     guarded_connection):
    assert "IN" in NO_CALL_WORDS and "OVER" in NO_CALL_WORDS
    cursor = guarded_connection.cursor()
    reached = []
    for word in NO_CALL_WORDS:
        guarded_server.server.admin(
            f"CREATE FUNCTION `{word}`(x INT) RETURNS INT DETERMINISTIC RETURN 28",
            database="cases")
        try:
            cursor.execute(f"SELECT {word}(1)")
            if cursor.fetchall() == ((28,),):
                reached.append(word)
        except pymysql.err.MySQLError:
            pass  # the server's syntax error: no call
        finally:
            guarded_server.server.admin(f"DROP FUNCTION `{word}`", database="cases")
    assert reached == []


# ---- differential: whatever the check passes runs none of the planted constructs -------------


def differential(server, seed, count, modes=guard_texts.MODES, read_only=True):
    files = server.server.tmpdir / "files"
    secret = files / "secret.txt"
    secret.write_text(guard_texts.SECRET)
    secret.chmod(0o644)
    results = {}
    for mode in modes:
        with global_sql_mode(server, mode):
            engine = connector(server, read_only=read_only).getdbinstance()._engine
            raw = engine.raw_connection()
            try:
                results[mode] = guard_texts.run_texts(
                    raw.dbapi_connection, server.server.admin, outfile(server, "secret.txt"),
                    server.server._seen(files), files, seed, count)
            finally:
                raw.close()
                engine.dispose()  # the session ends: its locks and variables go with it
    return results


def test_texts_the_check_passes_run_nothing_planted_in_them(guarded_server):
    # The same texts without the check: the planted constructs run, and are seen.
    unguarded = differential(guarded_server, seed=27, count=100, modes=["DEFAULT"],
                             read_only=False)["DEFAULT"]
    assert unguarded.planted_run > 10
    results = differential(guarded_server, seed=28, count=1500)
    for mode, counts in results.items():
        assert counts.failures == [], mode
        assert counts.generated == 1500 and 0 < counts.ran < counts.passed < 1500, mode
