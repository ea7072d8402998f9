"""The model path over HTTP: the real OpenAI clients, driven by AgentRunner's real agent, talk
to a small OpenAI-compatible server of the test's own on 127.0.0.1 (openai_server.py), and the
agent queries the private MariaDB or MySQL server. The model server reads the query's result out
of the prompt, so the answer can only be right if the query really ran.
"""
from __future__ import annotations

import asyncio
import contextlib
import io
import json

import httpx
import langchain_openai
import openai
import pydantic
import pytest

import quorvalentiscade as q
from langchain_line import LINE
from openai_server import QUERY, UNFORMATTED, FakeOpenAIServer

QUESTION = "How many customers are there?"


def community_chat(url, **settings):
    return q.ChatOpenAI(model="fake-chat", openai_api_base=url, openai_api_key="test-key",
                        **settings)


def community_completions(url, **settings):
    return q.OpenAI(model_name="fake-instruct", openai_api_base=url, openai_api_key="test-key",
                    **settings)


def partner_chat(url, **settings):
    return langchain_openai.ChatOpenAI(model="fake-chat", base_url=url, api_key="test-key",
                                       **settings)


# LangChain deprecates its community classes in favour of langchain_openai's (a notice about
# the user's own choice of class, given once per process), and the community chat client reads
# the openai package's replies through pydantic's deprecated dict().
COMMUNITY_NOTICES = [
    pytest.mark.filterwarnings(
        "ignore:The class `(Chat)?OpenAI` was deprecated:DeprecationWarning"),
    pytest.mark.filterwarnings("ignore:The `dict` method is deprecated:DeprecationWarning"),
]
# openai 3 (which langchain-openai 1.x admits) marks its legacy completions endpoint, the one
# the community OpenAI class calls, with a bare "deprecated".
COMPLETIONS_NOTICE = pytest.mark.filterwarnings("ignore:deprecated$:DeprecationWarning")
CLIENTS = [
    # make(url, **settings), endpoint, the name of its timeout setting, whether the agent's
    # requests stream: LangChain 1.x's chat models stream only when asked to, which the
    # community class is not by the agent
    pytest.param(community_chat, "/v1/chat/completions", "request_timeout", LINE == "0.3",
                 marks=COMMUNITY_NOTICES, id="q.ChatOpenAI"),
    pytest.param(community_completions, "/v1/completions", "request_timeout", True,
                 marks=[*COMMUNITY_NOTICES, COMPLETIONS_NOTICE], id="q.OpenAI"),
    pytest.param(partner_chat, "/v1/chat/completions", "timeout", True,
                 id="langchain_openai.ChatOpenAI"),
]


# What makes each client send its async requests through an httpx client the test owns, so that
# the test closes it inside the event loop it ran in: langchain_openai's class takes the httpx
# client; the community classes take the openai resource they call.
def community_async_chat(url, http):
    return {"async_client": openai.AsyncOpenAI(base_url=url, api_key="test-key", max_retries=0,
                                               http_client=http).chat.completions}


def community_async_completions(url, http):
    return {"async_client": openai.AsyncOpenAI(base_url=url, api_key="test-key", max_retries=0,
                                               http_client=http).completions}


ASYNC_HTTP = {
    community_chat: community_async_chat,
    community_completions: community_async_completions,
    partner_chat: lambda url, http: {"http_async_client": http},
}


@pytest.fixture
def reader_db(server):
    connector = q.DatabaseConnector(server.reader_user, server.reader_password,
                                    f"{server.host}:{server.port}", server.database)
    db = connector.getdbinstance()
    assert connector.connection_status["message"] is None
    return db


@pytest.fixture
def model_server():
    with FakeOpenAIServer() as running:
        yield running


def build_runner(model, db, **options):
    with contextlib.redirect_stdout(io.StringIO()) as report:
        runner = q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False,
                               **options)
    assert runner.error is None, report.getvalue()
    return runner


