"""What the read-only guard's statement check costs per statement, on a private MariaDB server,
and what the guard costs per tool call, on MariaDB and MySQL.

    python bench/bench_guard.py [--rounds N] [--statements N] [--calls N]

A guarded handle (read_only=True) and a plain one open the same database; the DBAPI connection
of each is taken out of its pool, and the same statements are sent through each connection's
query method, in alternating rounds:

- allowed: a short SELECT and a 4 KB one; the difference between the guarded and the plain
  connection is what the check adds to a statement that goes to the server (encoding it as the
  connection sends it, lexing it, handing it on);
- refused: a DELETE and the 4 KB SELECT with a second statement after it, which the check
  stops before anything is sent, so the figure is the guard's whole path with no server in it
  (the check, and the error raised).

- reads that call functions and quote with backslashes: what the call rule (a table lookup per
  call) and the session's own reading of quotes add, against the plain connection.

Each figure is the median over the rounds of the mean time per statement within a round.

Per tool call: LangChain checks a connection out of the pool for every tool call, so the guard's
work at checkout counts there and not in the figures above. A plain handle and a guarded one
(read_only=True, statement_timeout=30) each run `db.run` of a one-row SELECT, the whole call as
the SQL tool makes it (checkout, statement, commit, checkin): single-threaded, the mean time
per call over --calls calls in ten alternating rounds (the median of the rounds' means); with 16
threads sharing the handle, calls per second over the same number of calls (the median of three
rounds). Beside them, how many statements the server counts per call (its Questions), which
does not move with the machine's load. MySQL runs from the Debian sid root when it is there
(as root).
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path.insert(0, TESTS)

warnings.simplefilter("ignore")
import pymysql  # noqa: E402

import quorvalentiscade as q  # noqa: E402
from mysql_server import MariaDBServer, MySQLServer, mysql_command  # noqa: E402

LONG = "SELECT " + ", ".join(f"'{i:04}' AS c{i}" for i in range(400)) + " FROM t"
ALLOWED = {"short SELECT": "SELECT v FROM t WHERE id = 1", "4 KB SELECT": LONG}
REFUSED = {"DELETE": "DELETE FROM t", "4 KB SELECT; DELETE": LONG + "; DELETE FROM t"}
CALLS = "SELECT " + ", ".join(f"UPPER(CONCAT('{i}', v)), COALESCE(ROUND(v, 2), 0)"
                              for i in range(50)) + " FROM t"
READS_WITH_CALLS = {"100 calls SELECT": CALLS,
                    "escaped quotes": "SELECT v FROM t WHERE 'O\\'Brien' <> 'x\\'y'"}


def per_statement(conn, sql, count, refused):
    started = time.perf_counter()
    for _ in range(count):
        if refused:
            try:
                conn.query(sql)
            except pymysql.err.ProgrammingError:
                pass
        else:
            conn.query(sql)
    return (time.perf_counter() - started) / count * 1e6


def compare_allowed(raw, statements, args):
    """Prints the plain and guarded time per statement of each read, and what the check adds."""
    for label, sql in statements.items():
        seen = {False: [], True: []}
        for _ in range(args.rounds):
            for guarded in (False, True):
                seen[guarded].append(per_statement(raw[guarded], sql, args.statements, False))
        plain, guarded = statistics.median(seen[False]), statistics.median(seen[True])
        print(f"allowed {label:22} plain {plain:8.2f}  guarded {guarded:8.2f}  "
              f"check adds {guarded - plain:6.2f}")


ONE_ROW = "SELECT v FROM t WHERE id = 1"
CALL_ROUNDS = 10
THREADS = 16


def seed(server):
    server.admin("CREATE DATABASE shop", "CREATE TABLE shop.t (id INT PRIMARY KEY, v INT)",
                 "INSERT INTO shop.t VALUES (1, 2)")
    server.create_user("bench", "bench", "ALL PRIVILEGES", "shop")


def call_handles(server):
    host = f"{server.host}:{server.port}"
    options = {"plain": {}, "guarded": {"read_only": True, "statement_timeout": 30}}
    return {label: q.DatabaseConnector("bench", "bench", host, "shop", **o).getdbinstance()
            for label, o in options.items()}


def calls_single_threaded(db, calls):
    started = time.perf_counter()
    for _ in range(calls):
        db.run(ONE_ROW)
    return time.perf_counter() - started


def calls_per_second(db, calls):
    each = calls // THREADS
    start = threading.Barrier(THREADS + 1)

    def worker():
        start.wait()
        for _ in range(each):
            db.run(ONE_ROW)

    workers = [threading.Thread(target=worker) for _ in range(THREADS)]
    for w in workers:
        w.start()
    start.wait()
    started = time.perf_counter()
    for w in workers:
        w.join()
    return each * THREADS / (time.perf_counter() - started)


def statements_per_call(server, db, calls=100):
    """What the server counts per db.run call (its Questions: every statement and command)."""
    def questions():
        return int(server.admin("SHOW GLOBAL STATUS LIKE 'Questions'")[0][1])
    before = questions()
    for _ in range(calls):
        db.run(ONE_ROW)
    return (questions() - before - 1) / calls  # less the count's own statement


def per_call_figures(server, calls):
    """Prints the per-call cost of the guard on `server`, single-threaded and with 16 threads."""
    handles = call_handles(server)
    for db in handles.values():
        calls_per_second(db, THREADS * 20)  # every pooled connection made, warm
    counted = {label: statements_per_call(server, db) for label, db in handles.items()}
    print(f"{server.version()}: statements the server runs per call: plain {counted['plain']:.2f}"
          f"  guarded {counted['guarded']:.2f}")
    each = calls // CALL_ROUNDS
    means = {label: [] for label in handles}
    for _ in range(CALL_ROUNDS):
        for label, db in handles.items():
            means[label].append(calls_single_threaded(db, each) / each * 1e3)
    plain, guarded = (statistics.median(means[k]) for k in ("plain", "guarded"))
    print(f"{server.version()}: per db.run call, {CALL_ROUNDS} rounds of {each} calls "
          f"single-threaded (median): plain {plain:.3f} ms  guarded {guarded:.3f} ms  "
          f"({guarded / plain:.2f}x)")
    rates = {label: [] for label in handles}
    for _ in range(3):
        for label, db in handles.items():
            rates[label].append(calls_per_second(db, calls))
    plain, guarded = (statistics.median(rates[k]) for k in ("plain", "guarded"))
    print(f"{server.version()}: {THREADS} threads, calls per second (median of 3 rounds of "
          f"{calls // THREADS * THREADS}): plain {plain:.0f}  guarded {guarded:.0f}  "
          f"({(guarded / plain - 1) * 100:+.1f}%)")


def per_call_on_both_servers(calls):
    with MariaDBServer() as server:
        seed(server)
        per_call_figures(server, calls)
    if mysql_command() is None:
        print("MySQL: not here (tests/mysql_server.py says where it is looked for)")
        return
    with tempfile.TemporaryDirectory() as scratch:
        template = Path(scratch) / "data"
        MySQLServer.initialize(template)
        with MySQLServer(template) as server:
            seed(server)
            per_call_figures(server, calls)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--statements", type=int, default=400)
    parser.add_argument("--calls", type=int, default=3000)
    args = parser.parse_args()
    with MariaDBServer() as server:
        seed(server)
        host = f"{server.host}:{server.port}"
        handles = {guarded: q.DatabaseConnector("bench", "bench", host, "shop",
                                                read_only=guarded).getdbinstance()
                   for guarded in (False, True)}
        conns = {g: db._engine.raw_connection() for g, db in handles.items()}
        raw = {g: c.dbapi_connection for g, c in conns.items()}
        print(f"Python {sys.version.split()[0]}, {server.version()}, "
              f"{args.rounds} rounds of {args.statements} statements, microseconds per statement")
        compare_allowed(raw, ALLOWED, args)
        compare_allowed(raw, READS_WITH_CALLS, args)
        for label, sql in REFUSED.items():
            times = [per_statement(raw[True], sql, args.statements, True)
                     for _ in range(args.rounds)]
            print(f"refused {label:22} guarded {statistics.median(times):8.2f}  "
                  "(nothing sent to the server)")
        for c in conns.values():
            c.close()
    per_call_on_both_servers(args.calls)


if __name__ == "__main__":
    main()
