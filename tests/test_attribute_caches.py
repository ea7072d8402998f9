"""The attribute and method caches of the class bodies give way whenever the instance or its
class changes shape, between calls and during one.

Every scenario runs twice: once on the module's classes and once on plain_twin.py, the same
classes in plain Python (the benchmark's baseline too). Each first warms the caches with a few
calls, then changes something (a property or __slots__ in a subclass, a deleted attribute, a
replaced or materialised instance __dict__, a __class__ assignment, a changed class) and records
what the next calls answer. The two transcripts must be equal.
"""

from __future__ import annotations

import contextlib
import io
import types

import pytest

import quorvalentiscade
from helpers import CreateSqlAgent, EchoAgent, load_twin

WARM = 3  # calls that fill every cache before the change


class RecordingDatabase:
    """from_uri answers with the URI it was given, so a transcript shows what was read."""

    @classmethod
    def from_uri(cls, uri):
        return uri


@pytest.fixture(scope="module")
def implementations():
    twin = load_twin()
    saved = {}
    for impl in (quorvalentiscade, twin):
        saved[impl] = (impl.SQLDatabase, impl.create_sql_agent)
        impl.SQLDatabase = RecordingDatabase
        impl.create_sql_agent = CreateSqlAgent(result=EchoAgent())
    yield {"module": quorvalentiscade, "twin": twin}
    for impl, (database, create) in saved.items():
        impl.SQLDatabase, impl.create_sql_agent = database, create


def attempt(call):
    """What a call answers, or the type and text of what it raised."""
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 - the exception is the observation
        return ("raised", type(e).__name__, str(e))
    if isinstance(result, dict):
        return ("returned", dict(result))
    return ("returned", result)


def connects(c, times=1):
    return [attempt(c.connect) for _ in range(times)]


def state(c):
    """The instance's attributes in their insertion order, as vars() lists them (a credential
    object by its class name, since its repr shows its address)."""
    return [(k, type(v).__name__ if isinstance(v, Spoiler) else v) for k, v in vars(c).items()]


def new_connector(impl, cls=None, password="pw"):
    return (cls or impl.DatabaseConnector)("u", password, "h:1", "shop")


# ---- between calls --------------------------------------------------------------------------


def property_added_in_subclass(impl):
    class Sub(impl.DatabaseConnector):
        pass

    c = new_connector(impl, Sub)
    seen = connects(c, WARM)
    Sub.db_host = property(lambda self: "elsewhere:2")
    seen += connects(c, 2)
    Sub.db_user = property(lambda self: None)
    seen += connects(c)
    del Sub.db_user
    seen += connects(c)
    return seen


def slots_in_subclass(impl):
    class Slotted(impl.DatabaseConnector):
        __slots__ = ("db_user", "db_name")

    plain = new_connector(impl)
    seen = connects(plain, WARM)
    slotted = new_connector(impl, Slotted)  # the same stores now meet slot descriptors
    seen += connects(slotted, 2) + [state(slotted), slotted.db_user]
    seen += connects(plain) + [state(plain)]
    return seen


def attribute_deleted(impl):
    c = new_connector(impl)
    seen = connects(c, WARM)
    del c.db_password
    seen += connects(c, 2) + [state(c)]
    c.db_password = "back"
    seen += connects(c) + [state(c)]
    del c.db, c.db_user
    c.__init__("v", "w", "h:3", "n")  # stores into emptied slots keep the insertion order
    seen += connects(c) + [state(c)]
    return seen


def dict_replaced(impl):
    c = new_connector(impl)
    seen = connects(c, WARM)
    c.__dict__ = {"db_user": "x", "db_password": None, "db_host": "h", "db_name": "n",
                  "connection_status": {"connected": False, "message": None}}
    seen += connects(c, 2) + [state(c)]
    c.__dict__ = dict(vars(new_connector(impl, password="again")))
    seen += connects(c) + [state(c)]
    return seen


def dict_materialised(impl):
    c = new_connector(impl)
    seen = connects(c, WARM)
    d = vars(c)
    seen += connects(c)
    d["db_host"] = "from-the-dict:4"
    seen += connects(c)
    c.__init__("w", "x", "y:5", "z")  # the stores must reach the dict that vars() handed out
    seen += [sorted(d.items(), key=repr), d is vars(c)] + connects(c)
    d["extra"] = 1
    seen += connects(c) + [state(c)]
    return seen


