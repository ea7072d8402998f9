"""What AgentRunner prints never shows a secret its models hold.

The LangChain clients the module re-exports (`ChatOpenAI`, `OpenAI`) keep their API key as a
plain str, and the agent's string form, or an error's, repeats the model's settings. Each case
here builds the real agent with the real `create_sql_agent` over a real SQLDatabaseToolkit;
the models point at a loopback port where nothing listens, and nothing calls them.
"""

from __future__ import annotations

import random
import string
import urllib.parse
import warnings
from collections.abc import Mapping
from types import MappingProxyType, SimpleNamespace
from typing import Any

# The clients need the OpenAI SDK: without it this module must fail, not skip.
import httpx
import openai  # noqa: F401
import langchain_openai
import pytest
from helpers import Agent, StrRaisingAgent, module_entries, result_of, run_python
from langchain_core.load.serializable import Serializable
from langchain_core.runnables import ConfigurableField, Runnable, RunnableBranch, RunnableLambda
from pydantic import ConfigDict, SecretBytes, SecretStr
from source_lines import runner_init

# First, as a user's program would: on LangChain 1.x the module's import is what keeps
# community's notice about its own sunset quiet, and it is the first import of community here.
import quorvalentiscade as q  # isort: skip
from langchain_community.chat_models.hunyuan import ChatHunyuan  # isort: skip

# LangChain deprecates the community model classes these tests build, once per process, in
# favour of langchain_openai's; that notice is about the test's own choice of class.
pytestmark = pytest.mark.filterwarnings(
    "ignore:The class `(Chat)?OpenAI` was deprecated:DeprecationWarning")

MASK = "**********"
BASE_URL = "http://127.0.0.1:9/v1"
KEY = "sk-test-q7Xv2LmP9rTz4Wk8"
TOOLKIT_KEY = "sk-toolkit-R3nB6yHc1Fd5"
FALLBACK_KEY = "sk-fallback-J8sK2qW4eZ7"
ALTERNATIVE_KEY = "sk-alternative-T5uN3vB8"
HEADER_KEY = "sk-header-V6mQ2pX9"
GATEWAY_KEY = "sk-gateway-C4wE7rN1"
URL_PASSWORD = "sk-userinfo-L8tY3hD5"
QUOTED_PASSWORD = "sk-user'info-P2wQ7"  # RFC 3986 allows the quote unescaped in userinfo
NUMERIC_KEY = 739205814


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


def temperature_field():
    return ConfigurableField(id="temperature")


# The ways LangChain wraps a model, each of which create_sql_agent accepts as its llm; the
# toolkit, which takes only a model itself, has one of its own.
def wrapping(wrap):
    def make():
        return wrap(model(q.ChatOpenAI, KEY)), model(q.ChatOpenAI, TOOLKIT_KEY), [KEY, TOOLKIT_KEY]
    return make


def configurable_alternatives():
    llm = model(q.ChatOpenAI, KEY).configurable_alternatives(
        ConfigurableField(id="model"), default_key="chat",
        completion=model(q.OpenAI, ALTERNATIVE_KEY))
    return llm, model(q.ChatOpenAI, TOOLKIT_KEY), [KEY, ALTERNATIVE_KEY, TOOLKIT_KEY]


def nested_twice():
    # A retry around configurable fields around the model, and a fallback with its own key.
    # The fallbacks pass the error on under "input", a word the agent's prompt shows.
    llm = (model(q.ChatOpenAI, KEY).configurable_fields(temperature=temperature_field())
           .with_retry().with_fallbacks([model(q.OpenAI, FALLBACK_KEY)], exception_key="input"))
    return llm, model(q.ChatOpenAI, TOOLKIT_KEY), [KEY, FALLBACK_KEY, TOOLKIT_KEY]


def declared_secret():
    # hunyuan_secret_id is no name of a secret by its words; the class declares it one, and its
    # repr shows it in clear.
    # It declares its app id, a number, secret too.
    secret_id, app_id = "sid-M3kR8wQ1", 60913
    llm = ChatHunyuan(hunyuan_app_id=app_id, hunyuan_secret_id=secret_id, hunyuan_secret_key=KEY)
    return llm, llm, [secret_id, str(app_id)]


def routed():
    # A branch keeps its routes as a list of (condition, runnable) tuples.
    llm = RunnableBranch((lambda question: False, model(q.OpenAI, ALTERNATIVE_KEY)),
                         model(q.ChatOpenAI, KEY))
    return llm, model(q.ChatOpenAI, TOOLKIT_KEY), [ALTERNATIVE_KEY, KEY, TOOLKIT_KEY]


# Keys that gateways and compatible servers take as settings the model keeps as values, not
# in a field named like a secret: (the model, the secret texts its repr shows).
def held_as_values(make):
    def make_models():
        llm, secrets = make()
        return llm, llm, secrets
    return make_models


def partner(**settings):
    return langchain_openai.ChatOpenAI(api_key=KEY, base_url=BASE_URL, **settings)


def at_endpoint(base_url, *secrets):
    """A partner model whose endpoint is `base_url`, which its repr shows with `secrets`."""
    return held_as_values(
        lambda: (langchain_openai.ChatOpenAI(api_key=KEY, base_url=base_url), list(secrets)))


