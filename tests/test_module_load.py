"""Loading the module: create and exec, the namespace after import, re-import and reload,
load-time imports that fail, the runtime version check, a second interpreter and the
`module_is_main` flag.

Anything that needs an import of its own runs in a fresh interpreter, with small fake
LangChain packages written per test and put first on the path.
"""
from __future__ import annotations

import builtins
import importlib
import importlib.metadata
import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap
import typing
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import quorvalentiscade
from helpers import result_of, run_python
from langchain_line import AGENTS, HOMES, LINE
from source_lines import FILE, Entry, module_body

REPO_ROOT = Path(__file__).resolve().parents[1]
MODULE_FILE = Path(importlib.util.find_spec("quorvalentiscade").origin)

# The smallest LangChain that satisfies every load-time import; tests replace single files.
FAKE_LANGCHAIN = {
    "langchain/__init__.py": "",
    "langchain/agents/__init__.py": """
        def create_sql_agent(**settings):
            return settings


        class AgentExecutor:
            pass
    """,
    "langchain/agents/agent_toolkits/__init__.py": """
        class SQLDatabaseToolkit:
            pass
    """,
    "langchain/agents/agent_types.py": """
        class AgentType:
            ZERO_SHOT_REACT_DESCRIPTION = "zero-shot-react-description"
    """,
    "langchain/sql_database.py": """
        class SQLDatabase:
            @classmethod
            def from_uri(cls, uri):
                return cls()
    """,
    "langchain/llms/__init__.py": """
        class OpenAI:
            pass
    """,
    "langchain/llms/openai.py": """
        class OpenAI:
            pass
    """,
    "langchain/chat_models.py": """
        class ChatOpenAI:
            pass
    """,
}

# What the code run in fresh interpreters starts with. Entries of the `-c` code itself are
# dropped.
PRELUDE = '''
import json, sys
from helpers import module_frame, traceback_entries

def entries(exc):
    return [e for e in traceback_entries(exc) if e[0] != "<string>"]

def module_namespace(exc):
    """The namespace of a module whose exec failed: the globals of its traceback entry."""
    frame = module_frame(exc)
    return None if frame is None else frame.f_globals

def report(**values):
    print(json.dumps(values))
'''


def write_tree(root: Path, files: dict[str, str]) -> Path:
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


@pytest.fixture
def fake_langchain(tmp_path):
    """make(files) writes the fake LangChain with `files` laid over it and returns its root."""
    def make(files: dict[str, str] | None = None) -> Path:
        return write_tree(tmp_path / "fake", {**FAKE_LANGCHAIN, **(files or {})})
    return make


def run_fresh(code: str, *flags: str, **options):
    """Runs PRELUDE + code in a new interpreter and returns what it `report`ed; `options` are
    run_python's."""
    return result_of(run_python(PRELUDE + textwrap.dedent(code), *flags, timeout=300, **options))


# ---- the namespace under the real LangChain ------------------------------------------------

# The test reads LangChain's deprecated paths itself, and LangChain tells it so.
READS_DEPRECATED_PATHS = pytest.mark.filterwarnings(
    "ignore::langchain_core._api.deprecation.LangChainDeprecationWarning")



@pytest.mark.parametrize(
    ("name", "module"),
    [*HOMES.items(), ("create_engine", "sqlalchemy")],
    ids=lambda v: v,
)
@READS_DEPRECATED_PATHS
def test_imported_name_is_the_value_of_its_module(name, module):
    assert getattr(quorvalentiscade, name) is getattr(importlib.import_module(module), name)


def test_the_module_tells_which_langchain_line_it_bound_to():
    assert quorvalentiscade.langchain_line == LINE
    agent_type = importlib.import_module(HOMES["AgentType"]).AgentType
    assert quorvalentiscade.AgentRunner.__init__.__defaults__ == (
        True, agent_type.ZERO_SHOT_REACT_DESCRIPTION)


@pytest.mark.parametrize("name", ["os", "pymysql"])
def test_imported_module_is_bound_under_its_name(name):
    assert getattr(quorvalentiscade, name) is sys.modules[name]


@READS_DEPRECATED_PATHS
def test_every_public_name_of_langchain_agents_is_bound():
    agents = importlib.import_module(AGENTS)
    unbound = [n for n in agents.__all__ if getattr(quorvalentiscade, n, None) is not getattr(agents, n)]
    assert unbound == []


def test_module_attributes_after_import():
    module = quorvalentiscade
    spec = module.__spec__
    assert module.__name__ == "quorvalentiscade"
    assert module.__doc__ is None
    assert module.__file__ == spec.origin
    assert module.__loader__ is spec.loader
    assert module.__package__ == ""
    assert module.__builtins__ is builtins
    assert module.__test__ == {} and type(module.__test__) is dict
    assert sorted(k for k in vars(module) if k.startswith("__")) == [
        "__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__",
        "__spec__", "__test__", "__version__",
    ]
    assert sys.modules["quorvalentiscade"] is module


def test_version_is_the_installed_package_metadata():
    assert quorvalentiscade.__version__ == importlib.metadata.version("quorvalentiscade")