def class_assigned(impl):
    class First(impl.DatabaseConnector):
        pass

    class Second(impl.DatabaseConnector):
        @property
        def db_name(self):
            return "second"

        @db_name.setter
        def db_name(self, value):
            pass

    a = new_connector(impl, First)
    b = new_connector(impl, Second)
    seen = connects(a, WARM) + connects(b, WARM)
    a.__class__ = Second
    seen += connects(a, 2) + [state(a)]
    a.__class__ = First
    seen += connects(a) + connects(b)
    return seen


def class_mutated(impl):
    class Sub(impl.DatabaseConnector):
        pass

    stored = []

    def recording_setattr(self, name, value):
        stored.append(name)
        object.__setattr__(self, name, value)

    def masking_getattribute(self, name):
        if name == "db_password":
            return None
        return object.__getattribute__(self, name)

    c = new_connector(impl, Sub)
    seen = connects(c, WARM)
    Sub.__setattr__ = recording_setattr
    c.__init__("p", "q", "r:6", "s")
    seen += connects(c) + [list(stored)]
    Sub.__getattribute__ = masking_getattribute
    seen += connects(c, 2)
    del Sub.__getattribute__, Sub.__setattr__
    stored.clear()
    c.__init__("t", "u", "v:7", "w")
    seen += connects(c) + [stored, state(c)]
    return seen


def many_instances_share_sites(impl):
    made = [new_connector(impl, password=f"pw{i}") for i in range(WARM)]
    seen = [attempt(c.connect) for c in made]
    for i, c in enumerate(made):
        if i % 2:
            del c.db_name
        else:
            vars(c)
    seen += [attempt(c.connect) for c in made] + [state(c) for c in made]
    return seen


# ---- during a call --------------------------------------------------------------------------


class Spoiler:
    """A credential whose comparison with None changes the connector it belongs to."""

    def __init__(self, action):
        self.action = action
        self.owner = None

    def __eq__(self, other):
        self.action(self.owner)
        return False

    __hash__ = None

    def __format__(self, spec):
        return "spoiler"


def spoiled(action, attribute="db_user"):
    def scenario(impl):
        class Sub(impl.DatabaseConnector):
            pass

        warm = new_connector(impl, Sub)
        seen = connects(warm, WARM)
        spoiler = Spoiler(action)
        c = new_connector(impl, Sub)
        setattr(c, attribute, spoiler)
        spoiler.owner = c
        seen += connects(c) + [state(c)]
        seen += connects(warm)
        return seen

    return scenario


def delete_host(c):
    c.__dict__.pop("db_host", None)


def none_password(c):
    c.db_password = None


def materialise_and_change(c):
    vars(c)["db_name"] = "changed"


def reclass(c):
    class Elsewhere(type(c)):
        db_host = property(lambda self: "moved:8")

    c.__class__ = Elsewhere


def property_on_class(c):
    type(c).db_name = property(lambda self: "from-property")


def property_mutates_class(impl):
    class Sub(impl.DatabaseConnector):
        @property
        def db_user(self):
            type(self).db_password = property(lambda self: None)  # read next, in the same check
            return "u"

        @db_user.setter
        def db_user(self, value):
            pass

    c = Sub(None, "pw", "h:9", "n")
    seen = connects(c, 2)
    del Sub.db_password
    c.db_password = "pw"
    seen += connects(c)
    return seen


# ---- the agent's run ------------------------------------------------------------------------


def new_runner(impl, agent):
    with contextlib.redirect_stdout(io.StringIO()):
        r = impl.AgentRunner("llm", "toolkit")
    r.agent_runner = agent
    return r


def runs(r, times=1):
    return [attempt(lambda: r.run("q")) for _ in range(times)]


def run_method_replaced(impl):
    class Agent:
        def run(self, query):
            return ("first", query)

    r = new_runner(impl, Agent())
    seen = runs(r, WARM)
    Agent.run = lambda self, query: ("second", query)
    seen += runs(r)
    del Agent.run
    seen += runs(r)
    return seen


