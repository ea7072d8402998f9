"""A natural-language SQL agent in front of a MySQL database, built on LangChain.

``DatabaseConnector`` opens a LangChain ``SQLDatabase`` from four MySQL credentials;
``AgentRunner`` builds a LangChain SQL agent from a model and a toolkit and forwards questions
to it. The module also binds the LangChain, SQLAlchemy and PyMySQL names it is built from; they
are the very objects of the modules they come from, declared here from there.
"""

import os as os
import ssl
from typing import Any, Literal, TypedDict, final

import pymysql as pymysql  # type: ignore[import-untyped]  # PyMySQL ships no type information
from langchain_core.language_models import BaseLanguageModel

# The classes and functions of LangChain's agents have no home common to both lines:
# langchain-classic's on 1.x, langchain's on 0.3. They are declared from langchain-classic, the
# current line; where it is not installed (0.3) the imports find nothing and a type checker
# takes these names as Any, so that nothing it says is wrong on either line.
from langchain_classic.agents.agent import (  # type: ignore[import-not-found, unused-ignore]
    Agent as Agent,
    AgentExecutor as AgentExecutor,
    AgentOutputParser as AgentOutputParser,
    BaseMultiActionAgent as BaseMultiActionAgent,
    BaseSingleActionAgent as BaseSingleActionAgent,
    LLMSingleActionAgent as LLMSingleActionAgent,
)
from langchain_classic.agents.agent_iterator import (  # type: ignore[import-not-found, unused-ignore]
    AgentExecutorIterator as AgentExecutorIterator,
)
from langchain_classic.agents.agent_toolkits.vectorstore.base import (  # type: ignore[import-not-found, unused-ignore]
    create_vectorstore_agent as create_vectorstore_agent,
    create_vectorstore_router_agent as create_vectorstore_router_agent,
)
from langchain_classic.agents.agent_types import (  # type: ignore[import-not-found, unused-ignore]
    AgentType as AgentType,
)
from langchain_classic.agents.conversational.base import (  # type: ignore[import-not-found, unused-ignore]
    ConversationalAgent as ConversationalAgent,
)
from langchain_classic.agents.conversational_chat.base import (  # type: ignore[import-not-found, unused-ignore]
    ConversationalChatAgent as ConversationalChatAgent,
)
from langchain_classic.agents.initialize import (  # type: ignore[import-not-found, unused-ignore]
    initialize_agent as initialize_agent,
)
from langchain_classic.agents.json_chat.base import (  # type: ignore[import-not-found, unused-ignore]
    create_json_chat_agent as create_json_chat_agent,
)
from langchain_classic.agents.loading import (  # type: ignore[import-not-found, unused-ignore]
    load_agent as load_agent,
)
from langchain_classic.agents.mrkl.base import (  # type: ignore[import-not-found, unused-ignore]
    MRKLChain as MRKLChain,
    ZeroShotAgent as ZeroShotAgent,
)
from langchain_classic.agents.openai_functions_agent.base import (  # type: ignore[import-not-found, unused-ignore]
    OpenAIFunctionsAgent as OpenAIFunctionsAgent,
    create_openai_functions_agent as create_openai_functions_agent,
)
from langchain_classic.agents.openai_functions_multi_agent.base import (  # type: ignore[import-not-found, unused-ignore]
    OpenAIMultiFunctionsAgent as OpenAIMultiFunctionsAgent,
)
from langchain_classic.agents.openai_tools.base import (  # type: ignore[import-not-found, unused-ignore]
    create_openai_tools_agent as create_openai_tools_agent,
)
from langchain_classic.agents.react.agent import (  # type: ignore[import-not-found, unused-ignore]
    create_react_agent as create_react_agent,
)
from langchain_classic.agents.react.base import (  # type: ignore[import-not-found, unused-ignore]
    ReActChain as ReActChain,
    ReActTextWorldAgent as ReActTextWorldAgent,
)
from langchain_classic.agents.self_ask_with_search.base import (  # type: ignore[import-not-found, unused-ignore]
    SelfAskWithSearchChain as SelfAskWithSearchChain,
    create_self_ask_with_search_agent as create_self_ask_with_search_agent,
)
from langchain_classic.agents.structured_chat.base import (  # type: ignore[import-not-found, unused-ignore]
    StructuredChatAgent as StructuredChatAgent,
    create_structured_chat_agent as create_structured_chat_agent,
)
from langchain_classic.agents.tool_calling_agent.base import (  # type: ignore[import-not-found, unused-ignore]
    create_tool_calling_agent as create_tool_calling_agent,
)
from langchain_classic.agents.xml.base import (  # type: ignore[import-not-found, unused-ignore]
    XMLAgent as XMLAgent,
    create_xml_agent as create_xml_agent,
)
from langchain_community.agent_toolkits.json.base import create_json_agent as create_json_agent
from langchain_community.agent_toolkits.load_tools import get_all_tool_names as get_all_tool_names
from langchain_community.agent_toolkits.load_tools import load_huggingface_tool as load_huggingface_tool
from langchain_community.agent_toolkits.load_tools import load_tools as load_tools
from langchain_community.agent_toolkits.openapi.base import create_openapi_agent as create_openapi_agent
from langchain_community.agent_toolkits.powerbi.base import create_pbi_agent as create_pbi_agent
from langchain_community.agent_toolkits.powerbi.chat_base import create_pbi_chat_agent as create_pbi_chat_agent
from langchain_community.agent_toolkits.spark_sql.base import create_spark_sql_agent as create_spark_sql_agent
from langchain_community.agent_toolkits.sql.base import create_sql_agent as create_sql_agent
from langchain_community.agent_toolkits.sql.toolkit import SQLDatabaseToolkit as SQLDatabaseToolkit
from langchain_community.chat_models.openai import ChatOpenAI as ChatOpenAI
from langchain_community.llms.openai import OpenAI as OpenAI
from langchain_community.utilities.sql_database import SQLDatabase as SQLDatabase
from langchain_core.tools.convert import tool as tool
from langchain_core.tools.simple import Tool as Tool
from sqlalchemy.engine.create import create_engine as create_engine