def test_the_status_record_has_a_typed_dict_of_the_module():
    from quorvalentiscade import ConnectionStatus
    assert typing.is_typeddict(ConnectionStatus)
    assert ConnectionStatus.__module__ == "quorvalentiscade"
    assert typing.get_type_hints(ConnectionStatus) == {"connected": bool, "message": str | None}
    status = quorvalentiscade.DatabaseConnector().connect()
    assert type(status) is dict
    assert set(status) == ConnectionStatus.__required_keys__


# ---- creation from a spec ------------------------------------------------------------------

@pytest.mark.fresh_process
@pytest.mark.parametrize(
    ("spec_code", "expected"),
    [
        pytest.param(
            "spec = importlib.util.find_spec('quorvalentiscade')",
            {"package": "", "loader_from_spec": True, "path": None},
            id="import-system-spec",
        ),
        pytest.param(
            "spec = types.SimpleNamespace(name='quorvalentiscade', origin=ORIGIN, loader=object(),"
            " parent='host', submodule_search_locations=['/nowhere'])",
            {"package": "host", "loader_from_spec": True, "path": ["/nowhere"]},
            id="search-locations-become-path",
        ),
        pytest.param(
            "spec = types.SimpleNamespace(name='quorvalentiscade', origin=ORIGIN,"
            " submodule_search_locations=None)",
            {"package": None, "loader_from_spec": False, "path": None},
            id="missing-and-none-attributes",
        ),
    ],
)
def test_create_copies_spec_attributes(spec_code, expected):
    result = run_fresh(f"""
        import _imp, importlib.util, types
        ORIGIN = {os.fspath(MODULE_FILE)!r}
        {spec_code}
        module = _imp.create_dynamic(spec)
        report(
            name=module.__name__,
            file=module.__file__,
            package=module.__package__,
            loader_from_spec=module.__loader__ is getattr(spec, "loader", object()),
            loader_is_none=module.__loader__ is None,
            path=getattr(module, "__path__", None),
            has_path="__path__" in vars(module),
            in_sys_modules="quorvalentiscade" in sys.modules,
        )
    """)
    assert result["name"] == "quorvalentiscade"
    assert result["file"] == os.fspath(MODULE_FILE)
    assert result["package"] == expected["package"]
    assert result["loader_from_spec"] is expected["loader_from_spec"]
    assert result["loader_is_none"] is not expected["loader_from_spec"]
    assert result["path"] == expected["path"]
    assert result["has_path"] is (expected["path"] is not None)
    assert result["in_sys_modules"] is False  # create alone registers nothing


@pytest.mark.fresh_process
def test_exec_of_a_second_module_object_is_refused(fake_langchain):
    result = run_fresh("""
        import _imp, importlib.util
        spec = importlib.util.find_spec("quorvalentiscade")
        first = _imp.create_dynamic(spec)
        second = _imp.create_dynamic(spec)
        _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(second)
        except BaseException as exc:
            refused = [type(exc).__name__, str(exc), entries(exc)]
        else:
            refused = None

        class Double:
            @staticmethod
            def from_uri(uri):
                return "handle for " + uri

        first.SQLDatabase = Double
        import quorvalentiscade
        report(
            refused=refused,
            second_untouched="__builtins__" not in vars(second),
            imported_is_first=quorvalentiscade is first,
            handed_back=_imp.create_dynamic(spec) is first,
            status=first.DatabaseConnector("u", "p", "h", "d").connect(),
        )
    """, path_first=[fake_langchain()])
    assert result["refused"] == [
        "RuntimeError",
        "Module 'quorvalentiscade' has already been imported. Re-initialisation is not supported.",
        [],
    ]
    assert result["second_untouched"] is True
    assert result["imported_is_first"] is True
    assert result["handed_back"] is True
    # the first module's namespace is still the one the methods read
    assert result["status"] == {"connected": True, "message": "Connection successful"}


# ---- importing again -----------------------------------------------------------------------

@pytest.mark.fresh_process
@pytest.mark.parametrize(
    "again",
    [
        pytest.param("del sys.modules['quorvalentiscade']\nimport quorvalentiscade as again",
                     id="import-after-sys-modules-entry-removed"),
        pytest.param("again = importlib.reload(quorvalentiscade)", id="reload"),
        pytest.param(
            "again = _imp.create_dynamic(types.SimpleNamespace(name='quorvalentiscade',"
            " origin=quorvalentiscade.__file__, loader=object(), parent='elsewhere'))\n"
            "_imp.exec_dynamic(again)",
            id="create-and-exec-from-another-spec",
        ),
    ],
)
def test_importing_again_gives_the_same_module_without_running_exec(again, fake_langchain):
    result = run_fresh(f"""
        import _imp, importlib, types
        import quorvalentiscade
        before = dict(vars(quorvalentiscade))
        sentinel = object()
        quorvalentiscade.SQLDatabase = sentinel
        # a load-time import that ran again would fail on these
        for name in list(sys.modules):
            if name.split(".")[0] in ("langchain", "sqlalchemy", "pymysql"):
                sys.modules[name] = None
        {textwrap.indent(again, " " * 8).lstrip()}
        after = vars(again)
        report(
            same=again is quorvalentiscade,
            sentinel_kept=after.get("SQLDatabase") is sentinel,
            same_classes=all(after[n] is before[n] for n in ("DatabaseConnector", "AgentRunner")),
            same_test_dict=after["__test__"] is before["__test__"],
            package=after["__package__"],  # another spec's parent would show here
            names_kept=list(after) == list(before),
        )
    """, path_first=[fake_langchain()])
    assert result == {
        "same": True, "sentinel_kept": True, "same_classes": True, "same_test_dict": True,
        "package": "", "names_kept": True,
    }


