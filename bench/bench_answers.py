"""What ask() costs against run(), and aask() against ask(): the same scripted agent over a
private MariaDB server.

    python bench/bench_answers.py [--rounds N] [--questions N]

Two runners are built alike on one handle the connector opened (the tests' scripted model,
tests/scripted_model.py, playing "list the tables, count the customers, answer" for every
question), one asked with run(), one with ask() and one with aask() (awaited one question after
another in one event loop), in alternating rounds; beside them the agent's own ainvoke, awaited
in the same way, which is the part of aask() that is LangChain's. Everything the
agent does is real: LangChain's prompt, parser and loop, the SQL tools, the round trips to the
server. ask() adds its copy of the agent, the callback handler and its record, and the
statement listener's capture of each result. aask() adds the awaitable and its context, the
agent's async path (LangChain runs the scripted model and the SQL tools on the loop's executor
threads) and the listener's tracking of the statement's session.

Each figure is the median over the rounds of the mean time per question within a round.
"""
import argparse
import asyncio
import contextlib
import io
import os
import statistics
import sys
import time
import warnings

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path.insert(0, TESTS)

warnings.simplefilter("ignore")
import quorvalentiscade as q  # noqa: E402
from mysql_server import MariaDBServer  # noqa: E402
from scripted_model import ScriptedModel, count_customers_script  # noqa: E402

QUESTION = "How many customers are there?"


def runner_for(db, questions):
    model = ScriptedModel(script=count_customers_script() * questions)
    with contextlib.redirect_stdout(io.StringIO()):
        return q.AgentRunner(model, q.SQLDatabaseToolkit(db=db, llm=model), verbose=False)


def per_question(method, db, questions):
    runner = runner_for(db, questions)
    call = getattr(runner.agent_runner if method == "ainvoke" else runner, method)
    if method in ("aask", "ainvoke"):
        async def asked():  # timed inside the loop, so that making the loop is left out
            started = time.perf_counter()
            for _ in range(questions):
                await call(QUESTION)
            return time.perf_counter() - started

        loop = asyncio.new_event_loop()
        try:
            return loop.run_until_complete(asked()) / questions * 1e3
        finally:
            loop.close()
    started = time.perf_counter()
    for _ in range(questions):
        call(QUESTION)
    return (time.perf_counter() - started) / questions * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--questions", type=int, default=40)
    args = parser.parse_args()
    with MariaDBServer() as server:
        server.admin("CREATE DATABASE shop",
                     "CREATE TABLE shop.customers (id INT PRIMARY KEY, name VARCHAR(50))",
                     "INSERT INTO shop.customers VALUES (1, 'a'), (2, 'b'), (3, 'c')",
                     "CREATE USER 'bench'@'%' IDENTIFIED BY 'bench'",
                     "GRANT SELECT ON shop.* TO 'bench'@'%'")
        host = f"{server.host}:{server.port}"
        print(f"Python {sys.version.split()[0]}, LangChain {q.langchain_line}, {server.version()}, "
              f"{args.rounds} rounds of {args.questions} questions, milliseconds per question")
        for label, options in (("plain handle", {}), ("read_only, max_rows=100",
                                                      {"read_only": True, "max_rows": 100})):
            db = q.DatabaseConnector("bench", "bench", host, "shop", **options).getdbinstance()
            answer = runner_for(db, 1).ask(QUESTION)
            assert (answer.text, answer.rows) == ("There are 3 customers.", ((3,),)), answer
            seen = {"run": [], "ask": [], "aask": [], "ainvoke": []}
            for _ in range(args.rounds):
                for method, times in seen.items():
                    times.append(per_question(method, db, args.questions))
            run, ask, aask, ainvoke = (statistics.median(seen[m]) for m in seen)
            print(f"{label:24} run() {run:7.3f}  ask() {ask:7.3f}  "
                  f"ask() adds {ask - run:6.3f} ({ask / run:.3f} x run())  aask() {aask:7.3f}  "
                  f"aask() adds {aask - ask:6.3f} ({aask / ask:.3f} x ask())  "
                  f"agent.ainvoke() {ainvoke:7.3f}")


if __name__ == "__main__":
    main()
