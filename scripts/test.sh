#!/usr/bin/env bash
# The project's test command: bash scripts/test.sh [pytest args]
# With --setup-only it stops once the package is installed (the demo uses that).
#
# Installs what the tests need (MariaDB from Debian's packages, when run as root),
# builds and installs the package with its test extra into .venv, then runs pytest.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo_root=$PWD

log() { printf '[test.sh] %s\n' "$*" >&2; }
now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000)); }
step_start=$(now_ms)
step_done() {
    local now ms
    now=$(now_ms)
    ms=$((now - step_start))
    log "$(printf '%-16s %4d.%01ds' "$1:" $((ms / 1000)) $((ms % 1000 / 100)))"
    step_start=$now
}
have() { PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v "$1" >/dev/null 2>&1; }

# --- 1. system packages -------------------------------------------------------
python=${PYTHON:-python3}
missing=()
have mariadbd && have mariadb-install-db || missing+=(mariadb-server)
have c++ || missing+=(g++)
"$python" -c 'import venv, ensurepip' >/dev/null 2>&1 || missing+=(python3-venv)

if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        log "missing system packages: ${missing[*]}"
        log "install them (Debian: sudo apt-get install -y ${missing[*]}) or run this as root"
        exit 1
    fi
    log "installing ${missing[*]}"
    # Keep the package scripts from starting the service: the tests run their own server.
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod +x "$policy"
        made_policy=1
        trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q </dev/null
    apt-get install -y -q --no-install-recommends \
        -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
        "${missing[@]}" </dev/null
    if ((made_policy)); then rm -f "$policy"; trap - EXIT; fi
fi
step_done "system packages"

# --- 2. virtual environment ---------------------------------------------------
venv=$repo_root/.venv
if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null; then
    if ! "$python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))'; then
        log "$python is $("$python" --version 2>&1); Python 3.11 is needed (set PYTHON=...)"
        exit 1
    fi
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
step_done "venv"

# --- 3. build and install -----------------------------------------------------
"$venv/bin/pip" install --progress-bar off ".[test]" </dev/null
step_done "pip install"
if [[ ${1:-} == --setup-only ]]; then
    exit 0
fi

# --- 4. tests -------------------------------------------------------------------
# -P: don't put the working directory on sys.path, so the module is the installed one.
rc=0
"$venv/bin/python" -P -m pytest "$@" </dev/null || rc=$?
step_done "pytest"
if ((rc == 5)); then
    log "pytest collected no tests; counting that as a failure"
    exit 1
fi
exit "$rc"