# ---- load-time imports with fake packages --------------------------------------------------

@pytest.mark.fresh_process
def test_later_lines_rebind_earlier_names(fake_langchain):
    fake = fake_langchain({
        "langchain/agents/__init__.py": """
            __all__ = ["AgentType", "SQLDatabase", "OpenAI", "create_sql_agent"]

            def create_sql_agent(**settings):
                return settings

            class AgentExecutor:
                pass

            class AgentType:
                ZERO_SHOT_REACT_DESCRIPTION = "from langchain.agents"

            class SQLDatabase:
                pass

            class OpenAI:
                pass
        """,
    })
    result = run_fresh("""
        import quorvalentiscade as q
        import langchain.agents, langchain.agents.agent_types, langchain.llms, langchain.sql_database
        report(
            agent_type=q.AgentType is langchain.agents.AgentType,
            sql_database=q.SQLDatabase is langchain.sql_database.SQLDatabase,
            openai=q.OpenAI is langchain.llms.OpenAI,
            default=q.AgentRunner.__init__.__defaults__[-1],
        )
    """, path_first=[fake])
    assert result == {
        "agent_type": True,      # line 10 replaces line 6
        "sql_database": True,    # line 12 binds it again after line 10
        "openai": True,          # line 11 replaces lines 4 and 10
        "default": "from langchain.agents",  # taken from line 10's AgentType
    }


@pytest.mark.fresh_process
@pytest.mark.parametrize(
    ("agents_source", "bound", "unbound", "order"),
    [
        pytest.param(
            """
            __all__ = ["zeta", "_listed", "alpha", "create_sql_agent"]
            def create_sql_agent(**settings):
                return settings
            class AgentExecutor:
                pass
            zeta, _listed, alpha, unlisted = 1, 2, 3, 4
            """,
            ["zeta", "_listed", "alpha"], ["unlisted"], ["zeta", "_listed", "alpha"],
            id="with-__all__",
        ),
        pytest.param(
            """
            def create_sql_agent(**settings):
                return settings
            class AgentExecutor:
                pass
            zeta, _hidden, alpha = 1, 2, 3
            globals()[""] = 5
            """,
            ["zeta", "alpha", ""], ["_hidden"], ["zeta", "alpha", ""],
            id="without-__all__",
        ),
    ],
)
def test_import_all_binds_the_public_names(agents_source, bound, unbound, order, fake_langchain):
    fake = fake_langchain({"langchain/agents/__init__.py": agents_source})
    result = run_fresh(f"""
        import quorvalentiscade as q
        import langchain.agents
        bound = {bound!r}
        report(
            same=[n for n in bound if n in vars(q) and vars(q)[n] is vars(langchain.agents)[n]],
            present=[n for n in {unbound!r} if n in vars(q)],
            order=[n for n in vars(q) if n in bound],
        )
    """, path_first=[fake])
    assert result == {"same": bound, "present": [], "order": order}


@pytest.mark.fresh_process
def test_from_import_finds_a_submodule_registered_only_in_sys_modules(fake_langchain):
    fake = fake_langchain({
        "langchain/agents/agent_toolkits/__init__.py": """
            import sys, types
            # registered, but never set as an attribute of this package
            sys.modules[__name__ + ".SQLDatabaseToolkit"] = types.ModuleType(
                __name__ + ".SQLDatabaseToolkit")
        """,
    })
    result = run_fresh("""
        import quorvalentiscade as q
        report(found=q.SQLDatabaseToolkit is sys.modules[
            "langchain.agents.agent_toolkits.SQLDatabaseToolkit"])
    """, path_first=[fake])
    assert result == {"found": True}


