"""Per-call cost of the extension module against its plain-Python twin, side by side.

    python bench/bench_calls.py [--rounds N]

Each scenario runs both implementations in alternating rounds within one process and
reports the median time per call and the ratio module/twin (below 1: the module is
cheaper). The database and the agent are replaced by trivial objects, so what is measured
is the classes' own work: binding, attribute traffic, the URI, the status dict, the calls.
"""
import argparse
import contextlib
import io
import os
import statistics
import sys
import timeit
import warnings

warnings.simplefilter("ignore")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quorvalentiscade as module  # noqa: E402
import plain_twin as twin  # noqa: E402


class FastDatabase:
    """Stands in for SQLDatabase: from_uri hands back a constant handle."""

    handle = object()

    @classmethod
    def from_uri(cls, uri):
        return cls.handle


class EchoAgent:
    def run(self, query):
        return query


def fast_create_sql_agent(**kwargs):
    return EchoAgent()


def scenarios(impl):
    ok = impl.DatabaseConnector("reader", "p@ss:wörd", "127.0.0.1:3306", "shop")
    missing = impl.DatabaseConnector("reader", None, "127.0.0.1:3306", "shop")
    with contextlib.redirect_stdout(io.StringIO()):
        runner = impl.AgentRunner(object(), object())
    return {
        "DatabaseConnector(...)": lambda: impl.DatabaseConnector("u", "p", "h", "d"),
        "connect(), credential missing": missing.connect,
        "connect(), opened": ok.connect,
        "getdbinstance(), opened": ok.getdbinstance,
        "AgentRunner.run(query)": lambda: runner.run("How many customers?"),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=20000)
    args = parser.parse_args()

    for impl in (module, twin):
        impl.SQLDatabase = FastDatabase
        impl.create_sql_agent = fast_create_sql_agent
    cases = {"module": scenarios(module), "twin": scenarios(twin)}

    print(f"{'scenario':32} {'module ns':>10} {'twin ns':>10} {'module/twin':>12}")
    for name in cases["module"]:
        times = {"module": [], "twin": []}
        for _ in range(args.rounds):
            for impl in ("module", "twin"):
                t = timeit.timeit(cases[impl][name], number=args.number)
                times[impl].append(t / args.number * 1e9)
        m = statistics.median(times["module"])
        t = statistics.median(times["twin"])
        print(f"{name:32} {m:10.0f} {t:10.0f} {m / t:12.2f}")


if __name__ == "__main__":
    main()
