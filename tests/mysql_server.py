"""A private, throwaway MariaDB server for the test suite.

The server lives in a fresh temporary directory (on /dev/shm when there is
one), listens on 127.0.0.1 at a free port plus a unix socket, and has real
grant tables, so tests can log in as ordinary users and hit permission errors.
Root is password-less and reached through the unix socket only.
"""

from __future__ import annotations

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pymysql

# mariadbd lives in sbin, which a non-root PATH often lacks.
_SEARCH_PATH = os.pathsep.join(
    [os.environ.get("PATH", ""), "/usr/sbin", "/usr/local/sbin", "/usr/bin"]
)

# Settings shared by the bootstrap and the running server. A small redo log
# keeps the datadir (and the bootstrap) small; utf8mb4 so that non-ASCII text
# round-trips without depending on compiled-in defaults.
_SERVER_OPTIONS = [
    "--innodb-log-file-size=16M",
    "--innodb-buffer-pool-size=64M",
    "--innodb-flush-log-at-trx-commit=2",
    "--character-set-server=utf8mb4",
    "--collation-server=utf8mb4_unicode_ci",
    "--skip-name-resolve",
]

# Variables that make sense for the Python process under test but would break
# (or slow down) the server when it inherits them, e.g. in sanitizer runs.
_DROPPED_ENV = (
    "LD_PRELOAD",
    "ASAN_OPTIONS",
    "LSAN_OPTIONS",
    "UBSAN_OPTIONS",
    "PYTHONMALLOC",
)


def _find(program: str) -> str:
    path = shutil.which(program, path=_SEARCH_PATH)
    if path is None:
        raise RuntimeError(
            f"{program} not found; install MariaDB (Debian: apt-get install mariadb-server)"
        )
    return path


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _server_env() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in _DROPPED_ENV}
    env["PATH"] = _SEARCH_PATH
    return env


def _die_with_parent() -> None:
    # Runs in the child before exec: if the test process dies without calling
    # stop(), the kernel sends the server SIGTERM instead of leaving it behind.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except Exception:
        pass


def _remove_orphans(base: str | None) -> None:
    # A test process killed outright leaves its datadir behind (its server
    # follows it, see _die_with_parent); clear those of owners that are gone.
    for owner_file in Path(base or tempfile.gettempdir()).glob("qvc-mariadb-*/owner"):
        try:
            os.kill(int(owner_file.read_text()), 0)
        except ProcessLookupError:
            shutil.rmtree(owner_file.parent, ignore_errors=True)
        except (OSError, ValueError):
            pass


def _tail(path: Path, lines: int = 40) -> str:
    try:
        text = path.read_text(errors="replace")
    except OSError:
        return "(no log)"
    return "\n".join(text.splitlines()[-lines:])


class MariaDBServer:
    host = "127.0.0.1"

    def __init__(self, startup_timeout: float = 30.0) -> None:
        self.startup_timeout = startup_timeout
        self.port: int | None = None
        self.tmpdir: Path | None = None
        self.process: subprocess.Popen | None = None

    # -- paths ---------------------------------------------------------------

    @property
    def datadir(self) -> Path:
        return self.tmpdir / "data"

    @property
    def socket(self) -> str:
        return str(self.tmpdir / "mysqld.sock")

    @property
    def log_path(self) -> Path:
        return self.tmpdir / "mariadbd.log"

    # -- lifecycle -----------------------------------------------------------

    def start(self) -> "MariaDBServer":
        base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
        _remove_orphans(base)
        self.tmpdir = Path(tempfile.mkdtemp(prefix="qvc-mariadb-", dir=base))
        (self.tmpdir / "owner").write_text(str(os.getpid()))
        try:
            self._install()
            # The free port can be taken between probing and binding; retry then.
            for attempt in range(3):
                self.port = _free_port()
                if self._launch():
                    break
                if "already in use" not in _tail(self.log_path) or attempt == 2:
                    raise RuntimeError(
                        f"mariadbd exited with code {self.process.returncode}; log tail:\n"
                        + _tail(self.log_path)
                    )
        except BaseException:
            self.stop()
            raise
        return self

    def _root_args(self) -> list[str]:
        return ["--user=root"] if os.geteuid() == 0 else []

    def _install(self) -> None:
        log = self.tmpdir / "install.log"
        cmd = [
            _find("mariadb-install-db"),
            "--no-defaults",
            *self._root_args(),
            "--auth-root-authentication-method=normal",
            "--skip-test-db",
            f"--datadir={self.datadir}",
            # The bootstrap's temporary tables go to a directory of this server's own: in the
            # shared /tmp, bootstraps running side by side were seen to fail on them.
            f"--tmpdir={self.tmpdir}",
            *_SERVER_OPTIONS,
        ]
        with open(log, "wb") as out:
            rc = subprocess.call(
                cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env=_server_env(), timeout=120,
            )
        if rc != 0:
            raise RuntimeError(f"mariadb-install-db failed ({rc}); log tail:\n" + _tail(log))

    def _launch(self) -> bool:
        """Start mariadbd; True once it accepts connections, False if it exited."""
        cmd = [
            _find("mariadbd"),
            "--no-defaults",
            *self._root_args(),
            f"--datadir={self.datadir}",
            f"--bind-address={self.host}",
            f"--port={self.port}",
            f"--socket={self.socket}",
            f"--pid-file={self.tmpdir / 'mariadbd.pid'}",
            f"--tmpdir={self.tmpdir}",
            *_SERVER_OPTIONS,
        ]
        with open(self.log_path, "ab") as out:
            self.process = subprocess.Popen(
                cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env=_server_env(), start_new_session=True, preexec_fn=_die_with_parent,
            )
        deadline = time.monotonic() + self.startup_timeout
        last_error: Exception | None = None
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if os.path.exists(self.socket):
                try:
                    self.connect().close()
                    return True
                except pymysql.err.MySQLError as e:
                    last_error = e
            time.sleep(0.02)
        raise RuntimeError(
            f"mariadbd not ready after {self.startup_timeout:.0f}s ({last_error!r}); log tail:\n"
            + _tail(self.log_path)
        )

    def stop(self) -> None:
        proc, self.process = self.process, None
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=15)
        if self.tmpdir is not None:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None

    @property
    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def __enter__(self) -> "MariaDBServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- root access ---------------------------------------------------------

    def connect(self, database: str | None = None) -> pymysql.connections.Connection:
        """A root connection over the unix socket, autocommit on."""
        return pymysql.connect(
            unix_socket=self.socket, user="root", password="", database=database,
            charset="utf8mb4", autocommit=True, connect_timeout=5,
        )

    def admin(self, *statements: str, database: str | None = None) -> list[tuple]:
        """Run statements as root, in order; returns the rows of the last one."""
        conn = self.connect(database)
        try:
            rows: list[tuple] = []
            with conn.cursor() as cur:
                for sql in statements:
                    cur.execute(sql)
                    rows = list(cur.fetchall())
            return rows
        finally:
            conn.close()
