"""What the user sees of LangChain's deprecation notices about the module's own choices: the
old import paths of the load-time imports, and Chain.run, which AgentRunner.run calls. Each
case runs in a fresh interpreter, since LangChain gives some of them once per process and
puts a filter of its own in place at its first import. Cases that start the same way (the same
flags, the same runner built) share one interpreter up to there and each go on in a process
forked from it (run_python_forked): each still starts from the state a fresh one would have.
"""
from __future__ import annotations

import functools
import os
import subprocess
import sys
import textwrap

import pytest

from helpers import TESTS, result_of, run_python, run_python_forked
from langchain_line import (CHAIN_MODULE, HOMES, LANGCHAIN_PACKAGE, OWN_DEPRECATED_IMPORTS,
                            PLAIN_IMPORTS)

# The module's imports as plain Python would run them, with a failure that a warning turned
# into kept from ending the script. Community's notice that it is being sunset (LangChain 1.x)
# is kept quiet by one entry for its text, taken out again after, as the module does: under
# -W error it would otherwise end the plain imports at their first line.
PLAIN_IMPORTS_SWALLOWED = (
    "import warnings\n"
    "warnings.filterwarnings('ignore', message='`langchain-community` is being sunset')\n"
    "sunset = warnings.filters[0]\n"
    "try:\n" + textwrap.indent(textwrap.dedent(PLAIN_IMPORTS), "    ") +
    "except Exception:\n    pass\n"
    "warnings.filters.remove(sunset)\n")


SETTINGS = [
    # flags, code run first
    pytest.param((), "", id="default-filters"),
    pytest.param(("-W", "error"), "", id="W-error"),
    # what pytest's `filterwarnings = error` does: an "error" entry in front of everything
    pytest.param((), "import warnings; warnings.simplefilter('error')", id="error-filter-in-front"),
]
LANGCHAIN_BEFORE = [
    pytest.param("", id="langchain-new"),
    pytest.param(f"import {LANGCHAIN_PACKAGE}", id="langchain-imported-before"),
]


# Every setting with LangChain imported before it or not; the two tests below share each one's
# interpreters, so a group keeps its cases in one worker.
IMPORT_SETTINGS = [
    pytest.param(*setting.values, langchain.values[0], id=f"{setting.id}-{langchain.id}",
                 marks=pytest.mark.xdist_group(f"import-{setting.id}-{langchain.id}"))
    for setting in SETTINGS for langchain in LANGCHAIN_BEFORE
]
# What is read after the import: the filters, and whether showwarning is still the one shown
# before it; then, apart, the notices the user's own use of the deprecated paths gets.
FILTERS_AFTER = """
    sys.stdout = sys.__stdout__
    print(json.dumps({"filters": repr(warnings.filters),
                      "showwarning": warnings.showwarning is shown}))
"""
OWN_USE_AFTER = """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
{own}
    print(json.dumps([[w.category.__name__, str(w.message).split(".")[0]] for w in caught]))
""".format(own=textwrap.indent(OWN_DEPRECATED_IMPORTS[0], " " * 8))


@functools.cache
def after_import(flags: tuple[str, ...], setup: str, before: str,
                 plain: bool) -> tuple[subprocess.CompletedProcess, subprocess.CompletedProcess]:
    """FILTERS_AFTER and OWN_USE_AFTER, each run in a fresh interpreter after `before` (run
    first: under "error-filter-in-front", LangChain's own filter then stands behind the error
    entry, as in a pytest project whose conftest imports LangChain), `setup` and the module's
    import, or the same imports in plain Python."""
    shared = "\n".join([before, setup, "import io, json, sys, warnings",
                        "shown = warnings.showwarning",
                        PLAIN_IMPORTS_SWALLOWED if plain else "import quorvalentiscade"])
    filters, own_use = run_python_forked(shared, [FILTERS_AFTER, OWN_USE_AFTER], *flags)
    return filters, own_use


@pytest.mark.fresh_process
@pytest.mark.parametrize(("flags", "setup", "before"), IMPORT_SETTINGS)
def test_import_prints_nothing_and_leaves_the_filters_as_plain_imports_do(flags, setup, before):
    module = after_import(flags, setup, before, False)[0]
    plain = after_import(flags, setup, before, True)[0]
    assert module.stderr == ""
    assert result_of(module) == result_of(plain)
    assert result_of(module)["showwarning"] is True
    assert len(module.stdout.splitlines()) == 1


