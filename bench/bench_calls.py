"""Instructions per call of each path, module against its plain-Python twin, per Python.

    python bench/bench_calls.py 3.11=.venv-3.11/bin/python:build-3.11 [...]
        [--calls N] [--jobs J] [--rounds R] [--number M] [--keep DIR [--reuse]]

Each argument names a version, its interpreter and the directory that holds the module built
for it (put first on PYTHONPATH). For each path of call_driver.py and each implementation,
callgrind counts a run of N calls, and once per implementation a run of 0 calls (every run
sets up every path), with the hash seed fixed; the difference over N is the cost of one call,
with the interpreter's start, the imports and the setup gone. The ratio is twin / module: above
1 the module is cheaper. Wall-clock medians (ns per call, the two alternating round by round in
one process) are the second view.

Every run has the same command line (the count is written at a fixed width) and runs with
address-space randomisation off where setarch can turn it off: a longer argument or a moved
heap changes what the imports before the loop cost, by up to ±40 instructions per call at
N = 50,000, more than some of the differences measured here.

The no-argument method overhead is path (a)'s cost per call less the loop's own step (path g,
a loop of `pass`) and less what callgrind counts inside the body (connector_connect,
inclusive): the interpreter's call of the method object, its entry and the binder. The same
measure of a built-in no-argument method (path f, int.bit_length, less int_bit_length) is the
floor it is compared with.

For a path below its target the report adds where the module's instructions go: the path's
cost outside the body, and the body's callees from callgrind_annotate --tree=calling
(inclusive, per call; only the measured calls reach these functions).
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
DRIVER = os.path.join(HERE, "call_driver.py")
BODY = "connector_connect"
FLOOR_BODY = "int_bit_length"
TARGETS = {"a": 1.0, "b": 2.5, "c": 2.5, "d": 1.0, "e": 1.0}
# path -> the module function whose callees the breakdown lists, and the body it runs in
BREAKDOWN = {"a": ("check_and_open", "connector_connect"),
             "b": ("check_and_open", "connector_connect"),
             "c": ("check_and_open", "connector_connect"),
             "d": ("runner_run", "runner_run"),
             "e": ("connector_init", "connector_init")}
PATH_IDS = "abcde"
DESCRIPTIONS = {
    "a": "connect(), a credential missing",
    "b": "connect() opening",
    "c": "connect(), from_uri raises, caught",
    "d": "run(q) on a Python agent",
    "e": "DatabaseConnector(4 keywords)",
}


def environment(build):
    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONPATH=build)
    env.pop("PYTHONWARNINGS", None)
    return env


def fixed_layout():
    """The prefix that turns address-space randomisation off, when this machine allows it."""
    if shutil.which("setarch"):
        probe = subprocess.run(["setarch", "-R", "true"], capture_output=True)
        if probe.returncode == 0:
            return ["setarch", "-R"]
    return []


def callgrind(prefix, python, build, impl, path, calls, out, reuse=False):
    if reuse and os.path.exists(out):
        return out
    subprocess.run(prefix + ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                             python, DRIVER, "count", impl, path, f"{calls:09d}"],
                   env=environment(build), check=True, capture_output=True)
    return out


def annotate(arguments):
    """callgrind_annotate's report, run from / : it groups a function's inlined pieces by the
    source files it can open from the working directory, so a directory that holds some of
    them (this tree, or a Python build's sources) changes which line carries the total."""
    return subprocess.run(["callgrind_annotate"] + arguments, cwd="/", check=True,
                          capture_output=True, text=True).stdout


def totals(out, function=None):
    """Instructions of the whole run, or those inside `function` (inclusive)."""
    if function is None:
        with open(out) as f:
            for line in f:
                if line.startswith("totals:") or line.startswith("summary:"):
                    return int(line.split()[1])
        raise ValueError(f"no totals in {out}")
    text = annotate(["--inclusive=yes", "--threshold=100", out])
    for line in text.splitlines():
        fields = line.split()
        if fields and re.search(rf":{function}(\(.*\))? \[.*\]$", line):
            return int(fields[0].replace(",", ""))
    return 0


def callees(out, function, calls):
    """(instructions per call, callee) for `function` and each function it calls."""
    text = annotate(["--inclusive=yes", "--tree=calling", "--threshold=100", out])
    rows, inside = [], False
    for line in text.splitlines():
        marker = re.match(r"\s*([\d,]+) \([^)]*\)\s+([*>])\s+(\S+?)(\(|\s|$)", line)
        if not marker:
            continue
        cost, kind, name = int(marker.group(1).replace(",", "")), marker.group(2), marker.group(3)
        short = name.split(":", 1)[-1]
        if kind == "*":  # the function's own entry, or a part of it inlined from a header
            inside = short == function
            if inside and "[" in line:
                rows.insert(0, (cost / calls, short))
        elif inside:
            rows.append((cost / calls, short))
    return rows


def measure(versions, calls, jobs, keep, reuse):
    prefix = fixed_layout()
    runs = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for version, (python, build) in versions.items():
            for impl in ("module", "twin"):
                out = os.path.join(keep, f"callgrind.{version}.{impl}.0")
                runs[version, impl, None] = pool.submit(
                    callgrind, prefix, python, build, impl, PATH_IDS[0], 0, out, reuse)
                for path in PATH_IDS + ("fg" if impl == "module" else ""):
                    out = os.path.join(keep, f"callgrind.{version}.{impl}.{path}")
                    runs[version, impl, path] = pool.submit(
                        callgrind, prefix, python, build, impl, path, calls, out, reuse)
        per_call = {}
        for (version, impl, path), run in runs.items():
            if path is None:
                continue
            low = totals(runs[version, impl, None].result())
            per_call[version, impl, path] = (totals(run.result()) - low) / calls
        overhead, breakdowns = {}, {}
        for version in versions:
            step = per_call[version, "module", "g"]
            body = totals(runs[version, "module", "a"].result(), BODY) / calls
            # int_bit_length also runs during the imports: only what the calls add counts.
            floor_base = totals(runs[version, "module", None].result(), FLOOR_BODY)
            floor_body = (totals(runs[version, "module", "f"].result(), FLOOR_BODY) -
                          floor_base) / calls
            overhead[version] = (per_call[version, "module", "a"] - step - body,
                                 per_call[version, "module", "f"] - step - floor_body, step)
            for path in PATH_IDS:
                m = per_call[version, "module", path]
                if per_call[version, "twin", path] / m >= TARGETS[path]:
                    continue
                out = runs[version, "module", path].result()
                function, body_function = BREAKDOWN[path]
                outside = m - step - totals(out, body_function) / calls
                breakdowns[version, path] = (outside, callees(out, function, calls))
    return per_call, overhead, breakdowns


def wall_clock(python, build, rounds, number):
    text = subprocess.run([python, DRIVER, "time", "--rounds", str(rounds), "--number",
                           str(number)], env=environment(build), check=True,
                          capture_output=True, text=True).stdout
    medians = {}
    for line in text.splitlines():
        path, module_ns, twin_ns = line.split()
        medians[path] = (float(module_ns), float(twin_ns))
    return medians


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("versions", nargs="+", help="VERSION=PYTHON:BUILD_DIR")
    parser.add_argument("--calls", type=int, default=50000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=20000)
    parser.add_argument("--keep", help="directory for the callgrind files (default: temporary)")
    parser.add_argument("--reuse", action="store_true",
                        help="report from the callgrind files already in --keep, counting only "
                             "those missing")
    args = parser.parse_args()
    versions = {}
    for item in args.versions:
        version, rest = item.split("=", 1)
        python, build = rest.rsplit(":", 1)
        versions[version] = (python, build)

    with tempfile.TemporaryDirectory() as scratch:
        keep = os.path.abspath(args.keep or scratch)
        os.makedirs(keep, exist_ok=True)
        per_call, overhead, breakdowns = measure(versions, args.calls, args.jobs, keep,
                                                 args.reuse and bool(args.keep))
    clocks = {v: wall_clock(p, b, args.rounds, args.number) for v, (p, b) in versions.items()}

    for version in versions:
        print(f"\nPython {version}: instructions per call (callgrind, {args.calls} calls minus "
              f"0), wall-clock median ns per call\n")
        print("| path | module instr | twin instr | twin/module | module ns | twin ns "
              "| twin/module |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for path in PATH_IDS:
            m = per_call[version, "module", path]
            t = per_call[version, "twin", path]
            mc, tc = clocks[version][path]
            print(f"| ({path}) {DESCRIPTIONS[path]} | {m:.0f} | {t:.0f} | {t / m:.2f} "
                  f"| {mc:.0f} | {tc:.0f} | {tc / mc:.2f} |")
        method, floor, step = overhead[version]
        print(f"\nno-argument method call overhead: {method:.0f} instructions "
              f"(built-in method, the floor: {floor:.0f}; the loop's step left out: {step:.0f})")
        for path in PATH_IDS:
            if (version, path) not in breakdowns:
                continue
            outside, rows = breakdowns[version, path]
            print(f"\n({path}) below {TARGETS[path]}: {outside:.0f} instructions per call outside "
                  f"{BREAKDOWN[path][1]} and the loop's step (the interpreter's call); inside, per call:")
            for cost, name in rows:
                if cost >= 5:
                    print(f"    {cost:8.0f}  {name}")


if __name__ == "__main__":
    main()
