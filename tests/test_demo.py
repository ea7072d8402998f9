"""The demo as a user runs it, from the clone, with no model service configured: the scripted
stand-in answers the built-in question from a real MariaDB server, and a question of the
user's is refused, saying how to give the demo a model, rather than answered by something else.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
QUESTION = "Which city has the most orders?"


def run_demo(*command: str) -> subprocess.CompletedProcess:
    # A user's shell: no model, and no interpreter chosen for the demo.
    env = {key: value for key, value in os.environ.items()
           if key not in ("OPENAI_API_KEY", "PYTHON", "QUORVALENTISCADE_DEMO_LABELLED")}
    return subprocess.run(command, cwd=REPO, env=env, capture_output=True, text=True,
                          timeout=600, stdin=subprocess.DEVNULL)


@pytest.mark.fresh_process
@pytest.mark.parametrize("command", [
    pytest.param(("bash", "scripts/demo.sh"), id="demo.sh"),
    pytest.param((sys.executable, "scripts/demo.py"), id="demo.py"),
])
def test_question_without_a_model_is_refused_with_how_to_give_one(command):
    proc = run_demo(*command, QUESTION)

    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert "No model is configured to answer your question" in proc.stderr
    assert "OPENAI_API_KEY" in proc.stderr
    assert proc.stdout.startswith("MODEL: scripted")
    # Refused before any stage: nothing set up, no server started, nothing answered.
    assert "/6]" not in proc.stdout
    assert "Answer:" not in proc.stdout


@pytest.mark.fresh_process
@pytest.mark.mariadb
def test_built_in_question_is_answered_from_the_database():
    if "mariadb" not in os.environ.get("QUORVALENTISCADE_TEST_SERVERS", "mariadb").split():
        pytest.skip("mariadb: not in QUORVALENTISCADE_TEST_SERVERS")
    proc = run_demo(sys.executable, "scripts/demo.py")

    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "[6/6] question 1 of 1: How many customers are there?" in proc.stdout
    assert "\nAnswer: There are 3 customers.\n" in proc.stdout
    assert "For comparison, the customers table holds 3 rows." in proc.stdout
    assert "MariaDB server stopped." in proc.stdout