@pytest.mark.fresh_process
@pytest.mark.parametrize(("flags", "setup", "before"), IMPORT_SETTINGS)
def test_own_use_of_a_deprecated_path_still_warns_after_the_import(flags, setup, before):
    module = result_of(after_import(flags, setup, before, False)[1])
    plain = result_of(after_import(flags, setup, before, True)[1])
    assert module == plain
    assert {tuple(w) for w in module} == set(OWN_DEPRECATED_IMPORTS[1])


@pytest.mark.fresh_process
def test_import_keeps_the_users_warning_registry():
    # A warning already shown once under "default" stays shown once: the import neither marks
    # nor resets the registries, as a catch_warnings() scope would. LangChain's submodules are
    # loaded first, since some of them reset the filters' version when first imported.
    proc = run_python(f"""
        import json, warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
{textwrap.indent(PLAIN_IMPORTS_SWALLOWED, " " * 12)}
        warnings.simplefilter("default")
        caught = []
        warnings.showwarning = lambda message, *rest: caught.append(str(message))
        def warn():
            warnings.warn("seen once", UserWarning)
        warn()
        import quorvalentiscade
        warn()
        print(json.dumps(caught))
    """)
    assert result_of(proc) == ["seen once"]


@pytest.mark.fresh_process
def test_other_warnings_during_the_import_still_reach_the_user(tmp_path):
    # pymysql is the last load-time import; this one warns on its way in.
    fake = tmp_path / "pymysql"
    fake.mkdir()
    (fake / "__init__.py").write_text(
        "import warnings\nwarnings.warn('pymysql has news', UserWarning)\n")
    proc = run_python(f"""
        import sys, json, warnings
        sys.path.insert(0, {os.fspath(tmp_path)!r})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import quorvalentiscade
        print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]))
    """)
    assert result_of(proc) == [["UserWarning", "pymysql has news"]]


# ---- Chain.run -------------------------------------------------------------------------------

RUN_CODE = """
    import contextlib, io, json, warnings
    import quorvalentiscade as q
    from scripted_model import FinalAnswer, ScriptedModel
    from langchain_community.utilities.sql_database import SQLDatabase

    db = SQLDatabase.from_uri("sqlite://")
    model = ScriptedModel(script=[FinalAnswer("first"), FinalAnswer("second")])
    with contextlib.redirect_stdout(io.StringIO()):
        runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)
    answers = [runner.run("one?"), runner.run("two?")]
    db._engine.dispose()  # closes the sqlite connection, which 3.13 would warn about at exit
    print(json.dumps(answers))
"""


def run_code(setup: str) -> str:
    return textwrap.dedent(setup) + textwrap.dedent(RUN_CODE)


@pytest.mark.fresh_process
@pytest.mark.parametrize(("flags", "setup"), SETTINGS)
def test_run_neither_prints_nor_raises_langchains_notice_about_chain_run(flags, setup):
    proc = run_python(run_code(setup), *flags)
    assert proc.stderr == ""
    assert result_of(proc) == ["first", "second"]


@pytest.mark.fresh_process
def test_chain_run_notice_is_given_when_the_user_calls_it_first():
    # The notice is LangChain's, once per process: the module hides only the one its own call
    # would give, so a direct call beforehand still shows it to the user.
    proc = run_python(run_code(f"""
        import warnings, {LANGCHAIN_PACKAGE}
        from {CHAIN_MODULE} import Chain
        warnings.simplefilter("error")
        try:
            Chain.run(None)
        except DeprecationWarning as e:
            print("direct:", str(e).split(" was ")[0])
        warnings.simplefilter("default")
    """))
    assert proc.stdout.splitlines()[0] == "direct: The method `Chain.run`"
    assert result_of(proc) == ["first", "second"]


# The calls LangChain's own code makes: LangChain gives no notice to those, so the notice stays
# due for the next call.
THROUGH_LANGCHAIN = [
    pytest.param("RunnableLambda(runner.run).invoke", id="runnable-lambda"),
    pytest.param('Tool(name="ask", func=runner.run, description="asks").run', id="tool"),
]
ORDERS = [
    # the calls made in turn, what each answers
    pytest.param(["through", "direct"], ["answer 0", "answer 1"], id="through-then-direct"),
    pytest.param(["direct", "through"], ["answer 0", "answer 1"], id="direct-then-through"),
    pytest.param(["through", "through", "direct", "direct"],
                 ["answer 0", "answer 1", "answer 2", "answer 3"], id="through-twice-then-direct"),
    # the user's own call of Chain.run is still told, after the module's calls
    pytest.param(["through", "own"], ["answer 0", "The method `Chain.run`"],
                 id="through-then-own-call"),
]


