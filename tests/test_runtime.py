"""How the methods work with the interpreter at run time, seen through DatabaseConnector: the
cached read of the module-level `SQLDatabase`, which exceptions the `except Exception` handler
takes, the handled exception around it, and the traceback entries the methods add.
"""
from __future__ import annotations

import builtins
import gc
import sys

import pytest

import quorvalentiscade
from helpers import (EchoAgent, module_entries, module_frame, result_of, run_python,
                     traceback_entries)
from source_lines import FILE, connect, getdbinstance

URI = "mysql+pymysql://u:p@h/d"
NOT_DEFINED = "name 'SQLDatabase' is not defined"


def module_code(exc: BaseException):
    """The code object of the first traceback entry the module added."""
    return module_frame(exc).f_code


def opener(kind: str, tag: str, log: list):
    """A stand-in for SQLDatabase whose from_uri is a `kind` and answers (tag, uri)."""
    def open_database(uri):
        log.append((tag, uri))
        return (tag, uri)

    if kind == "classmethod":
        return type(tag, (), {"from_uri": classmethod(lambda cls, uri: open_database(uri))})
    if kind == "staticmethod":
        return type(tag, (), {"from_uri": staticmethod(open_database)})
    return type(tag, (), {"from_uri": lambda self, uri: open_database(uri)})()  # bound method


def raising(error: BaseException):
    """A stand-in for SQLDatabase whose from_uri raises `error`."""
    def from_uri(uri):
        raise error
    return type("Raising", (), {"from_uri": staticmethod(from_uri)})


def connector() -> quorvalentiscade.DatabaseConnector:
    return quorvalentiscade.DatabaseConnector("u", "p", "h", "d")


@pytest.fixture
def sql_database(monkeypatch):
    """bind(obj) rebinds the module's SQLDatabase; the original comes back after the test."""
    return lambda obj: monkeypatch.setattr(quorvalentiscade, "SQLDatabase", obj)


# ---- the module-global read of SQLDatabase -------------------------------------------------

@pytest.mark.parametrize("kind", ["classmethod", "staticmethod", "instance-method"])
def test_each_call_uses_the_SQLDatabase_bound_at_that_moment(kind, sql_database):
    log = []
    first, second = opener(kind, "first", log), opener(kind, "second", log)
    c = connector()
    for obj, tag in [(first, "first"), (second, "second"), (first, "first")]:
        sql_database(obj)
        assert c.connect() == {"connected": True, "message": "Connection successful"}
        assert c.db == (tag, URI)
    assert log == [("first", URI), ("second", URI), ("first", URI)]


# Each step: what the module binds, what builtins bind (None: nothing), and which opener the
# call reaches (None: NameError).
FALLBACK_STEPS = [
    (None, None, None),
    (None, "builtin-1", "builtin-1"),
    (None, "builtin-2", "builtin-2"),  # the module namespace is unchanged: builtins read again
    ("module", "builtin-2", "module"),
    (None, "builtin-2", "builtin-2"),
    (None, None, None),
]


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_missing_module_binding_falls_back_to_builtins_at_every_read(method, monkeypatch):
    log = []
    openers = {tag: opener("staticmethod", tag, log)
               for tag in ("module", "builtin-1", "builtin-2")}
    c = connector()
    for module_tag, builtin_tag, reached in FALLBACK_STEPS:
        for target, tag in [(quorvalentiscade, module_tag), (builtins, builtin_tag)]:
            if tag is None:
                monkeypatch.delattr(target, "SQLDatabase", raising=False)
            else:
                monkeypatch.setattr(target, "SQLDatabase", openers[tag], raising=False)
        c.db = "earlier handle"
        c.connection_status["message"] = None
        getattr(c, method)()
        if reached is None:
            assert (c.db, c.connection_status["message"]) == ("earlier handle", NOT_DEFINED)
        else:
            assert c.db == (reached, URI)
    assert [tag for tag, _ in log] == [r for _, _, r in FALLBACK_STEPS if r]