HELD_AS_VALUES = [
    pytest.param(held_as_values(lambda: (
        partner(default_headers={"Authorization": f"Bearer {HEADER_KEY}", "api-key": GATEWAY_KEY}),
        [f"Bearer {HEADER_KEY}", GATEWAY_KEY])), id="partner-default-headers"),
    pytest.param(held_as_values(lambda: (
        partner(model_kwargs={"extra_headers": {"X-Api-Key": GATEWAY_KEY}}), [GATEWAY_KEY])),
        id="partner-extra-headers-in-model-kwargs"),
    pytest.param(held_as_values(lambda: (
        partner(default_query={"api-key": GATEWAY_KEY}), [GATEWAY_KEY])),
        id="partner-default-query"),
    pytest.param(at_endpoint(f"http://reader:{URL_PASSWORD}@127.0.0.1:9/v1", URL_PASSWORD),
                 id="partner-password-in-the-endpoint"),
    pytest.param(at_endpoint(f"{BASE_URL}?api-key={GATEWAY_KEY}&region=eu", GATEWAY_KEY),
                 id="partner-key-in-the-endpoints-query"),
    pytest.param(held_as_values(lambda: (
        model(q.ChatOpenAI, KEY, default_headers={"Authorization": f"Bearer {HEADER_KEY}"}),
        [KEY, f"Bearer {HEADER_KEY}"])), id="community-default-headers"),
    # httpx and openai send a bytes header value as it is; a key of any other shape is shown
    # by its repr.
    *(pytest.param(held_as_values(lambda shape=shape: (
        partner(model_kwargs={"extra_headers": {"X-Api-Key": shape(GATEWAY_KEY)}}),
        [GATEWAY_KEY])), id=f"partner-extra-headers-{name}")
      for name, shape in [("bytes", str.encode), ("bytearray", lambda k: bytearray(k.encode())),
                          ("set", lambda k: {k}), ("frozenset", lambda k: frozenset([k]))]),
    pytest.param(held_as_values(lambda: (
        partner(default_query={"api-key": NUMERIC_KEY}), [str(NUMERIC_KEY)])),
        id="partner-default-query-int"),
    # httpx and urllib read the password to the userinfo's last "@", quotes and all.
    pytest.param(at_endpoint(f"http://reader:{QUOTED_PASSWORD}@127.0.0.1:9/v1", QUOTED_PASSWORD),
                 id="partner-quote-in-the-password"),
    # With both quotes in the URL its repr escapes this one, which the password's alone does not.
    pytest.param(at_endpoint(f'http://reader:{QUOTED_PASSWORD}@127.0.0.1:9/v1?tag="a"',
                             repr_inner(QUOTED_PASSWORD + '"')[:-1]),
                 id="partner-escaped-quote-in-the-password"),
    # A query parameter's value runs to the next "&", as urllib and httpx split the query.
    pytest.param(at_endpoint(f"{BASE_URL}?api-key={GATEWAY_KEY};{URL_PASSWORD}",
                             f"{GATEWAY_KEY};{URL_PASSWORD}"),
                 id="partner-semicolon-in-a-query-value"),
]

MODELS = [
    pytest.param(plain(q.ChatOpenAI), id="ChatOpenAI"),
    pytest.param(plain(q.OpenAI), id="OpenAI"),
    pytest.param(own_toolkit_model, id="toolkit-with-its-own-model"),
    pytest.param(with_fallbacks, id="model-with-fallbacks"),
    pytest.param(escaped_key, id="key-shown-escaped"),
    pytest.param(secret_str_token, id="SecretStr-token-echoed-in-a-header"),
    pytest.param(wrapping(lambda m: m.configurable_fields(temperature=temperature_field())),
                 id="configurable-fields"),
    pytest.param(configurable_alternatives, id="configurable-alternatives"),
    pytest.param(wrapping(lambda m: m.bind(stop=["\nObservation"])), id="bind"),
    pytest.param(wrapping(lambda m: m.with_retry(stop_after_attempt=2)), id="with-retry"),
    pytest.param(wrapping(lambda m: RunnableLambda(lambda text: text) | m), id="in-a-sequence"),
    pytest.param(nested_twice, id="nested-twice"),
    pytest.param(declared_secret, id="secret-declared-by-the-class"),
    pytest.param(routed, id="routed-by-a-branch"),
    *HELD_AS_VALUES,
]


def printed_text(capsys):
    captured = capsys.readouterr()
    assert captured.err == ""
    return captured.out


@pytest.mark.parametrize("make_models", MODELS)
def test_agent_report_masks_every_secret_and_nothing_else(make_models, database, capsys):
    llm, toolkit_llm, secrets = make_models()
    toolkit = q.SQLDatabaseToolkit(db=database, llm=toolkit_llm)

    runner = q.AgentRunner(llm, toolkit)

    printed = printed_text(capsys)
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

    printed = printed_text(capsys)
    assert runner.agent_runner is None
    assert type(runner.error) is ValueError
    unmasked = f"Error occurred: {runner.error}\n"
    shown = [s for s in secrets if s in unmasked]
    assert shown != []  # the plain report would show the toolkit model's key at least
    assert [s for s in secrets if s in printed] == []
    assert printed == masked(unmasked, *shown)


# ---- which fields hold secrets: small doubles around a double of create_sql_agent ---------


VALUE = "v4lue-W9pX"


@pytest.fixture
def report(monkeypatch, capsys):
    """report(llm, toolkit) -> what AgentRunner prints for an agent whose string form names
    VALUE twice."""
    def report(llm, toolkit=None):
        monkeypatch.setattr(q, "create_sql_agent",
                            lambda **settings: Agent(f"agent {VALUE} in {VALUE}"))
        q.AgentRunner(llm, toolkit)
        return capsys.readouterr().out
    return report