@pytest.mark.parametrize(("make", "endpoint", "timeout_name", "streams"), CLIENTS)
def test_agent_answers_from_the_query_it_ran(make, endpoint, timeout_name, streams, model_server,
                                             reader_db):
    model = make(model_server.base_url, max_retries=0, **{timeout_name: 30})
    runner = build_runner(model, reader_db)

    assert runner.run(QUESTION) == "There are 4 customers."

    assert [r["path"] for r in model_server.requests] == [endpoint, endpoint]
    assert [r["body"]["stream"] for r in model_server.requests] == [streams, streams]
    first, second = (str(r["body"]) for r in model_server.requests)
    assert QUESTION in first and "\nObservation: [" not in first
    assert f"Action Input: {QUERY}" in second and "Observation: [(4,)]" in second


def test_plain_json_answers_are_read_too(model_server):
    # Outside the agent, invoke() asks without streaming.
    model = partner_chat(model_server.base_url, max_retries=0, timeout=30)
    reply = model.invoke(f"\nQuestion: {QUESTION}\nThought:")
    assert model_server.requests[0]["body"].get("stream") in (None, False)
    assert reply.content == (
        f"I should count the customers.\nAction: sql_db_query\nAction Input: {QUERY}")


FAILURES = [
    # model server mode, what run() raises, text it contains when streaming and when not
    pytest.param("error", openai.InternalServerError,
                 ("the fake model server failed on purpose",) * 2, id="http-500"),
    # what the agent makes of a body that is neither an event stream nor JSON
    pytest.param("malformed", ValueError, ("No generation chunks were returned", "Expecting value"),
                 id="malformed-body"),
]


@pytest.mark.parametrize(("mode", "exception", "texts"), FAILURES)
@pytest.mark.parametrize(("make", "endpoint", "timeout_name", "streams"), CLIENTS)
def test_a_failing_server_ends_the_run_and_the_runner_answers_afterwards(
        make, endpoint, timeout_name, streams, mode, exception, texts, model_server, reader_db):
    model = make(model_server.base_url, max_retries=0, **{timeout_name: 30})
    runner = build_runner(model, reader_db)
    model_server.mode = mode
    with pytest.raises(exception, match=texts[0] if streams else texts[1]):
        runner.run(QUESTION)
    assert len(model_server.requests) == 1  # max_retries=0: no second attempt

    model_server.mode = "agent"
    assert runner.run(QUESTION) == "There are 4 customers."


@pytest.mark.parametrize(("make", "endpoint", "timeout_name", "streams"), CLIENTS)
def test_a_timeout_on_the_model_ends_a_run_the_server_never_answers(
        make, endpoint, timeout_name, streams, model_server, reader_db):
    model = make(model_server.base_url, max_retries=0, **{timeout_name: 1.5})
    runner = build_runner(model, reader_db)
    model_server.mode = "hang"
    with pytest.raises(openai.APITimeoutError):
        runner.run(QUESTION)
    assert [r["path"] for r in model_server.requests] == [endpoint]


# The tool-calling agent types through the chat clients.
TOOL_CLIENTS = [
    pytest.param(partner_chat, "tool-calling", id="langchain_openai.ChatOpenAI-tool-calling"),
    pytest.param(partner_chat, "openai-tools", id="langchain_openai.ChatOpenAI-openai-tools"),
    pytest.param(community_chat, "openai-tools", marks=COMMUNITY_NOTICES,
                 id="q.ChatOpenAI-openai-tools"),
]


def assert_counted(answer, steps):
    """The Answer of the model server's two steps, after the `steps` it recorded."""
    assert (answer.text, answer.sql, answer.columns, answer.rows, answer.stopped) == (
        "There are 4 customers.", QUERY, ("COUNT(*)",), ((4,),), "final-answer")
    assert [(s.tool, s.input, s.status) for s in answer.steps] == steps


@pytest.mark.parametrize(("make", "endpoint", "timeout_name", "streams"), CLIENTS)
def test_ask_over_http_sends_an_unformatted_reply_back_and_answers(
        make, endpoint, timeout_name, streams, model_server, reader_db):
    runner = build_runner(make(model_server.base_url, max_retries=0, **{timeout_name: 30}),
                          reader_db)
    model_server.unformatted = 1
    answer = runner.ask(QUESTION)
    unformatted = answer.steps[0].observation
    assert unformatted.startswith("Invalid Format: Missing 'Action:'")
    assert_counted(answer, [("_Exception", UNFORMATTED, "parse-error"),
                            ("sql_db_query", QUERY, "ok")])
    assert [r["path"] for r in model_server.requests] == [endpoint] * 3