# The runner every case below asks, built once in a fresh interpreter; each case then starts
# from that state in a process of its own (run_python_forked).
QUIET_UNTIL_GIVEN = """
    import contextlib, io, json, warnings
    import quorvalentiscade as q
    from scripted_model import FinalAnswer, ScriptedModel
    from langchain_community.utilities.sql_database import SQLDatabase
    from langchain_core.runnables import RunnableLambda
    from langchain_core.tools import Tool

    db = SQLDatabase.from_uri("sqlite://")
    model = ScriptedModel(script=[FinalAnswer(f"answer {i}") for i in range(4)])
    with contextlib.redirect_stdout(io.StringIO()):
        runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)
    warnings.simplefilter("error")
"""
QUIET_UNTIL_GIVEN_CASES = [(through.values[0], tuple(order.values[0]))
                           for through in THROUGH_LANGCHAIN for order in ORDERS]


@functools.cache
def quiet_until_given() -> dict[tuple[str, tuple[str, ...]], subprocess.CompletedProcess]:
    procs = run_python_forked(QUIET_UNTIL_GIVEN, [f"""
        calls = {{"through": {through}, "direct": runner.run, "own": runner.agent_runner.run}}
        answers = []
        for way in {order!r}:
            try:
                answers.append(calls[way](way))
            except DeprecationWarning as e:
                answers.append(str(e).split(" was ")[0])
        db._engine.dispose()
        print(json.dumps(answers))
    """ for through, order in QUIET_UNTIL_GIVEN_CASES])
    return dict(zip(QUIET_UNTIL_GIVEN_CASES, procs))


@pytest.mark.fresh_process
@pytest.mark.xdist_group("quiet-until-given")
@pytest.mark.parametrize(("order", "answers"), ORDERS)
@pytest.mark.parametrize("through", THROUGH_LANGCHAIN)
def test_run_keeps_the_notice_quiet_until_langchain_has_given_it(through, order, answers):
    proc = quiet_until_given()[through, tuple(order)]
    assert proc.stderr == ""
    assert result_of(proc) == answers


@functools.cache
def chain_run_notices(make_agent: str, orders: tuple[tuple[str, ...], ...], flags: tuple[str, ...],
                      setup: str) -> dict[tuple[str, ...], subprocess.CompletedProcess]:
    """Per order of `orders`: the process that ran its calls in a fresh interpreter once
    `make_agent` had bound `calls` (with `SQLDatabase` and the model at hand). Its last line
    gives, per call, what it answered and the start of each Chain.run notice it gave, shown or
    raised as an error."""
    shared = f"""
        {textwrap.indent(textwrap.dedent(setup), " " * 8).strip()}
        import contextlib, io, json, warnings
        from scripted_model import FinalAnswer, ScriptedModel

        model = ScriptedModel(script=[FinalAnswer(f"answer {{i}}") for i in range(8)])
{textwrap.indent(textwrap.dedent(make_agent), " " * 8)}
    """
    procs = run_python_forked(shared, [f"""
        notices = []
        warnings.showwarning = lambda message, *rest: notices.append(str(message))
        steps = []
        for way in {order!r}:
            notices.clear()
            try:
                answer = calls[way](way)
            except DeprecationWarning as e:
                answer, notices = None, [*notices, str(e)]
            steps.append([answer, [n.split(" was ")[0] for n in notices]])
        db._engine.dispose()
        print(json.dumps(steps))
    """ for order in orders], *flags)
    return dict(zip(orders, procs))


# The user's agent built by the module's runner, and the module's own call (`module`).
WITH_THE_MODULE = """
import quorvalentiscade as q
db = q.SQLDatabase.from_uri("sqlite://")
with contextlib.redirect_stdout(io.StringIO()):
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)
calls = {"module": runner.run, "own": runner.agent_runner.run}
"""
# The same agent built without the module, after the module's imports done in plain Python;
# the names are then taken from their homes, keeping any notice of that second look quiet.
HOME_IMPORTS = "".join(f"    from {HOMES[name]} import {name}\n" for name in (
    "SQLDatabase", "SQLDatabaseToolkit", "create_sql_agent", "AgentType"))
WITHOUT_THE_MODULE = PLAIN_IMPORTS_SWALLOWED + f"""
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
{HOME_IMPORTS}
db = SQLDatabase.from_uri("sqlite://")
agent = create_sql_agent(llm=model, toolkit=SQLDatabaseToolkit(db=db, llm=model), verbose=False,
                         agent_type=AgentType.ZERO_SHOT_REACT_DESCRIPTION)
calls = {{"own": agent.run}}
"""