SHOWN = f"Agent runner instance: <agent {VALUE} in {VALUE}>\n"
HIDDEN = f"Agent runner instance: <agent {MASK} in {MASK}>\n"


class Part(Runnable):
    """A LangChain runnable keeping what it is given as plain instance fields."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def invoke(self, input, config=None, **kwargs):
        return input


class Holder(Serializable):
    """A serialisable LangChain object keeping another in a field no list of wrappers names."""

    kept_here: Any = None


HOLDS = {
    "runnable": lambda inner: Part(step=inner),
    "serializable": lambda inner: Holder(kept_here=inner),
    "list": lambda inner: Part(steps=[Part(), inner]),
    "tuple": lambda inner: Part(steps=(inner,)),
    "dict": lambda inner: Part(choices={"first": Part(), "second": inner}),
    "list-of-tuples": lambda inner: Part(routes=[(Part(), Part()), (Part(), inner)]),
    "dict-of-lists": lambda inner: Part(choices={"first": [], "second": [Part(), inner]}),
}


def wrapped(hold, inner, depth):
    for _ in range(depth):
        inner = HOLDS[hold](inner)
    return inner


@pytest.mark.parametrize("hold", list(HOLDS))
@pytest.mark.parametrize("depth, printed", [(1, HIDDEN), (8, HIDDEN), (9, SHOWN)],
                         ids=["wrapped-once", "wrapped-eight-times", "nested-deeper"])
def test_langchain_objects_are_followed_a_bounded_depth(hold, depth, printed, report):
    assert report(wrapped(hold, Part(api_key=VALUE), depth)) == printed


@pytest.mark.parametrize("llm, printed", [
    pytest.param(SimpleNamespace(client=SimpleNamespace(api_key=VALUE)), SHOWN,
                 id="an-object-that-is-not-langchains"),
    pytest.param(Part(step=SimpleNamespace(), more=Part(password=VALUE)), HIDDEN,
                 id="a-model-beside-an-ordinary-object"),
])
def test_only_langchain_objects_are_followed(llm, printed, report):
    assert report(llm) == printed


def test_the_toolkits_model_is_read_as_well(report):
    toolkit = SimpleNamespace(llm=Part(password=VALUE))
    assert report(object(), toolkit) == HIDDEN


class Declares(Serializable):
    """A LangChain class that declares a secret field whose name says nothing of it."""

    credentials: Any = None

    @property
    def lc_secrets(self):
        return {"credentials": "CREDENTIALS"}


class DeclaresMore(Declares):
    """Its own declaration names only its own field, as LangChain's subclasses do."""

    endpoint: Any = None

    @property
    def lc_secrets(self):
        return {"endpoint": "ENDPOINT"}


@pytest.mark.parametrize("llm, printed", [
    pytest.param(Declares(credentials=VALUE), HIDDEN, id="declared"),
    pytest.param(Declares(credentials=SecretStr(VALUE)), HIDDEN, id="declared-SecretStr"),
    pytest.param(DeclaresMore(endpoint=VALUE), HIDDEN, id="declared-by-the-subclass"),
    pytest.param(DeclaresMore(credentials=VALUE), HIDDEN, id="declared-by-a-base"),
    pytest.param(Part(step=Declares(credentials=VALUE)), HIDDEN, id="declared-on-a-wrapped-model"),
    pytest.param(Holder(kept_here=VALUE), SHOWN, id="undeclared"),
])
def test_the_secret_fields_langchain_declares_are_masked(llm, printed, report):
    assert report(llm) == printed


class CountedSecret:
    """A secret object that counts how often it is revealed."""

    def __init__(self):
        self.reveals = 0

    def get_secret_value(self):
        self.reveals += 1
        return VALUE


def test_each_object_is_inspected_once(report):
    secret = CountedSecret()
    shared = Part(api_key=secret)
    llm = Part(first=shared, rest=[shared, Part(again=shared)], loop=None)
    llm.loop = llm

    assert report(llm, SimpleNamespace(llm=shared)) == HIDDEN
    assert secret.reveals == 1


def in_containers(value, depth):
    """`value` inside `depth` containers, each held by the next: lists, tuples and dicts in turn."""
    wraps = [lambda v: [v], lambda v: (None, v), lambda v: {"next": v}]
    for level in range(depth):
        value = wraps[level % 3](value)
    return value


# Eight containers deep: a model in the eighth is followed, and a credential's dict that is
# itself the eighth is read.
NESTED = [  # (what the innermost container holds, how many containers hold it, printed)
    ("a-model", lambda: Part(api_key=VALUE), 1, HIDDEN),
    ("a-model", lambda: Part(api_key=VALUE), 8, HIDDEN),
    ("a-model", lambda: Part(api_key=VALUE), 9, SHOWN),
    ("a-credential-entry", lambda: {"api-key": VALUE}, 0, HIDDEN),
    ("a-credential-entry", lambda: {"api-key": VALUE}, 7, HIDDEN),
    ("a-credential-entry", lambda: {"api-key": VALUE}, 8, SHOWN),
]


@pytest.mark.parametrize("inner, depth, printed", [row[1:] for row in NESTED],
                         ids=[f"{row[0]}-in-{row[2]}" for row in NESTED])
def test_containers_are_followed_a_bounded_depth_of_their_own(inner, depth, printed, report):
    assert report(Part(held=in_containers(inner(), depth))) == printed