# The smallest LangChain 1.x: the homes of the names, and a `langchain` without the 0.3 paths
# that must not even be imported.
FAKE_LANGCHAIN_1X = {
    "langchain/__init__.py": "raise AssertionError('langchain 1.x was imported')\n",
    "langchain/agents/__init__.py": "",
    "langchain_community/__init__.py": "",
    "langchain_community/agent_toolkits/__init__.py": """
        def create_sql_agent(**settings):
            return settings


        class SQLDatabaseToolkit:
            pass
    """,
    "langchain_community/utilities/__init__.py": """
        class SQLDatabase:
            pass
    """,
    "langchain_community/llms/__init__.py": """
        class OpenAI:
            pass
    """,
    "langchain_community/llms/openai.py": """
        class OpenAI:
            pass
    """,
    "langchain_community/chat_models/__init__.py": "",
    "langchain_community/chat_models/openai.py": """
        class ChatOpenAI:
            pass
    """,
    "langchain_classic/__init__.py": "",
    "langchain_classic/agents/__init__.py": """
        from langchain_classic.agents.agent_types import AgentType

        __all__ = ["AgentExecutor", "AgentType", "initialize_agent"]


        class AgentExecutor:
            pass


        def initialize_agent():
            pass
    """,
    "langchain_classic/agents/agent_types.py": """
        class AgentType:
            ZERO_SHOT_REACT_DESCRIPTION = "classic zero-shot"
    """,
}

HOMES_1X = [
    ("create_sql_agent", "langchain_community.agent_toolkits"),
    ("SQLDatabaseToolkit", "langchain_community.agent_toolkits"),
    ("SQLDatabase", "langchain_community.utilities"),
    ("OpenAI", "langchain_community.llms"),
    ("AgentExecutor", "langchain_classic.agents"),
    ("AgentType", "langchain_classic.agents"),
    ("ChatOpenAI", "langchain_community.chat_models.openai"),
    ("initialize_agent", "langchain_classic.agents"),
]


# A finder first on sys.meta_path that refuses one name with the given error, as a guard that
# keeps a package out would; it knows nothing else.
REFUSING_FINDER = """
class Refusing:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == {name!r}:
            raise {error}(name + " is not allowed here")
        return None
sys.meta_path.insert(0, Refusing)
"""

# How `langchain` is kept from having the 0.3 paths: code run before the import.
WITHOUT_03_PATHS = [
    pytest.param("", id="1.x"),
    pytest.param("sys.modules['langchain'] = None", id="blocked"),
    *(pytest.param(REFUSING_FINDER.format(name=name, error=error),
                   id=f"finder-refuses-{name}-with-{error}")
      for name in ("langchain", "langchain.sql_database")
      for error in ("ImportError", "PermissionError")),
]


@pytest.mark.fresh_process
@pytest.mark.parametrize("setup", WITHOUT_03_PATHS)
def test_without_the_03_paths_the_names_come_from_their_1x_homes(setup, tmp_path):
    fake = write_tree(tmp_path / "fake", FAKE_LANGCHAIN_1X)
    result = run_fresh(f"""
        import importlib
{textwrap.indent(setup, " " * 8)}
        import quorvalentiscade as q
        report(
            line=q.langchain_line,
            same=[n for n, m in {HOMES_1X!r} if getattr(q, n) is getattr(importlib.import_module(m), n)],
            default=q.AgentRunner.__init__.__defaults__[-1],
            imported=sorted(m for m in sys.modules if m.split(".")[0] == "langchain"
                            and sys.modules[m] is not None),
        )
    """, path_first=[fake])
    assert result == {
        "line": "1.x",
        "same": [name for name, _ in HOMES_1X],
        "default": "classic zero-shot",
        "imported": [],
    }


@pytest.mark.fresh_process
@pytest.mark.parametrize("name", ["langchain", "langchain.sql_database"])
def test_a_finder_interrupted_while_asked_about_langchain_ends_the_import(name, tmp_path):
    fake = write_tree(tmp_path / "fake", FAKE_LANGCHAIN_1X)
    result = run_fresh(f"""
{textwrap.indent(REFUSING_FINDER.format(name=name, error="KeyboardInterrupt"), " " * 8)}
        try:
            import quorvalentiscade
        except BaseException as exc:
            report(exception=type(exc).__name__, message=str(exc), entries=entries(exc),
                   registered="quorvalentiscade" in sys.modules)
    """, path_first=[fake])
    assert result == {"exception": "KeyboardInterrupt", "message": f"{name} is not allowed here",
                      "entries": [[FILE, *module_body.import_create_sql_agent]],
                      "registered": False}


@pytest.mark.fresh_process
def test_with_the_03_paths_nothing_of_the_1x_homes_is_imported(fake_langchain, tmp_path):
    # The 1.x homes are there too, and would fail the import if it reached them.
    write_tree(tmp_path / "fake", {
        "langchain_classic/__init__.py": "raise AssertionError('langchain-classic was imported')\n",
    })
    fake = fake_langchain()
    result = run_fresh("""
        import quorvalentiscade as q, langchain.agents.agent_types
        report(line=q.langchain_line,
               agent_type=q.AgentType is langchain.agents.agent_types.AgentType,
               classic="langchain_classic" in sys.modules)
    """, path_first=[fake])
    assert result == {"line": "0.3", "agent_type": True, "classic": False}


INSTALL_BOTH_WAYS = (
    "quorvalentiscade needs LangChain 0.3 (pip install \"langchain>=0.3.27,<0.4\") or LangChain "
    "1.x (pip install \"langchain-community>=0.4\" langchain-classic)")


