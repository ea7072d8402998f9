#!/usr/bin/env bash
# The project's test command: bash scripts/test.sh [--wheels | --setup-only] [pytest args]
#
# Runs the whole suite once per supported CPython it finds (3.10 to 3.13; PYTHON=... narrows it
# to one), each in a venv of its own, and says per version what passed and how long it took.
#   default       builds and installs the package from this tree into .venv-3.X (with -Werror)
#   --wheels      builds the release wheels (scripts/build-wheels.sh) and installs each into a
#                 fresh .venv-wheel-3.X: the suite runs against what a user would install.
#                 CI=true implies it, and then all four versions must be found.
#   --setup-only  installs as by default and runs no test (the demo's set-up)
# Missing system packages (MariaDB, g++, python3-venv) are installed from Debian when run as root.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo_root=$PWD
log_tag=test.sh
source scripts/common.sh
bash scripts/check-format.sh  # src/ as clang-format 14 formats it, else stop here

mode=tree
case ${1:-} in
    --wheels) mode=wheels; shift ;;
    --setup-only) mode=setup; shift ;;
esac
if [[ ${CI:-} == true ]]; then
    [[ $mode != setup ]] || die "--setup-only is for development machines, not CI"
    mode=wheels
fi

have() { PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v "$1" >/dev/null 2>&1; }
prefix_of() { "$1" -c 'import sys; print(sys.base_prefix)' 2>/dev/null; }

find_pythons
((${#pythons[@]})) || die "no supported Python found (${supported_minors[*]}); set PYTHON=..."
require_all_pythons_under_ci
log "interpreters: ${pythons[*]}"

# --- system packages ------------------------------------------------------------------------
missing=()
have mariadbd && have mariadb-install-db || missing+=(mariadb-server)
have c++ || missing+=(g++)
for python in "${pythons[@]}"; do
    if ! "$python" -c 'import venv, ensurepip' >/dev/null 2>&1; then
        missing+=(python3-venv)
        break
    fi
done
if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        log "missing system packages: ${missing[*]}"
        die "install them (Debian: sudo apt-get install -y ${missing[*]}) or run this as root"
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

if [[ $mode == wheels ]]; then
    start=$(now_ms)
    bash scripts/build-wheels.sh
    log "wheels built in $(fmt_ms $(($(now_ms) - start)))"
fi

# --- one run per interpreter ----------------------------------------------------------------------
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
verdicts=()
failed=()
total_passed=0 total_failed=0 total_skipped=0

for i in "${!pythons[@]}"; do
    python=${pythons[$i]}
    minor=${python_minors[$i]}
    log "=== Python $minor ($python), $mode ==="
    start=$(now_ms)
    status=""
    if [[ $mode == wheels ]]; then
        venv=$repo_root/.venv-wheel-$minor
        rm -rf "$venv"
        wheel=("$repo_root"/dist/quorvalentiscade-*-cp"${minor/./}"-cp"${minor/./}"-*manylinux*.whl)
        if [[ ! -f ${wheel[0]} ]]; then
            status="no wheel in dist/"
        fi
        target="${wheel[0]}[test]"
    else
        venv=$repo_root/.venv-$minor
        if [[ -x $venv/bin/python && $(prefix_of "$venv/bin/python") != "$(prefix_of "$python")" ]]; then
            rm -rf "$venv"   # made by another interpreter of this minor
        fi
        target=".[test]"
    fi
    if [[ -z $status && ! -x $venv/bin/python ]]; then
        "$python" -m venv "$venv" || status="venv failed"
    fi
    if [[ -z $status ]]; then
        # Warnings are errors in development builds; a user's build of the sdist keeps them
        # warnings (the option's default).
        SKBUILD_CMAKE_DEFINE=QUORVALENTISCADE_WERROR=ON \
            "$venv/bin/pip" install --progress-bar off "$target" </dev/null \
            >"$logs/install-$minor.log" 2>&1 ||
            { cat "$logs/install-$minor.log" >&2; status="install failed"; }
    fi
    install_ms=$(($(now_ms) - start))
    if [[ -n $status ]]; then
        log "$minor: $status"
    elif [[ $mode == setup ]]; then
        log "$minor: installed into ${venv#"$repo_root"/} ($(fmt_ms "$install_ms"))"
        continue
    else
        # The venv's console script, not `python -m pytest`: it puts its own bin directory
        # first on sys.path instead of the working directory, so a module built in the tree
        # can't shadow the installed one. The suite records which module file it tested, and a
        # run that tested one outside this venv does not count.
        report=$logs/junit-$minor.xml
        start=$(now_ms)
        { rc=0; "$venv/bin/pytest" --junitxml="$report" "$@" </dev/null 2>&1 || rc=$?
          echo "$rc" >"$logs/rc-$minor"; } | tee "$logs/pytest-$minor.log"
        rc=$(<"$logs/rc-$minor")
        pytest_ms=$(($(now_ms) - start))
        summary=$("$venv/bin/python" scripts/junit_summary.py "$report" 2>/dev/null) || summary="0 0 0 -"
        read -r passed failed_n skipped origin <<<"$summary"
        total_passed=$((total_passed + passed))
        total_failed=$((total_failed + failed_n))
        total_skipped=$((total_skipped + skipped))
        if ((rc == 5)); then
            status="no tests collected"
        elif [[ $origin != "$venv"/* ]]; then
            status="tested a module outside the venv: $origin"
        elif ((rc == 0 && passed > 0)); then
            status=ok
        else
            status="pytest exit $rc"
        fi
        verdicts+=("$(printf '%-5s %-18s %5d passed %3d failed %3d skipped   install %6s  pytest %6s  total %6s' \
                      "$minor" "$status" "$passed" "$failed_n" "$skipped" "$(fmt_ms "$install_ms")" \
                      "$(fmt_ms "$pytest_ms")" "$(fmt_ms $((install_ms + pytest_ms)))")")
        [[ $status == ok ]] || failed+=("$minor")
        continue
    fi
    verdicts+=("$(printf '%-5s %-18s' "$minor" "$status")")
    failed+=("$minor")
done

if [[ $mode == setup ]]; then
    ((${#failed[@]} == 0)) || die "set-up failed for ${failed[*]}"
    exit 0
fi

log "=== summary ($mode) ==="
for line in "${verdicts[@]}"; do
    log "$line"
done
if ((${#failed[@]})); then
    log "FAILED on ${failed[*]} (of ${python_minors[*]})"
else
    log "all passed on ${python_minors[*]}"
fi
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
((${#failed[@]} == 0))