def test_each_container_is_read_once(report):
    secret = CountedSecret()
    entry = {"token": secret}
    shared = [entry, (entry,)]
    shared.append(shared)
    llm = Part(first=entry, rest=[entry, shared, {"again": shared}], more=shared)

    assert report(llm) == HIDDEN
    assert secret.reveals == 1


# ---- secrets kept as values: credential entries and URLs -----------------------------------


CREDENTIAL_KEYS = ["Authorization", "proxy-authorization", "PROXY_AUTHORIZATION", "Cookie",
                   "X-Api-Key", "api_key", "APIKEY", "x-auth-token", "X-Auth", "client-secret",
                   "DB_PASSWORD", "passwd", "X-Goog-Credential", "credentials",
                   "X-Amz-Signature", "accessToken", "Private-Key"]
ORDINARY_KEYS = ["Accept", "User-Agent", "model", "X-Request-Id", "timeout", "Content-Type",
                 "region"]


@pytest.mark.parametrize("key, printed", [*((k, HIDDEN) for k in CREDENTIAL_KEYS),
                                          *((k, SHOWN) for k in ORDINARY_KEYS)])
def test_the_value_of_an_entry_whose_key_names_a_credential_is_masked(key, printed, report):
    settings = {"headers": {key: VALUE}}

    assert report(Part(settings=settings)) == printed
    assert settings == {"headers": {key: VALUE}}  # the model keeps its value