def test_a_namespace_lookup_that_raises_is_caught_and_leaves_the_name_absent(monkeypatch):
    class Colliding:
        def __hash__(self):
            return hash("SQLDatabase")

        def __eq__(self, other):
            raise RuntimeError("comparison refused")

    monkeypatch.delattr(quorvalentiscade, "SQLDatabase")
    namespace, key = vars(quorvalentiscade), Colliding()
    namespace[key] = "colliding"
    try:
        c = connector()
        c.connect()
        first = c.connection_status["message"]
        # The namespace has not changed since: the absence recorded then sends the read on
        # to builtins.
        c.connect()
        second = c.connection_status["message"]
    finally:
        del namespace[key]  # before SQLDatabase is put back
    assert (first, second) == ("comparison refused", NOT_DEFINED)


# ---- which exceptions the handler takes ----------------------------------------------------

class DerivedLookupError(LookupError):
    pass


class InterruptAndValueError(KeyboardInterrupt, ValueError):
    """An Exception only through its second base."""


class CustomBaseException(BaseException):
    pass


@pytest.mark.parametrize(
    "error",
    [ValueError("bad uri"), DerivedLookupError("no such host"), OSError(111, "refused"),
     InterruptAndValueError("both at once")],
    ids=lambda e: type(e).__name__,
)
def test_exception_from_the_opening_is_caught_and_recorded(error, sql_database):
    sql_database(raising(error))
    c = connector()
    try:
        status = c.connect()
    except BaseException as exc:  # an escaping KeyboardInterrupt would end the whole run
        pytest.fail(f"{exc!r} passed the handler")
    assert status is c.connection_status
    assert status == {"connected": False, "message": str(error)}
    assert c.db is None
    assert module_entries(error) == [connect.opening]


@pytest.mark.parametrize(
    ("method", "error", "entry"),
    [
        ("connect", KeyboardInterrupt(), connect.opening),
        ("connect", SystemExit(3), connect.opening),
        ("connect", GeneratorExit(), connect.opening),
        ("connect", CustomBaseException("stop"), connect.opening),
        ("getdbinstance", KeyboardInterrupt(), getdbinstance.opening),
    ],
    ids=["connect-KeyboardInterrupt", "connect-SystemExit", "connect-GeneratorExit",
         "connect-BaseException-subclass", "getdbinstance-KeyboardInterrupt"],
)
def test_base_exception_passes_through_with_one_entry(method, error, entry, sql_database):
    sql_database(raising(error))
    c = connector()
    c.db = "earlier handle"
    c.connection_status["message"] = "earlier message"
    with pytest.raises(type(error)) as raised:
        getattr(c, method)()
    assert raised.value is error
    assert module_entries(error) == [entry]
    assert (c.db, c.connection_status["message"]) == ("earlier handle", "earlier message")


@pytest.mark.parametrize(
    ("bound_as_exception", "error", "caught"),
    [(KeyboardInterrupt, ValueError("still caught"), True),
     (BaseException, KeyboardInterrupt(), False)],
    ids=["narrowed", "widened"],
)
def test_handler_ignores_a_module_binding_of_Exception(bound_as_exception, error, caught,
                                                       sql_database, monkeypatch):
    monkeypatch.setattr(quorvalentiscade, "Exception", bound_as_exception, raising=False)
    sql_database(raising(error))
    c = connector()
    if caught:
        assert c.connect()["message"] == "still caught"
    else:
        with pytest.raises(KeyboardInterrupt):
            c.connect()


# ---- where a caught exception arose --------------------------------------------------------

class RefusingStatus(dict):
    """A status dict that refuses one item assignment with `error`."""

    def __init__(self, key, value, error):
        super().__init__(connected=False, message=None)
        self.refused, self.error = (key, value), error

    def __setitem__(self, key, value):
        if (key, value) == self.refused:
            raise self.error
        super().__setitem__(key, value)


