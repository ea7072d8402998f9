"""A small OpenAI-compatible HTTP server on 127.0.0.1, for the tests and for trying the demo.

It answers `POST /v1/chat/completions` and `POST /v1/completions`, as server-sent events when
the request says `"stream": true` and as one JSON body otherwise. What it answers depends on
its `mode`:

- "agent": plays a SQL agent's part in LangChain's ReAct prompt. With no observation in the
  scratchpad yet it asks for `SELECT COUNT(*) FROM customers`; once the observation is there
  it answers "There are N customers." with N read out of that observation, so the answer can
  only be right if the query really ran.
- "error": HTTP 500 with an OpenAI-style error body.
- "malformed": HTTP 200 with a body that is not JSON.
- "hang": never answers (until the server stops).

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
    if not seen:
        return f"I should count the customers.\nAction: sql_db_query\nAction Input: {QUERY}"
    single = _SINGLE_VALUE.fullmatch(seen[-1].strip())
    value = single.group(1) if single else seen[-1].strip()
    return f"I now know the final answer.\nFinal Answer: There are {value} customers."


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
        text = agent_reply(_prompt_of(path, body))
        chat = path.endswith("/chat/completions")
        model = body.get("model", "fake")
        if body.get("stream"):
            return self._stream(chat, model, text)
        if chat:
            choice = {"index": 0, "message": {"role": "assistant", "content": text},
                      "finish_reason": "stop", "logprobs": None}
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

    def _stream(self, chat: bool, model: str, text: str):
        # Two content chunks, so that the client has to join them, then the end.
        half = len(text) // 2
        pieces = [text[:half], text[half:]]
        events = []
        for i, piece in enumerate(pieces + [None]):
            finish = "stop" if piece is None else None
            if chat:
                delta = {} if piece is None else {"content": piece}
                if i == 0:
                    delta["role"] = "assistant"
                choice = {"index": 0, "delta": delta, "finish_reason": finish, "logprobs": None}
                kind = "chat.completion.chunk"
            else:
                choice = {"index": 0, "text": piece or "", "finish_reason": finish,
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
