"""The same two classes written as plain Python, the code a user would otherwise write.

The benchmark runs it side by side with the extension module. Each method makes the same
statements in the same order as the module's, written as a user would write them: inline,
with no helper calls of their own (a helper call per method would make this baseline slower
than the code it stands for). f"{x}" is format(x, ""), the module's conversion.

The options are checked as the module checks them; a handle they ask a guard or a row limit for
is the module's own concern (its connection guard and statement listeners), which the twin
leaves out: it opens such a handle plainly, as SQLDatabase(create_engine(uri)), with PyMySQL's
`ssl` connection argument for TLS (and without the module's refusal of a connection the server
did not encrypt).
"""
import ssl
from importlib.util import find_spec
from urllib.parse import quote


def _langchain_has_03_paths():
    try:
        return find_spec("langchain.sql_database") is not None
    except ImportError:
        return False


if _langchain_has_03_paths():
    langchain_line = "0.3"
    from langchain.agents import create_sql_agent
    from langchain.agents.agent_toolkits import SQLDatabaseToolkit  # noqa: F401
    from langchain.sql_database import SQLDatabase
    from langchain.llms.openai import OpenAI  # noqa: F401
    from langchain.agents import AgentExecutor  # noqa: F401
    from langchain.agents.agent_types import AgentType
    from langchain.chat_models import ChatOpenAI  # noqa: F401
    from sqlalchemy import create_engine
    import os  # noqa: F401
    from langchain.agents import *  # noqa: F401,F403
    from langchain.llms import OpenAI  # noqa: F401,F811
    from langchain.sql_database import SQLDatabase  # noqa: F811
    import pymysql  # noqa: F401
else:
    langchain_line = "1.x"
    from langchain_community.agent_toolkits import create_sql_agent
    from langchain_community.agent_toolkits import SQLDatabaseToolkit  # noqa: F401
    from langchain_community.utilities import SQLDatabase
    from langchain_community.llms.openai import OpenAI  # noqa: F401
    from langchain_classic.agents import AgentExecutor  # noqa: F401
    from langchain_classic.agents.agent_types import AgentType
    from langchain_community.chat_models.openai import ChatOpenAI  # noqa: F401
    from sqlalchemy import create_engine
    import os  # noqa: F401
    from langchain_classic.agents import *  # noqa: F401,F403
    from langchain_community.llms import OpenAI  # noqa: F401,F811
    from langchain_community.utilities import SQLDatabase  # noqa: F811
    import pymysql  # noqa: F401


def checked_guard_options(read_only, statement_timeout):
    if read_only is not True and read_only is not False:
        raise TypeError(f"read_only must be True or False, not {type(read_only).__name__}")
    if statement_timeout is not None:
        if isinstance(statement_timeout, bool) or not isinstance(statement_timeout, (int, float)):
            raise TypeError("statement_timeout must be None or a number of seconds (int or "
                            f"float), not {type(statement_timeout).__name__}")
        try:
            seconds = float(statement_timeout)
        except OverflowError:
            seconds = float("inf")
        if not 0 < seconds < float("inf"):
            raise ValueError("statement_timeout must be a positive finite number of seconds, "
                             f"not {statement_timeout!r}")
    return read_only, statement_timeout


def checked_tls(tls):
    if tls is None or tls is True or tls is False or isinstance(tls, ssl.SSLContext):
        return tls
    raise TypeError(f"tls must be None, True, False or an ssl.SSLContext, not {type(tls).__name__}")


def checked_row_limit(max_rows):
    if max_rows is not None:
        if isinstance(max_rows, bool) or not isinstance(max_rows, int):
            raise TypeError(f"max_rows must be None or a positive int, not {type(max_rows).__name__}")
        if max_rows < 1:
            raise ValueError(f"max_rows must be at least 1, not {max_rows!r}")
    return max_rows