class ShownAs:
    """A value of no shape the search knows, whose repr is its text."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


@pytest.mark.parametrize("value", [
    pytest.param(VALUE, id="str"),
    pytest.param(SecretStr(VALUE), id="SecretStr"),
    pytest.param([VALUE], id="a-list-of-str"),
    pytest.param(("reader", VALUE), id="a-pair-of-str"),
    pytest.param({"scheme": VALUE}, id="a-dict-of-str"),
    pytest.param(VALUE.encode(), id="bytes"),
    pytest.param(bytearray(VALUE.encode()), id="bytearray"),
    pytest.param({VALUE}, id="a-set-of-str"),
    pytest.param(frozenset([VALUE.encode()]), id="a-frozenset-of-bytes"),
    pytest.param(SecretBytes(VALUE.encode()), id="SecretBytes"),
    pytest.param(ShownAs(VALUE), id="an-object-shown-by-its-repr"),
])
def test_every_text_an_entry_naming_a_credential_holds_is_masked(value, report):
    assert report(Part(settings={"auth": value})) == HIDDEN


@pytest.mark.parametrize("value, label, printed", [
    pytest.param(7, "app 7, at 127.0.0.1:7007 v1.7 7.5 x7 7_ (7). 7", f"app {MASK}, at "
                 f"127.0.0.1:7007 v1.7 7.5 x7 7_ ({MASK}). {MASK}", id="an-int"),
    pytest.param(0.5, "at 0.5, not 10.5 or 0.55", f"at {MASK}, not 10.5 or 0.55", id="a-float"),
    pytest.param(True, "auth True", "auth True", id="a-bool"),
    pytest.param(None, "auth None", "auth None", id="None"),
])
def test_a_number_is_masked_where_it_stands_alone(value, label, printed, monkeypatch, capsys):
    monkeypatch.setattr(q, "create_sql_agent", lambda **settings: Agent(label))

    q.AgentRunner(Part(settings={"X-Api-Key": value}), None)

    assert printed_text(capsys) == f"Agent runner instance: <{printed}>\n"


# A number is a credential's under a key whose last word names a secret, and a count or a
# limit under one that only holds a credential's word (a model's profile: "max_input_tokens").
@pytest.mark.parametrize("key, printed", [
    ("api-key", f"id {MASK}"), ("X-Api-Key", f"id {MASK}"), ("access_token", f"id {MASK}"),
    ("max_input_tokens", "id 16385"), ("auth_retries", "id 16385"), ("max-keys", "id 16385"),
])
def test_which_keys_make_a_number_a_credential(key, printed, monkeypatch, capsys):
    monkeypatch.setattr(q, "create_sql_agent", lambda **settings: Agent("id 16385"))

    q.AgentRunner(Part(settings={key: 16385}), None)

    assert printed_text(capsys) == f"Agent runner instance: <{printed}>\n"


def test_a_composition_classes_entries_are_data_keys(report):
    # configurable_fields keeps its ConfigurableField specs under the model's field names: the
    # spec's texts are the field's id and name, no secret.
    llm = model(q.ChatOpenAI, KEY).configurable_fields(
        openai_api_key=ConfigurableField(id=VALUE, name="OpenAI key"))
    assert report(llm) == SHOWN


URLS = [  # (a text holding a URL, whether VALUE in it is a secret)
    (f"https://reader:{VALUE}@gateway.example/v1", True),
    (f"https://reader:{VALUE}@gateway.example", True),
    (f"mysql+pymysql://reader:{VALUE}@127.0.0.1:3306/shop", True),
    (f"https://gateway.example/v1?api-key={VALUE}", True),
    (f"https://gateway.example/v1?region=eu&Access_Token={VALUE}#top", True),
    (f"https://storage.example/blob?X-Amz-Signature={VALUE}&X-Amz-Date=20261219", True),
    (f"through the proxy http://user:{VALUE}@proxy.example:8080 only", True),
    (f"https://gateway.example/v1?model={VALUE}", False),
    (f"https://{VALUE}.example/v1", False),
    (f"https://gateway.example/{VALUE}?api-key=", False),
    # Read as urllib and httpx read them: the userinfo runs to the last "@" before the path,
    # and a parameter's name is percent-decoded.
    (f"https://it's:{VALUE}@gateway.example/v1", True),
    (f"https://gateway.example/v1?note=it's&api-key={VALUE}", True),
    (f"https://gateway.example/v1?%74oken={VALUE}", True),
]


@pytest.mark.parametrize("text, secret", URLS, ids=[text for text, _ in URLS])
@pytest.mark.parametrize("hold", [
    pytest.param(lambda text: Part(endpoint=text), id="in-a-field"),
    pytest.param(lambda text: Part(settings={"proxies": [text]}), id="in-a-container"),
])
def test_the_secrets_of_a_url_held_as_a_string_are_masked(text, secret, hold, report):
    assert report(hold(text)) == (HIDDEN if secret else SHOWN)


# What RFC 3986 allows unescaped in a URL's userinfo and query, and escapes, mixed at random:
# the credentials urllib and httpx read out of such URLs must be masked where the URL is shown,
# alone or quoted inside a longer text, and nothing else of the URL.
USERINFO_PIECES = [*string.ascii_letters, *string.digits, *"-._~!$&'()*+,;=:@", "%41", "%3B"]
QUERY_PIECES = [*string.ascii_letters, *string.digits, *"-._~!$'()*+,;=:@/?", "%26", "%23"]
CREDENTIAL_PARAMETERS = ["api-key", "Access_Token", "X-Amz-Signature", "%74oken", "pass%77ord"]


def random_urls(count):
    rng = random.Random(20270104)

    def text(pieces):
        return "".join(rng.choice(pieces) for _ in range(rng.randint(10, 16)))
    return [f"https://reader:{text(USERINFO_PIECES)}@gateway.example/v1?region=eu&"
            f"{rng.choice(CREDENTIAL_PARAMETERS)}={text(QUERY_PIECES)}&n=1" for _ in range(count)]


def parsed_credentials(url):
    """The password and credential parameter's value urllib reads, as they stand in the URL,
    after checking that httpx reads the same."""
    split = urllib.parse.urlsplit(url)
    parameters = [part.partition("=") for part in split.query.split("&")]
    secret = next(value for name, _, value in parameters
                  if urllib.parse.unquote_plus(name) not in ("region", "n"))
    read = httpx.URL(url)
    assert urllib.parse.unquote(split.password) == read.password
    assert urllib.parse.unquote_plus(secret) in read.params.values()
    return [split.password, secret]


@pytest.mark.parametrize("shown", [
    pytest.param(lambda url: url, id="alone"),
    pytest.param(lambda url: f"cannot reach '{url}' now", id="quoted-in-a-message"),
])
def test_the_credentials_url_parsers_read_are_masked(shown, monkeypatch, capsys):
    for url in random_urls(200):
        credentials = parsed_credentials(url)
        monkeypatch.setattr(q, "create_sql_agent", lambda **settings: Agent(shown(url)))

        q.AgentRunner(Part(endpoint=shown(url)), None)

        printed = printed_text(capsys)
        assert [c for c in credentials if c in printed] == [], url
        assert "//reader:" in printed and "@gateway.example/v1?region=eu&" in printed, url


# ---- secrets declared through any mapping, and pydantic's extra fields -------------------------


class Declaration(Mapping):
    """A mapping that is not a dict."""

    def __init__(self, names):
        self.names = dict.fromkeys(names, "SECRET")

    def __getitem__(self, name):
        return self.names[name]

    def __iter__(self):
        return iter(self.names)

    def __len__(self):
        return len(self.names)


class DeclaresThrough(Serializable):
    credentials: Any = None
    declaration: Any = None

    @property
    def lc_secrets(self):
        return self.declaration


@pytest.mark.parametrize("declaration", [
    pytest.param(MappingProxyType({"credentials": "CREDENTIALS"}), id="mappingproxy"),
    pytest.param(Declaration(["credentials"]), id="a-Mapping"),
])
def test_a_declaration_may_be_any_mapping(declaration, report):
    assert report(DeclaresThrough(credentials=VALUE, declaration=declaration)) == HIDDEN


class Open(Serializable):
    """A LangChain class that keeps undeclared settings as pydantic extra fields."""

    model_config = ConfigDict(extra="allow")


class OpenDeclares(Open):
    @property
    def lc_secrets(self):
        return {"service_id": "SERVICE_ID"}


class Settings(Part):
    """A runnable whose unknown attributes raise an error of its own."""

    def __getattr__(self, name):
        raise KeyError(name)


@pytest.mark.parametrize("llm, printed", [
    pytest.param(lambda: Open(service_token=VALUE), HIDDEN, id="named-a-secret"),
    pytest.param(lambda: Open(service_token=SecretStr(VALUE)), HIDDEN, id="a-SecretStr"),
    pytest.param(lambda: OpenDeclares(service_id=VALUE), HIDDEN, id="declared"),
    pytest.param(lambda: Open(headers={"X-Api-Key": VALUE}), HIDDEN, id="a-credential-entry"),
    pytest.param(lambda: Open(inner=Part(api_key=VALUE)), HIDDEN, id="keeping-a-model"),
    pytest.param(lambda: Open(note=VALUE), SHOWN, id="an-ordinary-setting"),
    pytest.param(lambda: Settings(api_key=VALUE), HIDDEN, id="no-pydantic-model"),
])
def test_pydantic_extra_fields_are_searched(llm, printed, report):
    assert report(llm()) == printed


# ---- classes whose dicts run code when they are read -----------------------------------------


class CollidingKey:
    """A class-dict key that is not a str and whose hash is that of "__module__": a lookup of
    "__module__" in the dict compares it, which runs `action` once armed."""

    def __init__(self):
        self.action = None
        self.calls = 0

    def __hash__(self):
        return hash("__module__")

    def __eq__(self, other):
        action, self.action = self.action, None
        if action is None:
            return NotImplemented
        self.calls += 1
        return action()


COLLIDING = CollidingKey()


class Planting(type):
    @classmethod
    def __prepare__(mcls, name, bases, **settings):
        return {COLLIDING: None}


# A long MRO: a tuple of 20 or more items is freed to the allocator when it goes, not kept
# for reuse, so that reading it afterwards reads freed memory.
Ancestors = [object]
for _ in range(24):
    Ancestors.append(type("Ancestor", (Ancestors[-1],), {}))


class Elsewhere:
    pass


# 3.13 warns of the non-str key it is made with, which is the point here.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)

    class Haunted(Ancestors[-1], metaclass=Planting):
        """Its dict holds COLLIDING, and its name is that of a LangChain class: the search
        reads where it was defined."""


Haunted.__name__ = "Runnable"


# The key is a secret object: revealing it calls Python code, which a pending error would
# make fail.
def keeping_a_key(haunted):
    haunted.api_key = SecretStr(VALUE)
    return haunted


def rebase():
    # Dropping its MRO frees the tuple a walk of it may be reading.
    Haunted.__bases__ = (Elsewhere,) if Haunted.__bases__ != (Elsewhere,) else (Ancestors[-1],)
    return False


def refuse():
    raise LookupError("no comparison here")


@pytest.mark.parametrize("action", [rebase, refuse], ids=["drops-the-mro", "raises"])
@pytest.mark.parametrize("place", [
    pytest.param(keeping_a_key, id="the-model"),
    pytest.param(lambda haunted: Part(step=haunted, api_key=SecretStr(VALUE)), id="a-field-value"),
    pytest.param(lambda haunted: Part(items=[haunted], api_key=SecretStr(VALUE)),
                 id="in-a-container"),
])
def test_a_class_dict_that_runs_code_when_read(action, place, report):
    llm = place(Haunted())
    calls = COLLIDING.calls
    COLLIDING.action = action

    assert report(llm) == HIDDEN
    assert COLLIDING.calls == calls + 1  # the search read the class dict
    COLLIDING.action = None
    if Haunted.__bases__ == (Elsewhere,):
        rebase()


# ---- a report never fails where the body did not ---------------------------------------------


ATTRIBUTES = ["llm", "toolkit", "verbose", "agent_type", "agent_runner"]
BODY_READS = ["llm", "toolkit", "verbose", "agent_type", "agent_runner", "agent_runner"]


def runner_class(failing, nth_read, reads):
    """An AgentRunner whose five attributes are properties that log each read; the nth read of
    `failing` raises, and names VALUE in its message."""
    def attribute(name):
        def get(self):
            reads.append(name)
            if name == failing and reads.count(name) == nth_read:
                raise LookupError(f"cannot read {name} near {VALUE}")
            return self.__dict__["values"][name]

        def put(self, value):
            self.__dict__.setdefault("values", {})[name] = value
        return property(get, put)
    return type("Runner", (q.AgentRunner,), {name: attribute(name) for name in ATTRIBUTES})


# (attribute, the read of it that fails, the entry of the line that read is on, or None when
# the body reads it fewer times and the agent is reported)
FAILING_READS = [
    ("llm", 1, runner_init.keyword_llm), ("llm", 2, None),
    ("toolkit", 1, runner_init.keyword_toolkit), ("toolkit", 2, None),
    ("verbose", 1, runner_init.keyword_verbose), ("verbose", 2, None),
    ("agent_type", 1, runner_init.keyword_agent_type), ("agent_type", 2, None),
    ("agent_runner", 1, runner_init.none_test), ("agent_runner", 2, runner_init.print_agent),
    ("agent_runner", 3, None),
]

HOLDERS = {  # where the secret is: (llm, toolkit)
    "no-secret": lambda: (SimpleNamespace(), SimpleNamespace()),
    "secret-in-the-model": lambda: (SimpleNamespace(api_key=VALUE), SimpleNamespace()),
    "secret-in-the-toolkit": lambda: (SimpleNamespace(), SimpleNamespace(password=VALUE)),
}


@pytest.mark.parametrize("holder", list(HOLDERS))
@pytest.mark.parametrize("failing, nth_read, entry", FAILING_READS,
                         ids=[f"{a}-read-{n}" for a, n, _ in FAILING_READS])
def test_a_failing_read_is_reported_and_read_no_further(failing, nth_read, entry, holder,
                                                         monkeypatch, capsys):
    monkeypatch.setattr(q, "create_sql_agent",
                        lambda **settings: Agent(f"agent {VALUE} in {VALUE}"))
    llm, toolkit = HOLDERS[holder]()
    reads = []

    runner = runner_class(failing, nth_read, reads)(llm, toolkit)

    shown = MASK if holder != "no-secret" else VALUE
    if entry is None:
        assert runner.error is None
        assert reads == BODY_READS
        assert printed_text(capsys) == f"Agent runner instance: <agent {shown} in {shown}>\n"
    else:
        assert type(runner.error) is LookupError and module_entries(runner.error) == [entry]
        assert reads == BODY_READS[:BODY_READS.index(failing) + nth_read]
        assert printed_text(capsys) == f"Error occurred: cannot read {failing} near {shown}\n"


def test_the_report_looks_at_the_models_the_agent_was_built_from(monkeypatch, capsys):
    class Wrapping(q.AgentRunner):
        """Reads its model back wrapped, with a key the argument does not hold."""

        llm = property(lambda self: Part(step=self.__dict__["given"], api_key=VALUE),
                       lambda self, value: self.__dict__.update(given=value))
    monkeypatch.setattr(q, "create_sql_agent",
                        lambda **settings: Agent(f"agent {settings['llm'].api_key}"))

    Wrapping(SimpleNamespace(), None)

    assert printed_text(capsys) == f"Agent runner instance: <agent {MASK}>\n"


# ---- models that cannot be inspected -------------------------------------------------------


class Revealing:
    """A secret object whose value cannot be revealed."""

    def __init__(self, failure):
        self.failure = failure

    def get_secret_value(self):
        raise self.failure


class WithoutFields:
    """An object whose instance dict cannot be read."""

    @property
    def __dict__(self):
        raise LookupError("no fields")


class UndeclaredSecrets(Declares):
    @property
    def lc_secrets(self):
        raise LookupError("no declaration")


class Unreadable(Declaration):
    """A mapping whose names cannot be read."""

    def __init__(self):
        super().__init__([])

    def keys(self):
        raise LookupError("sealed")


OTHER_SECRET = "0ther-S7cQ"

# (llm, toolkit): the llm cannot be inspected, and OTHER_SECRET is held by another model
UNINSPECTABLE = [
    pytest.param(lambda: (Part(api_key=Revealing(LookupError("vault is locked"))),
                          SimpleNamespace(token=OTHER_SECRET)),
                 id="a-secret-that-cannot-be-revealed"),
    pytest.param(lambda: (WithoutFields(), SimpleNamespace(token=OTHER_SECRET)),
                 id="fields-that-cannot-be-read"),
    pytest.param(lambda: (UndeclaredSecrets(), SimpleNamespace(token=OTHER_SECRET)),
                 id="a-declaration-that-cannot-be-read"),
    pytest.param(lambda: (DeclaresThrough(credentials=VALUE, declaration=Unreadable()),
                          SimpleNamespace(token=OTHER_SECRET)),
                 id="a-declaration-whose-names-cannot-be-read"),
    pytest.param(lambda: (Part(api_key=Revealing(ValueError()), step=Part(token=OTHER_SECRET)),
                          None),
                 id="the-model-it-wraps"),
]


@pytest.mark.parametrize("make_models", UNINSPECTABLE)
def test_a_model_that_cannot_be_inspected_yields_no_secret(make_models, monkeypatch, capsys):
    monkeypatch.setattr(q, "create_sql_agent",
                        lambda **settings: Agent(f"agent {VALUE} for {OTHER_SECRET}"))

    runner = q.AgentRunner(*make_models())

    assert runner.error is None
    assert printed_text(capsys) == f"Agent runner instance: <agent {VALUE} for {MASK}>\n"


class InterruptedDeclaration(Declaration):
    def __init__(self):
        super().__init__([])

    def keys(self):
        raise KeyboardInterrupt


def agent_or_refusal(**settings):
    """create_sql_agent's double: an agent whose string form names VALUE, or, given an agent
    type, LangChain's refusal of it."""
    if settings["agent_type"] is not None:
        raise ValueError(f"unknown agent type {settings['agent_type']}")
    return Agent(f"agent {VALUE}")


