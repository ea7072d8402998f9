#!/usr/bin/env bash
# The project's main job: bash scripts/demo.sh ["a question" ...]
#
# A real LangChain SQL agent, built by quorvalentiscade, answers the questions from a private
# MariaDB server. With OPENAI_API_KEY set a real chat model answers (OPENAI_MODEL and
# OPENAI_BASE_URL are honoured); without it a scripted model plays the model's part for the
# built-in question, and a question given is refused (exit status 2) before any set-up.
#
# Set-up installs what the demo needs and nothing else: MariaDB, a C++ compiler and venv
# support from Debian's packages when run as root, the virtual environment .venv-3.X, and the
# package with its `openai` extra (no test tools). The demo uses PYTHON=... when set, else
# python3 when it is a supported version, else the newest one the host has. A PYTHON of the sid
# root (e.g. /var/lib/quorvalentiscade/sid-root/usr/bin/python3.15) runs the demo inside the
# root, which is made first when missing (scripts/sid-root.sh, as root).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
log_tag=demo.sh
source scripts/common.sh
# Inside the root, with the mounts there the demo's own, gone at its end (common.sh).
[[ ${PYTHON:-} != "$sid_root"/* ]] || private_mounts "$PWD/scripts/demo.sh" "$@"

if [[ -n ${OPENAI_API_KEY:-} ]]; then
    echo "MODEL: real chat model '${OPENAI_MODEL:-gpt-4o-mini}' at ${OPENAI_BASE_URL:-the OpenAI API} (OPENAI_API_KEY is set)"
else
    echo "MODEL: scripted - the answers follow a fixed script, no model service is used. For a real one, set OPENAI_API_KEY (and OPENAI_MODEL, OPENAI_BASE_URL for any OpenAI-compatible server)"
    if (($#)); then
        echo "No model is configured to answer your question: the scripted one answers only the demo's built-in question, asked when none is given. Set OPENAI_API_KEY to ask yours, or run the demo without a question." >&2
        exit 2
    fi
fi

setup() { printf '[1/6] set-up: %s\n' "$*"; }
have() { PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v "$1" >/dev/null 2>&1; }
step_log=$(mktemp)
trap 'rm -f "$step_log"' EXIT
quietly() {  # the step's own output only when it fails
    if ! "$@" >"$step_log" 2>&1 </dev/null; then
        cat "$step_log" >&2
        die "set-up failed: $*"
    fi
}

if [[ -z ${PYTHON:-} ]] && is_supported "$(python_minor python3)"; then
    PYTHON=python3
fi
if [[ ${PYTHON:-} == "$sid_root"/* ]]; then
    [[ $(id -u) -eq 0 ]] || die "PYTHON=$PYTHON runs inside the sid root, which needs root"
    setup "the sid root $sid_root (scripts/sid-root.sh) ..."
    quietly bash scripts/sid-root.sh
fi
find_pythons
# the newest of the host's, unless PYTHON chose one of the root's
newest=-1
for i in "${!pythons[@]}"; do
    ((python_roots[i] == 0 || ${#pythons[@]} == 1)) && newest=$i
done
((newest >= 0)) || die "no supported Python found (${supported_minors[*]}); set PYTHON=..."
python=${pythons[$newest]}
minor=${python_minors[$newest]}
venv=.venv-$minor
run=()  # inside the root for one of its interpreters
((python_roots[newest] == 0)) || run=(in_root)

missing=()
have mariadbd && have mariadb-install-db || missing+=(mariadb-server)
have c++ || missing+=(g++)
"${run[@]}" "$python" -c 'import venv, ensurepip' >/dev/null 2>&1 || missing+=(python3-venv)
if ((${#missing[@]})); then
    [[ $(id -u) -eq 0 ]] ||
        die "missing system packages: ${missing[*]}; install them (Debian: sudo apt-get install -y ${missing[*]}) or run this as root"
    setup "installing ${missing[*]} from Debian's packages ..."
    policy=/usr/sbin/policy-rc.d  # keep the packages from starting a service: the demo runs its own
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod +x "$policy"
        trap 'rm -f "$step_log" "$policy"' EXIT
    fi
    export DEBIAN_FRONTEND=noninteractive
    quietly apt-get update -q
    quietly apt-get install -y -q --no-install-recommends "${missing[@]}"
else
    setup "system packages present (MariaDB, C++ compiler, venv)"
fi

if [[ $(python_minor "${run[@]}" "$venv/bin/python") != "$minor" ]]; then
    setup "creating the virtual environment $venv for Python $minor ..."
    rm -rf "$venv"
    quietly "${run[@]}" "$python" -m venv "$venv"
fi
setup "building and installing the package with its openai extra into $venv (pip) ..."
quietly "${run[@]}" "$venv/bin/pip" install --progress-bar off ".[openai]"

# Run as a script: its own directory (scripts/) goes first on sys.path, and the module comes
# from the venv's site-packages.
QUORVALENTISCADE_DEMO_LABELLED=1 "${run[@]}" "$venv/bin/python" scripts/demo.py "$@"
