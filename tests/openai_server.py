"""A small OpenAI-compatible HTTP server on 127.0.0.1, for the tests and for trying the demo.

It answers `POST /v1/chat/completions` and `POST /v1/completions`, as server-sent events when
the request says `"stream": true` and as one JSON body otherwise. What it answers depends on
its `mode`:

- "agent": plays a SQL agent's part in LangChain's ReAct prompt. With no observation in the
  scratchpad yet it asks for `SELECT COUNT(*) FROM customers`; once the observation is there
  it answers "There are N customers." with N read out of that observation (the last one that is
  a one-value result), so the answer can only be right if the query really ran.
  A chat request that offers tools (the tool-calling agents) gets the same two steps as a
  tool call of `sql_db_query` (again while no tool result is a one-value result) and then the
  answer read out of the tool's result.
- "error": HTTP 500 with an OpenAI-style error body.
- "malformed": HTTP 200 with a body that is not JSON.
- "hang": never answers (until the server stops).

While `unformatted` is above zero, each reply in "agent" mode is out of form instead, and the
count goes down by one: a ReAct reply is text with neither an action nor a final answer, a tool
call has `unformatted_arguments` for its arguments (by default the bare statement, not JSON).

Every request is recorded in `requests` (path and parsed body). Run it by hand with
`python tests/openai_server.py [PORT]`; it prints the base URL to give as OPENAI_BASE_URL.
"""

from __future__ import annotations

import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

QUERY = "SELECT COUNT(*) FROM customers"
_OBSERVATION = re.compile(r"\nObservation: (.*?)\nThought:", re.DOTALL)
_SINGLE_VALUE = re.compile(r"\[\((.*?),\)\]")


def agent_reply(prompt: str) -> str:
    """The next ReAct step for the agent prompt `prompt`."""
    question = prompt.rfind("\nQuestion: ")
    if question < 0:
        return "Final Answer: I only answer SQL agent prompts."
    seen = _OBSERVATION.findall(prompt[question:])
    counted = [s for s in seen if _SINGLE_VALUE.fullmatch(s.strip())]
    if not counted:
        return f"I should count the customers.\nAction: sql_db_query\nAction Input: {QUERY}"
    value = _SINGLE_VALUE.fullmatch(counted[-1].strip()).group(1)
    return f"I now know the final answer.\nFinal Answer: There are {value} customers."


UNFORMATTED = "I believe the customers table holds the answer."


def tool_reply(messages: list[dict]) -> tuple[str | None, list[dict] | None]:
    """The next tool-calling step: (content, tool calls) for the chat `messages`."""
    results = [str(m.get("content")).strip() for m in messages if m.get("role") == "tool"]
    counted = [r for r in results if _SINGLE_VALUE.fullmatch(r)]
    if not counted:
        call = {"id": f"call_{len(results) + 1}", "type": "function",
                "function": {"name": "sql_db_query", "arguments": json.dumps({"query": QUERY})}}
        return None, [call]
    return f"There are {_SINGLE_VALUE.fullmatch(counted[-1]).group(1)} customers.", None


def _prompt_of(path: str, body: dict) -> str:
    if path.endswith("/chat/completions"):
        return "\n".join(str(m.get("content") or "") for m in body.get("messages", []))
    prompt = body.get("prompt", "")
    return prompt[0] if isinstance(prompt, list) else str(prompt)


class _Handler(BaseHTTPRequestHandler):
    server: "FakeOpenAIServer"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep the test output clean
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        path = self.path.split("?")[0]
        self.server.requests.append({"path": path, "body": body})
        if path not in ("/v1/chat/completions", "/v1/completions"):
            return self._send(404, b'{"error": {"message": "no such endpoint"}}')
        mode = self.server.mode
        if mode == "hang":
            self.server.stopping.wait(60)
            return
        if mode == "error":
            return self._send(500, json.dumps({"error": {
                "message": "the fake model server failed on purpose", "type": "server_error",
                "code": None, "param": None}}).encode())
        if mode == "malformed":
            return self._send(200, b"this is not JSON {")
        chat = path.endswith("/chat/completions")
        calls = None
        if chat and body.get("tools"):
            text, calls = tool_reply(body.get("messages", []))
        else:
            text = agent_reply(_prompt_of(path, body))
        if self.server.unformatted > 0:
            self.server.unformatted -= 1
            if calls:
                function = {**calls[0]["function"], "arguments": self.server.unformatted_arguments}
                calls = [{**calls[0], "function": function}]
            else:
                text = UNFORMATTED
        model = body.get("model", "fake")
        if body.get("stream"):
            return self._stream(chat, model, text, calls)
        if chat:
            message = {"role": "assistant", "content": text}
            if calls:
                message["tool_calls"] = calls
            choice = {"index": 0, "message": message,
                      "finish_reason": "tool_calls" if calls else "stop", "logprobs": None}
        else:
            choice = {"index": 0, "text": text, "finish_reason": "stop", "logprobs": None}
        self._send(200, json.dumps({
            "id": "fake-1", "object": "chat.completion" if chat else "text_completion",
            "created": 0, "model": model, "choices": [choice],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        }).encode())

    def _send(self, status: int, payload: bytes, content_type: str = "application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _stream(self, chat: bool, model: str, text: str | None, calls: list[dict] | None = None):
        # Two chunks (of the text, or of a tool call's arguments), so that the client has to
        # join them, then the end.
        if calls:
            arguments = calls[0]["function"]["arguments"]
            half = len(arguments) // 2
            first = {**calls[0], "index": 0,
                     "function": {"name": calls[0]["function"]["name"], "arguments": arguments[:half]}}
            pieces = [{"tool_calls": [first]},
                      {"tool_calls": [{"index": 0, "function": {"arguments": arguments[half:]}}]}]
        else:
            half = len(text) // 2
            pieces = [{"content": text[:half]}, {"content": text[half:]}]
        events = []
        for i, piece in enumerate(pieces + [None]):
            finish = ("tool_calls" if calls else "stop") if piece is None else None
            if chat:
                delta = {} if piece is None else dict(piece)
                if i == 0:
                    delta["role"] = "assistant"
                choice = {"index": 0, "delta": delta, "finish_reason": finish, "logprobs": None}
                kind = "chat.completion.chunk"
            else:
                choice = {"index": 0, "text": piece["content"] if piece else "", "finish_reason": finish,
                          "logprobs": None}
                kind = "text_completion"
            events.append(json.dumps({"id": "fake-1", "object": kind, "created": 0,
                                      "model": model, "choices": [choice]}))
        payload = "".join(f"data: {e}\n\n" for e in events) + "data: [DONE]\n\n"
        self._send(200, payload.encode(), "text/event-stream")


class FakeOpenAIServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port: int = 0, mode: str = "agent"):
        super().__init__(("127.0.0.1", port), _Handler)
        self.mode = mode
        self.unformatted = 0
        self.unformatted_arguments = QUERY
        self.requests: list[dict] = []
        self.stopping = threading.Event()
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/v1"

    def __enter__(self) -> "FakeOpenAIServer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stopping.set()
        self.shutdown()
        self.server_close()
        self._thread.join(10)


if __name__ == "__main__":
    with FakeOpenAIServer(int(sys.argv[1]) if len(sys.argv) > 1 else 0) as server:
        print(f"OPENAI_BASE_URL={server.base_url}", flush=True)
        try:
            server.stopping.wait()
        except KeyboardInterrupt:
            pass
