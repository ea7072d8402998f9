#!/usr/bin/env bash
# The project's main job, shown once: bash scripts/demo.sh
#
# A real LangChain SQL agent, built by quorvalentiscade, answers a question from a private
# MariaDB server. The language model is scripted (no model service is reachable here).
#
# Set-up (MariaDB, .venv, the package) is the test command's own: scripts/test.sh --setup-only
# installs everything and runs no test.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

log() { printf '[demo.sh] %s\n' "$*" >&2; }

setup_log=$(mktemp)
trap 'rm -f "$setup_log"' EXIT

log "setting up through scripts/test.sh (system packages, .venv, package) ..."
if ! bash scripts/test.sh --setup-only >"$setup_log" 2>&1; then
    cat "$setup_log" >&2
    log "set-up failed"
    exit 1
fi

log "running scripts/demo.py"
.venv/bin/python -P scripts/demo.py