class DatabaseConnector:
    def __init__(self, db_user=None, db_password=None, db_host=None, db_name=None, *,
                 read_only=False, statement_timeout=None, tls=None, max_rows=None):
        self.db_user = db_user
        self.db_password = db_password
        self.db_host = db_host
        self.db_name = db_name
        self.db = None
        self.connection_status = {"connected": False, "message": None}
        self.read_only, self.statement_timeout = checked_guard_options(read_only,
                                                                       statement_timeout)
        self.tls = checked_tls(tls)
        self.max_rows = checked_row_limit(max_rows)

    def connect(self):
        if (None == self.db_user or None == self.db_password  # noqa: E711
                or None == self.db_host or None == self.db_name):  # noqa: E711
            self.connection_status["message"] = "All database credentials must be provided"
            return self.connection_status
        try:
            guarded = checked_guard_options(self.read_only, self.statement_timeout) != (False, None)
            tls = checked_tls(self.tls)
            limited = checked_row_limit(self.max_rows) is not None
            if not guarded and not tls and not limited:
                from_uri = SQLDatabase.from_uri
            user = quote(f"{self.db_user}", safe="")
            password = quote(f"{self.db_password}", safe="")
            host = f"{self.db_host}"
            name = f"{self.db_name}"
            if "/" in host or "?" in host:
                raise ValueError("database host must not contain '/' or '?'")
            if "?" in name:
                raise ValueError("database name must not contain '?'")
            uri = f"mysql+pymysql://{user}:{password}@{host}/{name}"
            if guarded or tls or limited:
                context = ssl.create_default_context() if tls is True else tls
                self.db = SQLDatabase(create_engine(uri, connect_args={"ssl": context})
                                      if tls else create_engine(uri))
            else:
                self.db = from_uri(uri)
            self.connection_status["connected"] = True
            self.connection_status["message"] = "Connection successful"
        except Exception as e:
            self.connection_status["message"] = str(e)
        return self.connection_status

    def getdbinstance(self):
        if (None == self.db_user or None == self.db_password  # noqa: E711
                or None == self.db_host or None == self.db_name):  # noqa: E711
            self.connection_status["message"] = "All database credentials must be provided"
            return self.connection_status
        try:
            guarded = checked_guard_options(self.read_only, self.statement_timeout) != (False, None)
            tls = checked_tls(self.tls)
            limited = checked_row_limit(self.max_rows) is not None
            if not guarded and not tls and not limited:
                from_uri = SQLDatabase.from_uri
            user = quote(f"{self.db_user}", safe="")
            password = quote(f"{self.db_password}", safe="")
            host = f"{self.db_host}"
            name = f"{self.db_name}"
            if "/" in host or "?" in host:
                raise ValueError("database host must not contain '/' or '?'")
            if "?" in name:
                raise ValueError("database name must not contain '?'")
            uri = f"mysql+pymysql://{user}:{password}@{host}/{name}"
            if guarded or tls or limited:
                context = ssl.create_default_context() if tls is True else tls
                self.db = SQLDatabase(create_engine(uri, connect_args={"ssl": context})
                                      if tls else create_engine(uri))
            else:
                self.db = from_uri(uri)
        except Exception as e:
            self.connection_status["message"] = str(e)
        return self.db


class AgentRunner:
    def __init__(self, llm, toolkit, verbose=True, agent_type=AgentType.ZERO_SHOT_REACT_DESCRIPTION):
        self.llm = llm
        self.toolkit = toolkit
        self.verbose = verbose
        self.agent_type = agent_type
        self.agent_runner = None
        self.error = None
        try:
            self.agent_runner = create_sql_agent(llm=self.llm, toolkit=self.toolkit,
                                                 verbose=self.verbose, agent_type=self.agent_type)
            if self.agent_runner is not None:
                print("Agent runner instance:", self.agent_runner)
            else:
                print("Error occurred during initialization.")
        except Exception as e:
            self.error = e
            print("Error occurred:", e)

    def run(self, query):
        if self.agent_runner:
            return self.agent_runner.run(query)
        print("Agent runner is not initialized.")
        return None

    async def arun(self, query):
        if self.agent_runner:
            return (await self.agent_runner.ainvoke(query))["output"]
        print("Agent runner is not initialized.")
        return None
