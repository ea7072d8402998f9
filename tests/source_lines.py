"""Where the module's traceback entries point: the file they name, the function names, and the
source line of each statement an entry can carry.

The module reports every failure against one source file, "quorvalentiscade/base.py", which is
not shipped: a line is the statement's place in the module's body, as its documentation gives
it. Each line below is an `Entry` (function name, line), as `helpers.module_entries` lists them.
"""
from __future__ import annotations

from types import SimpleNamespace
from typing import NamedTuple

FILE = "quorvalentiscade/base.py"


class Entry(NamedTuple):
    function: str
    line: int


def _function(name: str, **lines: int) -> SimpleNamespace:
    return SimpleNamespace(name=name, **{what: Entry(name, line) for what, line in lines.items()})


# Module execution: every step before the imports, the thirteen imports, the two classes.
module_body = _function(
    "init quorvalentiscade",
    exec_steps=1,                  # builtins, strings, sys.modules, print, the constants,
                                   # __version__ and __test__
    import_create_sql_agent=1,
    import_toolkit=2,
    import_sql_database=3,
    import_openai=4,
    import_agent_executor=5,
    import_agent_type=6,
    import_chat_openai=7,
    import_create_engine=8,
    import_os=9,
    import_all_agents=10,          # the public names of LangChain's agents
    import_openai_again=11,
    import_sql_database_again=12,
    import_pymysql=13,
    status_type=14,                # ConnectionStatus, the status record's TypedDict
    class_database_connector=16,
    class_agent_runner=55,
    agent_type_default=57,         # AgentType.ZERO_SHOT_REACT_DESCRIPTION, read once
)

connector_init = _function(
    "quorvalentiscade.DatabaseConnector.__init__",
    binding=17,                    # the def line
    set_db_user=18,
    set_db_password=19,
    set_db_host=20,
    set_db_name=21,
    set_db=22,
    set_connection_status=23,
    set_guard_options=24,          # read_only, statement_timeout, tls, max_rows, checked, in one statement
)

connect = _function(
    "quorvalentiscade.DatabaseConnector.connect",
    binding=25,
    credential_check=26,
    missing_message=27,
    missing_return=28,
    opening=31,                    # SQLDatabase.from_uri with the joined URI, then db
    set_connected=32,
    set_message=33,
    catch=37,
    handler=38,                    # str(e) into the status
    result=40,
)

getdbinstance = _function(
    "quorvalentiscade.DatabaseConnector.getdbinstance",
    binding=42,
    credential_check=43,
    missing_message=44,
    missing_return=45,
    opening=48,
    catch=50,
    handler=51,
    result=53,
)

runner_init = _function(
    "quorvalentiscade.AgentRunner.__init__",
    binding=56,
    set_llm=58,
    set_toolkit=59,
    set_verbose=60,
    set_agent_type=61,
    set_agent_runner=62,
    set_error=63,
    create_agent=67,               # create_sql_agent(...) into agent_runner
    keyword_llm=68,
    keyword_toolkit=69,
    keyword_verbose=70,
    keyword_agent_type=71,
    none_test=75,
    print_agent=76,
    print_not_built=78,
    catch=79,
    store_error=80,
    print_error=81,
)

# The builder of AgentRunner.__init__'s reported defaults.
defaults_builder = _function("quorvalentiscade.__defaults__", building=56)

run = _function(
    "quorvalentiscade.AgentRunner.run",
    binding=83,
    truth_test=84,
    call_agent=85,
    print_not_initialized=87,
)

ask = _function(
    "quorvalentiscade.AgentRunner.ask",
    binding=89,
    truth_test=90,
    call_agent=91,                 # the limits checked, a copy of the agent asked
    print_not_initialized=93,
)

arun = _function(
    "quorvalentiscade.AgentRunner.arun",
    binding=95,
    truth_test=96,
    call_agent=97,                 # the agent's ainvoke, awaited, and its output
    print_not_initialized=99,
)

aask = _function(
    "quorvalentiscade.AgentRunner.aask",
    binding=101,
    truth_test=102,
    call_agent=103,                # ask()'s copy of the agent, its ainvoke awaited
    print_not_initialized=105,
)
