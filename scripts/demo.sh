#!/usr/bin/env bash
# The project's main job, shown once: bash scripts/demo.sh
#
# A real LangChain SQL agent, built by quorvalentiscade, answers a question from a private
# MariaDB server. The language model is scripted (no model service is reachable here).
#
# Set-up (MariaDB, the venv, the package) is the test command's own: scripts/test.sh
# --setup-only installs everything for one interpreter and runs no test. The demo uses
# PYTHON=... when set, else python3 when it is a supported version, else the newest one found.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
log_tag=demo.sh
source scripts/common.sh

if [[ -z ${PYTHON:-} ]] && is_supported "$(python_minor python3)"; then
    PYTHON=python3
fi
find_pythons
((${#pythons[@]})) || die "no supported Python found (${supported_minors[*]}); set PYTHON=..."
python=${pythons[-1]}
minor=${python_minors[-1]}

setup_log=$(mktemp)
trap 'rm -f "$setup_log"' EXIT

log "setting up Python $minor through scripts/test.sh (system packages, .venv-$minor, package) ..."
if ! env -u CI PYTHON="$python" bash scripts/test.sh --setup-only >"$setup_log" 2>&1; then
    cat "$setup_log" >&2
    die "set-up failed"
fi

# Run as a script: its own directory (scripts/) goes first on sys.path, and the module comes
# from the venv's site-packages.
log "running scripts/demo.py"
".venv-$minor/bin/python" scripts/demo.py