__test__: dict[str, Any]
"""Empty: the module has no doctests."""

__version__: str
"""The package's version, as its metadata gives it."""

langchain_line: Literal["0.3", "1.x"]
"""The LangChain line the module bound to when it was imported: "0.3" where an importable
``langchain`` has LangChain 0.3's paths, else "1.x" (langchain-community and
langchain-classic)."""

class ConnectionStatus(TypedDict):
    """What ``DatabaseConnector`` records about its last attempt to open the database.

    The record itself is a plain ``dict``; this class exists at run time as well, as a
    ``typing.TypedDict``, so that it can be imported and inspected.
    """

    connected: bool
    """True once a database handle has been opened; never set back to False."""
    message: str | None
    """None until something is recorded: the text of the failure that stopped the last
    attempt, "All database credentials must be provided", or "Connection successful"."""

class DatabaseConnector:
    """Opens a MySQL database as a LangChain ``SQLDatabase`` through PyMySQL.

    The four credentials are kept as given. Nothing is opened until ``connect()`` or
    ``getdbinstance()`` is called; a failure to open never raises, its text is recorded in
    ``connection_status["message"]``.

    With ``read_only=True`` the handle is guarded: every connection of its pool has a
    read-only session and each statement checked before it is sent (one SELECT, SHOW,
    DESCRIBE or EXPLAIN of a read passes; anything else raises SQLAlchemy's
    ``ProgrammingError`` naming the guard). ``statement_timeout`` has the server stop each
    statement after that many seconds (MariaDB: every statement; MySQL: SELECT).
    ``tls=True`` connects over verified TLS (the system's trust store, the server's name checked
    against its certificate); an ``ssl.SSLContext`` is used as given. A connection the server
    does not encrypt is refused, never used in clear.
    With ``max_rows=N`` the handle's ``run()``, and so the SQL tool, gives at most N rows and
    ends its text with a note when it cut the result; the server sends at most N + 1 rows of a
    SELECT.
    """

    db_user: str | None
    db_password: str | None
    db_host: str | None
    """A host name or address, with an optional ``:port``."""
    db_name: str | None
    db: SQLDatabase | None
    """The handle opened last, or None before one was opened."""
    connection_status: ConnectionStatus
    read_only: bool
    """Read at each opening: True guards the handle (see the class)."""
    statement_timeout: float | None
    """Read at each opening: the server's time limit per statement, in seconds, or None."""
    tls: bool | ssl.SSLContext | None
    """Read at each opening: None or False for none, True or a context for TLS."""
    max_rows: int | None
    """Read at each opening: the most rows a statement gives through the handle, or None."""

    def __init__(
        self,
        db_user: str | None = None,
        db_password: str | None = None,
        db_host: str | None = None,
        db_name: str | None = None,
        *,
        read_only: bool = False,
        statement_timeout: float | None = None,
        tls: bool | ssl.SSLContext | None = None,
        max_rows: int | None = None,
    ) -> None:
        """Keeps the credentials and the options as given; opens nothing.

        ``db`` is None and ``connection_status`` is ``{"connected": False, "message": None}``.
        Raises TypeError when ``read_only`` is not a bool or ``statement_timeout`` neither
        None nor an int or float, ValueError when the timeout is not a positive finite number
        of seconds, TypeError when ``tls`` is neither None, a bool nor an ``ssl.SSLContext``,
        TypeError when ``max_rows`` is neither None nor an int, ValueError when it is below 1."""

    def connect(self) -> ConnectionStatus:
        """Opens the database and answers with ``connection_status``.

        A missing credential (None or equal to None) is recorded without opening anything.
        User name and password are percent-encoded into the URI
        ``mysql+pymysql://user:password@host/name``; a host containing ``/`` or ``?``, or a
        name containing ``?``, is refused. The options are checked again first: a bad value
        assigned since is recorded like any failure, and nothing is opened. Without a guard or TLS
        the handle is ``SQLDatabase.from_uri(uri)``; with either, ``SQLDatabase(engine)`` on an
        engine from ``create_engine(uri)`` (with ``connect_args={"ssl": context}`` for TLS) that
        carries the guard. On success ``db`` holds the new
        handle, ``connected`` is True and ``message`` is "Connection successful".
        """

    def getdbinstance(self) -> SQLDatabase | ConnectionStatus | None:
        """Opens the database and answers with the handle, also kept in ``db``.

        With a credential missing it answers with ``connection_status`` instead; when opening
        fails, with the handle from before (None if there was none), the failure's text in
        ``connection_status["message"]``.
        """