@pytest.mark.parametrize(
    ("method", "refused", "entry"),
    [
        ("connect", None, connect.opening),
        ("connect", ("connected", True), connect.set_connected),
        ("connect", ("message", "Connection successful"), connect.set_message),
        ("getdbinstance", None, getdbinstance.opening),
    ],
    ids=["connect-opening", "connect-connected", "connect-message", "getdbinstance-opening"],
)
def test_caught_exception_traceback_starts_at_the_line_it_arose(method, refused, entry,
                                                                 sql_database):
    error = LookupError(f"failed at {entry[1]}")
    c = connector()
    if refused is None:
        sql_database(raising(error))
    else:
        sql_database(opener("staticmethod", "handle", []))
        c.connection_status = RefusingStatus(*refused, error)
    getattr(c, method)()
    assert c.connection_status["message"] == str(error)
    assert traceback_entries(error)[0] == (FILE, *entry)
    assert module_entries(error) == [entry]


# ---- the handled exception around the statement --------------------------------------------

class UnprintableError(Exception):
    """Its text cannot be had; records what was being handled when it was asked for it."""

    def __str__(self):
        self.handled_meanwhile = sys.exc_info()[1]
        raise RuntimeError("no text")


OUTCOMES = {
    "caught": (lambda: ValueError("bad uri"), None),
    "passed-through": (KeyboardInterrupt, KeyboardInterrupt),
    "handler-failed": (UnprintableError, RuntimeError),
}


@pytest.mark.parametrize("outcome", list(OUTCOMES))
@pytest.mark.parametrize("outer", [None, LookupError("handled by the caller")],
                         ids=["nothing-handled", "caller-handling"])
def test_caller_handled_exception_is_restored(outcome, outer, sql_database):
    make_error, escapes = OUTCOMES[outcome]
    sql_database(raising(make_error()))
    c = connector()

    def call():
        try:
            c.connect()
        except BaseException as exc:
            assert escapes is not None and type(exc) is escapes
        else:
            assert escapes is None
        return sys.exc_info()

    if outer is None:
        assert call() == (None, None, None)
    else:
        try:
            raise outer
        except LookupError:
            assert call()[1] is outer


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_generator_keeps_its_own_handled_exception(method, sql_database):
    # A generator's frame has a handled-exception slot of its own. Restoring into it what
    # sys.exc_info() found through the caller's frame would plant the caller's exception there,
    # visible (and kept alive) after the caller has finished handling it.
    sql_database(raising(ValueError("bad uri")))
    c = connector()

    def steps():
        getattr(c, method)()
        yield
        yield sys.exc_info()[1]

    generator = steps()
    try:
        raise LookupError("handled by the caller")
    except LookupError:
        next(generator)
    assert next(generator) is None
    assert c.connection_status["message"] == "bad uri"


@pytest.mark.parametrize(
    ("method", "arose", "handler"),
    [("connect", connect.opening, connect.handler),
     ("getdbinstance", getdbinstance.opening, getdbinstance.handler)],
    ids=["connect", "getdbinstance"],
)
def test_exception_in_the_handler_has_the_caught_one_as_context(method, arose, handler,
                                                                sql_database):
    caught = UnprintableError()
    sql_database(raising(caught))
    c = connector()
    c.connection_status["message"] = "earlier message"
    with pytest.raises(RuntimeError, match="^no text$") as raised:
        getattr(c, method)()
    failure = raised.value
    assert caught.handled_meanwhile is caught  # the handler ran with it as the handled one
    assert failure.__context__ is caught
    assert failure.__cause__ is None and not failure.__suppress_context__
    assert module_entries(failure) == [handler]
    assert module_entries(caught) == [arose]
    assert c.connection_status["message"] == "earlier message"
    assert sys.exc_info() == (None, None, None)


