"""What TLS to the database costs per tool call, on private MariaDB and MySQL servers.

    python bench/bench_tls.py [--rounds N] [--calls N] [--connections N] [--servers mariadb mysql]

Each server is started with a certificate of a private authority (tests/tls_authority.py),
secure transport not required, so that one server answers both handles. Two handles open the
same database, one with tls=<a context trusting the authority> and one without; each has its
pooled connection made before the timing starts, so that the figure is what a tool call pays:

- per call: SQLDatabase.run of a one-row SELECT, what the agent's query tool calls, single
  threaded, the two handles alternating round by round; the difference is what encryption
  adds to a call's round trip;
- per new connection: what the pool pays when it opens a connection (after a server restart
  or a killed connection), PyMySQL's connect and close with and without the TLS handshake.

Each figure is the median over the rounds of the mean time within a round. MySQL runs from
the Debian root, as in the tests (root only); a server that cannot start here is left out.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path.insert(0, TESTS)

warnings.simplefilter("ignore")
import pymysql  # noqa: E402

import quorvalentiscade as q  # noqa: E402
import tls_authority  # noqa: E402
from mysql_server import MariaDBServer, MySQLServer, mysql_command  # noqa: E402

QUERY = "SELECT v FROM t WHERE id = 1"


def mean_time(action, count):
    started = time.perf_counter()
    for _ in range(count):
        action()
    return (time.perf_counter() - started) / count * 1e6


def alternating(actions, rounds, count):
    """The median over `rounds` of each action's mean time in microseconds, the actions taking
    turns within each round."""
    seen = {label: [] for label in actions}
    for _ in range(rounds):
        for label, action in actions.items():
            seen[label].append(mean_time(action, count))
    return {label: statistics.median(times) for label, times in seen.items()}


def tls_per_call(server, context, args):
    """The per-call and per-connection figures with TLS on and off, on a started server."""
    server.admin("SET GLOBAL require_secure_transport = OFF",
                 "CREATE DATABASE shop", "CREATE TABLE shop.t (id INT PRIMARY KEY, v INT)",
                 "INSERT INTO shop.t VALUES (1, 2)",
                 "CREATE USER 'bench'@'%' IDENTIFIED BY 'bench'",
                 "GRANT ALL PRIVILEGES ON shop.* TO 'bench'@'%'")
    host = f"{server.host}:{server.port}"
    handles = {tls: q.DatabaseConnector("bench", "bench", host, "shop",
                                        tls=context if tls else None).getdbinstance()
               for tls in (False, True)}
    for tls, db in handles.items():
        assert db.run(QUERY) == "[(2,)]"
        cipher = db.run("SHOW SESSION STATUS LIKE 'Ssl_cipher'")
        assert (cipher != "[('Ssl_cipher', '')]") == tls, cipher
    calls = alternating({tls: (lambda db=db: db.run(QUERY)) for tls, db in handles.items()},
                        args.rounds, args.calls)

    def connect_and_close(ssl):
        pymysql.connect(host=server.host, port=server.port, user="bench", password="bench",
                        database="shop", ssl=ssl).close()

    connections = alternating({tls: (lambda ssl=context if tls else None: connect_and_close(ssl))
                               for tls in (False, True)}, args.rounds, args.connections)
    print(f"{server.version()}, {cipher}")
    print(f"  per call        plain {calls[False]:9.1f}  TLS {calls[True]:9.1f}  "
          f"TLS adds {calls[True] - calls[False]:8.1f}")
    print(f"  per connection  plain {connections[False]:9.1f}  TLS {connections[True]:9.1f}  "
          f"TLS adds {connections[True] - connections[False]:8.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=300)
    parser.add_argument("--connections", type=int, default=20)
    parser.add_argument("--servers", nargs="+", default=["mariadb", "mysql"])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        files = Path(scratch) / "tls"
        files.mkdir()
        tls_authority.make(files)
        context = tls_authority.trusting(files)
        print(f"Python {sys.version.split()[0]}, {args.rounds} rounds of {args.calls} calls and "
              f"{args.connections} connections, microseconds each")
        for kind in args.servers:
            if kind == "mysql":
                if mysql_command() is None:
                    print("mysql: not here, left out")
                    continue
                template = Path(scratch) / "mysql-datadir"
                MySQLServer.initialize(template)
                server = MySQLServer(template, tls=files)
            else:
                server = MariaDBServer(tls=files)
            with server:
                tls_per_call(server, context, args)


if __name__ == "__main__":
    main()
