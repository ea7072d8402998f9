"""What the read-only guard's statement check costs per statement, on a private MariaDB server.

    python bench/bench_guard.py [--rounds N] [--statements N]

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
"""
import argparse
import os
import statistics
import sys
import time
import warnings

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path.insert(0, TESTS)

warnings.simplefilter("ignore")
import pymysql  # noqa: E402

import quorvalentiscade as q  # noqa: E402
from mysql_server import MariaDBServer  # noqa: E402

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--statements", type=int, default=400)
    args = parser.parse_args()
    with MariaDBServer() as server:
        server.admin("CREATE DATABASE shop", "CREATE TABLE shop.t (id INT PRIMARY KEY, v INT)",
                     "INSERT INTO shop.t VALUES (1, 2)",
                     "CREATE USER 'bench'@'%' IDENTIFIED BY 'bench'",
                     "GRANT ALL PRIVILEGES ON shop.* TO 'bench'@'%'")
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


if __name__ == "__main__":
    main()