INTERRUPTING = {  # models whose inspection is interrupted
    "revealing-a-field": lambda: Part(api_key=Revealing(KeyboardInterrupt())),
    "revealing-a-credential-entry": lambda: Part(
        settings={"headers": {"X-Api-Key": Revealing(KeyboardInterrupt())}}),
    "reading-a-declaration": lambda: DeclaresThrough(declaration=InterruptedDeclaration()),
}


@pytest.mark.parametrize("interrupting", list(INTERRUPTING))
@pytest.mark.parametrize("agent_type, entry", [
    pytest.param(None, runner_init.print_agent, id="agent-report"),
    pytest.param("an-agent-type-LangChain-refuses", runner_init.print_error, id="error-report"),
])
def test_an_interrupt_while_a_model_is_inspected_ends_the_report_at_its_line(
        agent_type, entry, interrupting, monkeypatch, capsys):
    monkeypatch.setattr(q, "create_sql_agent", agent_or_refusal)
    runner = q.AgentRunner.__new__(q.AgentRunner)

    with pytest.raises(KeyboardInterrupt) as raised:
        runner.__init__(INTERRUPTING[interrupting](), None, True, agent_type)

    assert printed_text(capsys) == ""
    assert module_entries(raised.value) == [entry]
    assert runner.error is (None if entry == runner_init.print_agent else raised.value.__context__)
    if entry == runner_init.print_error:
        assert type(runner.error) is ValueError
        assert module_entries(runner.error) == [runner_init.create_agent]