@pytest.mark.fresh_process
@pytest.mark.parametrize(
    ("change", "exception", "message", "entry"),
    [
        pytest.param(
            {"langchain_classic/__init__.py": None}, "ModuleNotFoundError",
            f"No module named 'langchain_classic'. {INSTALL_BOTH_WAYS}",
            module_body.import_agent_executor,
            id="langchain-1x-without-classic"),
        pytest.param(
            {"langchain_community/agent_toolkits/__init__.py": "class SQLDatabaseToolkit: pass\n"},
            "ImportError", "cannot import name create_sql_agent",
            module_body.import_create_sql_agent, id="community-without-create_sql_agent"),
        pytest.param(
            {"langchain_classic/agents/agent_types.py": "",
             "langchain_classic/agents/__init__.py": "class AgentExecutor:\n    pass\n"},
            "ImportError", "cannot import name AgentType", module_body.import_agent_type,
            id="classic-without-AgentType"),
        pytest.param(
            {"langchain_community/chat_models/openai.py": ""},
            "ImportError", "cannot import name ChatOpenAI", module_body.import_chat_openai,
            id="community-chat-models-without-ChatOpenAI"),
    ],
)
def test_each_1x_statement_fails_at_its_own_line(change, exception, message, entry, tmp_path):
    files = {**FAKE_LANGCHAIN_1X, **{k: v for k, v in change.items() if v is not None}}
    blocked = [k.split("/")[0] for k, v in change.items() if v is None]
    fake = write_tree(tmp_path / "fake", files)
    result = run_fresh(f"""
        for name in {blocked!r}:
            sys.modules[name] = None  # not installed
        try:
            import quorvalentiscade
        except ImportError as exc:
            report(exception=type(exc).__name__, message=str(exc), entries=entries(exc),
                   context=repr(exc.__context__))
    """, path_first=[fake])
    assert result == {"exception": exception, "message": message,
                      "entries": [[FILE, *entry]], "context": "None"}


@dataclass
class LoadFailure:
    exception: str
    message: str
    entry: Entry              # the module's entry: the failing step's line
    bound: list[str]          # in the discarded namespace
    unbound: list[str]
    fix: str                  # run before the second attempt
    files: dict[str, str] = field(default_factory=dict)
    setup: str = ""
    langchain_absent: bool = False
    tail: list = field(default_factory=list)  # entries after the module's, FAKE for the fake root


LOAD_FAILURES = [
    pytest.param(LoadFailure(
        # with no langchain to give the 0.3 paths, line 1 is the 1.x one, from community
        "ModuleNotFoundError", "No module named 'langchain_community'. quorvalentiscade needs "
        "LangChain 0.3 (pip install \"langchain>=0.3.27,<0.4\") or LangChain 1.x (pip install "
        "\"langchain-community>=0.4\" langchain-classic)",
        module_body.import_create_sql_agent,
        bound=["__builtins__"], unbound=["create_sql_agent"],
        fix="import site; site.main(); sys.path.insert(0, FAKE)",
        langchain_absent=True,
    ), id="langchain-not-installed"),
    pytest.param(LoadFailure(
        "ImportError", "cannot import name create_sql_agent", module_body.import_create_sql_agent,
        bound=["__builtins__"], unbound=["create_sql_agent"],
        files={"langchain/agents/__init__.py": "class AgentExecutor:\n    pass\n"},
        fix="import langchain.agents; langchain.agents.create_sql_agent = lambda **kw: kw",
    ), id="agents-without-create_sql_agent"),
    pytest.param(LoadFailure(
        "NameError", "name 'print' is not defined", module_body.exec_steps,
        bound=["__builtins__"], unbound=["create_sql_agent"],
        setup="import builtins; saved_print = builtins.print; del builtins.print",
        fix="builtins.print = saved_print",
    ), id="builtins-without-print"),
    pytest.param(LoadFailure(
        "AttributeError", "module 'langchain.agents' has no attribute 'not_there'",
        module_body.import_all_agents,
        bound=["create_sql_agent", "AgentType", "create_engine", "os"],
        unbound=["extra", "pymysql"],
        files={"langchain/agents/__init__.py": """
            __all__ = ["extra", "not_there"]
            def create_sql_agent(**settings):
                return settings
            class AgentExecutor:
                pass
            extra = 1
        """},
        fix="import langchain.agents; langchain.agents.not_there = 2",
    ), id="__all__-names-a-missing-attribute"),
    pytest.param(LoadFailure(
        "ImportError", "cannot import name OpenAI", module_body.import_openai_again,
        bound=["OpenAI", "AgentExecutor", "os"], unbound=["pymysql"],
        files={"langchain/llms/__init__.py": ""},
        fix="import langchain.llms; langchain.llms.OpenAI = type('OpenAI', (), {})",
    ), id="llms-without-OpenAI"),
    pytest.param(LoadFailure(
        "ImportError", "pymysql is broken", module_body.import_pymysql,
        bound=["SQLDatabase", "OpenAI", "create_engine"], unbound=["pymysql", "DatabaseConnector"],
        files={"pymysql/__init__.py": "raise ImportError('pymysql is broken')\n"},
        tail=[["FAKE/pymysql/__init__.py", "<module>", 1]],
        fix="import types; sys.modules['pymysql'] = types.ModuleType('pymysql')",
    ), id="pymysql-fails-while-importing"),
    pytest.param(LoadFailure(
        "AttributeError", "type object 'AgentType' has no attribute 'ZERO_SHOT_REACT_DESCRIPTION'",
        module_body.agent_type_default,
        bound=["pymysql", "DatabaseConnector"], unbound=["AgentRunner"],
        files={"langchain/agents/agent_types.py": "class AgentType:\n    pass\n"},
        fix="import langchain.agents.agent_types as t; t.AgentType.ZERO_SHOT_REACT_DESCRIPTION = 0",
    ), id="AgentType-without-ZERO_SHOT_REACT_DESCRIPTION"),
    pytest.param(LoadFailure(
        "TypeError", "'NoneType' object is not callable", module_body.status_type,
        bound=["pymysql"], unbound=["ConnectionStatus", "DatabaseConnector"],
        setup="import typing; saved_typed_dict = typing.TypedDict; typing.TypedDict = None",
        fix="typing.TypedDict = saved_typed_dict",
    ), id="typing-without-TypedDict"),
]