class AgentRunner:
    """Builds a LangChain SQL agent with ``create_sql_agent`` and forwards questions to it.

    The constructor prints one line to standard output: "Agent runner instance: <agent>" when
    the agent was built, "Error occurred: <exception>" when building it failed (the exception
    is kept in ``error``), or "Error occurred during initialization." when
    ``create_sql_agent`` gave None. Fields named like keys, tokens, secrets or passwords, those
    a LangChain class declares secret, entries whose key names a credential (``Authorization``,
    ``api-key``, ...), and URL passwords and credential query values, in the model, the toolkit
    and the LangChain runnables they keep, are masked as ``**********`` in that line; to keep
    it off standard output altogether, build the runner inside ``contextlib.redirect_stdout``.
    """

    llm: BaseLanguageModel[Any]
    toolkit: SQLDatabaseToolkit
    verbose: bool
    agent_type: AgentType | Literal["openai-tools", "tool-calling"] | None
    agent_runner: AgentExecutor | None
    """The agent that ``create_sql_agent`` built, or None."""
    error: Exception | None
    """The exception that stopped the agent from being built, or None."""

    def __init__(
        self,
        llm: BaseLanguageModel[Any],
        toolkit: SQLDatabaseToolkit,
        verbose: bool = True,
        agent_type: AgentType | Literal["openai-tools", "tool-calling"] | None = (
            AgentType.ZERO_SHOT_REACT_DESCRIPTION),
    ) -> None:
        """Builds the agent with ``create_sql_agent`` and reports it on standard output.

        The call is ``create_sql_agent(llm=..., toolkit=..., verbose=..., agent_type=...)``,
        with the attributes as just assigned."""

    def run(self, query: str) -> Any:
        """Answers ``query`` with whatever the agent's ``run`` returns.

        For LangChain's agent that is its final answer, as a str. Without an agent it prints "Agent runner is not initialized." and answers None.
        Exceptions of the agent's run, such as the model client's errors and timeouts,
        propagate unchanged.
        """

    def ask(
        self, question: str, *, max_steps: int | None = None, time_limit: float | None = None
    ) -> Answer | None:
        """Answers ``question`` with an ``Answer``: the agent's text with the SQL it rests on,
        that statement's rows and one ``Step`` per tool call.

        A copy of the agent answers, so ``run()`` and the agent itself are unchanged: a reply
        of the model's that the agent cannot read goes back to the model as an observation
        (a "parse-error" step), and ``max_steps`` and ``time_limit`` (seconds) bound this
        question alone (None: the agent's own limits). Raises TypeError or ValueError for a
        bad limit, and whatever the agent raises otherwise. Without an agent it prints "Agent
        runner is not initialized." and answers None.
        """

    async def arun(self, query: str) -> str | None:
        """Awaits the agent's ``ainvoke`` on ``query``; a cancellation stops its statement in
        the server.

        ``await runner.arun(query)`` answers as ``run`` does: the "output" of the agent's
        result, or None, printing "Agent runner is not initialized.", without an agent.
        Nothing runs until the coroutine is awaited.

        When the awaiting task is cancelled, or ``asyncio.wait_for`` runs out, while one of the
        question's statements runs on a handle the connector opened, the statement is stopped
        in its server (KILL QUERY from a side connection of the same account) before the
        CancelledError or TimeoutError reaches the caller, and no further statement starts for
        the question; its connection goes back to the pool usable.
        """

    async def aask(
        self, question: str, *, max_steps: int | None = None, time_limit: float | None = None
    ) -> Answer | None:
        """Awaits the ``Answer`` that ``ask`` gives, through the agent's ``ainvoke``; a
        cancellation stops its statement in the server.

        ``await runner.aask(question)`` answers as ``ask`` does, with the same limits, errors
        and Answer, from the ``ainvoke`` of ask's copy of the agent; a cancellation or a
        ``wait_for`` that runs out does what it does for ``arun``. Nothing runs until the
        coroutine is awaited.
        """