OWN_ORDERS = [
    pytest.param(("module", "own"), id="module-then-own"),
    pytest.param(("module", "module", "own", "own"), id="module-twice-then-own-twice"),
    pytest.param(("module", "own", "module", "own"), id="taking-turns"),
    pytest.param(("own", "module", "own"), id="own-first"),
]
NESTED_ORDER = ("nested", "module", "nested", "own")
# What the agent built without the module is asked: the user's own calls of each order.
WITHOUT_ORDERS = tuple(dict.fromkeys(tuple(way for way in order if way == "own") for order in (
    *(param.values[0] for param in OWN_ORDERS), NESTED_ORDER)))
# The two tests below share the runs without the module: a group per setting keeps a setting's
# cases in one worker.
GROUPED_SETTINGS = [pytest.param(*setting.values, id=setting.id,
                                 marks=pytest.mark.xdist_group(f"chain-run-{setting.id}"))
                    for setting in SETTINGS]


def without_the_module(flags, setup, order) -> list:
    """The steps of the user's own calls of `order`, made on the agent built without the
    module."""
    return result_of(chain_run_notices(WITHOUT_THE_MODULE, WITHOUT_ORDERS, flags, setup)[
        tuple(way for way in order if way == "own")])


@pytest.mark.fresh_process
@pytest.mark.parametrize("order", OWN_ORDERS)
@pytest.mark.parametrize(("flags", "setup"), GROUPED_SETTINGS)
def test_own_chain_run_gets_the_notice_as_it_would_without_the_module(flags, setup, order):
    proc = chain_run_notices(
        WITH_THE_MODULE, tuple(param.values[0] for param in OWN_ORDERS), flags, setup)[order]
    assert proc.stderr == ""
    without = without_the_module(flags, setup, order)
    with_module = result_of(proc)
    # The module's calls answer and say nothing; every call that answered had its turn.
    assert [step[1] for way, step in zip(order, with_module) if way == "module"] == [
        [] for way in order if way == "module"]
    answers = [answer for answer, _ in with_module if answer is not None]
    assert answers == [f"answer {i}" for i in range(len(answers))]
    # The user's calls give the notices they give alone, the first of them included.
    assert [step[1] for way, step in zip(order, with_module) if way == "own"] == [
        step[1] for step in without]
    assert ["The method `Chain.run`"] in [step[1] for step in without]


# A runner whose model first asks a second runner each time its agent asks it: run() called
# inside run(). `inner` is the second runner, built as WITH_THE_MODULE builds its one.
NESTED_RUNS = WITH_THE_MODULE + """
class AskingFirst(ScriptedModel):
    def _call(self, *args, **kwargs):
        runner.run("inner")
        return super()._call(*args, **kwargs)

asking = AskingFirst(script=[FinalAnswer(f"outer {i}") for i in range(8)])
with contextlib.redirect_stdout(io.StringIO()):
    outer = q.AgentRunner(asking, q.SQLDatabaseToolkit(db=db, llm=asking), verbose=False)
calls["nested"] = outer.run
"""


@pytest.mark.fresh_process
@pytest.mark.parametrize(("flags", "setup"), GROUPED_SETTINGS)
def test_run_inside_run_keeps_the_notice_due_for_the_users_own_call(flags, setup):
    proc = chain_run_notices(NESTED_RUNS, (NESTED_ORDER,), flags, setup)[NESTED_ORDER]
    assert proc.stderr == ""
    with_module = result_of(proc)
    without = without_the_module(flags, setup, NESTED_ORDER)
    own_answer = None if without[0][0] is None else "answer 3"  # None: the notice was raised
    assert with_module == [["outer 0", []], ["answer 1", []], ["outer 1", []],
                           [own_answer, without[0][1]]]
    assert without[0][1] == ["The method `Chain.run`"]


# The user's own call made while the module's run() is under way in another thread: that
# run()'s model waits, letting other threads run, until the user's call has ended.
OWN_CALL_DURING_RUN = WITH_THE_MODULE + """
import threading

class Waiting(ScriptedModel):
    def _call(self, *args, **kwargs):
        entered.set()
        released.wait(60)
        return super()._call(*args, **kwargs)

entered, released = threading.Event(), threading.Event()
waiting = Waiting(script=[FinalAnswer("meanwhile")])
with contextlib.redirect_stdout(io.StringIO()):
    busy = q.AgentRunner(waiting, q.SQLDatabaseToolkit(db=db, llm=waiting), verbose=False)

def own_call_during_run(way):
    meanwhile = []
    thread = threading.Thread(target=lambda: meanwhile.append(busy.run(way)))
    thread.start()
    entered.wait(60)
    try:
        return runner.agent_runner.run(way)
    finally:
        released.set()
        thread.join()
        assert meanwhile == ["meanwhile"]

calls["own-during-run"] = own_call_during_run
"""