@pytest.mark.parametrize("held", [
    pytest.param(SimpleNamespace(), id="no-secret"),
    pytest.param(SimpleNamespace(api_key=VALUE), id="a-secret"),
])
def test_an_agent_without_a_string_form_fails_the_report_at_its_line(held, monkeypatch, capsys):
    failure = LookupError(f"no text for {VALUE}")
    agent = StrRaisingAgent(failure)
    monkeypatch.setattr(q, "create_sql_agent", lambda **settings: agent)

    runner = q.AgentRunner(held, None)

    assert runner.error is failure and runner.agent_runner is agent
    assert module_entries(failure) == [runner_init.print_agent]
    # With no secret to mask, print itself asks for the string form, after writing its first
    # argument and the separator; with one, the string form is asked for before printing.
    if vars(held):
        assert capsys.readouterr().out == f"Error occurred: no text for {MASK}\n"
    else:
        assert capsys.readouterr().out == f"Agent runner instance: Error occurred: no text for {VALUE}\n"


# ---- a search that cannot finish prints nothing of the report --------------------------------


@pytest.mark.parametrize("failure", [MemoryError, RecursionError])
@pytest.mark.parametrize("agent_type", [
    pytest.param(None, id="agent-report"),
    pytest.param("an-agent-type-LangChain-refuses", id="error-report"),
])
def test_a_search_the_interpreter_cannot_finish_prints_nothing(agent_type, failure, monkeypatch,
                                                                capsys):
    # Raised in the model's code, or met by the search's own allocations or calls there: the
    # two cannot be told apart, so neither counts as the model's own error.
    monkeypatch.setattr(q, "create_sql_agent", agent_or_refusal)
    runner = q.AgentRunner.__new__(q.AgentRunner)

    with pytest.raises(failure) as raised:
        runner.__init__(Part(api_key=Revealing(failure), token=VALUE), None, True, agent_type)

    assert printed_text(capsys) == ""
    # The agent report's failure is caught as the step's error, whose report fails in turn.
    assert module_entries(raised.value) == [runner_init.print_error]
    assert type(runner.error) is (failure if agent_type is None else ValueError)
    assert runner.error is not raised.value


