"""The measured paths, each run as a loop in the interpreter that bench_calls.py counts.

    python bench/call_driver.py count module|twin PATH N   # run PATH N times (N=0: setup only)
    python bench/call_driver.py time [--rounds R] [--number N]   # wall-clock medians, ns/call

The database and the agent are trivial objects, the same for both implementations, so what
is measured is the classes' own work: binding, attribute traffic, the credential check, the
URI, the status dict, the calls out.
"""
import argparse
import contextlib
import gc
import io
import os
import statistics
import sys
import time
import warnings

# LangChain's package puts its warning filter first; ours then wins.
try:
    import langchain.sql_database  # noqa: F401  (LangChain 0.3)
except ImportError:
    import langchain_classic  # noqa: F401  (LangChain 1.x)

warnings.simplefilter("ignore")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quorvalentiscade as module  # noqa: E402
import plain_twin as twin  # noqa: E402

IMPLEMENTATIONS = {"module": module, "twin": twin}


class FastDatabase:
    """Stands in for SQLDatabase: from_uri hands back a constant handle."""

    handle = object()

    @classmethod
    def from_uri(cls, uri):
        return cls.handle


class RefusingDatabase:
    @classmethod
    def from_uri(cls, uri):
        raise ValueError("refused")


class EchoAgent:
    def run(self, query):
        return query


def fast_create_sql_agent(**kwargs):
    return EchoAgent()


# path id -> (description, setup statement, the statement measured)
PATHS = {
    "a": ("connect(), a credential missing",
          "impl.SQLDatabase = FastDatabase; c = impl.DatabaseConnector('reader', None, '127.0.0.1:3306', 'shop')",
          "c.connect()"),
    "b": ("connect() opening",
          "impl.SQLDatabase = FastDatabase; c = impl.DatabaseConnector('reader', 'p@ss:w\u00f6rd', '127.0.0.1:3306', 'shop')",
          "c.connect()"),
    "c": ("connect(), from_uri raises, caught",
          "impl.SQLDatabase = RefusingDatabase; "
          "c = impl.DatabaseConnector('reader', 'pw', '127.0.0.1:3306', 'shop')",
          "c.connect()"),
    "d": ("run(q) on a Python agent",
          "r = impl.AgentRunner(object(), object()); q = 'How many customers?'",
          "r.run(q)"),
    "e": ("DatabaseConnector(4 keywords)",
          "DC = impl.DatabaseConnector",
          "DC(db_user='u', db_password='p', db_host='h', db_name='d')"),
    # The floor for a method call's overhead: a built-in no-argument method, same loop.
    "f": ("built-in method n.bit_length()", "n = 12345", "n.bit_length()"),
    # The loop's own step, which the two overheads leave out.
    "g": ("the loop alone", "pass", "pass"),
}


def make_loop(impl, path):
    """A function that sets the path up and runs its statement n times, names fast locals."""
    impl.create_sql_agent = fast_create_sql_agent
    _, setup, statement = PATHS[path]
    # The count is a name no setup statement uses (path f's sets `n`).
    source = f"def loop(calls):\n    {setup}\n    for _ in range(calls):\n        {statement}\n"
    namespace = {"impl": impl, "FastDatabase": FastDatabase,
                 "RefusingDatabase": RefusingDatabase}
    exec(source, namespace)
    return namespace["loop"]


def count(impl, path, n):
    """Every path is set up in every run, so a run of 0 calls of any path is the baseline.
    What the imports left behind is frozen first: a collection of it, which happens at a
    point that depends on the allocations before it, would otherwise land in one run of a
    pair and not in the other."""
    gc.collect()
    gc.freeze()
    loops = {p: make_loop(IMPLEMENTATIONS[impl], p) for p in PATHS}
    with contextlib.redirect_stdout(io.StringIO()):
        for p, loop in loops.items():
            loop(n if p == path else 0)


def timed(impl, path, rounds, number):
    loop = make_loop(IMPLEMENTATIONS[impl], path)
    times = []
    with contextlib.redirect_stdout(io.StringIO()):
        for _ in range(rounds):
            start = time.perf_counter_ns()
            loop(number)
            times.append((time.perf_counter_ns() - start) / number)
    return times


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    c = sub.add_parser("count")
    c.add_argument("impl", choices=IMPLEMENTATIONS)
    c.add_argument("path", choices=PATHS)
    c.add_argument("n", type=int)
    t = sub.add_parser("time")
    t.add_argument("--rounds", type=int, default=7)
    t.add_argument("--number", type=int, default=20000)
    args = parser.parse_args()
    if args.mode == "count":
        count(args.impl, args.path, args.n)
        return
    for path in PATHS:  # the two alternate round by round, so drift hits both alike
        samples = {"module": [], "twin": []}
        for _ in range(args.rounds):
            for impl in samples:
                samples[impl] += timed(impl, path, 1, args.number)
        print(path, statistics.median(samples["module"]), statistics.median(samples["twin"]))


if __name__ == "__main__":
    main()