@pytest.mark.fresh_process
@pytest.mark.parametrize("case", LOAD_FAILURES)
def test_failed_load_time_import(case: LoadFailure, fake_langchain, tmp_path):
    fake = fake_langchain(case.files)
    if case.langchain_absent:
        # Nothing but the module itself: no site-packages, so no LangChain.
        alone = tmp_path / "alone"
        alone.mkdir()
        (alone / MODULE_FILE.name).symlink_to(MODULE_FILE)
        flags, path_first, only = ("-S",), [alone], True
    else:
        flags, path_first, only = (), [fake], False
    result = run_fresh(f"""
        FAKE = {os.fspath(fake)!r}
        {case.setup}
        try:
            import quorvalentiscade
        except BaseException as exc:
            failure = exc
        else:
            report(first=None)
            sys.exit()
        namespace = module_namespace(failure)
        first = dict(
            exception=type(failure).__name__,
            message=str(failure),
            context=repr(failure.__context__),
            entries=entries(failure),
            names=None if namespace is None else [n for n in namespace if isinstance(n, str)],
        )
        {case.fix}
        import quorvalentiscade
        report(first=first, again=dict(
            fresh=vars(quorvalentiscade) is not namespace,
            names=list(vars(quorvalentiscade)),
        ))
    """, *flags, path_first=path_first, only_path_first=only, cwd=tmp_path)
    first = result["first"]
    assert first is not None, "the import succeeded"
    assert (first["exception"], first["message"]) == (case.exception, case.message)
    assert first["context"] == "None"
    tail = [[e[0].replace("FAKE", os.fspath(fake)), *e[1:]] for e in case.tail]
    assert first["entries"] == [[FILE, *case.entry], *tail]
    names = first["names"]
    assert [n for n in case.bound if n not in names] == []
    assert [n for n in case.unbound + ["__version__", "__test__"] if n in names] == []
    # The second attempt runs exec in full, on a new module.
    assert result["again"]["fresh"] is True
    assert {"pymysql", "ConnectionStatus", "DatabaseConnector", "AgentRunner", "__version__",
            "__test__"} <= set(result["again"]["names"])


# ---- the runtime version check -------------------------------------------------------------

# The second build claims the minor version before the running one.
RUNNING = sys.version_info[:2]
OTHER_MINOR = RUNNING[1] - 1
MISMATCH = (f"compile time Python version 3.{OTHER_MINOR} of module 'quorvalentiscade' does not "
            f"match runtime version {RUNNING[0]}.{RUNNING[1]}")


def _tool(name: str) -> str | None:
    beside = Path(sys.executable).parent / name
    if beside.is_file() and os.access(beside, os.X_OK):
        return os.fspath(beside)
    return shutil.which(name)


@pytest.fixture(scope="session")
def other_minor_build(made_once) -> Path:
    """A build of the module that believes it was compiled for the previous minor version.

    One build serves the whole run: the first worker to need it compiles, the others wait.
    """
    cmake, ninja = _tool("cmake"), _tool("ninja")
    if cmake is None or ninja is None:
        pytest.skip("cmake and ninja are needed to build the module for another minor version")

    def make(build: Path) -> None:
        for command in (
            [cmake, "-S", os.fspath(REPO_ROOT), "-B", os.fspath(build), "-G", "Ninja",
             f"-DCMAKE_MAKE_PROGRAM={ninja}", "-DCMAKE_BUILD_TYPE=Release",
             f"-DPython_EXECUTABLE={sys.executable}",
             f"-DQUORVALENTISCADE_COMPILED_MINOR={OTHER_MINOR}"],
            [cmake, "--build", os.fspath(build)],
        ):
            proc = subprocess.run(command, capture_output=True, text=True, timeout=600)
            assert proc.returncode == 0, proc.stdout + proc.stderr

    build = made_once(f"build-3.{OTHER_MINOR}", make)
    built = sorted(build.glob("quorvalentiscade*.so"))
    assert len(built) == 1, built
    return build


