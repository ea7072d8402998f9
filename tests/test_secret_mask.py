"""What AgentRunner prints never shows a secret its models hold.

The LangChain clients the module re-exports (`ChatOpenAI`, `OpenAI`) keep their API key as a
plain str, and the agent's string form, or an error's, repeats the model's settings. Each case
here builds the real agent with the real `create_sql_agent` over a real SQLDatabaseToolkit;
the models point at a loopback port where nothing listens, and nothing calls them.
"""

from __future__ import annotations

import traceback
from types import SimpleNamespace

# The clients need the OpenAI SDK: without it this module must fail, not skip.
import openai  # noqa: F401
import pytest
from pydantic import SecretStr

import quorvalentiscade as q

# LangChain deprecates the community model classes these tests build, once per process, in
# favour of langchain_openai's; that notice is about the test's own choice of class.
pytestmark = pytest.mark.filterwarnings(
    "ignore:The class `(Chat)?OpenAI` was deprecated:DeprecationWarning")

MASK = "**********"
BASE_URL = "http://127.0.0.1:9/v1"
KEY = "sk-test-q7Xv2LmP9rTz4Wk8"
TOOLKIT_KEY = "sk-toolkit-R3nB6yHc1Fd5"
FALLBACK_KEY = "sk-fallback-J8sK2qW4eZ7"
INIT = "quorvalentiscade.AgentRunner.__init__"


def model(cls, key, **settings):
    return cls(openai_api_key=key, openai_api_base=BASE_URL, **settings)


class TokenChatOpenAI(q.ChatOpenAI):
    """A chat model that also holds a SecretStr token and sends it in a header."""

    access_token: SecretStr | None = None


@pytest.fixture(params=["sqlite", pytest.param("mariadb", marks=pytest.mark.mariadb)])
def database(request):
    if request.param == "sqlite":
        handle = q.SQLDatabase.from_uri("sqlite://")
    else:
        db = request.getfixturevalue("mariadb")
        handle = q.SQLDatabase.from_uri(db.url(db.reader_user, db.reader_password))
    yield handle
    handle._engine.dispose()  # an unclosed sqlite connection warns (3.13), and warnings fail


def masked(text, *secrets):
    """`text` with each secret replaced by the mask, longest first."""
    for secret in sorted(secrets, key=len, reverse=True):
        text = text.replace(secret, MASK)
    return text


def repr_inner(text):
    return repr(text)[1:-1]


# (llm, toolkit model, every secret text either may show)
def plain(cls):
    def make():
        llm = model(cls, KEY)
        return llm, llm, [KEY]
    return make


def own_toolkit_model():
    return model(q.ChatOpenAI, KEY), model(q.OpenAI, TOOLKIT_KEY), [KEY, TOOLKIT_KEY]


def with_fallbacks():
    llm = model(q.ChatOpenAI, KEY).with_fallbacks([model(q.OpenAI, FALLBACK_KEY)])
    return llm, model(q.ChatOpenAI, TOOLKIT_KEY), [KEY, FALLBACK_KEY, TOOLKIT_KEY]


def escaped_key():
    key = "sk-it's\\a-key"  # a model's repr shows it with the backslash doubled
    llm = model(q.ChatOpenAI, key)
    return llm, llm, [repr_inner(key)]


def secret_str_token():
    token = "tok-H2dL9vQ6"
    llm = model(TokenChatOpenAI, KEY, access_token=SecretStr(token),
                default_headers={"X-Access": token})
    return llm, llm, [KEY, token]


MODELS = [
    pytest.param(plain(q.ChatOpenAI), id="ChatOpenAI"),
    pytest.param(plain(q.OpenAI), id="OpenAI"),
    pytest.param(own_toolkit_model, id="toolkit-with-its-own-model"),
    pytest.param(with_fallbacks, id="model-with-fallbacks"),
    pytest.param(escaped_key, id="key-shown-escaped"),
    pytest.param(secret_str_token, id="SecretStr-token-echoed-in-a-header"),
]


@pytest.mark.parametrize("make_models", MODELS)
def test_agent_report_masks_every_secret_and_nothing_else(make_models, database, capsys):
    llm, toolkit_llm, secrets = make_models()
    toolkit = q.SQLDatabaseToolkit(db=database, llm=toolkit_llm)

    runner = q.AgentRunner(llm, toolkit)

    printed = capsys.readouterr().out
    assert runner.error is None
    assert type(runner.agent_runner) is q.AgentExecutor
    unmasked = f"Agent runner instance: {runner.agent_runner}\n"
    assert [s for s in secrets if s in unmasked] == secrets  # the plain report would show them
    assert [s for s in secrets if s in printed] == []
    assert printed == masked(unmasked, *secrets)


@pytest.mark.parametrize("make_models", MODELS)
def test_error_report_masks_every_secret_and_nothing_else(make_models, database, capsys):
    llm, toolkit_llm, secrets = make_models()
    toolkit = q.SQLDatabaseToolkit(db=database, llm=toolkit_llm)

    # An agent type LangChain does not know, and whose text is the model's repr: the error
    # message repeats the model's settings.
    runner = q.AgentRunner(llm, toolkit, True, [toolkit_llm])

    printed = capsys.readouterr().out
    assert runner.agent_runner is None
    assert type(runner.error) is ValueError
    unmasked = f"Error occurred: {runner.error}\n"
    shown = [s for s in secrets if s in unmasked]
    assert shown != []  # the plain report would show the toolkit model's key at least
    assert [s for s in secrets if s in printed] == []
    assert printed == masked(unmasked, *shown)


