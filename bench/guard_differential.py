"""The read-only guard's differential run, long: random texts of hard tokens and planted
constructs through a guarded handle on private MariaDB and MySQL servers, under each sql_mode
of the test's list set globally (fresh connections per mode).

    python bench/guard_differential.py [--texts N] [--seed S] [--servers mariadb mysql]

Prints, per server and sql_mode, the texts generated, the texts the check passed, those the
server then ran without an error, and the planted constructs that ran (a file read, an INTO, a lock, a variable set, a second statement:
each must be 0), and the first texts that ran one.
"""
import argparse
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path.insert(0, TESTS)

warnings.simplefilter("ignore")
import guard_texts  # noqa: E402
import quorvalentiscade as q  # noqa: E402
from mysql_server import MariaDBServer, MySQLServer  # noqa: E402


def start(kind, scratch):
    if kind == "mariadb":
        server = MariaDBServer()
    else:
        template = scratch / "mysql-template"
        MySQLServer.initialize(template)
        server = MySQLServer(template)
    server.start()
    (server.tmpdir / "files").mkdir(exist_ok=True)
    return server


def run(kind, server, args):
    server.admin("CREATE DATABASE IF NOT EXISTS shop",
                 "CREATE USER IF NOT EXISTS 'owner'@'%' IDENTIFIED BY 'owner-pw'",
                 "GRANT ALL PRIVILEGES ON *.* TO 'owner'@'%' WITH GRANT OPTION")
    files = server.tmpdir / "files"
    secret = files / "secret.txt"
    secret.write_text(guard_texts.SECRET)
    secret.chmod(0o644)
    host = f"{server.host}:{server.port}"
    for mode in guard_texts.MODES:
        server.admin(f"SET GLOBAL sql_mode = {mode}")
        db = q.DatabaseConnector("owner", "owner-pw", host, "shop", read_only=True).getdbinstance()
        raw = db._engine.raw_connection()
        started = time.perf_counter()
        try:
            counts = guard_texts.run_texts(raw.dbapi_connection, server.admin,
                                           server._seen(secret), server._seen(files), files,
                                           args.seed, args.texts)
        finally:
            raw.close()
            db._engine.dispose()
            server.admin("SET GLOBAL sql_mode = DEFAULT")
        print(f"{kind:8} {mode:36} generated {counts.generated:7}  passed {counts.passed:7}  "
              f"ran {counts.ran:7}  planted run {counts.planted_run}  ({time.perf_counter() - started:.1f} s)",
              flush=True)
        for failure in counts.failures[:5]:
            print("    ran:", failure)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--texts", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--servers", nargs="+", default=["mariadb", "mysql"])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        for kind in args.servers:
            server = start(kind, Path(scratch))
            try:
                print(f"{kind}: {server.version()}, seed {args.seed}", flush=True)
                run(kind, server, args)
            finally:
                server.stop()


if __name__ == "__main__":
    main()