@pytest.mark.fresh_process
@pytest.mark.parametrize(
    ("build", "warnings_expected"),
    [pytest.param("this-minor", [], id="this-minor"),
     pytest.param("other-minor", [["RuntimeWarning", MISMATCH]], id="other-minor",
                  marks=pytest.mark.build)],
)
def test_version_check_at_import(build, warnings_expected, request, fake_langchain):
    path_first = [fake_langchain()]
    if build == "other-minor":
        path_first.insert(0, request.getfixturevalue("other_minor_build"))
    result = run_fresh("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import quorvalentiscade
        report(
            file=quorvalentiscade.__file__,
            warnings=[[w.category.__name__, str(w.message)] for w in caught
                      if issubclass(w.category, RuntimeWarning)],
            complete="__test__" in vars(quorvalentiscade),
        )
    """, path_first=path_first)
    if build == "other-minor":
        assert Path(result["file"]).parent == path_first[0]
    assert result["warnings"] == warnings_expected
    assert result["complete"] is True


@pytest.mark.fresh_process
@pytest.mark.build
def test_version_warning_as_error_fails_the_import_until_the_filter_is_gone(
        other_minor_build, fake_langchain):
    result = run_fresh("""
        import warnings
        try:
            import quorvalentiscade
        except BaseException as exc:
            first = [type(exc).__name__, str(exc), entries(exc)]
        else:
            first = None
        registered = "quorvalentiscade" in sys.modules
        warnings.resetwarnings()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import quorvalentiscade
        report(
            first=first,
            registered=registered,
            again=[str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)],
            complete="__test__" in vars(quorvalentiscade),
        )
    """, "-W", "error::RuntimeWarning", path_first=[other_minor_build, fake_langchain()])
    assert result["first"] == ["RuntimeWarning", MISMATCH, []]
    assert result["registered"] is False
    assert result["again"] == [MISMATCH]  # exec ran again from the start
    assert result["complete"] is True


# ---- interpreters, __main__ and package-qualified names ------------------------------------

# How a test makes a subinterpreter of each kind on the running version: one that shares the
# main interpreter's GIL, and from 3.12 an isolated one with its own GIL. The module refuses
# both itself, with one text.
if RUNNING >= (3, 13):
    SUBINTERPRETERS = ("_interpreters", {"shared-gil": "'legacy'", "isolated": "'isolated'"})
else:
    SUBINTERPRETERS = ("_xxsubinterpreters", {"shared-gil": "isolated=False", "isolated": ""}
                       if RUNNING >= (3, 12) else {"shared-gil": ""})

OWN_REFUSAL = ("ImportError: Interpreter change detected - this module can only be loaded into "
               "one interpreter per process.")
KINDS = [
    pytest.param("shared-gil", id="shared-gil"),
    pytest.param("isolated", id="isolated", marks=pytest.mark.skipif(
        RUNNING < (3, 12), reason="before 3.12 every subinterpreter shares the main GIL")),
]


@pytest.mark.fresh_process
@pytest.mark.parametrize("kind", KINDS)
def test_second_interpreter_is_refused_and_the_first_keeps_working(kind, fake_langchain):
    api, create_args = SUBINTERPRETERS
    result = run_fresh(f"""
        import importlib, os
        import {api} as interpreters
        import quorvalentiscade
        read_end, write_end = os.pipe()
        interp = interpreters.create({create_args[kind]})
        interpreters.run_string(interp, f'''
        import os
        try:
            import quorvalentiscade
        except BaseException as exc:
            outcome = type(exc).__name__ + ": " + str(exc)
        else:
            outcome = "imported"
        os.write({{write_end}}, outcome.encode())
        ''')
        interpreters.destroy(interp)
        os.close(write_end)
        outcome = os.read(read_end, 4096).decode()
        report(
            outcome=outcome,
            same=importlib.import_module("quorvalentiscade") is quorvalentiscade,
            status=quorvalentiscade.DatabaseConnector().connect(),
        )
    """, path_first=[fake_langchain()])
    assert result["outcome"] == OWN_REFUSAL
    assert result["same"] is True
    assert result["status"] == {
        "connected": False, "message": "All database credentials must be provided",
    }


# An import and a first use, run in whichever interpreter the code is given to; `outcome`
# tells how they went.
TRY_IMPORT = """
import os
try:
    import quorvalentiscade
    quorvalentiscade.DatabaseConnector().connect()
except BaseException as exc:
    outcome = type(exc).__name__ + ": " + str(exc)
else:
    outcome = "imported"
