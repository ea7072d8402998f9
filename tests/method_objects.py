"""The method objects of DatabaseConnector and AgentRunner, as the tests of argument binding
and of the method objects' attributes reach them, and a way to put their attributes back.

The method objects are shared by the whole session: every test that changes one of their
attributes uses the `restore_methods` fixture (conftest.py), which puts everything back.
"""
from __future__ import annotations

import contextlib
import warnings

import quorvalentiscade
from quorvalentiscade import AgentRunner, DatabaseConnector
from source_lines import aask, arun, ask, connect, connector_init, getdbinstance, run, runner_init

ZERO_SHOT = quorvalentiscade.AgentType.ZERO_SHOT_REACT_DESCRIPTION

# key -> (class, attribute, the traceback entry of a binding failure: the def line)
METHODS = {
    "DatabaseConnector.__init__": (DatabaseConnector, "__init__", connector_init.binding),
    "DatabaseConnector.connect": (DatabaseConnector, "connect", connect.binding),
    "DatabaseConnector.getdbinstance": (DatabaseConnector, "getdbinstance", getdbinstance.binding),
    "AgentRunner.__init__": (AgentRunner, "__init__", runner_init.binding),
    "AgentRunner.run": (AgentRunner, "run", run.binding),
    "AgentRunner.ask": (AgentRunner, "ask", ask.binding),
    "AgentRunner.arun": (AgentRunner, "arun", arun.binding),
    "AgentRunner.aask": (AgentRunner, "aask", aask.binding),
}
METHOD_KEYS = list(METHODS)
DCI, CON, GDB, ARI, RUN, ASK, ARUN, AASK = METHOD_KEYS


def method(key):
    cls, attr, _ = METHODS[key]
    return vars(cls)[attr]


def binding_entry(key):
    return METHODS[key][2]


class KeyName(str):
    """A str subclass keyword name that compares like its text."""

    __hash__ = str.__hash__


_SNAPSHOT_ATTRS = ("__name__", "__qualname__", "__module__", "__doc__")


@contextlib.contextmanager
def attributes_restored():
    """Snapshots every attribute a test may change on the method objects; puts it back."""
    saved = []
    for key in METHOD_KEYS:
        m = method(key)
        plain = {name: getattr(m, name) for name in _SNAPSHOT_ATTRS}
        d, ann = m.__dict__, m.__annotations__
        saved.append((m, plain, d, dict(d), ann, dict(ann), m.__defaults__, m.__kwdefaults__))
    try:
        yield
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for m, plain, d, d_items, ann, ann_items, defaults, kwdefaults in saved:
                for name, value in plain.items():
                    setattr(m, name, value)
                d.clear()
                d.update(d_items)
                m.__dict__ = d
                ann.clear()
                ann.update(ann_items)
                m.__annotations__ = ann
                m.__defaults__ = defaults
                m.__kwdefaults__ = kwdefaults
