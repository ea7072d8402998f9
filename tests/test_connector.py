"""DatabaseConnector: construction, the credential check, the connection URI, the status
dictionary and the guarded opening, against the private MariaDB and MySQL servers of
conftest.py.

The real LangChain SQLDatabase opens every database here. A recording stand-in takes its place
in the module only where a test has to see the URI, prove that `from_uri` is never reached,
or make it fail at one exact line.
"""

from __future__ import annotations

import builtins
import queue
import re
import socket
import ssl
import struct
import sys
from urllib.parse import quote

import pymysql
import pytest
import sqlalchemy
from pydantic import SecretBytes, SecretStr

import quorvalentiscade
import tls_authority
from helpers import Listener, module_entries, traceback_entries
from scripted_model import Action, FinalAnswer, ScriptedModel
from quorvalentiscade import DatabaseConnector
from source_lines import FILE, connect, connector_init, getdbinstance

SQLDatabase = quorvalentiscade.SQLDatabase  # LangChain's, as bound at import

MISSING = "All database credentials must be provided"
CONNECTED = "Connection successful"
FRESH_STATUS = {"connected": False, "message": None}
NO_ITEM_ASSIGNMENT = "'NoneType' object does not support item assignment"


# ---- helpers --------------------------------------------------------------------------------


def unused_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def app_connector(server, **changes):
    credentials = {
        "db_user": server.app_user,
        "db_password": server.app_password,
        "db_host": f"{server.host}:{server.port}",
        "db_name": server.database,
    }
    credentials.update(changes)
    return DatabaseConnector(**credentials)


class Handle:
    """What the stand-in's from_uri answers with: a new object per call."""

    def __init__(self, uri):
        self.uri = uri


def make_fake_database():
    class FakeSQLDatabase:
        calls = []     # (args, kwargs) of every from_uri call
        handles = []   # what each successful call returned
        error = None   # raised by from_uri when set

        @classmethod
        def from_uri(cls, *args, **kwargs):
            cls.calls.append((args, kwargs))
            if cls.error is not None:
                raise cls.error
            handle = Handle(args[0] if args else None)
            cls.handles.append(handle)
            return handle

    return FakeSQLDatabase


@pytest.fixture
def fake_database(monkeypatch):
    fake = make_fake_database()
    monkeypatch.setattr(quorvalentiscade, "SQLDatabase", fake)
    return fake


@pytest.fixture(scope="module")
def absent_database(server):
    """A database name that `app` holds rights on but that does not exist."""
    server.admin("GRANT ALL PRIVILEGES ON `nowhere`.* TO 'app'@'%'")
    yield "nowhere"
    server.admin("REVOKE ALL PRIVILEGES ON `nowhere`.* FROM 'app'@'%'")


def simulate_earlier_success(connector, prior_db):
    """State as left by a successful connect, with a recognisable handle."""
    connector.db = prior_db
    connector.connection_status["connected"] = True
    connector.connection_status["message"] = CONNECTED


def expected_result(method, connector, prior_db):
    """What a method answers after a caught failure."""
    return connector.connection_status if method == "connect" else prior_db


# Credential values with chosen behaviour.


class Answers:
    """Answers every equality test with `answer`; its text is 'present'."""

    def __init__(self, answer):
        self.answer = answer

    def __eq__(self, other):
        return self.answer

    def __str__(self):
        return "present"


class CompareError(Exception):
    pass


class EqualityRaises:
    def __eq__(self, other):
        raise CompareError("cannot compare with None")


class TruthRaises:
    def __bool__(self):
        raise CompareError("no truth value")


class Formatted:
    def __format__(self, fmt):
        return f"fmt<{fmt}>"


class TextOnly:
    def __str__(self):
        return "by-str"

    def __repr__(self):
        return "by-repr"


class StrWithFormat(str):
    def __format__(self, fmt):
        return "via-format"


class IntWithFormat(int):
    def __format__(self, fmt):
        return "int-sub"


class FormatRaises:
    def __format__(self, fmt):
        raise RuntimeError("no text for this credential")


class FormatReturnsInt:
    def __format__(self, fmt):
        return 5


