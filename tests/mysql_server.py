"""Private, throwaway database servers for the test suite: MariaDB and MySQL.

Each server lives in a fresh temporary directory (on /dev/shm when there is one), listens on
127.0.0.1 at a free port plus a unix socket, and has real grant tables, so tests can log in as
ordinary users and hit permission errors. Root is password-less and reached through the unix
socket only.

MySQL comes from the Debian sid root (QUORVALENTISCADE_SID_ROOT, /var/lib/quorvalentiscade/
sid-root by default): run as it is when the tests run inside that root, through chroot from the
host. Its datadir is made once per run (`--initialize-insecure` takes seconds) and copied for
each server.

A server started with `tls` (a directory holding tls_authority.py's files) takes up TLS with
that certificate and requires it of every TCP connection (require_secure_transport); its unix
socket counts as secure on both servers, so root still logs in without it.
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pymysql

import tls_authority

# The servers live in sbin, which a non-root PATH often lacks; inside the sid root MariaDB is
# unpacked under /opt/mariadb.
_SEARCH_PATH = os.pathsep.join(
    [os.environ.get("PATH", ""), "/usr/sbin", "/usr/local/sbin", "/usr/bin",
     "/opt/mariadb/usr/sbin", "/opt/mariadb/usr/bin"]
)

SID_ROOT = Path(os.environ.get("QUORVALENTISCADE_SID_ROOT", "/var/lib/quorvalentiscade/sid-root"))

# Settings shared by the bootstrap and the running MariaDB. A small redo log keeps the datadir
# (and the bootstrap) small; utf8mb4 so that non-ASCII text round-trips without depending on
# compiled-in defaults.
_MARIADB_OPTIONS = [
    "--innodb-log-file-size=16M",
    "--innodb-buffer-pool-size=64M",
    "--innodb-flush-log-at-trx-commit=2",
    "--character-set-server=utf8mb4",
    "--collation-server=utf8mb4_unicode_ci",
    "--skip-name-resolve",
]

# MySQL's own defaults otherwise (utf8mb4, caching_sha2_password, its SQL modes): what a stock
# server gives its users. The rest keeps one server at about 215 MB resident and its datadir at
# 80 MB: small buffers, caches and redo log, one thread per background task, no doublewrite
# buffer or binary log (nothing here needs to survive a crash or be replicated), no performance
# schema, no X protocol.
_MYSQL_OPTIONS = [
    "--innodb-buffer-pool-size=16M",
    "--innodb-redo-log-capacity=8M",
    "--innodb-doublewrite=OFF",
    "--skip-log-bin",
    "--innodb-log-buffer-size=2M",
    "--innodb-flush-log-at-trx-commit=2",
    "--innodb-read-io-threads=1",
    "--innodb-write-io-threads=1",
    "--innodb-purge-threads=1",
    "--innodb-page-cleaners=1",
    "--key-buffer-size=1M",
    "--temptable-max-ram=16M",
    "--table-open-cache=200",
    "--table-definition-cache=400",
    "--performance-schema=OFF",
    "--mysqlx=OFF",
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
    # chroot execs the server in the same process, so it holds there too.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except Exception:
        pass


def _shm() -> str | None:
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def _remove_orphans(base: str | None, prefix: str) -> None:
    # A test process killed outright leaves its directory behind (its server
    # follows it, see _die_with_parent); clear those of owners that are gone.
    for owner_file in Path(base or tempfile.gettempdir()).glob(f"{prefix}*/owner"):
        try:
            os.kill(int(owner_file.read_text()), 0)
        except ProcessLookupError:
            shutil.rmtree(owner_file.parent, ignore_errors=True)
        except (OSError, ValueError):
            pass


def _private_directory(base: str | None, prefix: str) -> Path:
    _remove_orphans(base, prefix)
    directory = Path(tempfile.mkdtemp(prefix=prefix, dir=base))
    (directory / "owner").write_text(str(os.getpid()))
    return directory


def _tail(path: Path, lines: int = 40) -> str:
    try:
        text = path.read_text(errors="replace")
    except OSError:
        return "(no log)"
    return "\n".join(text.splitlines()[-lines:])


def _root_args() -> list[str]:
    return ["--user=root"] if os.geteuid() == 0 else []


class _PrivateServer:
    """What both servers share: the directory, the launch on a free port, root access."""

    host = "127.0.0.1"
    name = ""       # the program, in messages and file names
    prefix = ""     # of the temporary directory

    def __init__(self, startup_timeout: float = 30.0, tls: Path | None = None) -> None:
        self.startup_timeout = startup_timeout
        self.tls = tls
        self.port: int | None = None
        self.tmpdir: Path | None = None
        self.process: subprocess.Popen | None = None

    # -- what each server defines --------------------------------------------

    def _base(self) -> str | None:
        """Where the temporary directory goes (None: the default)."""
        return _shm()

    def _install(self) -> None:
        """Fills the datadir."""
        raise NotImplementedError

    def _command(self) -> list[str]:
        """The server's command line, up to its options."""
        raise NotImplementedError

    def _options(self) -> list[str]:
        return []

    def _seen(self, path: Path) -> str:
        """`path` as the server process sees it."""
        return str(path)

    def create_user(self, user: str, password: str, privileges: str, database: str) -> None:
        """An account on '%' that logs in with `password` as PyMySQL sends it."""
        raise NotImplementedError

    # -- paths ---------------------------------------------------------------

    @property
    def datadir(self) -> Path:
        return self.tmpdir / "data"

    @property
    def socket(self) -> str:
        return str(self.tmpdir / "mysqld.sock")

    @property
    def log_path(self) -> Path:
        return self.tmpdir / f"{self.name}.log"

    # -- lifecycle -----------------------------------------------------------

    def start(self):
        self.tmpdir = _private_directory(self._base(), self.prefix)
        try:
            self._install()
            if self.tls is not None:
                shutil.copytree(self.tls, self.tmpdir / "tls")
            # The free port can be taken between probing and binding; retry then.
            for attempt in range(3):
                self.port = _free_port()
                if self._launch():
                    break
                if "already in use" not in _tail(self.log_path) or attempt == 2:
                    self._launch_failed()
        except BaseException:
            self.stop()
            raise
        return self

    def restart(self) -> None:
        """Stops the server and starts it again on the same port and datadir."""
        self._terminate()
        if not self._launch():
            self._launch_failed()

    def _launch_failed(self):
        raise RuntimeError(
            f"{self.name} exited with code {self.process.returncode}; log tail:\n"
            + _tail(self.log_path)
        )

    def _launch(self) -> bool:
        """Start the server; True once it accepts connections, False if it exited."""
        cmd = [
            *self._command(),
            "--no-defaults",
            *_root_args(),
            f"--datadir={self._seen(self.datadir)}",
            f"--bind-address={self.host}",
            f"--port={self.port}",
            f"--socket={self._seen(Path(self.socket))}",
            f"--pid-file={self._seen(self.tmpdir / f'{self.name}.pid')}",
            f"--tmpdir={self._seen(self.tmpdir)}",
            *self._options(),
            *self._tls_options(),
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
            if self._listening():
                try:
                    self.connect().close()
                    return True
                except pymysql.err.MySQLError as e:
                    last_error = e
            time.sleep(0.02)
        raise RuntimeError(
            f"{self.name} not ready after {self.startup_timeout:.0f}s ({last_error!r}); "
            "log tail:\n" + _tail(self.log_path)
        )

    def _listening(self) -> bool:
        """Whether the server accepts on its socket yet. Probed apart from PyMySQL, which leaves
        its unix socket unclosed when the connect itself fails (its exception holds it in a
        cycle, and a later collection warns of it in whatever test runs then)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            probe.settimeout(1.0)
            try:
                probe.connect(self.socket)
            except OSError:
                return False
        return True

    def _tls_options(self) -> list[str]:
        if self.tls is None:
            return []
        files = self.tmpdir / "tls"
        return [
            f"--ssl-ca={self._seen(files / tls_authority.CA)}",
            f"--ssl-cert={self._seen(files / tls_authority.CERTIFICATE)}",
            f"--ssl-key={self._seen(files / tls_authority.KEY)}",
            "--require-secure-transport=ON",
        ]

    def _terminate(self) -> None:
        proc, self.process = self.process, None
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=15)

    def stop(self) -> None:
        self._terminate()
        if self.tmpdir is not None:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None

    @property
    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- root access ---------------------------------------------------------

    def connect(self, database: str | None = None, charset: str = "utf8mb4"
                ) -> pymysql.connections.Connection:
        """A root connection over the unix socket, autocommit on."""
        return pymysql.connect(
            unix_socket=self.socket, user="root", password="", database=database,
            charset=charset, autocommit=True, connect_timeout=5,
        )

    def admin(self, *statements: str, database: str | None = None,
              charset: str = "utf8mb4") -> list[tuple]:
        """Run statements as root, in order; returns the rows of the last one."""
        conn = self.connect(database, charset)
        try:
            rows: list[tuple] = []
            with conn.cursor() as cur:
                for sql in statements:
                    cur.execute(sql)
                    rows = list(cur.fetchall())
            return rows
        finally:
            conn.close()

    def version(self) -> str:
        return self.admin("SELECT VERSION()")[0][0]


def _unpacked_base(program: str) -> Path | None:
    # A MariaDB unpacked outside /usr (as under /opt/mariadb in the sid root) is told where its
    # files are.
    base = Path(program).resolve().parent.parent
    return None if base == Path("/usr") else base


class MariaDBServer(_PrivateServer):
    name = "mariadbd"
    prefix = "qvc-mariadb-"

    def _command(self) -> list[str]:
        return [_find("mariadbd")]

    def _options(self) -> list[str]:
        base = _unpacked_base(self._command()[0])
        if base is None:
            return _MARIADB_OPTIONS
        return [f"--basedir={base}", f"--lc-messages-dir={base}/share/mysql", *_MARIADB_OPTIONS]

    def _install(self) -> None:
        log = self.tmpdir / "install.log"
        install_db = _find("mariadb-install-db")
        base = _unpacked_base(install_db)
        cmd = [
            install_db,
            "--no-defaults",
            *([] if base is None else [f"--basedir={base}"]),
            *_root_args(),
            "--auth-root-authentication-method=normal",
            "--skip-test-db",
            f"--datadir={self.datadir}",
            # The bootstrap's temporary tables go to a directory of this server's own: in the
            # shared /tmp, bootstraps running side by side were seen to fail on them.
            f"--tmpdir={self.tmpdir}",
            *_MARIADB_OPTIONS,
        ]
        with open(log, "wb") as out:
            rc = subprocess.call(
                cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env=_server_env(), timeout=120,
            )
        if rc != 0:
            raise RuntimeError(f"mariadb-install-db failed ({rc}); log tail:\n" + _tail(log))

    def create_user(self, user: str, password: str, privileges: str, database: str) -> None:
        self.admin(
            f"CREATE USER '{user}'@'%' IDENTIFIED BY PASSWORD '{_native_password_hash(password)}'",
            f"GRANT {privileges} ON `{database}`.* TO '{user}'@'%'",
        )


def _native_password_hash(password: str) -> str:
    # PyMySQL sends a str password encoded as latin-1, whatever the connection
    # charset, while IDENTIFIED BY '...' would hash the statement's utf8 bytes;
    # for non-ASCII passwords the two differ. So the accounts are created from
    # the mysql_native_password hash of exactly the bytes PyMySQL will send.
    stage1 = hashlib.sha1(password.encode("latin-1")).digest()
    return "*" + hashlib.sha1(stage1).hexdigest().upper()


def _is_mysql(program: Path) -> bool:
    # Debian's MariaDB installs /usr/sbin/mysqld as a link to mariadbd. The name is enough: a
    # `mysqld --version` was seen to take more than 30 s on a loaded machine, and collection
    # runs this in every process.
    return program.is_file() and program.resolve().name != "mariadbd"


def mysql_command() -> list[str] | None:
    """How to run MySQL's server here, or None: mysqld as it is when it is MySQL's (inside
    the sid root), else through chroot into the root (as root on the host)."""
    direct = shutil.which("mysqld", path=_SEARCH_PATH)
    if direct and _is_mysql(Path(direct)):
        return [direct]
    chroot = shutil.which("chroot", path=_SEARCH_PATH)
    if os.geteuid() == 0 and chroot and _is_mysql(SID_ROOT / "usr/sbin/mysqld"):
        return [chroot, str(SID_ROOT), "/usr/sbin/mysqld"]
    return None


class MySQLServer(_PrivateServer):
    """A stock MySQL server on a copy of `template`, a datadir that initialize() made."""

    name = "mysqld"
    prefix = "qvc-mysql-"

    # Idle, a start takes about a second; with the machine's load average above 100, starts
    # were seen not to be ready after 90 s.
    def __init__(self, template: Path, startup_timeout: float = 300.0,
                 tls: Path | None = None) -> None:
        super().__init__(startup_timeout, tls)
        program = mysql_command()
        if program is None:
            raise RuntimeError(
                f"no MySQL server here: neither a MySQL mysqld on the path nor {SID_ROOT}"
                "/usr/sbin/mysqld to run through chroot as root (QUORVALENTISCADE_SID_ROOT)"
            )
        self.program = program
        self.template = template

    def _in_root(self) -> bool:
        return len(self.program) > 1

    def _base(self) -> str | None:
        # Through chroot the directory must be one the root sees: /dev/shm is the host's
        # (its /dev is bound), else a temporary directory inside the root.
        shm = _shm()
        if not self._in_root() or (shm and os.path.samefile(shm, SID_ROOT / "dev/shm")):
            return shm
        return str(SID_ROOT / "tmp")

    def _seen(self, path: Path) -> str:
        if self._in_root() and path.is_relative_to(SID_ROOT):
            return "/" + str(path.relative_to(SID_ROOT))
        return str(path)

    def _command(self) -> list[str]:
        return self.program

    def _options(self) -> list[str]:
        return [
            *_MYSQL_OPTIONS,
            f"--log-error={self._seen(self.log_path)}",
            f"--secure-file-priv={self._seen(self.tmpdir / 'files')}",
        ]

    def _install(self) -> None:
        shutil.copytree(self.template, self.datadir, symlinks=True)
        (self.tmpdir / "files").mkdir()

    @classmethod
    def initialize(cls, target: Path) -> None:
        """Makes a fresh datadir at `target` (which must not exist): root without a password."""
        server = cls(target)
        server.tmpdir = _private_directory(server._base(), "qvc-mysql-init-")
        try:
            log = server.tmpdir / "initialize.log"
            cmd = [
                *server.program,
                "--no-defaults",
                *_root_args(),
                "--initialize-insecure",
                f"--datadir={server._seen(server.datadir)}",
                f"--log-error={server._seen(log)}",
                f"--tmpdir={server._seen(server.tmpdir)}",
                *_MYSQL_OPTIONS,
            ]
            rc = subprocess.call(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=_server_env(), timeout=300)
            if rc != 0:
                raise RuntimeError(f"mysqld --initialize-insecure failed ({rc}); log tail:\n"
                                   + _tail(log))
            shutil.copytree(server.datadir, target, symlinks=True)
        finally:
            server.stop()

    def create_user(self, user: str, password: str, privileges: str, database: str) -> None:
        # The stock way: the default plugin (caching_sha2_password), IDENTIFIED BY the
        # password. MySQL hashes the literal's bytes as sent, and PyMySQL sends a password
        # encoded as latin-1, so the statement goes over a latin-1 connection.
        literal = pymysql.converters.escape_string(password)
        self.admin(f"CREATE USER '{user}'@'%' IDENTIFIED BY '{literal}'", charset="latin1")
        self.admin(f"GRANT {privileges} ON `{database}`.* TO '{user}'@'%'")