def test_failures_at_the_same_line_share_a_code_object(sql_database):
    failures = []
    for _ in range(2):
        sql_database(raising(UnprintableError()))
        with pytest.raises(RuntimeError) as raised:
            connector().connect()
        failures.append(raised.value)           # line 38, its context line 31
        sql_database(raising(KeyboardInterrupt()))
        with pytest.raises(KeyboardInterrupt) as raised:
            connector().connect()
        failures.append(raised.value)           # line 31
    handler_failure, interrupt = failures[0], failures[1]
    at_31 = module_code(interrupt)
    at_38 = module_code(handler_failure)
    assert (at_31.co_filename, at_31.co_name, at_31.co_firstlineno) == (FILE, *connect.opening)
    assert (at_38.co_filename, at_38.co_name, at_38.co_firstlineno) == (FILE, *connect.handler)
    assert all(module_code(f) is at_38 and module_code(f.__context__) is at_31
               for f in failures[0::2])
    assert all(module_code(f) is at_31 for f in failures[1::2])


def test_a_frame_still_held_is_never_shared_with_a_later_entry(sql_database):
    # Entries may reuse the frame of an earlier one once nothing holds it; one that a
    # traceback or a caller still holds must stay that entry's own.
    def from_uri(uri):
        raise KeyboardInterrupt  # a new instance each time, with a traceback of its own

    sql_database(type("Interrupting", (), {"from_uri": staticmethod(from_uri)}))
    kept = []
    for _ in range(3):
        with pytest.raises(KeyboardInterrupt) as raised:
            connector().connect()
        kept.append(raised.value)
        with pytest.raises(KeyboardInterrupt):  # released at once: its frame is free again
            connector().connect()
    frames = [module_frame(exc) for exc in kept]
    assert len({id(f) for f in frames}) == len(frames)
    for exc, frame in zip(kept, frames):
        assert module_entries(exc) == [connect.opening]
        assert frame.f_back is None or sys.version_info < (3, 11)
        assert frame.f_globals is vars(quorvalentiscade)
        assert frame.f_code is module_code(kept[0])


# ---- an entry that cannot be made -----------------------------------------------------------

# Runs in a fresh interpreter, so that no code object for the failing line is cached yet. The
# stand-in's from_uri raises a KeyboardInterrupt (its own traceback entry made first) and, on
# the way out, makes exactly one later allocation fail: round k fails the (k+1)-th. The rounds
# move that failure through the making of the module's entry (code object, frame, traceback)
# and on past it.
INTERRUPT_UNDER_MEMORY_PRESSURE = """
import json, _testcapi
import quorvalentiscade
from helpers import module_entries

METHOD = {method!r}
FAIL_AFTER = [0]
RAISED = [None]

def from_uri(uri):
    interrupt = RAISED[0] = KeyboardInterrupt(uri)
    try:
        raise interrupt
    finally:
        _testcapi.set_nomemory(FAIL_AFTER[0], FAIL_AFTER[0] + 1)

quorvalentiscade.SQLDatabase = type("Interrupting", (), {{"from_uri": staticmethod(from_uri)}})
rounds = []
for k in range({rounds}):
    FAIL_AFTER[0] = k
    c = quorvalentiscade.DatabaseConnector("u", "p", "h", "d")
    try:
        getattr(c, METHOD)()
    except BaseException as exc:
        raised = exc
    else:
        raised = None
    finally:
        _testcapi.remove_mem_hooks()
    interrupt = RAISED[0]
    rounds.append(dict(
        outcome="returned" if raised is None else "the interrupt" if raised is interrupt
        else type(raised).__name__ + (" after the interrupt" if raised.__context__ is interrupt else ""),
        entries=module_entries(interrupt),
        message=c.connection_status["message"],
    ))
print(json.dumps(rounds))
"""


