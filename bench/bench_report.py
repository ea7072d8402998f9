"""Cost of AgentRunner's report step: the search of its models for secrets and the masking.

    python bench/bench_report.py [--runs N] [--calls N]

Each call builds an AgentRunner whose create_sql_agent is the tests' stand-in (an agent whose
string form is one short line), its output going to a StringIO. The report step's cost is
the time per call with a model less the time per call with a model that holds nothing (an
object without fields): what is left is reading the model, the objects and containers it
keeps, and masking the line. The models are a plain ChatOpenAI and the same behind
configurable fields, inside a retry, with a fallback of its own (nested three ways). The
cases alternate round by round; the report gives the median over the rounds. Times are the
process's CPU time, so that on a busy machine the time the process waits for a core is left out.
"""
import argparse
import contextlib
import io
import os
import statistics
import sys
import time
import warnings

# The stand-in agent lives with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))

import quorvalentiscade as q  # noqa: E402
from helpers import Agent  # noqa: E402
from langchain_core.runnables import ConfigurableField  # noqa: E402

# LangChain's notice about the community classes, which it turns on at its import.
warnings.simplefilter("ignore")

BASE_URL = "http://127.0.0.1:9/v1"


def chat_model(key):
    return q.ChatOpenAI(openai_api_key=key, openai_api_base=BASE_URL)


MODELS = {
    "nothing to read": object(),
    "plain ChatOpenAI": chat_model("sk-bench-plain"),
    "nested three ways": chat_model("sk-bench-nested")
    .configurable_fields(temperature=ConfigurableField(id="temperature"))
    .with_retry()
    .with_fallbacks([q.OpenAI(openai_api_key="sk-bench-fallback", openai_api_base=BASE_URL)]),
}


def per_call(llm, calls):
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.process_time()
        for _ in range(calls):
            q.AgentRunner(llm, None)
        return (time.process_time() - start) / calls * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    q.create_sql_agent = lambda **settings: Agent("sql agent double")
    times = {name: [] for name in MODELS}
    for _ in range(args.runs):
        for name, llm in MODELS.items():
            times[name].append(per_call(llm, args.calls))
    base = statistics.median(times["nothing to read"])
    print(f"Python {sys.version.split()[0]}, LangChain line {q.langchain_line}")
    print(f"AgentRunner with nothing to read: {base:.1f} µs per call")
    for name in list(MODELS)[1:]:
        print(f"report step, {name}: {statistics.median(times[name]) - base:.1f} µs")


if __name__ == "__main__":
    main()