@final
class Step:
    """One tool call the agent made while it answered a question."""

    @property
    def tool(self) -> str:
        """The tool's name (``"_Exception"`` for a malformed reply sent back)."""
    @property
    def input(self) -> str | dict[str, Any]:
        """What the model asked of the tool: a text, or a tool call's arguments (for a
        malformed reply, the reply)."""
    @property
    def observation(self) -> Any:
        """What the tool answered, which is what the model saw (a str for the SQL tools)."""
    @property
    def status(self) -> Literal["ok", "refused", "error", "parse-error"]:
        """"ok", "refused" by the read-only guard, "error" from the server or the tool, or
        "parse-error" for a malformed reply sent back."""
    @property
    def seconds(self) -> float:
        """How long the tool ran."""
    def __repr__(self) -> str:
        """Return repr(self).

        The tool, its input, the status and the seconds."""

@final
class Answer:
    """The agent's answer to one question, with the SQL and the rows it rests on."""

    @property
    def text(self) -> str | None:
        """The final answer, or None when the agent stopped without one."""
    @property
    def sql(self) -> str | None:
        """The statement of the last query tool call that succeeded, or None."""
    @property
    def columns(self) -> tuple[str, ...] | None:
        """That statement's column names; None for a handle the connector did not open."""
    @property
    def rows(self) -> tuple[tuple[Any, ...], ...] | None:
        """That statement's rows as the driver returned them, captured when it ran; None for
        a handle the connector did not open."""
    @property
    def truncated(self) -> bool:
        """Whether those rows were cut at the handle's ``max_rows``."""
    @property
    def steps(self) -> tuple[Step, ...]:
        """One step per tool call, in order."""
    @property
    def stopped(self) -> Literal["final-answer", "step-limit", "time-limit", "parse-error"]:
        """Why the agent ended: its final answer, its step or time limit, or the model's format:
        a limit reached while it still replied out of format, or a malformed tool call taken for
        its answer."""
    def __repr__(self) -> str:
        """Return repr(self).

        The text and the SQL, the number of rows and steps, the cut and the stop."""