"""


@pytest.mark.fresh_process
@pytest.mark.parametrize("kind", KINDS)
def test_subinterpreters_importing_first_are_refused_and_the_main_one_imports_after(
        kind, fake_langchain):
    # Subinterpreters made one after the other, each destroyed before the next, tend to be
    # allocated where the previous one was, so the later ones stand where the first importer
    # stood. None of them may take the module, and once they are gone the main interpreter
    # still can.
    api, create_args = SUBINTERPRETERS
    result = run_fresh(f"""
        import os
        import {api} as interpreters

        def in_subinterpreter():
            read_end, write_end = os.pipe()
            interp = interpreters.create({create_args[kind]})
            interpreters.run_string(
                interp, {TRY_IMPORT!r} + f"os.write({{write_end}}, outcome.encode())\\n")
            interpreters.destroy(interp)
            os.close(write_end)
            with os.fdopen(read_end) as pipe:
                return pipe.read()

        outcomes = [in_subinterpreter() for _ in range(3)]
        exec({TRY_IMPORT!r})
        report(outcomes=outcomes, main=outcome)
    """, path_first=[fake_langchain()])
    assert result == {"outcomes": [OWN_REFUSAL] * 3, "main": "imported"}


@pytest.mark.fresh_process
@pytest.mark.parametrize(
    ("flag", "name"),
    [pytest.param(0, "quorvalentiscade", id="unset"), pytest.param(1, "__main__", id="one"),
     pytest.param(-2, "__main__", id="negative")],
)
def test_module_is_main_renames_the_module(flag, name, fake_langchain):
    result = run_fresh(f"""
        import ctypes, importlib.util
        path = importlib.util.find_spec("quorvalentiscade").origin
        ctypes.c_int32.in_dll(ctypes.CDLL(path), "module_is_main").value = {flag}
        import quorvalentiscade
        report(
            name=quorvalentiscade.__name__,
            registered=sys.modules["quorvalentiscade"] is quorvalentiscade,
            main_untouched=sys.modules["__main__"] is not quorvalentiscade,
            class_module=quorvalentiscade.DatabaseConnector.__module__,
        )
    """, path_first=[fake_langchain()])
    assert result == {
        "name": name, "registered": True, "main_untouched": True,
        "class_module": "quorvalentiscade",
    }


@pytest.fixture
def host_package(tmp_path) -> Path:
    """A package `hostpkg` holding the module; its parent directory is returned."""
    package = tmp_path / "hosts" / "hostpkg"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / MODULE_FILE.name).symlink_to(MODULE_FILE)
    return package.parent


@pytest.mark.fresh_process
@pytest.mark.parametrize("key_taken", [False, True], ids=["key-free", "key-taken"])
def test_package_qualified_import(key_taken, fake_langchain, host_package):
    result = run_fresh(f"""
        sentinel = object()
        if {key_taken}:
            sys.modules["quorvalentiscade"] = sentinel
        import hostpkg.quorvalentiscade as module
        plain = sys.modules.get("quorvalentiscade")
        report(
            name=module.__name__,
            package=module.__package__,
            file=module.__file__,
            has_path=hasattr(module, "__path__"),
            qualified=sys.modules["hostpkg.quorvalentiscade"] is module,
            plain="module" if plain is module else "sentinel" if plain is sentinel else repr(plain),
            class_module=module.DatabaseConnector.__module__,
            method_module=module.DatabaseConnector.connect.__module__,
        )
    """, path_first=[fake_langchain(), host_package])
    assert result == {
        "name": "hostpkg.quorvalentiscade",
        "package": "hostpkg",
        "file": os.fspath(host_package / "hostpkg" / MODULE_FILE.name),
        "has_path": False,
        "qualified": True,
        "plain": "sentinel" if key_taken else "module",
        "class_module": "quorvalentiscade",
        "method_module": "quorvalentiscade",
    }


@pytest.mark.fresh_process
@pytest.mark.parametrize("key_taken", [False, True], ids=["key-free", "key-taken"])
def test_failed_package_qualified_import_leaves_no_plain_entry(key_taken, fake_langchain,
                                                               host_package):
    fake = fake_langchain({"pymysql/__init__.py": "raise ImportError('pymysql is broken')\n"})
    result = run_fresh(f"""
        import types
        sentinel = types.ModuleType("quorvalentiscade")
        if {key_taken}:
            sys.modules["quorvalentiscade"] = sentinel
        try:
            import hostpkg.quorvalentiscade
        except ImportError as exc:
            failure = str(exc)
        else:
            failure = None
        plain = sys.modules.get("quorvalentiscade")
        left = ("absent" if plain is None else "sentinel" if plain is sentinel
                else sorted(n for n in vars(plain) if not n.startswith("__")))
        qualified = "hostpkg.quorvalentiscade" in sys.modules
        if {key_taken}:
            del sys.modules["quorvalentiscade"]
        sys.modules["pymysql"] = types.ModuleType("pymysql")
        import quorvalentiscade
        report(failure=failure, left=left, qualified=qualified, name=quorvalentiscade.__name__,
               classes=[hasattr(quorvalentiscade, n) for n in ("DatabaseConnector", "AgentRunner")])
    """, path_first=[fake, host_package])
    assert result == {
        "failure": "pymysql is broken",
        "left": "sentinel" if key_taken else "absent",
        "qualified": False,
        "name": "quorvalentiscade",
        "classes": [True, True],
    }