def interpreter_text(call):
    """The text of what `call` raises in plain Python: where the module passes an error of the
    interpreter's own through, the wording is the running version's (3.15 names the class)."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the text is the observation
        return str(e)
    raise AssertionError("the call raised nothing")


def connector_failing_read(attribute, failing_read, *credentials):
    """A connector whose `failing_read`-th read of `attribute` raises LookupError.

    The raised exceptions are kept in `refused`."""
    reads = 0
    refused = []

    class Connector(DatabaseConnector):
        def __getattribute__(self, name):
            nonlocal reads
            if name == "refused":
                return refused
            if name == attribute:
                reads += 1
                if reads == failing_read:
                    error = LookupError(f"read {failing_read} of {attribute} refused")
                    refused.append(error)
                    raise error
            return super().__getattribute__(name)

    return Connector(*credentials)


class Revealing:
    """A secret object of its own kind: its text is a mask, get_secret_value() its value."""

    def __init__(self, value):
        self.value = value

    def get_secret_value(self):
        return self.value

    def __format__(self, spec):
        return "**********"


# ---- construction ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, credentials",
    [
        ((), {}, (None, None, None, None)),
        (("u", "p", "h:1", "d"), {}, ("u", "p", "h:1", "d")),
        ((), {"db_name": "d", "db_host": "h", "db_password": "p", "db_user": "u"}, ("u", "p", "h", "d")),
        (("u",), {"db_host": 3306}, ("u", None, 3306, None)),
        (("u",), {"statement_timeout": 2, "read_only": True}, ("u", None, None, None)),
        (("u",), {"tls": True, "read_only": True}, ("u", None, None, None)),
        (("u",), {"max_rows": 50, "read_only": True}, ("u", None, None, None)),
    ],
    ids=["defaults", "positional", "keywords", "mixed", "guard-options", "tls", "row-limit"],
)
def test_constructor_sets_the_six_attributes_in_order(args, kwargs, credentials):
    # ... and the four options after them
    c = DatabaseConnector(*args, **kwargs)
    assert list(vars(c).items()) == [
        ("db_user", credentials[0]),
        ("db_password", credentials[1]),
        ("db_host", credentials[2]),
        ("db_name", credentials[3]),
        ("db", None),
        ("connection_status", FRESH_STATUS),
        ("read_only", kwargs.get("read_only", False)),
        ("statement_timeout", kwargs.get("statement_timeout")),
        ("tls", kwargs.get("tls")),
        ("max_rows", kwargs.get("max_rows")),
    ]
    assert type(c.connection_status) is dict
    assert list(c.connection_status) == ["connected", "message"]
    assert DatabaseConnector(*args, **kwargs).connection_status is not c.connection_status


@pytest.mark.parametrize(
    "attribute, line",
    [
        (attribute, getattr(connector_init, f"set_{attribute}").line)
        for attribute in ["db_user", "db_password", "db_host", "db_name", "db",
                          "connection_status"]
    ],
)
def test_constructor_failing_assignment_reports_its_line(attribute, line):
    class Refusing(DatabaseConnector):
        def __setattr__(self, name, value):
            if name == attribute:
                raise PermissionError(f"{name} is locked")
            super().__setattr__(name, value)

    c = Refusing.__new__(Refusing)
    with pytest.raises(PermissionError, match=f"^{attribute} is locked$") as info:
        c.__init__("u", "p", "h", "d")
    assert module_entries(info.value) == [(connector_init.name, line)]
    order = ["db_user", "db_password", "db_host", "db_name", "db", "connection_status"]
    values = {"db_user": "u", "db_password": "p", "db_host": "h", "db_name": "d", "db": None}
    set_before = order[: order.index(attribute)]
    assert vars(c) == {name: values[name] for name in set_before}


def test_init_again_makes_a_new_status_dict():
    c = DatabaseConnector(None, "p", "h", "d")
    old = c.connect()
    assert old == {"connected": False, "message": MISSING}
    old["message"] = "before init"
    c.db = "a handle"

    assert c.__init__("u2", None, "h2", "d2") is None
    assert vars(c) == {
        "db_user": "u2", "db_password": None, "db_host": "h2", "db_name": "d2",
        "db": None, "connection_status": FRESH_STATUS, "read_only": False,
        "statement_timeout": None, "tls": None, "max_rows": None,
    }
    new = c.connect()
    assert new is c.connection_status and new is not old
    assert new == {"connected": False, "message": MISSING}
    assert old == {"connected": False, "message": "before init"}


# ---- the credential check -------------------------------------------------------------------


METHODS = pytest.mark.parametrize("method", ["connect", "getdbinstance"])


@METHODS
@pytest.mark.parametrize(
    "attribute, value",
    [
        ("db_user", None),
        ("db_password", None),
        ("db_host", None),
        ("db_name", None),
        ("db_host", Answers(True)),
        ("db_name", Answers([0])),
    ],
    ids=["user_none", "password_none", "host_none", "name_none", "eq_answers_true", "eq_answers_truthy"],
)
def test_missing_credential_is_recorded_without_opening(fake_database, method, attribute, value):
    c = DatabaseConnector("u", "p", "h", "d")
    setattr(c, attribute, value)
    prior = object()
    simulate_earlier_success(c, prior)
    status = c.connection_status

    result = getattr(c, method)()

    assert result is status and c.connection_status is status
    assert status == {"connected": True, "message": MISSING}
    assert c.db is prior
    assert fake_database.calls == []


def _delete_db_name(c):
    del c.db_name


@METHODS
@pytest.mark.parametrize(
    "spoil, error",
    [
        (lambda c: setattr(c, "db_password", EqualityRaises()), CompareError),
        (lambda c: setattr(c, "db_host", Answers(TruthRaises())), CompareError),
        (_delete_db_name, AttributeError),
    ],
    ids=["eq_raises", "truth_raises", "read_raises"],
)
def test_failing_credential_check_raises_untouched(fake_database, method, spoil, error):
    check = {"connect": connect.credential_check, "getdbinstance": getdbinstance.credential_check}
    c = DatabaseConnector("u", "p", "h", "d")
    spoil(c)
    with pytest.raises(error) as info:
        getattr(c, method)()
    assert module_entries(info.value) == [check[method]]
    assert c.connection_status == FRESH_STATUS
    assert c.db is None
    assert fake_database.calls == []


@METHODS
def test_check_stops_at_first_missing_credential(fake_database, method):
    c = DatabaseConnector(None, "p", "h", "d")
    del c.db_password, c.db_host, c.db_name
    assert getattr(c, method)() is c.connection_status
    assert c.connection_status == {"connected": False, "message": MISSING}
    assert fake_database.calls == []


# ---- the connection URI ---------------------------------------------------------------------


@METHODS
@pytest.mark.parametrize(
    "credentials, uri",
    [
        (("u", "p", "h", "d"), "mysql+pymysql://u:p@h/d"),
        (("reader", "reader-pw", "127.0.0.1:3306", "shop"),
         "mysql+pymysql://reader:reader-pw@127.0.0.1:3306/shop"),
        (("", "", "", ""), "mysql+pymysql://:@/"),
        (("AZaz09-._~", "AZaz09-._~", "h", "d"), "mysql+pymysql://AZaz09-._~:AZaz09-._~@h/d"),
        (("us er", "p@ss:w/rd?#%ä", "h", "d"),
         "mysql+pymysql://us%20er:p%40ss%3Aw%2Frd%3F%23%25%C3%A4@h/d"),
        (("😀", "€+", "h", "d"), "mysql+pymysql://%F0%9F%98%80:%E2%82%AC%2B@h/d"),
        (("u", "p", "hôst@😀:3306", "bäse/x#y"), "mysql+pymysql://u:p@hôst@😀:3306/bäse/x#y"),
        ((7, 2**70, 3306, -42), "mysql+pymysql://7:1180591620717411303424@3306/-42"),
        ((0.5, 1.5, 1e100, float("-inf")), "mysql+pymysql://0.5:1.5@1e+100/-inf"),
        ((True, False, "h", "d"), "mysql+pymysql://True:False@h/d"),
        ((Formatted(), "p", Formatted(), TextOnly()), "mysql+pymysql://fmt%3C%3E:p@fmt<>/by-str"),
        ((IntWithFormat(5), "p", "h", StrWithFormat("shop")), "mysql+pymysql://int-sub:p@h/via-format"),
        ((Answers(None), Answers(False), Answers(0), Answers([])),
         "mysql+pymysql://present:present@present/present"),
        ((SecretStr("u"), SecretStr("p@ss ä"), "h", SecretStr("d")),
         "mysql+pymysql://u:p%40ss%20%C3%A4@h/d"),
        (("u", SecretBytes("p@ss ä".encode()), "h", "d"), "mysql+pymysql://u:p%40ss%20%C3%A4@h/d"),
        (("u", Revealing(7), "h", "d"), "mysql+pymysql://u:7@h/d"),
    ],
    ids=[
        "plain", "realistic", "all_empty", "unreserved_kept", "specials_encoded",
        "non_ascii_encoded", "host_and_name_unchanged", "ints", "floats", "bools",
        "format_objects", "subclasses_use_format", "eq_answers_false", "secret_str",
        "secret_bytes", "secret_of_an_int",
    ],
)
def test_connection_uri(fake_database, method, credentials, uri):
    c = DatabaseConnector(*credentials)
    result = getattr(c, method)()

    assert fake_database.calls == [((uri,), {})]
    (sent,), _ = fake_database.calls[0]
    assert type(sent) is str
    handle = fake_database.handles[0]
    assert c.db is handle
    if method == "connect":
        assert result is c.connection_status
        assert result == {"connected": True, "message": CONNECTED}
    else:
        assert result is handle
        assert c.connection_status == FRESH_STATUS


# ---- failures inside the guarded block ------------------------------------------------------


def _format_raises(monkeypatch):
    return DatabaseConnector("u", "p", FormatRaises(), "d")


def _format_returns_int(monkeypatch):
    return DatabaseConnector("u", "p", "h", FormatReturnsInt())


def _password_removed_after_check(monkeypatch):
    c = DatabaseConnector("u", "p", "h", None)

    class RemovesPassword:
        def __eq__(self, other):
            del c.db_password
            return False

        def __str__(self):
            return "d"

    c.db_name = RemovesPassword()
    return c


def _no_from_uri(monkeypatch):
    class NoOpener:
        pass

    monkeypatch.setattr(quorvalentiscade, "SQLDatabase", NoOpener)
    return DatabaseConnector("u", "p", "h", "d")


def _db_assignment_refused(monkeypatch):
    class ReadOnlyDb(DatabaseConnector):
        def __setattr__(self, name, value):
            if name == "db" and isinstance(value, Handle):
                raise PermissionError("db is read-only here")
            super().__setattr__(name, value)

    return ReadOnlyDb("u", "p", "h", "d")


@METHODS
@pytest.mark.parametrize(
    "build, message, from_uri_calls",
    [
        (_format_raises, "no text for this credential", 0),
        (_format_returns_int, interpreter_text(lambda: format(FormatReturnsInt(), "")), 0),
        (_password_removed_after_check, "'DatabaseConnector' object has no attribute 'db_password'", 0),
        (_no_from_uri, "type object 'NoOpener' has no attribute 'from_uri'", 0),
        (_db_assignment_refused, "db is read-only here", 1),
    ],
    ids=["format_raises", "format_returns_int", "password_removed_after_check", "no_from_uri",
         "db_assignment_refused"],
)
def test_failure_while_opening_is_recorded(fake_database, monkeypatch, method, build, message,
                                           from_uri_calls):
    c = build(monkeypatch)
    prior = object()
    simulate_earlier_success(c, prior)

    result = getattr(c, method)()

    assert result is expected_result(method, c, prior)
    assert c.connection_status == {"connected": True, "message": message}
    assert c.db is prior
    assert len(fake_database.calls) == from_uri_calls


# ---- against the real servers ---------------------------------------------------------------


@METHODS
@pytest.mark.parametrize("credential", ["db_user", "db_password"])
@pytest.mark.parametrize("text", [
    pytest.param("pässwörd", id="latin-1"),
    pytest.param("пароль€", id="bmp"),
    pytest.param("kéy🔑", id="astral"),
])
def test_encoding_keeps_no_utf8_copy_in_the_credential(fake_database, method, credential, text):
    # Made at run time, so that nothing has asked this str for its UTF-8 form before.
    value = "".join(list(text))
    credentials = {"db_user": "app", "db_password": "app-secret", "db_host": "localhost",
                   "db_name": "shop", credential: value}
    c = DatabaseConnector(**credentials)
    size = sys.getsizeof(value)

    getattr(c, method)()

    assert sys.getsizeof(value) == size
    assert getattr(c, credential) is value
    user, password = (quote(credentials[k], safe="") for k in ("db_user", "db_password"))
    assert fake_database.calls == [((f"mysql+pymysql://{user}:{password}@localhost/shop",), {})]


@METHODS
@pytest.mark.parametrize("credential", ["db_user", "db_password"])
def test_a_credential_utf8_cannot_hold_fails_with_the_codecs_error(fake_database, method,
                                                                   credential):
    value = "pass\udc80word"  # a lone surrogate
    c = DatabaseConnector(**{"db_user": "app", "db_password": "app-secret",
                             "db_host": "localhost", "db_name": "shop", credential: value})
    with pytest.raises(UnicodeEncodeError) as codec:
        value.encode("utf-8")

    getattr(c, method)()

    assert c.connection_status["message"] == str(codec.value)
    assert fake_database.calls == []


def test_connect_opens_the_database(server):
    c = app_connector(server)
    status = c.connection_status
    result = c.connect()
    assert result is status and c.connection_status is status
    assert status == {"connected": True, "message": CONNECTED}
    assert isinstance(c.db, SQLDatabase)
    assert c.db.get_usable_table_names() == ["customers", "orders"]
    assert c.db.run("SELECT COUNT(*) FROM customers") == "[(4,)]"


def test_getdbinstance_returns_the_handle_and_leaves_the_status(server):
    c = app_connector(server)
    status = c.connection_status
    db = c.getdbinstance()
    assert isinstance(db, SQLDatabase) and c.db is db
    assert c.connection_status is status and status == FRESH_STATUS
    assert db.get_usable_table_names() == ["customers", "orders"]


@METHODS
def test_special_password_logs_in(server, method):
    c = app_connector(server, db_user=server.special_user, db_password=server.special_password)
    assert server.special_password == "p@ss:w/rd?#%ä"
    result = getattr(c, method)()
    if method == "connect":
        assert result == {"connected": True, "message": CONNECTED}
    else:
        assert result is c.db and c.connection_status == FRESH_STATUS
    assert c.db.run("SELECT CURRENT_USER()") == "[('special@%',)]"


@METHODS
@pytest.mark.parametrize(
    "attribute, bad_value, fragment",
    [
        ("db_password", lambda m, absent: "not-the-password", "Access denied for user 'app'"),
        ("db_name", lambda m, absent: absent, "Unknown database 'nowhere'"),
        ("db_host", lambda m, absent: f"127.0.0.1:{unused_port()}", "Can't connect to MySQL server"),
    ],
    ids=["wrong_password", "unknown_database", "closed_port"],
)
def test_failing_open_after_a_good_connect_keeps_the_state(server, absent_database, method,
                                                           attribute, bad_value, fragment):
    c = app_connector(server)
    status = c.connect()
    first = c.db
    assert status == {"connected": True, "message": CONNECTED}

    setattr(c, attribute, bad_value(server, absent_database))
    result = getattr(c, method)()

    assert result is (status if method == "connect" else first)
    assert c.connection_status is status
    assert status["connected"] is True
    assert fragment in status["message"]
    assert c.db is first


@METHODS
@pytest.mark.parametrize(
    "attribute, text, message",
    [
        ("db_host", "{host}:{port}/evil", "database host must not contain '/' or '?'"),
        ("db_host", "{host}:{port}?local_infile=1", "database host must not contain '/' or '?'"),
        ("db_name", "shop?local_infile=1", "database name must not contain '?'"),
    ],
    ids=["host_slash", "host_query", "name_query"],
)
def test_refused_host_or_name_never_reaches_the_driver(server, fake_database, method, attribute,
                                                       text, message):
    c = app_connector(server)
    setattr(c, attribute, text.format(host=server.host, port=server.port))
    result = getattr(c, method)()
    assert result is (c.connection_status if method == "connect" else None)
    assert c.connection_status == {"connected": False, "message": message}
    assert c.db is None
    assert fake_database.calls == []


def test_each_getdbinstance_opens_anew(server):
    c = app_connector(server)
    first = c.getdbinstance()
    second = c.getdbinstance()
    assert isinstance(first, SQLDatabase) and isinstance(second, SQLDatabase)
    assert second is not first
    assert c.db is second


# ---- the handled exception and exceptions that pass through ---------------------------------


@METHODS
def test_keyboard_interrupt_passes_through(fake_database, method):
    opening = {"connect": connect.opening, "getdbinstance": getdbinstance.opening}
    fake_database.error = KeyboardInterrupt("stop")
    c = DatabaseConnector("u", "p", "h", "d")
    c.connection_status["message"] = "earlier"
    try:
        raise LookupError("the caller's own")
    except LookupError as outer:
        with pytest.raises(KeyboardInterrupt) as info:
            getattr(c, method)()
        assert sys.exc_info()[1] is outer
    assert info.value is fake_database.error
    assert module_entries(info.value) == [opening[method]]
    assert c.connection_status == {"connected": False, "message": "earlier"}
    assert c.db is None
    assert len(fake_database.calls) == 1


@METHODS
@pytest.mark.parametrize("outer", [None, LookupError("the caller's own")], ids=["none", "handling"])
def test_caller_exc_info_is_restored_after_a_caught_failure(method, outer):
    c = DatabaseConnector("u", "p", "h/evil", "d")
    if outer is None:
        getattr(c, method)()
        seen = sys.exc_info()
    else:
        try:
            raise outer
        except LookupError:
            getattr(c, method)()
            seen = sys.exc_info()
    assert seen[1] is outer
    assert c.connection_status["message"] == "database host must not contain '/' or '?'"


class WatchedStatus(dict):
    """A status dict that notes the handled exception at every item write."""

    def __init__(self):
        super().__init__(connected=False, message=None)
        self.writes = []

    def __setitem__(self, key, value):
        self.writes.append((key, sys.exc_info()[1]))
        super().__setitem__(key, value)


@METHODS
def test_caught_exception_is_handled_while_recorded(method):
    opening = {"connect": connect.opening, "getdbinstance": getdbinstance.opening}
    c = DatabaseConnector("u", "p", "h?x=1", "d")
    c.connection_status = watched = WatchedStatus()

    getattr(c, method)()

    [(key, caught)] = watched.writes
    assert key == "message"
    assert type(caught) is ValueError
    assert watched["message"] == str(caught) == "database host must not contain '/' or '?'"
    # raised by the module itself, so its own entry is the whole traceback
    assert traceback_entries(caught) == [(FILE, *opening[method])]
    assert sys.exc_info() == (None, None, None)


# ---- the status attribute replaced or failing -----------------------------------------------


@pytest.mark.parametrize(
    "method, entry", [("connect", connect.missing_message),
                      ("getdbinstance", getdbinstance.missing_message)]
)
def test_status_none_with_missing_credential_raises(fake_database, method, entry):
    c = DatabaseConnector("u", None, "h", "d")
    c.connection_status = None
    with pytest.raises(TypeError, match=f"^{NO_ITEM_ASSIGNMENT}$") as info:
        getattr(c, method)()
    assert module_entries(info.value) == [entry]
    assert c.db is None
    assert fake_database.calls == []


def test_status_none_connect_opens_then_fails_in_the_handler(server):
    c = app_connector(server)
    c.connection_status = None
    with pytest.raises(TypeError, match=f"^{NO_ITEM_ASSIGNMENT}$") as info:
        c.connect()
    assert module_entries(info.value) == [connect.handler]
    first = info.value.__context__
    assert type(first) is TypeError and str(first) == NO_ITEM_ASSIGNMENT
    assert module_entries(first) == [connect.set_connected]
    assert isinstance(c.db, SQLDatabase)
    assert c.connection_status is None
    assert sys.exc_info() == (None, None, None)


def test_status_none_getdbinstance_succeeds(server):
    c = app_connector(server)
    c.connection_status = None
    db = c.getdbinstance()
    assert isinstance(db, SQLDatabase) and c.db is db
    assert c.connection_status is None


@pytest.mark.parametrize(
    "method, present, attribute, failing_read, entry, status",
    [
        ("connect", False, "connection_status", 2, connect.missing_return,
         {"connected": False, "message": MISSING}),
        ("getdbinstance", False, "connection_status", 2, getdbinstance.missing_return,
         {"connected": False, "message": MISSING}),
        ("connect", True, "connection_status", 3, connect.result,
         {"connected": True, "message": CONNECTED}),
        ("getdbinstance", True, "db", 1, getdbinstance.result, FRESH_STATUS),
    ],
    ids=["connect_missing_return", "getdbinstance_missing_return", "connect_return",
         "getdbinstance_return"],
)
def test_failing_final_read_reports_its_line(server, method, present, attribute, failing_read,
                                             entry, status):
    user = server.app_user if present else None
    c = connector_failing_read(attribute, failing_read, user, server.app_password,
                               f"{server.host}:{server.port}", server.database)
    with pytest.raises(LookupError) as info:
        getattr(c, method)()
    assert info.value is c.refused[0]
    assert module_entries(info.value) == [entry]
    assert c.connection_status == status
    assert isinstance(c.db, SQLDatabase) if present else c.db is None


@pytest.mark.parametrize(
    "failing_read, line, connected",
    [(1, connect.set_connected.line, False), (2, connect.set_message.line, True)],
    ids=["line_32", "line_33"]
)
def test_failure_after_opening_keeps_the_new_handle(server, failing_read, line, connected):
    c = connector_failing_read("connection_status", failing_read, server.app_user,
                               server.app_password, f"{server.host}:{server.port}",
                               server.database)
    status = c.connect()
    assert status is c.connection_status
    assert status == {"connected": connected,
                      "message": f"read {failing_read} of connection_status refused"}
    assert isinstance(c.db, SQLDatabase)
    [caught] = c.refused
    assert module_entries(caught) == [(connect.name, line)]


# ---- SQLDatabase looked up at every call ----------------------------------------------------


@METHODS
def test_rebinding_sqldatabase_is_seen_by_the_next_call(monkeypatch, method):
    first, second = make_fake_database(), make_fake_database()
    c = DatabaseConnector("u", "p", "h", "d")
    monkeypatch.setattr(quorvalentiscade, "SQLDatabase", first)
    getattr(c, method)()
    monkeypatch.setattr(quorvalentiscade, "SQLDatabase", second)
    getattr(c, method)()
    assert len(first.calls) == 1 and len(second.calls) == 1
    assert c.db is second.handles[0]


@METHODS
def test_deleted_sqldatabase_falls_back_to_builtins(fake_database, monkeypatch, method):
    c = DatabaseConnector("u", "p", "h", "d")
    getattr(c, method)()  # the lookup has now seen the stand-in
    handle = c.db
    monkeypatch.delattr(quorvalentiscade, "SQLDatabase")

    result = getattr(c, method)()
    assert result is expected_result(method, c, handle)
    assert c.connection_status["message"] == "name 'SQLDatabase' is not defined"
    assert c.db is handle

    from_builtins = make_fake_database()
    monkeypatch.setattr(builtins, "SQLDatabase", from_builtins, raising=False)
    getattr(c, method)()
    assert c.db is from_builtins.handles[0]

    monkeypatch.delattr(builtins, "SQLDatabase")
    getattr(c, method)()
    assert c.connection_status["message"] == "name 'SQLDatabase' is not defined"
    assert c.db is from_builtins.handles[0]
    assert len(fake_database.calls) == 1 and len(from_builtins.calls) == 1


# ---- secret credentials ---------------------------------------------------------------------


@pytest.mark.parametrize("secret", [SecretStr, lambda text: SecretBytes(text.encode())],
                         ids=["SecretStr", "SecretBytes"])
def test_a_secret_password_logs_in_and_is_revealed_nowhere_else(server, secret):
    password = secret(server.special_password)
    c = app_connector(server, db_user=server.special_user, db_password=password)
    assert c.connect() == {"connected": True, "message": CONNECTED}
    assert c.db.run("SELECT CURRENT_USER()") == "[('special@%',)]"
    assert c.db_password is password
    assert server.special_password not in repr(c.db._engine.url)

    c.db_name = "nowhere"
    c.connect()
    assert "Access denied for user 'special'" in c.connection_status["message"]
    assert server.special_password not in c.connection_status["message"]


class RevealRefused:
    def get_secret_value(self):
        raise PermissionError("not now")


class LookupRefused:
    @property
    def get_secret_value(self):
        raise LookupError("no lookups")


@METHODS
@pytest.mark.parametrize("password, message", [
    (RevealRefused(), "not now"),
    (LookupRefused(), "no lookups"),
    (SecretBytes(b"\xff"), "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
], ids=["reveal_raises", "lookup_raises", "bytes_not_utf8"])
def test_a_secret_that_cannot_be_revealed_is_recorded(fake_database, method, password, message):
    c = DatabaseConnector("u", password, "h", "d")
    getattr(c, method)()
    assert c.connection_status["message"] == message
    assert fake_database.calls == []


# ---- options missing from self --------------------------------------------------------------


class SetsTheSix(DatabaseConnector):
    def __init__(self, *credentials):
        self.db_user, self.db_password, self.db_host, self.db_name = credentials
        self.db = None
        self.connection_status = {"connected": False, "message": None}


class RefusesReadOnly(SetsTheSix):
    @property
    def read_only(self):
        raise LookupError("read_only is not ready")


@METHODS
@pytest.mark.parametrize("make", [
    lambda: SetsTheSix("u", "p", "h", "d"),
    lambda: type("Plain", (), {})(),
], ids=["own_init", "plain_object"])
def test_an_option_missing_from_self_is_its_default(fake_database, method, make):
    obj = make()
    if not isinstance(obj, DatabaseConnector):
        obj.db_user, obj.db_password, obj.db_host, obj.db_name = "u", "p", "h", "d"
        obj.db, obj.connection_status = None, {"connected": False, "message": None}
    getattr(DatabaseConnector, method)(obj)
    assert fake_database.calls == [(("mysql+pymysql://u:p@h/d",), {})]
    assert obj.connection_status["message"] == (CONNECTED if method == "connect" else None)


@METHODS
def test_an_option_that_fails_to_read_is_an_error(fake_database, method):
    c = RefusesReadOnly("u", "p", "h", "d")
    getattr(c, method)()
    assert c.connection_status == {"connected": False, "message": "read_only is not ready"}
    assert fake_database.calls == []


# ---- TLS --------------------------------------------------------------------------------------


def tls_connector(db, host=None, user=None, password=None, **options):
    return DatabaseConnector(user or db.app_user, password or db.app_password,
                             f"{host or db.host}:{db.port}", db.database, **options)


def session_cipher(handle):
    with handle._engine.connect() as conn:
        return conn.exec_driver_sql("SHOW SESSION STATUS LIKE 'Ssl_cipher'").one()[1]


BACKGROUND = "\n(Background on this error at: https://sqlalche.me/e/20/e3q8)"


def verify_failed(host, reason):
    return (r'\(pymysql.err.OperationalError\) \(2003, "Can\'t connect to MySQL server on '
            rf"'{host}' \(\[SSL: CERTIFICATE_VERIFY_FAILED\] certificate verify failed: "
            rf'{re.escape(reason)} \(_ssl.c:\d+\)\)"\)' + re.escape(BACKGROUND))


UNTRUSTED = verify_failed("127.0.0.1", "self-signed certificate in certificate chain")
WRONG_NAME = verify_failed("localhost", "Hostname mismatch, certificate is not valid for "
                           "'localhost'.")
# What a server that requires secure transport answers a login without TLS.
INSECURE_REFUSED = {
    "mysql": "(pymysql.err.OperationalError) (3159, 'Connections using insecure transport are "
             "prohibited while --require_secure_transport=ON.')" + BACKGROUND,
    "mariadb": "(pymysql.err.OperationalError) (1045, \"Access denied for user 'app'@'127.0.0.1' "
               "(using password: YES)\")" + BACKGROUND,
}


def not_offered(host, port):
    return (f"(pymysql.err.OperationalError) (2026, 'TLS was asked for, but the server at "
            f"{host}:{port} does not offer it: the connection was closed before the login')"
            + BACKGROUND)


TRUSTED = "trusted"  # a context that trusts the test authority


# (tls, host, options) against the server that requires TLS: what is recorded, None for an
# opening.
TLS_CASES = [
    pytest.param(TRUSTED, None, {}, None, id="trusted-context"),
    pytest.param(TRUSTED, None, {"read_only": True, "statement_timeout": 5}, None,
                 id="trusted-context-guarded"),
    pytest.param(True, None, {}, UNTRUSTED, id="system-trust-store"),
    pytest.param(True, None, {"read_only": True}, UNTRUSTED, id="system-trust-store-guarded"),
    pytest.param(TRUSTED, "localhost", {}, WRONG_NAME, id="wrong-name"),
    pytest.param(None, None, {}, "insecure", id="none"),
    pytest.param(False, None, {"read_only": True}, "insecure", id="false-guarded"),
]


@METHODS
@pytest.mark.parametrize("tls, host, options, recorded", TLS_CASES)
def test_tls_against_a_server_that_requires_it(tls_server, tls_files, method, tls, host,
                                               options, recorded):
    tls = tls_authority.trusting(tls_files) if tls == TRUSTED else tls
    c = tls_connector(tls_server, host, tls=tls, **options)
    result = getattr(c, method)()
    if recorded is None:
        assert result is (c.connection_status if method == "connect" else c.db)
        assert c.connection_status["message"] == (CONNECTED if method == "connect" else None)
        assert session_cipher(c.db).startswith("TLS_")
        assert c.db.run("SELECT COUNT(*) FROM customers") == "[(4,)]"
        assert c.tls is tls
    else:
        assert c.db is None and c.connection_status["connected"] is False
        message = c.connection_status["message"]
        if recorded == "insecure":
            assert message == INSECURE_REFUSED[tls_server.kind]
        else:
            assert re.fullmatch(recorded, message), message


def test_the_agents_tool_calls_go_encrypted(tls_server, tls_files, capsys):
    c = tls_connector(tls_server, tls=tls_authority.trusting(tls_files))
    db = c.getdbinstance()
    model = ScriptedModel(script=[
        Action("sql_db_query", "SHOW SESSION STATUS LIKE 'Ssl_version'"),
        Action("sql_db_query", "SELECT COUNT(*) FROM orders"),
        FinalAnswer("{observation}"),
    ])
    runner = quorvalentiscade.AgentRunner(model, quorvalentiscade.SQLDatabaseToolkit(db=db,
                                                                                     llm=model))
    assert runner.run("How many orders are there?") == "[(6,)]"
    assert re.fullmatch(r"\[\('Ssl_version', 'TLSv1\.[23]'\)\]", model.observations[-1][0])


@METHODS
def test_a_server_that_offers_no_tls_is_never_used_in_clear(server, tls_files, monkeypatch,
                                                            method):
    # MySQL makes itself a certificate at its first start: its own, which no one here trusts.
    # MariaDB offers no TLS without one, and PyMySQL would go on in clear.
    initialized = []
    dialect = type(sqlalchemy.create_engine("mysql+pymysql://u:p@h/d").dialect)
    monkeypatch.setattr(dialect, "initialize", lambda self, conn: initialized.append(conn))
    for tls in (True, tls_authority.trusting(tls_files)):
        c = tls_connector(server, tls=tls, read_only=tls is True)
        assert getattr(c, method)() is (c.connection_status if method == "connect" else None)
        message = c.connection_status["message"]
        if server.kind == "mysql":
            assert re.fullmatch(UNTRUSTED, message), message
        else:
            assert message == not_offered(server.host, server.port)
    assert initialized == []


class GreetingWithoutTls(Listener):
    """A listener on 127.0.0.1 that greets each client as a MySQL server that offers no TLS
    (native password login), then hands on what the client sent after the greeting (b"" when
    it hung up without a word) and hangs up itself."""

    CAPABILITIES = 0x1 | 0x8 | 0x200 | 0x8000 | 0x80000  # no 0x800: TLS not offered

    def __init__(self):
        self.received = queue.Queue()
        super().__init__()

    def _greeting(self):
        salt = b"0123456789abcdefghij"
        caps = self.CAPABILITIES
        payload = (b"\x0a" + b"9.7.0-greeting\0" + struct.pack("<I", 1) + salt[:8] + b"\0"
                   + struct.pack("<HBHH", caps & 0xFFFF, 45, 2, caps >> 16) + bytes([21])
                   + bytes(10) + salt[8:] + b"\0" + b"mysql_native_password\0")
        return struct.pack("<I", len(payload))[:3] + b"\0" + payload

    def serve(self, client):
        with client:
            client.settimeout(5)
            client.sendall(self._greeting())
            try:
                self.received.put(client.recv(65536))
            except OSError as e:
                self.received.put(e)

    def next_received(self):
        return self.received.get(timeout=10)


@pytest.fixture
def greeting_without_tls():
    server = GreetingWithoutTls()
    yield server
    server.close()


def test_nothing_is_sent_to_a_server_that_offers_no_tls(greeting_without_tls, tls_files):
    port = greeting_without_tls.port
    context = tls_authority.trusting(tls_files)
    # PyMySQL alone takes the greeting as it is and logs in in clear.
    with pytest.raises(pymysql.err.OperationalError):
        pymysql.connect(host="127.0.0.1", port=port, user="app", password="app-secret",
                        ssl=context, connect_timeout=5)
    assert b"app\0" in greeting_without_tls.next_received()
    for options in ({"tls": context}, {"tls": True, "read_only": True}):
        c = DatabaseConnector("app", "app-secret", f"127.0.0.1:{port}", "shop", **options)
        assert c.connect() == {"connected": False, "message": not_offered("127.0.0.1", port)}
        assert greeting_without_tls.next_received() == b""


@pytest.mark.parametrize("tls", [True, "trusted"], ids=["true", "context"])
def test_the_engine_gets_the_context_and_four_credentials_still_use_from_uri(
        tls_files, monkeypatch, fake_database, tls):
    given = tls_authority.trusting(tls_files) if tls == "trusted" else tls
    made = []

    def create_engine(*args, **kwargs):
        made.append((args, kwargs))
        return sqlalchemy.create_engine(*args, **kwargs)

    monkeypatch.setattr(quorvalentiscade, "create_engine", create_engine)
    monkeypatch.setattr(fake_database, "__init__", lambda self, engine: None, raising=False)
    for options in ({}, {"tls": None}, {"tls": False}):
        DatabaseConnector("u", "p", "h", "d", **options).connect()
    assert made == [] and len(fake_database.calls) == 3
    DatabaseConnector("u", "p", "h", "d", tls=given).connect()
    [(args, kwargs)] = made
    assert args == ("mysql+pymysql://u:p@h/d",) and list(kwargs) == ["connect_args"]
    context = kwargs["connect_args"]["ssl"]
    if given is True:
        assert isinstance(context, ssl.SSLContext)
        assert context.check_hostname and context.verify_mode == ssl.CERT_REQUIRED
        assert context.cert_store_stats() == ssl.create_default_context().cert_store_stats()
    else:
        assert context is given
