from __future__ import annotations

import contextlib
import fcntl
import importlib.util
import os
import shutil
import ssl
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote

import pymysql
import pytest

import tls_authority
from langchain_line import LANGCHAIN_PACKAGE
from mysql_server import MariaDBServer, MySQLServer, mysql_command

# LangChain puts its own "default" filter for its deprecation warnings in front of pytest's
# on first import; importing it here, before any test module imports the extension, lets the
# configured filters win for the rest of the session.
importlib.import_module(LANGCHAIN_PACKAGE)

DATABASE = "shop"

# name -> (password, privileges on shop.*)
USERS = {
    "app": ("app-secret", "ALL PRIVILEGES"),
    "reader": ("reader-pw", "SELECT"),
    "special": ("p@ss:w/rd?#%ä", "SELECT"),
}

CUSTOMERS = [
    (1, "Alice Martin", "Lyon"),
    (2, "Bob Keller", "Zurich"),
    (3, "Chen Wei", "Lyon"),
    (4, "Dana Novak", "Prague"),
]

ORDERS = [
    (1, 1, "120.50"),
    (2, 1, "35.00"),
    (3, 2, "250.00"),
    (4, 3, "19.99"),
    (5, 3, "80.25"),
    (6, 4, "410.00"),
]


def _seed_statements() -> list[str]:
    customers = ", ".join(f"({i}, '{n}', '{c}')" for i, n, c in CUSTOMERS)
    orders = ", ".join(f"({i}, {c}, {a})" for i, c, a in ORDERS)
    return [
        f"CREATE DATABASE IF NOT EXISTS {DATABASE}",
        f"USE {DATABASE}",
        "DROP TABLE IF EXISTS orders, customers",
        "CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(50), city VARCHAR(50))",
        "CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT, amount DECIMAL(10,2))",
        f"INSERT INTO customers VALUES {customers}",
        f"INSERT INTO orders VALUES {orders}",
    ]


@dataclass
class Database:
    """What a test needs to reach the seeded `shop` database over TCP."""

    server: MariaDBServer | MySQLServer
    kind: str  # "mariadb" or "mysql", as in SERVERS
    host: str
    port: int
    database: str
    app_user: str
    app_password: str
    reader_user: str
    reader_password: str
    special_user: str
    special_password: str
    # A server that requires TLS: a context that trusts its certificate, for every connection.
    tls: ssl.SSLContext | None = None

    def connect(self, user: str, password: str, database: str | None = DATABASE):
        """A PyMySQL connection over TCP as the given user (autocommit on)."""
        return pymysql.connect(
            host=self.host, port=self.port, user=user, password=password,
            database=database, charset="utf8mb4", autocommit=True, connect_timeout=5,
            ssl=self.tls,
        )

    def url(self, user: str, password: str, database: str | None = DATABASE) -> str:
        """A SQLAlchemy URL with user and password percent-encoded."""
        return (
            f"mysql+pymysql://{quote(user, safe='')}:{quote(password, safe='')}"
            f"@{self.host}:{self.port}/{database or ''}"
        )

    # Root-side checks, for tests that make sure nothing was changed or lost.

    def admin(self, *statements: str) -> list[tuple]:
        return self.server.admin(*statements, database=self.database)

    def tables(self) -> list[str]:
        rows = self.server.admin(
            "SELECT table_name FROM information_schema.tables "
            f"WHERE table_schema = '{self.database}' ORDER BY table_name"
        )
        return [r[0] for r in rows]

    def row_count(self, table: str) -> int:
        return self.admin(f"SELECT COUNT(*) FROM `{table}`")[0][0]

    def reset(self) -> None:
        """Put the seed tables and rows back as they were at session start."""
        self.server.admin(*_seed_statements())


# The servers the live tests run against. QUORVALENTISCADE_TEST_SERVERS (space-separated) names
# exactly those of a run, and one of them that cannot start fails the tests that use it; unset,
# they are MariaDB and MySQL when it is here.
SERVERS = ("mariadb", "mysql")


def _enabled_servers() -> tuple[str, ...]:
    listed = os.environ.get("QUORVALENTISCADE_TEST_SERVERS")
    if listed is None:
        return ("mariadb", "mysql") if mysql_command() else ("mariadb",)
    names = tuple(listed.split())
    unknown = sorted(set(names) - set(SERVERS))
    if unknown:
        raise pytest.UsageError(
            f"QUORVALENTISCADE_TEST_SERVERS: unknown server(s) {' '.join(unknown)} "
            f"(known: {' '.join(SERVERS)})"
        )
    return names


ENABLED_SERVERS = _enabled_servers()


def _require(name: str) -> None:
    if name not in ENABLED_SERVERS:
        why = ("not in QUORVALENTISCADE_TEST_SERVERS" if "QUORVALENTISCADE_TEST_SERVERS"
               in os.environ else "not found here (see tests/mysql_server.py)")
        pytest.skip(f"{name}: {why}")


