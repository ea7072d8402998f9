#!/usr/bin/env bash
# The project's main job: bash scripts/demo.sh ["a question" ...]
#
# A real LangChain SQL agent, built by quorvalentiscade, answers the questions from a private
# MariaDB server. With OPENAI_API_KEY set a real chat model answers (OPENAI_MODEL and
# OPENAI_BASE_URL are honoured); without it a scripted model plays the model's part.
#
# Set-up installs what the demo needs and nothing else: MariaDB, a C++ compiler and venv
# support from Debian's packages when run as root, the virtual environment .venv, and the
# package with its `openai` extra (no test tools).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ -n ${OPENAI_API_KEY:-} ]]; then
    echo "MODEL: real chat model '${OPENAI_MODEL:-gpt-4o-mini}' at ${OPENAI_BASE_URL:-the OpenAI API} (OPENAI_API_KEY is set)"
else
    echo "MODEL: scripted - the answers follow a fixed script, no model service is used. For a real one, set OPENAI_API_KEY (and OPENAI_MODEL, OPENAI_BASE_URL for any OpenAI-compatible server)"
fi

setup() { printf '[1/6] set-up: %s\n' "$*"; }
have() { PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v "$1" >/dev/null 2>&1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
quietly() {  # the step's own output only when it fails
    if ! "$@" >"$log" 2>&1 </dev/null; then
        cat "$log" >&2
        setup "failed: $*"
        exit 1
    fi
}

python=${PYTHON:-python3}
missing=()
have mariadbd && have mariadb-install-db || missing+=(mariadb-server)
have c++ || missing+=(g++)
"$python" -c 'import venv, ensurepip' >/dev/null 2>&1 || missing+=(python3-venv)
if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        setup "missing system packages: ${missing[*]}; install them (Debian: sudo apt-get install -y ${missing[*]}) or run this as root"
        exit 1
    fi
    setup "installing ${missing[*]} from Debian's packages ..."
    policy=/usr/sbin/policy-rc.d  # keep the packages from starting a service: the demo runs its own
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod +x "$policy"
        trap 'rm -f "$log" "$policy"' EXIT
    fi
    export DEBIAN_FRONTEND=noninteractive
    quietly apt-get update -q
    quietly apt-get install -y -q --no-install-recommends "${missing[@]}"
else
    setup "system packages present (MariaDB, C++ compiler, venv)"
fi

if ! .venv/bin/python -c 'import sys; sys.exit(not (3, 10) <= sys.version_info[:2] <= (3, 13))' 2>/dev/null; then
    if ! "$python" -c 'import sys; sys.exit(not (3, 10) <= sys.version_info[:2] <= (3, 13))'; then
        setup "$python is $("$python" --version 2>&1); Python 3.10 to 3.13 is needed (set PYTHON=...)"
        exit 1
    fi
    setup "creating the virtual environment .venv ..."
    rm -rf .venv
    quietly "$python" -m venv .venv
fi
setup "building and installing the package with its openai extra into .venv (pip) ..."
quietly .venv/bin/pip install --progress-bar off ".[openai]"

# -P: the installed module, not the checkout.
QUORVALENTISCADE_DEMO_LABELLED=1 .venv/bin/python -P scripts/demo.py "$@"
