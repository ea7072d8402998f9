"""Cost of the module's own exec against importing its plain-Python twin, side by side.

    python bench/bench_import.py [--runs N]

Each run is a fresh interpreter that imports LangChain and the other, then times the import
of one: what is left is the body of the module (the 13 load-time imports, each answered from
the already imported packages, and the two classes). The two are run alternately; the
report gives the median of each and the median ratio module/twin.
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

PROBE = """
import sys, time, warnings
sys.path.insert(0, {here!r})
try:
    import langchain.sql_database  # LangChain 0.3
except ImportError:
    import langchain_classic  # LangChain 1.x
warnings.simplefilter("ignore")
__import__({first!r})
t = time.perf_counter()
__import__({second!r})
print(time.perf_counter() - t)
"""


def timed_import(first, second):
    code = PROBE.format(here=HERE, first=first, second=second)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1]) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    module, twin, ratios = [], [], []
    for _ in range(args.runs):
        m = timed_import("plain_twin", "quorvalentiscade")
        t = timed_import("quorvalentiscade", "plain_twin")
        module.append(m)
        twin.append(t)
        ratios.append(m / t)
    print(f"module exec  median {statistics.median(module):.2f} ms")
    print(f"twin import  median {statistics.median(twin):.2f} ms")
    print(f"module/twin  median {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
