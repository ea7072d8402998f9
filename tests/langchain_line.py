"""What differs between the two LangChain lines the module supports, for the tests.

The line is found here the way the module is documented to choose it, without asking the
module: 0.3 where an importable `langchain` has the 0.3 paths, else 1.x. The tests then check
that the module bound to that line, and read each name from the line's own home.
"""
from __future__ import annotations

import importlib.util


def _has_03_paths() -> bool:
    try:
        return importlib.util.find_spec("langchain.sql_database") is not None
    except ImportError:  # no `langchain` at all
        return False


LINE = "0.3" if _has_03_paths() else "1.x"

# Where each name the module binds from LangChain lives on this line.
HOMES = {
    "0.3": {
        "create_sql_agent": "langchain.agents",
        "SQLDatabaseToolkit": "langchain.agents.agent_toolkits",
        "SQLDatabase": "langchain.sql_database",
        "OpenAI": "langchain.llms",
        "AgentExecutor": "langchain.agents",
        "AgentType": "langchain.agents.agent_types",
        "ChatOpenAI": "langchain.chat_models",
    },
    "1.x": {
        "create_sql_agent": "langchain_community.agent_toolkits",
        "SQLDatabaseToolkit": "langchain_community.agent_toolkits",
        "SQLDatabase": "langchain_community.utilities",
        "OpenAI": "langchain_community.llms",
        "AgentExecutor": "langchain_classic.agents",
        "AgentType": "langchain_classic.agents.agent_types",
        "ChatOpenAI": "langchain_community.chat_models.openai",
    },
}[LINE]

# The module whose public names line 10 binds.
AGENTS = {"0.3": "langchain.agents", "1.x": "langchain_classic.agents"}[LINE]

# The package of LangChain's agents and chains on this line, whose first import puts LangChain's
# own filter for its deprecation notices in front of all others.
LANGCHAIN_PACKAGE = {"0.3": "langchain", "1.x": "langchain_classic"}[LINE]

# Where Chain, whose deprecated run the agent inherits, is defined.
CHAIN_MODULE = {"0.3": "langchain.chains.base", "1.x": "langchain_classic.chains.base"}[LINE]

# The module's thirteen load-time imports on this line, as plain Python would run them.
PLAIN_IMPORTS = {
    "0.3": """
        from langchain.agents import create_sql_agent
        from langchain.agents.agent_toolkits import SQLDatabaseToolkit
        from langchain.sql_database import SQLDatabase
        from langchain.llms.openai import OpenAI
        from langchain.agents import AgentExecutor
        from langchain.agents.agent_types import AgentType
        from langchain.chat_models import ChatOpenAI
        from sqlalchemy import create_engine
        import os
        from langchain.agents import *
        from langchain.llms import OpenAI
        from langchain.sql_database import SQLDatabase
        import pymysql
    """,
    "1.x": """
        from langchain_community.agent_toolkits import create_sql_agent
        from langchain_community.agent_toolkits import SQLDatabaseToolkit
        from langchain_community.utilities import SQLDatabase
        from langchain_community.llms.openai import OpenAI
        from langchain_classic.agents import AgentExecutor
        from langchain_classic.agents.agent_types import AgentType
        from langchain_community.chat_models.openai import ChatOpenAI
        from sqlalchemy import create_engine
        import os
        from langchain_classic.agents import *
        from langchain_community.llms import OpenAI
        from langchain_community.utilities import SQLDatabase
        import pymysql
    """,
}[LINE]

# A user's own use of deprecated LangChain paths on this line, and the start of each notice.
OWN_DEPRECATED_IMPORTS = {
    "0.3": ("from langchain.llms import OpenAI\nfrom langchain.agents import create_sql_agent",
            [("LangChainDeprecationWarning", "Importing LLMs from langchain is deprecated"),
             ("LangChainDeprecationWarning", "Importing create_sql_agent from langchain")]),
    "1.x": ("from langchain_classic.llms import OpenAI\n"
            "from langchain_classic.agents import create_sql_agent",
            [("LangChainDeprecationWarning", "Importing LLMs from langchain is deprecated"),
             ("LangChainDeprecationWarning", "Importing create_sql_agent from langchain_classic")]),
}[LINE]