@pytest.mark.fresh_process
@pytest.mark.parametrize(("flags", "setup"), GROUPED_SETTINGS)
def test_own_chain_run_during_a_run_in_another_thread_gets_the_notice(flags, setup):
    order = ("own-during-run", "own")
    proc = chain_run_notices(OWN_CALL_DURING_RUN, (order,), flags, setup)[order]
    assert proc.stderr == ""
    without = result_of(
        chain_run_notices(WITHOUT_THE_MODULE, WITHOUT_ORDERS, flags, setup)[("own", "own")])
    assert result_of(proc) == without
    assert without[0][1] == ["The method `Chain.run`"]


@pytest.mark.fresh_process
def test_other_warnings_during_run_reach_the_user():
    proc = run_python("""
        import contextlib, io, json, warnings
        import quorvalentiscade as q

        class Agent:
            def run(self, query):
                warnings.warn(f"agent saw {query}", DeprecationWarning)
                return query.upper()

        q.create_sql_agent = lambda **kw: Agent()
        with contextlib.redirect_stdout(io.StringIO()):
            runner = q.AgentRunner(object(), object())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            answers = [runner.run("a"), runner.run("b")]
        print(json.dumps([answers, [str(w.message) for w in caught]]))
    """)
    assert result_of(proc) == [["A", "B"], ["agent saw a", "agent saw b"]]


@pytest.mark.fresh_process
def test_a_first_run_that_fails_raises_its_own_error_and_leaves_the_filters():
    proc = run_python("""
        import contextlib, io, json, warnings
        import quorvalentiscade as q

        class Broken(q.AgentExecutor):
            pass  # no agent: Chain.run fails right after giving its notice

        q.create_sql_agent = lambda **kw: Broken.model_construct()
        with contextlib.redirect_stdout(io.StringIO()):
            runner = q.AgentRunner(object(), object())
        warnings.simplefilter("error")
        before = repr(warnings.filters)
        errors = []
        for _ in range(2):
            try:
                runner.run("q")
            except Exception as e:
                errors.append(type(e).__name__)
        print(json.dumps([errors, repr(warnings.filters) == before]))
    """)
    assert result_of(proc) == [["AttributeError", "AttributeError"], True]


# ---- a user's project ------------------------------------------------------------------------

USER_CONFTEST = f"""
import {LANGCHAIN_PACKAGE}  # the project uses LangChain itself, and imports it first
"""
USER_TEST = f"""
import os

import pytest
from langchain_core._api import LangChainDeprecationWarning

import quorvalentiscade as q
from scripted_model import ScriptedModel, count_customers_script


def test_question_through_the_agent(capsys):
    connector = q.DatabaseConnector(*os.environ["SHOP_CREDENTIALS"].split(" "))
    db = connector.getdbinstance()
    assert connector.connection_status["message"] is None
    model = ScriptedModel(script=count_customers_script())
    runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)
    assert runner.run("How many customers are there?") == "There are 4 customers."


def test_own_deprecated_import_still_warns():
    with pytest.warns(LangChainDeprecationWarning, match="Importing LLMs from langchain"):
        from {LANGCHAIN_PACKAGE}.llms import OpenAI  # noqa: F401
"""


@pytest.mark.fresh_process
def test_a_pytest_project_with_filterwarnings_error_imports_the_module_and_runs_it(
        tmp_path, mariadb):
    (tmp_path / "pytest.ini").write_text("[pytest]\nfilterwarnings =\n    error\n")
    (tmp_path / "conftest.py").write_text(USER_CONFTEST)
    (tmp_path / "test_user.py").write_text(USER_TEST)
    env = {**os.environ,
           "PYTHONPATH": os.fspath(TESTS),
           "SHOP_CREDENTIALS": " ".join([mariadb.reader_user, mariadb.reader_password,
                                         f"{mariadb.host}:{mariadb.port}", mariadb.database])}
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-W", "error",
         os.fspath(tmp_path)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=240,
        stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[-1].startswith("2 passed")
