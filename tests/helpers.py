"""What many test files need, written once: the module's traceback entries of an exception, a
fresh interpreter that runs a piece of code and hands back its result, a listener that plays
a server on 127.0.0.1, and the stand-ins for the agent and for `create_sql_agent`.

Fresh interpreters import this file too (its directory is on their path), so it imports neither
the module nor LangChain.
"""
from __future__ import annotations

import importlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import traceback
import warnings
from pathlib import Path

from source_lines import FILE

TESTS = Path(__file__).resolve().parent


# ---- traceback entries ----------------------------------------------------------------------


def traceback_entries(exc: BaseException) -> list[tuple[str, str, int]]:
    """(file, function, line) of every entry of the exception's traceback, outermost first."""
    return [(f.filename, f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]


def module_entries(exc: BaseException) -> list[tuple[str, int]]:
    """(function, line) of the entries the module added, the ones naming its source file,
    outermost first."""
    return [(name, line) for file, name, line in traceback_entries(exc) if file == FILE]


def module_frame(exc: BaseException):
    """The frame of the first entry the module added, or None."""
    tb = exc.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != FILE:
        tb = tb.tb_next
    return None if tb is None else tb.tb_frame


# ---- a fresh interpreter --------------------------------------------------------------------


def run_python(code: str, *flags: str, env=None, path_first=(), only_path_first=False, cwd=None,
               timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs `code` (dedented) in a new process of the interpreter under test, started with
    `flags`; returns the CompletedProcess, its output captured as text.

    `env` entries are laid over the current environment (None removes one). The tests'
    directory and then `path_first` go in front of PYTHONPATH, or replace it with
    `only_path_first`.
    """
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = str(value)
    paths = [os.fspath(p) for p in path_first] + [os.fspath(TESTS)]
    if full_env.get("PYTHONPATH") and not only_path_first:
        paths.append(full_env["PYTHONPATH"])
    full_env["PYTHONPATH"] = os.pathsep.join(paths)
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], env=full_env,
                          cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


# The script around run_python_forked's code. The interpreter's output goes to files from its
# first line, so that each case's output starts with the shared part's; each case is a child
# forked where the shared part ends, run as the rest of the script, so it leaves the way a
# script ends (its exceptions, atexit and the interpreter's finalisation included). The parent
# only waits, and leaves without finalising: its own state at exit is no case's.
_FORKED_HEAD = """\
import os as _forked_os, sys as _forked_sys
def _forked_output_to(prefix):
    for fd, suffix in ((1, ".out"), (2, ".err")):
        target = _forked_os.open(prefix + suffix, _forked_os.O_WRONLY | _forked_os.O_CREAT)
        _forked_os.dup2(target, fd)
        _forked_os.close(target)
_forked_output_to({shared!r})
"""
_FORKED_TAIL = """
_forked_sys.stdout.flush()
_forked_sys.stderr.flush()
if "threading" in _forked_sys.modules and _forked_sys.modules["threading"].active_count() > 1:
    raise SystemExit("threads are running where the cases would be forked")
_forked_case = None
for _forked_index in range({count}):
    if _forked_os.fork() == 0:
        _forked_output_to({directory!r} + "/" + str(_forked_index))
        _forked_case = {cases!r}[_forked_index]
        break
    _forked_status = _forked_os.wait()[1]
    with open({directory!r} + "/" + str(_forked_index) + ".rc", "w") as _forked_rc:
        _forked_rc.write(str(_forked_os.waitstatus_to_exitcode(_forked_status)))
else:
    _forked_os._exit(0)
del _forked_index
exec(compile(_forked_case, "<string>", "exec"))
"""


def run_python_forked(shared: str, cases: list[str], *flags: str,
                      **options) -> list[subprocess.CompletedProcess]:
    """What run_python(shared + case) gives for each case, from one fresh interpreter: it runs
    `shared` once, then each case in a process forked from it there, one after the other, so
    every case starts from the state a fresh interpreter has after `shared`. `options` are
    run_python's.

    Each result's output is the shared part's followed by the case's own. The shared part must
    leave no thread running (forking would copy a process half-way through its work): if it
    does, or it fails, every case reports that.
    """
    with tempfile.TemporaryDirectory() as directory:
        shared_files = os.path.join(directory, "shared")
        cases = [textwrap.dedent(case) for case in cases]
        script = (_FORKED_HEAD.format(shared=shared_files) + textwrap.dedent(shared) +
                  _FORKED_TAIL.format(count=len(cases), cases=cases, directory=directory))
        proc = run_python(script, *flags, **options)

        def read(path):
            return Path(path).read_text() if os.path.exists(path) else ""

        shared_out, shared_err = read(shared_files + ".out"), read(shared_files + ".err")
        results = []
        for index in range(len(cases)):
            files = os.path.join(directory, str(index))
            rc = read(files + ".rc")
            results.append(subprocess.CompletedProcess(
                proc.args, int(rc) if rc else proc.returncode or 1,
                proc.stdout + shared_out + read(files + ".out"),
                proc.stderr + shared_err + read(files + ".err")))
        return results


def result_of(proc: subprocess.CompletedProcess):
    """What a fresh interpreter that succeeded printed last, read as JSON."""
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines, proc.stderr
    return json.loads(lines[-1])


# ---- a server's part on 127.0.0.1 -------------------------------------------------------------


class Listener:
    """A TCP listener on 127.0.0.1 at a port of its own: each connection it accepts goes to
    `serve(client)` on a daemon thread of its own, until `close()`. A subclass sets what `serve`
    needs before it calls this `__init__`."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client: socket.socket) -> None:
        raise NotImplementedError

    def close(self):
        # The shutdown wakes the accepting thread, which the close alone would leave waiting.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


# ---- stand-ins for the agent and for create_sql_agent ---------------------------------------


class EchoAgent:
    """Answers each query with the query itself, and keeps nothing."""

    def run(self, query):
        return query


class Agent:
    """Its string form is `<label>`; answers from `results` in turn (by default it names the
    query), and records every call of run."""

    def __init__(self, label="sql agent double", results=None):
        self.label = label
        self.results = list(results) if results is not None else None
        self.calls = []

    def __str__(self):
        return f"<{self.label}>"

    def run(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.results is None:
            return f"answer to {args[0]!r}"
        return self.results.pop(0)


class StrRaisingAgent(Agent):
    """An agent whose string form raises `failure`."""

    def __init__(self, failure):
        super().__init__()
        self.failure = failure

    def __str__(self):
        raise self.failure


class CreateSqlAgent:
    """Stands in for create_sql_agent: records each call; returns `result`, or raises the
    exception `make_error()` gives."""

    def __init__(self, result=None, make_error=None):
        self.result = result
        self.make_error = make_error
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.make_error is not None:
            raise self.make_error()
        return self.result


def load_twin():
    """The plain twin (plain_twin.py), imported as plain Python."""
    # The twin imports through LangChain's deprecated paths as plain Python, and LangChain
    # says so; any warning would fail the test.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return importlib.import_module("plain_twin")