def tool_client(make, url):
    return (make(url, max_retries=0, timeout=30) if make is partner_chat
            else make(url, max_retries=0, request_timeout=30))


@pytest.mark.parametrize(("make", "agent_type"), TOOL_CLIENTS)
def test_tool_calling_agents_over_http_answer_with_the_statement(make, agent_type, model_server,
                                                                 reader_db):
    runner = build_runner(tool_client(make, model_server.base_url), reader_db,
                          agent_type=agent_type)
    assert_counted(runner.ask(QUESTION), [("sql_db_query", {"query": QUERY}, "ok")])
    assert all(r["body"].get("tools") for r in model_server.requests)


@pytest.mark.parametrize(("make", "agent_type"), TOOL_CLIENTS)
def test_tool_call_arguments_the_tool_refuses_go_back_to_the_model(make, agent_type, model_server,
                                                                   reader_db):
    # JSON, but not what the tool takes: ask() sends the tool's refusal back, and the model's
    # next call is answered. run() raises the tool's ValidationError, as LangChain does.
    runner = build_runner(tool_client(make, model_server.base_url), reader_db,
                          agent_type=agent_type)
    wrong = {"sql": QUERY}
    model_server.unformatted_arguments = json.dumps(wrong)
    model_server.unformatted = 1
    answer = runner.ask(QUESTION)
    assert_counted(answer, [("sql_db_query", wrong, "parse-error"),
                            ("sql_db_query", {"query": QUERY}, "ok")])
    assert answer.steps[0].observation.startswith(
        "The tool call's arguments do not fit the tool: 1 validation error")
    model_server.unformatted = 1
    with pytest.raises(pydantic.ValidationError):
        runner.run(QUESTION)


@pytest.mark.parametrize(("make", "agent_type"), TOOL_CLIENTS)
def test_tool_call_arguments_that_are_not_json_are_a_parse_error(make, agent_type, model_server,
                                                                 reader_db):
    runner = build_runner(tool_client(make, model_server.base_url), reader_db,
                          agent_type=agent_type)
    model_server.unformatted = 1
    answer = runner.ask(QUESTION)
    if LINE == "0.3" or make is not partner_chat:
        # The client keeps the raw tool calls beside the parsed ones, where LangChain's parser
        # finds the call it cannot read and refuses the reply; ask() sends it back.
        assert answer.steps[0].observation == "Invalid or incomplete response"
        assert_counted(answer, [("_Exception", answer.steps[0].input, "parse-error"),
                                ("sql_db_query", {"query": QUERY}, "ok")])
    else:
        # langchain-openai 1.x keeps only the parsed calls, and the call it could not read
        # apart: LangChain takes the reply for a final answer (run() returns its empty text);
        # ask() says the agent stopped on a malformed reply, and shows the call.
        assert (answer.text, answer.sql, answer.rows, answer.stopped) == (
            None, None, None, "parse-error")
        [step] = answer.steps
        assert (step.tool, step.input["name"], step.input["args"], step.status) == (
            "_Exception", "sql_db_query", QUERY, "parse-error")
        model_server.unformatted = 1
        assert runner.run(QUESTION) == ""


@pytest.mark.parametrize(("make", "endpoint", "timeout_name", "streams"), CLIENTS)
def test_arun_and_aask_ask_through_the_clients_async_path(make, endpoint, timeout_name, streams,
                                                  model_server, reader_db):
    sent = []

    async def record(request):
        sent.append(request.url.path)

    async def main():
        async with httpx.AsyncClient(timeout=30, event_hooks={"request": [record]}) as http:
            model = make(model_server.base_url, max_retries=0, **{timeout_name: 30},
                         **ASYNC_HTTP[make](model_server.base_url, http))
            runner = build_runner(model, reader_db)
            return await runner.arun(QUESTION), await runner.aask(QUESTION)

    text, answer = asyncio.run(main())
    assert text == "There are 4 customers."
    assert (answer.text, answer.sql, answer.rows) == ("There are 4 customers.", QUERY, ((4,),))
    # every request went out through the async client, none through the blocking one
    assert sent == [endpoint] * 4
    assert [r["path"] for r in model_server.requests] == [endpoint] * 4
    assert [r["body"]["stream"] for r in model_server.requests] == [streams] * 4