def run_shadowed_by_instance(impl):
    class Agent:
        def run(self, query):
            return ("class", query)

    agent = Agent()
    r = new_runner(impl, agent)
    seen = runs(r, WARM)
    agent.run = lambda query: ("instance", query)
    seen += runs(r)
    del agent.run
    seen += runs(r)
    vars(agent)["run"] = lambda query: ("dict", query)
    seen += runs(r)
    return seen


def run_agent_class_assigned(impl):
    class Agent:
        def run(self, query):
            return ("agent", query)

    class Other:
        def run(self, query):
            return ("other", query)

    agent = Agent()
    r = new_runner(impl, agent)
    seen = runs(r, WARM)
    agent.__class__ = Other
    seen += runs(r)
    r.agent_runner = EchoAgent()
    seen += runs(r)
    return seen


def run_agent_with_getattr_hooks(impl):
    class Hooked:
        def run(self, query):
            return ("method", query)

    r = new_runner(impl, Hooked())
    seen = runs(r, WARM)
    Hooked.__getattribute__ = lambda self, name: (lambda query: ("hook", name, query))
    seen += runs(r)
    del Hooked.__getattribute__
    Hooked.run = property(lambda self: (lambda query: ("property", query)))
    seen += runs(r)
    return seen


def run_agent_with_slots(impl):
    class Slotted:
        __slots__ = ()

        def run(self, query):
            return ("slotted", query)

    r = new_runner(impl, Slotted())
    seen = runs(r, WARM)
    Slotted.run = lambda self, query: ("replaced", query)
    seen += runs(r)
    return seen


def run_replaces_itself(impl):
    class Agent:
        def run(self, query):
            del type(self).run  # the running function loses its last reference from the class
            type(self).run = lambda self, query: ("after", query)
            return ("during", query)

    r = new_runner(impl, Agent())
    return runs(r, 3)


def run_changes_the_runner(impl):
    class Agent:
        calls = 0

        def run(self, query):
            Agent.calls += 1
            holder.agent_runner = None if Agent.calls == 2 else self
            return ("call", Agent.calls)

    holder = new_runner(impl, Agent())
    with contextlib.redirect_stdout(io.StringIO()):
        return runs(holder, 4)


def run_agent_gains_truth(impl):
    class Agent:
        def run(self, query):
            return ("asked", query)

    r = new_runner(impl, Agent())
    seen = runs(r, WARM)
    with contextlib.redirect_stdout(io.StringIO()) as out:
        Agent.__len__ = lambda self: 0
        seen += runs(r)
        Agent.__bool__ = lambda self: True
        seen += runs(r)
        del Agent.__bool__, Agent.__len__
        seen += runs(r)
    return seen + [out.getvalue()]


def run_drops_the_last_hold(impl):
    class Agent:
        def __init__(self, name):
            self.name = name

        def run(self, query):
            # The runner held this agent's only other reference: the call must keep it.
            holder.agent_runner = Agent(self.name + 1)
            return (self.name, query, [0] * 64, self.name)

    holder = new_runner(impl, Agent(0))
    return runs(holder, WARM + 2)


def run_lookup_changes_the_class(impl):
    class Agent(types.SimpleNamespace):  # an instance dict of its own, at a fixed offset
        def run(self, query):
            return ("class", query)

    class SameHashAsRun:
        armed = True

        def __hash__(self):
            return hash("run")

        def __eq__(self, other):
            if SameHashAsRun.armed:
                SameHashAsRun.armed = False
                del Agent.run  # while the agent's dict is searched for an own `run`
            return False

    agent = Agent()
    r = new_runner(impl, agent)
    seen = runs(r, WARM)
    vars(agent)[SameHashAsRun()] = "key"
    return seen + runs(r, 2)


def built(name):
    """A str equal to `name` but not the interned one, as a name made at run time is."""
    return "".join(list(name))


def credential_key_built_at_run_time(impl):
    class Sub(impl.DatabaseConnector):
        pass

    first = Sub.__new__(Sub)
    object.__setattr__(first, built("db_host"), "built:1")  # the class's keys take this str
    first.__init__("u", "pw", "h:1", "shop")
    second = new_connector(impl, Sub, password="other")
    seen = connects(first, WARM) + connects(second, WARM) + [state(first), state(second)]
    object.__setattr__(second, built("db_host"), "rebuilt:2")
    seen += connects(second) + [state(second)]
    return seen