def _seeded(server, kind: str, tls: ssl.SSLContext | None = None) -> Database:
    """Seeds `shop` and its accounts on a started server, and checks that each logs in."""
    server.admin(*_seed_statements())
    for name, (password, privileges) in USERS.items():
        server.create_user(name, password, privileges, DATABASE)
    db = Database(
        server=server,
        kind=kind,
        host=server.host,
        port=server.port,
        database=DATABASE,
        app_user="app",
        app_password=USERS["app"][0],
        reader_user="reader",
        reader_password=USERS["reader"][0],
        special_user="special",
        special_password=USERS["special"][0],
        tls=tls,
    )
    for name, (password, _) in USERS.items():
        db.connect(name, password).close()
    return db


def _running(server, kind: str, tls_files: Path | None = None):
    """Starts `server`, yields it seeded, stops it: the body of each server fixture."""
    server.start()
    try:
        yield _seeded(server, kind, tls_files and tls_authority.trusting(tls_files))
    finally:
        server.stop()


# A session fixture runs once per process: under xdist every worker starts a server of its own,
# with its own port and directory, so tests that change the data never meet.
@pytest.fixture(scope="session")
def mariadb():
    _require("mariadb")
    yield from _running(MariaDBServer(), "mariadb")


def _mysql_template(made_once) -> Path:
    """The datadir the run initialised once, which each MySQL server starts from a copy of."""
    return made_once("mysql-datadir", lambda d: MySQLServer.initialize(d / "data")) / "data"


@pytest.fixture(scope="session")
def mysql(made_once):
    """A stock MySQL server, its datadir a copy of the one the run initialised once."""
    _require("mysql")
    yield from _running(MySQLServer(_mysql_template(made_once)), "mysql")


@pytest.fixture(scope="session", params=ENABLED_SERVERS)
def server(request) -> Database:
    """Each enabled server in turn (test ids name it): the fixture of the live tests."""
    return request.getfixturevalue(request.param)


# The servers that require TLS, one of each kind per process, with the run's own authority.
@pytest.fixture(scope="session")
def tls_files(made_once) -> Path:
    return made_once("tls-authority", tls_authority.make)


@pytest.fixture(scope="session")
def mariadb_tls(tls_files):
    _require("mariadb")
    yield from _running(MariaDBServer(tls=tls_files), "mariadb", tls_files)


@pytest.fixture(scope="session")
def mysql_tls(made_once, tls_files):
    _require("mysql")
    yield from _running(MySQLServer(_mysql_template(made_once), tls=tls_files), "mysql",
                        tls_files)


@pytest.fixture(scope="session")
def tls_server(server, request) -> Database:
    """The server of `server`'s kind that requires TLS (test ids name the kind)."""
    return request.getfixturevalue(f"{server.kind}_tls")


@pytest.fixture
def restore_methods():
    """Puts back every attribute a test may change on the method objects."""
    # Imported here: conftest itself does not import the module (see _module_origin).
    from method_objects import attributes_restored

    with attributes_restored():
        yield


@contextlib.contextmanager
def exclusive(lock_file: Path):
    """Holds an exclusive lock on `lock_file` (made if missing) for the block."""
    with open(lock_file, "a") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


@pytest.fixture(scope="session")
def run_shared_path(tmp_path_factory) -> Path:
    """A directory shared by every process of this pytest run, and by no other run.

    Under xdist each worker's base directory sits in the run's own, which is the one shared;
    without workers the session's base directory is the run.
    """
    base = tmp_path_factory.getbasetemp()
    return base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base


@pytest.fixture(scope="session")
def made_once(run_shared_path):
    """made_once(name, make) -> the run's directory `name`, filled by make(directory) once.

    The first process to ask makes it while the others wait on its lock; a make that fails
    leaves nothing behind, so the next one to ask tries again (and fails the same way).
    """
    def get(name: str, make) -> Path:
        directory = run_shared_path / name
        done = run_shared_path / f"{name}.done"
        with exclusive(run_shared_path / f"{name}.lock"):
            if not done.exists():
                shutil.rmtree(directory, ignore_errors=True)
                directory.mkdir()
                try:
                    make(directory)
                except BaseException:
                    shutil.rmtree(directory, ignore_errors=True)
                    raise
                done.touch()
        return directory
    return get


def _module_origin() -> str:
    # Found without importing it, so that naming it changes nothing for the tests that follow.
    spec = importlib.util.find_spec("quorvalentiscade")
    return spec.origin if spec else "not found"


# Which module file the suite tests: in the header for a person, and for the test command, which
# checks that it is the installed one and not a build in the source tree, one line per process
# of the run (each xdist worker and the controller) in the file QUORVALENTISCADE_TEST_ORIGINS.
def pytest_report_header(config):
    return f"quorvalentiscade under test: {_module_origin()}"


def pytest_sessionstart(session):
    origins = os.environ.get("QUORVALENTISCADE_TEST_ORIGINS")
    if origins:
        with open(origins, "a") as out:
            out.write(_module_origin() + "\n")


# The tests that reach a private server carry its marker, so that -m "not mariadb" or
# -m "not mysql" leaves out exactly those that would start one (marked before -m selects).
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    for item in items:
        params = getattr(item, "callspec", None)
        through_server = params.params.get("server") if params else None
        for name in SERVERS:
            if name in getattr(item, "fixturenames", ()) or through_server == name:
                item.add_marker(getattr(pytest.mark, name))