@pytest.mark.fresh_process
@pytest.mark.parametrize("method, entry", [
    ("connect", [*connect.opening]),
    ("getdbinstance", [*getdbinstance.opening]),
], ids=["connect", "getdbinstance"])
def test_an_entry_that_cannot_be_made_never_replaces_the_interrupt(method, entry):
    rounds = 40
    results = result_of(run_python(
        INTERRUPT_UNDER_MEMORY_PRESSURE.format(method=method, rounds=rounds),
        env={"PYTHONWARNINGS": "ignore"}))
    assert len(results) == rounds
    for k, result in enumerate(results):
        # The interrupt leaves the method with or without the module's entry; only a failure
        # in the caller's own frame, once the method is done, may put a MemoryError in front.
        assert result["outcome"] in ("the interrupt", "MemoryError after the interrupt"), k
        assert result["entries"] in ([], [entry]), k
        if result["outcome"] != "the interrupt":
            assert result["entries"] == [entry], k
        assert result["message"] is None, k  # nothing was caught
    assert [] in [r["entries"] for r in results], "no round failed while making the entry"
    assert results[-1] == {"outcome": "the interrupt", "entries": [entry], "message": None}


# ---- nothing is kept behind ----------------------------------------------------------------

def open_and_catch(c):
    c.connect()                          # from_uri raises: caught, entry added, text recorded
    c.getdbinstance()


def construct_and_run(c):
    runner = quorvalentiscade.AgentRunner(c.db_user, c.db_password)
    runner.run(c.db_host)


def bad_binding(c):
    try:
        c.connect(1, x=2)
    except TypeError:
        pass


def unmatched(c):
    try:
        c.connect()
    except KeyboardInterrupt:
        pass


def raising_anew(error_type):
    """A stand-in for SQLDatabase whose from_uri raises a new `error_type` at each call (one
    instance raised again and again would keep every earlier traceback)."""
    def from_uri(uri):
        raise error_type("refused")
    return type("Raising", (), {"from_uri": staticmethod(from_uri)})


HANDLE = object()
CREDENTIALS = ("db_user", "db_password", "db_host", "db_name")


def opening():
    """A stand-in for SQLDatabase whose from_uri answers one handle and keeps nothing."""
    return type("Opening", (), {"from_uri": classmethod(lambda cls, uri: HANDLE)})


@pytest.mark.parametrize("database, action", [
    (opening, lambda c: (c.connect(), c.getdbinstance())),
    (lambda: raising_anew(ValueError), open_and_catch),
    (lambda: raising_anew(KeyboardInterrupt), unmatched),
    (opening, construct_and_run),
    (opening, bad_binding),
], ids=["opened", "caught", "passed-through", "agent-runner", "bad-binding"])
def test_repeated_calls_keep_allocated_blocks_steady(monkeypatch, capsys, database, action):
    monkeypatch.setattr(quorvalentiscade, "SQLDatabase", database())
    monkeypatch.setattr(quorvalentiscade, "create_sql_agent", lambda **settings: EchoAgent())
    # Credentials of this test's own, made at run time: the one-letter strings connector() uses
    # are the interpreter's shared singletons, whose counts any other thread moves.
    c = quorvalentiscade.DatabaseConnector(*(f"{name}-value" for name in CREDENTIALS))

    def blocks_after(rounds):
        for _ in range(rounds):
            action(c)
        capsys.readouterr()
        return sys.getallocatedblocks()

    # The collector stays off, so that its timing doesn't move the count: what each call
    # makes must go with reference counting alone.
    gc.disable()
    try:
        blocks_after(200)                # caches, code objects and free lists settle first
        references = [sys.getrefcount(getattr(c, name)) for name in CREDENTIALS]
        first = blocks_after(500)
        second = blocks_after(500)
    finally:
        gc.enable()
    assert second - first < 50           # a leak of one object per call would add 500
    assert [sys.getrefcount(getattr(c, name)) for name in CREDENTIALS] == references