# Runs in a fresh interpreter: round k makes the (k+1)-th allocation after the agent is built
# fail, and only that one, so that the rounds move one failure through the report: the search,
# the masking and the print. A round whose failure is still to come once the step is done has
# gone past the step's last allocation, and ends the sweep.
FAILING_ALLOCATIONS = """
import io, json, sys, _testcapi
import langchain_openai
import quorvalentiscade as q
from helpers import Agent

KEY, HEADER_KEY, PASSWORD = {secrets!r}
BASE_URL = f"http://reader:{{PASSWORD}}@127.0.0.1:9/v1"
llm = {model}
toolkit = q.SQLDatabaseToolkit(db=q.SQLDatabase.from_uri("sqlite://"), llm=llm)
shown = repr(llm)
FAIL_AT = [0]

def create_sql_agent(**settings):
    _testcapi.set_nomemory(FAIL_AT[0], FAIL_AT[0] + 1)
    if {agent_report!r}:
        return Agent(shown)
    raise ValueError(shown)

def failure_to_come():
    try:
        for _ in range(1000):
            object()
    except MemoryError:
        return True
    return False

q.create_sql_agent = create_sql_agent
stdout = sys.stdout
rounds = []
while len(rounds) < {most}:
    FAIL_AT[0] = len(rounds)
    runner = q.AgentRunner.__new__(q.AgentRunner)
    sys.stdout = out = io.StringIO()
    try:
        runner.__init__(llm, toolkit)
    except BaseException as exc:
        raised = exc
    else:
        raised = None
    try:
        past_the_step = failure_to_come()
    except MemoryError:
        past_the_step = True
    _testcapi.remove_mem_hooks()
    sys.stdout = stdout
    error = getattr(runner, "error", None)
    rounds.append(dict(printed=out.getvalue(), past_the_step=past_the_step,
                       raised=type(raised).__name__ if raised else None,
                       error=type(error).__name__ if error else None))
    if past_the_step:
        break
print(json.dumps(rounds))
"""


# The report is the model's repr, made before the sweep: a repr of LangChain's agent under a
# failing allocation crashes CPython 3.12 itself (making a generator function in pydantic's
# repr), with or without this module.
@pytest.mark.fresh_process
@pytest.mark.parametrize("model", [
    pytest.param('q.ChatOpenAI(openai_api_key=KEY, openai_api_base=BASE_URL, '
                 'default_headers={"X-Api-Key": HEADER_KEY})', id="community-ChatOpenAI"),
    pytest.param('langchain_openai.ChatOpenAI(api_key=KEY, base_url=BASE_URL, '
                 'model_kwargs={"extra_headers": {"X-Api-Key": HEADER_KEY.encode()}})',
                 id="partner-ChatOpenAI"),  # its key a SecretStr, revealed by its code
])
@pytest.mark.parametrize("agent_report", [True, False], ids=["agent-report", "error-report"])
def test_an_allocation_that_fails_anywhere_in_the_report_never_shows_a_secret(agent_report,
                                                                               model):
    testcapi = pytest.importorskip(
        "_testcapi", reason="this interpreter has no _testcapi, whose hooks fail allocations")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi cannot fail allocations (no set_nomemory)")
    secrets = [KEY, HEADER_KEY, URL_PASSWORD]
    rounds = result_of(run_python(
        FAILING_ALLOCATIONS.format(secrets=secrets, model=model, agent_report=agent_report,
                                   most=50_000),
        env={"PYTHONWARNINGS": "ignore"}, timeout=600))

    assert [k for k, r in enumerate(rounds) if any(s in r["printed"] for s in secrets)] == []
    assert rounds[-1]["past_the_step"]
    # The last round failed nothing of the step, which printed its report masked.
    assert rounds[-1]["raised"] is None and MASK in rounds[-1]["printed"]
    # Some rounds failed the search itself, which ends the step as its other failures do.
    assert "MemoryError" in {r["error"] if agent_report else r["raised"] for r in rounds}
