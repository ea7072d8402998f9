"""max_rows: a handle that gives at most that many rows to whatever asks through it (its run(),
the SQL tool, ask()'s Answer), with the server sending at most one more, and the model told
where its result was cut and how to narrow the query.
"""
from __future__ import annotations

import pytest
import sqlalchemy

import quorvalentiscade as q
from helpers import module_entries
from scripted_model import Action, FinalAnswer, ScriptedModel
from source_lines import connector_init

ORDERS = "SELECT id FROM orders ORDER BY id"  # six rows in the seed


def note(rows):
    return (f"\n\nNote: the result was cut at {rows} row{'' if rows == 1 else 's'}; the query "
            "returned more. Narrow the query to what the question needs: COUNT(*) to count rows, "
            "GROUP BY to summarise them, WHERE to keep only the rows that matter, or ORDER BY "
            "with LIMIT to take the first ones.")


def limited_db(server, **options):
    connector = q.DatabaseConnector(server.reader_user, server.reader_password,
                                    f"{server.host}:{server.port}", server.database, **options)
    db = connector.getdbinstance()
    assert connector.connection_status["message"] is None
    assert isinstance(db, q.SQLDatabase)
    return db


BAD_LIMITS = [
    (1.5, TypeError, "max_rows must be None or a positive int, not float"),
    (True, TypeError, "max_rows must be None or a positive int, not bool"),
    ("10", TypeError, "max_rows must be None or a positive int, not str"),
    (0, ValueError, "max_rows must be at least 1, not 0"),
    (-3, ValueError, "max_rows must be at least 1, not -3"),
]


@pytest.mark.parametrize("value, error, text", BAD_LIMITS)
def test_a_bad_limit_is_refused_by_the_constructor_and_later(value, error, text, monkeypatch):
    with pytest.raises(error) as info:
        q.DatabaseConnector("u", "p", "h", "d", max_rows=value)
    assert type(info.value) is error and str(info.value) == text
    assert module_entries(info.value) == [connector_init.set_guard_options]

    engines = []
    monkeypatch.setattr(q, "create_engine", lambda *a, **k: engines.append(a))
    c = q.DatabaseConnector("u", "p", "h", "d", max_rows=5)
    c.max_rows = value
    assert c.connect() == {"connected": False, "message": text}
    assert c.getdbinstance() is None and engines == []


@pytest.mark.parametrize("options", [{}, {"read_only": True}], ids=["plain", "guarded"])
@pytest.mark.parametrize("limit, text", [
    (4, "[(1,), (2,), (3,), (4,)]" + note(4)),
    (1, "[(1,)]" + note(1)),
    (6, "[(1,), (2,), (3,), (4,), (5,), (6,)]"),  # exactly the limit: nothing was cut
])
def test_run_gives_at_most_the_limit_and_says_where_it_cut(server, options, limit, text):
    db = limited_db(server, max_rows=limit, **options)
    assert db.run(ORDERS) == text
    assert db.run_no_throw(ORDERS) == text
    assert db.run("SELECT COUNT(*) FROM orders") == "[(6,)]"
    # The server itself sends one row more than the limit, so a cut can be seen.
    assert db.run("SELECT @@sql_select_limit") == f"[({limit + 1},)]"
    with db._engine.connect() as conn:
        assert len(conn.execute(sqlalchemy.text(ORDERS)).fetchall()) == min(limit + 1, 6)


def test_without_a_limit_the_server_sends_every_row(server):
    db = limited_db(server, read_only=True)
    assert db.run(ORDERS) == "[(1,), (2,), (3,), (4,), (5,), (6,)]"
    assert db.run("SELECT @@sql_select_limit") == "[(18446744073709551615,)]"


def test_the_model_sees_the_note_and_narrows_its_query(server, capsys):
    db = limited_db(server, max_rows=4, read_only=True)
    script = [Action("sql_db_query", "SELECT * FROM orders"),
              Action("sql_db_query", "SELECT COUNT(*) FROM orders"),
              FinalAnswer("There are {value} orders.")]
    model = ScriptedModel(script=script)
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)

    answer = runner.ask("How many orders are there?")

    cut, counted = model.observations[-1]
    assert cut == ("[(1, 1, Decimal('120.50')), (2, 1, Decimal('35.00')), (3, 2, "
                   "Decimal('250.00')), (4, 3, Decimal('19.99'))]" + note(4))
    assert [s.observation for s in answer.steps] == [cut, counted]
    assert (answer.text, answer.sql, answer.rows, answer.truncated) == (
        "There are 6 orders.", "SELECT COUNT(*) FROM orders", ((6,),), False)


def test_an_answer_on_a_cut_result_says_so(server, capsys):
    db = limited_db(server, max_rows=2)
    model = ScriptedModel(script=[Action("sql_db_query", ORDERS), FinalAnswer("Orders 1 and 2.")])
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)
    answer = runner.ask("Which orders are there?")
    assert (answer.rows, answer.truncated, answer.columns) == (((1,), (2,)), True, ("id",))
    assert repr(answer).endswith("rows=2, truncated=True, steps=1, stopped='final-answer')")