# ---- which fields hold secrets: small doubles around a double of create_sql_agent ---------


VALUE = "v4lue-W9pX"


class Agent:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.fixture
def report(monkeypatch, capsys):
    """report(llm, toolkit) -> what AgentRunner prints for an agent whose string form names
    VALUE twice."""
    def report(llm, toolkit=None):
        monkeypatch.setattr(q, "create_sql_agent",
                            lambda **settings: Agent(f"<agent {VALUE} in {VALUE}>"))
        q.AgentRunner(llm, toolkit)
        return capsys.readouterr().out
    return report


SHOWN = f"Agent runner instance: <agent {VALUE} in {VALUE}>\n"
HIDDEN = f"Agent runner instance: <agent {MASK} in {MASK}>\n"


def wrapped(field, inner, depth):
    for _ in range(depth):
        inner = SimpleNamespace(**{field: [inner] if field == "fallbacks" else inner})
    return inner


@pytest.mark.parametrize("fields, printed", [
    pytest.param({"openai_api_key": VALUE}, HIDDEN, id="openai_api_key"),
    pytest.param({"api_key": VALUE}, HIDDEN, id="api_key"),
    pytest.param({"access_token": VALUE}, HIDDEN, id="access_token"),
    pytest.param({"client_secret": VALUE}, HIDDEN, id="client_secret"),
    pytest.param({"password": VALUE}, HIDDEN, id="password"),
    pytest.param({"apiKey": VALUE}, HIDDEN, id="camel-case"),
    pytest.param({"API_KEY": VALUE}, HIDDEN, id="upper-case"),
    pytest.param({"api_key": SecretStr(VALUE)}, HIDDEN, id="SecretStr"),
    pytest.param({"model_name": VALUE}, SHOWN, id="an-ordinary-setting"),
    pytest.param({"tiktoken_model_name": VALUE}, SHOWN, id="token-inside-a-word"),
    pytest.param({"keyring": VALUE}, SHOWN, id="key-as-a-prefix"),
    pytest.param({"api_keys": VALUE}, SHOWN, id="plural"),
    pytest.param({"api_key": ""}, SHOWN, id="empty-key"),
    pytest.param({"api_key": None}, SHOWN, id="no-key"),
])
def test_field_names_decide_what_is_secret(fields, printed, report):
    assert report(SimpleNamespace(**fields)) == printed


@pytest.mark.parametrize("field", ["llm", "bound", "runnable", "fallbacks"])
@pytest.mark.parametrize("depth, printed", [(1, HIDDEN), (4, HIDDEN), (5, SHOWN)],
                         ids=["wrapped-once", "wrapped-four-times", "nested-deeper"])
def test_wrapped_models_are_followed_a_bounded_depth(field, depth, printed, report):
    assert report(wrapped(field, SimpleNamespace(api_key=VALUE), depth)) == printed


def test_the_toolkits_model_is_read_as_well(report):
    toolkit = SimpleNamespace(llm=SimpleNamespace(password=VALUE))
    assert report(object(), toolkit) == HIDDEN


class Revealing:
    """A secret object whose value cannot be revealed."""

    def get_secret_value(self):
        raise LookupError("vault is locked")


def test_a_secret_that_cannot_be_read_stops_the_report_before_anything_is_printed(
        monkeypatch, capsys):
    monkeypatch.setattr(q, "create_sql_agent", lambda **settings: Agent(f"<agent {VALUE}>"))
    runner = q.AgentRunner.__new__(q.AgentRunner)

    # The agent's report fails at its line and is caught; the error's report fails the same
    # way in the handler, and that failure leaves the constructor.
    with pytest.raises(LookupError) as raised:
        runner.__init__(SimpleNamespace(api_key=Revealing()), None)

    assert capsys.readouterr().out == ""
    lines = [(f.name, f.lineno) for f in traceback.extract_tb(raised.value.__traceback__)
             if f.name == INIT]
    assert lines == [(INIT, 81)]
    caught = raised.value.__context__
    assert type(caught) is LookupError and runner.error is caught
    assert [(f.name, f.lineno) for f in traceback.extract_tb(caught.__traceback__)
            if f.name == INIT] == [(INIT, 76)]
    assert str(runner.agent_runner) == f"<agent {VALUE}>"


class Unprintable(Agent):
    def __init__(self, failure):
        super().__init__("")
        self.failure = failure

    def __str__(self):
        raise self.failure


def init_lines(exc):
    return [f.lineno for f in traceback.extract_tb(exc.__traceback__) if f.name == INIT]


@pytest.mark.parametrize("held", [
    pytest.param(SimpleNamespace(), id="no-secret"),
    pytest.param(SimpleNamespace(api_key=VALUE), id="a-secret"),
])
def test_an_agent_without_a_string_form_fails_the_report_at_its_line(held, monkeypatch, capsys):
    failure = LookupError(f"no text for {VALUE}")
    agent = Unprintable(failure)
    monkeypatch.setattr(q, "create_sql_agent", lambda **settings: agent)

    runner = q.AgentRunner(held, None)

    assert runner.error is failure and runner.agent_runner is agent
    assert init_lines(failure) == [76]
    # With no secret to mask, print itself asks for the string form, after writing its first
    # argument and the separator; with one, the string form is asked for before printing.
    if vars(held):
        assert capsys.readouterr().out == f"Error occurred: no text for {MASK}\n"
    else:
        assert capsys.readouterr().out == f"Agent runner instance: Error occurred: no text for {VALUE}\n"