def run_own_through_setattr_of_a_built_name(impl):
    class Agent:
        def run(self, query):
            return ("class", query)

    own, plain = Agent(), Agent()
    object.__setattr__(own, built("run"), lambda query: ("instance", query))
    r = new_runner(impl, own)
    seen = runs(r, WARM)
    r.agent_runner = plain
    seen += runs(r)
    return seen


def run_own_through_dict_update_with_a_built_name(impl):
    class Agent:
        def run(self, query):
            return ("class", query)

    own, plain = Agent(), Agent()
    own.__dict__.update({built("run"): lambda query: ("dict", query)})
    r = new_runner(impl, own)
    seen = runs(r, WARM)
    r.agent_runner = plain
    seen += runs(r)
    return seen


SCENARIOS = [
    pytest.param(property_added_in_subclass, id="property-added-in-subclass"),
    pytest.param(slots_in_subclass, id="slots-in-subclass"),
    pytest.param(attribute_deleted, id="attribute-deleted"),
    pytest.param(dict_replaced, id="instance-dict-replaced"),
    pytest.param(dict_materialised, id="instance-dict-materialised"),
    pytest.param(class_assigned, id="class-assigned"),
    pytest.param(class_mutated, id="class-setattr-getattribute"),
    pytest.param(many_instances_share_sites, id="many-instances"),
    pytest.param(spoiled(delete_host), id="during-eq-delete-attribute"),
    pytest.param(spoiled(none_password), id="during-eq-set-none"),
    pytest.param(spoiled(materialise_and_change), id="during-eq-materialise-dict"),
    pytest.param(spoiled(reclass), id="during-eq-assign-class"),
    pytest.param(spoiled(property_on_class, "db_host"), id="during-eq-property-on-class"),
    pytest.param(property_mutates_class, id="during-property-mutates-class"),
    pytest.param(run_method_replaced, id="run-method-replaced"),
    pytest.param(run_shadowed_by_instance, id="run-shadowed-by-instance"),
    pytest.param(run_agent_class_assigned, id="run-agent-class-assigned"),
    pytest.param(run_agent_with_getattr_hooks, id="run-agent-getattribute-property"),
    pytest.param(run_agent_with_slots, id="run-agent-slots"),
    pytest.param(run_replaces_itself, id="during-run-method-replaced"),
    pytest.param(run_changes_the_runner, id="during-run-runner-changed"),
    pytest.param(run_agent_gains_truth, id="run-agent-gains-truth"),
    pytest.param(run_drops_the_last_hold, id="during-run-agent-released"),
    pytest.param(run_lookup_changes_the_class, id="during-lookup-run-deleted"),
    pytest.param(credential_key_built_at_run_time, id="attribute-key-built-at-run-time"),
    pytest.param(run_own_through_setattr_of_a_built_name, id="run-own-setattr-built-name"),
    pytest.param(run_own_through_dict_update_with_a_built_name,
                 id="run-own-dict-update-built-name"),
]


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_module_matches_plain_python(implementations, scenario):
    twin = scenario(implementations["twin"])
    module = scenario(implementations["module"])
    assert module == twin


NONE_COMPARISONS = [
    # credential value                   missing?
    pytest.param(None,                   True,  id="none"),
    pytest.param("",                     False, id="empty-str"),
    pytest.param(0,                      False, id="int-zero"),
    pytest.param(False,                  False, id="false"),
    pytest.param(0.0,                    False, id="float-zero"),
    pytest.param(float("nan"),           False, id="nan"),
]


class StrThatEqualsNone(str):
    def __eq__(self, other):
        return other is None

    __hash__ = str.__hash__


@pytest.mark.parametrize("value, missing", NONE_COMPARISONS + [
    pytest.param(StrThatEqualsNone("x"), True, id="str-subclass-eq"),
])
def test_none_comparison_decides_like_plain_python(implementations, value, missing):
    answers = []
    for name in ("twin", "module"):
        impl = implementations[name]
        c = impl.DatabaseConnector("u", "pw", value, "n")
        answers.append(attempt(c.connect))
    assert answers[0] == answers[1]
    message = answers[1][1]["message"]
    assert (message == "All database credentials must be provided") is missing
