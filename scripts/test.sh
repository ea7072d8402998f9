#!/usr/bin/env bash
# The project's test command: bash scripts/test.sh [--wheels | --setup-only] [--quick] [pytest args]
#
# Runs the whole suite once per supported CPython it finds (3.10 to 3.15; PYTHON=... narrows it
# to one) and LangChain line that serves it (scripts/common.sh), each job in a venv of its own,
# and says per job what passed and how long it took. 3.14 and 3.15 come from the Debian sid root
# (scripts/sid-root.sh, made or mended first when run as root), and their jobs run inside it,
# with what it mounts there private to the run and gone at its end, however it ends. The
# jobs run side by side, as many as the cores allow, and pytest runs each suite in workers on
# the cores left to its job. Beside them, an ASan/UBSan build on the newest Python runs the
# cache, runner and method-object tests.
#   default       builds the package from this tree once per Python (with -Werror) and installs
#                 that build into each line's .venv-3.X
#   --wheels      builds the release wheels (scripts/build-wheels.sh) and installs each into a
#                 fresh .venv-wheel-3.X: the suite runs against what a user would install.
#                 CI=true implies it, and then all six versions must be found.
#   --setup-only  installs as by default and runs no test (the demo's set-up)
#   --quick       only the tests that need no database server, fresh interpreter, second build
#                 or type checker (pytest -m "not (...)"), and no sanitizer run: the loop while
#                 developing
# Venvs of a line other than the default one carry its name: .venv-3.X-lc<line>.
# Missing system packages (MariaDB, g++, python3-venv) are installed from Debian when run as root.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo_root=$PWD
log_tag=test.sh
source scripts/common.sh
# What the run mounts inside the sid root is its own and goes with it (common.sh).
private_mounts "$repo_root/scripts/test.sh" "$@"
bash scripts/check-format.sh  # src/ as clang-format 14 formats it, else stop here

mode=tree
quick=0
while (($#)); do
    case $1 in
        --wheels) mode=wheels ;;
        --setup-only) mode=setup ;;
        --quick) quick=1 ;;
        *) break ;;
    esac
    shift
done
if [[ ${CI:-} == true ]]; then
    [[ $mode != setup ]] || die "--setup-only is for development machines, not CI"
    ((quick == 0)) || die "--quick leaves tests out; CI runs them all"
    mode=wheels
fi
pytest_args=("$@")
if ((quick)); then
    pytest_args=(-m "not (mariadb or mysql or fresh_process or build or typing)" "${pytest_args[@]}")
fi

have() { PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v "$1" >/dev/null 2>&1; }
run=()  # the command prefix of a job's own commands: in_root for a root job (run_job)
prefix_of() { "${run[@]}" "$1" -c 'import sys; print(sys.base_prefix)' 2>/dev/null; }

if [[ $(id -u) -eq 0 ]]; then
    bash scripts/sid-root.sh
else
    log "not root: no sid root, so no ${root_minors[*]} and no MySQL server"
fi
find_pythons
((${#pythons[@]})) || die "no supported Python found (${supported_minors[*]}); set PYTHON=..."
require_all_pythons_under_ci
log "interpreters: ${pythons[*]}"

# --- system packages ------------------------------------------------------------------------
missing=()
have mariadbd && have mariadb-install-db || missing+=(mariadb-server)
have c++ || missing+=(g++)
for i in "${!pythons[@]}"; do
    ((python_roots[i] == 0)) || continue
    if ! "${pythons[$i]}" -c 'import venv, ensurepip' >/dev/null 2>&1; then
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

ensure_tools  # uv, which makes the venvs' installs and the builds of the tree

if [[ $mode == wheels ]]; then
    start=$(now_ms)
    bash scripts/build-wheels.sh
    log "wheels built in $(fmt_ms $(($(now_ms) - start)))"
fi

# --- the jobs: one per interpreter and LangChain line -------------------------------------------
# Each job: its interpreter (python_index, which also says whether it runs inside the sid
# root), minor, line, label, venv, the servers of its live tests, and its kind: "suite" (the
# whole suite, on the Python's one build) or "sanitize" (an instrumented build of the tree, the
# tests below).
job_python=() job_minor=() job_line=() job_label=() job_venv=() job_servers=() job_kind=()
add_job() {  # python_index line kind venv label
    job_python+=("$1")
    job_minor+=("${python_minors[$1]}")
    job_line+=("$2")
    job_kind+=("$3")
    job_venv+=("$4")
    job_label+=("$5")
    job_servers+=("$(servers_of "${python_minors[$1]}" "$2")")
}
for i in "${!pythons[@]}"; do
    minor=${python_minors[$i]}
    for line in $(langchain_line_names); do
        line_serves "$line" "$minor" || continue
        venv=$repo_root/.venv-$minor
        [[ $mode != wheels ]] || venv=$repo_root/.venv-wheel-$minor
        [[ $line == "$default_langchain_line" ]] || venv+=-lc$line
        add_job "$i" "$line" suite "$venv" "$minor LangChain $line"
    done
done
# The instrumented run: the tests of the code that handles the interpreter's own structures (the
# attribute caches, the method objects' binding, the runner's calls and frames, the awaitable and
# the question's record, which reads the real model clients' replies too) and of the code that
# reads outside text byte by byte (the secret search, the statement check), on the newest Python,
# with AddressSanitizer and UndefinedBehaviorSanitizer, errors fatal.
sanitized_tests=(tests/test_attribute_caches.py tests/test_agent_runner.py
                 tests/test_argument_binding.py tests/test_method_attributes.py
                 tests/test_awaitables.py tests/test_concurrent_questions.py
                 tests/test_http_model.py tests/test_row_limit.py tests/test_secret_mask.py
                 tests/test_connection_guard.py)
sanitizers=address,undefined
for i in "${!pythons[@]}"; do
    # (left out of the quick loop, and of a run narrowed by pytest arguments)
    [[ ${python_minors[$i]} == "${supported_minors[-1]}" && $mode != setup ]] &&
        ((quick == 0 && ${#pytest_args[@]} == 0)) || continue
    add_job "$i" "$default_langchain_line" sanitize "$repo_root/.venv-${python_minors[$i]}-sanitize" \
        "${python_minors[$i]} LangChain $default_langchain_line ASan/UBSan"
    job_servers[-1]=$default_test_servers
done
jobs_total=${#job_label[@]}

# "3.10 3.11 (LangChain 0.3)" for the jobs given by index, their Pythons grouped by line.
describe_jobs() {
    local line k words out=""
    for line in $(langchain_line_names); do
        words=""
        for k in "$@"; do
            [[ ${job_line[$k]} != "$line" ]] || words+=" ${job_minor[$k]}"
            [[ ${job_kind[$k]} != sanitize || ${job_line[$k]} != "$line" ]] || words+=" ASan/UBSan"
        done
        [[ -z $words ]] || out+="${out:+, }${words# } (LangChain $line)"
    done
    echo "$out"
}

# A job is mostly its pytest, which is CPU-bound; its install (uv) takes seconds. So every job
# starts at once while there are cores for them (as many jobs at a time as cores, up to all of
# them: on two cores one job's install and first tests overlap the other's), and each job's
# workers take an even share of the cores, rounded up, so that no core idles while the jobs
# run. Past six workers a suite gains little (its type-checker tests take a minute on one
# worker) while each worker pays its own collection.
cores=$(nproc)
parallel=$cores
((parallel <= jobs_total)) || parallel=$jobs_total
workers=$(((cores + parallel - 1) / parallel))  # at least 1: cores >= parallel >= 1
((workers <= 6)) || workers=6
if [[ $mode != setup ]]; then
    log "$jobs_total job(s), $parallel at a time, $workers pytest worker(s) each ($cores cores)"
fi

# Inside the clone, so that the root's jobs see their logs and temporary files at the same paths.
logs=$(mktemp -d "$repo_root/.test-run.XXXXXX")
# The jobs run in process groups of their own (job control), so that an interrupted run stops
# them whole, their pytest workers and servers included.
set -m
job_pids=()
stop_jobs() {
    local pid
    for pid in "${job_pids[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
}
trap 'stop_jobs; rm -rf "$logs"' EXIT
trap 'exit 130' INT TERM
exec 3>&2

# Runs job k: writes its whole output to $logs/k/log and its outcome to $logs/k/result (status,
# passed, failed, skipped, install and pytest milliseconds, one per line). With `live` set the
# pytest output goes to the terminal instead.
run_job() {
    local k=$1 live=$2
    local python=${pythons[${job_python[$k]}]} minor=${job_minor[$k]} line=${job_line[$k]}
    local label=${job_label[$k]} venv=${job_venv[$k]} kind=${job_kind[$k]}
    local dir=$logs/$k
    local status="" target start install_ms pytest_ms=0 passed=0 failed_n=0 skipped=0 rc
    # A root job runs every command of its own inside the root; its paths are the same there.
    local run=()
    ((python_roots[job_python[k]] == 0)) || run=(in_root)
    # Temporary files, pytest's base directory and the build trees included, stay the job's own.
    mkdir -p "$dir/tmp"
    export TMPDIR=$dir/tmp
    export QUORVALENTISCADE_TEST_SERVERS=${job_servers[$k]}
    start=$(now_ms)
    local test_env=() tests=()
    if [[ $kind == sanitize ]]; then
        # The interpreter is not instrumented, so the sanitizer runtime is preloaded; CPython's
        # objects alive at exit are not leaks.
        local runtime
        runtime=$("${run[@]}" c++ -print-file-name=libasan.so) || status="no ASan runtime"
        test_env=(LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
                  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
        tests=("${sanitized_tests[@]}")
    fi
    if [[ $mode == wheels ]]; then
        rm -rf "$venv"
        local wheel=("$repo_root"/dist/quorvalentiscade-*-cp"${minor/./}"-cp"${minor/./}"-*manylinux*.whl)
        [[ -f ${wheel[0]} ]] || status="no wheel in dist/"
        target="${wheel[0]}[test]"
    else
        # The Python's one build (build_module), the same file in each line's venv.
        local wheel=("$logs/build-$minor/wheel"/quorvalentiscade-*.whl)
        [[ -f ${wheel[0]} ]] || status="the $minor build failed (its log is above)"
        target="${wheel[0]}[test]"
    fi
    if [[ $mode != wheels ]] && "${run[@]}" test -x "$venv/bin/python" &&
        [[ $(prefix_of "$venv/bin/python") != "$(prefix_of "$python")" ]]; then
        rm -rf "$venv"   # made by another interpreter of this minor
    fi
    if [[ -z $status ]] && ! "${run[@]}" test -x "$venv/bin/python"; then
        # A wheel-mode venv is thrown away after its run, so it goes without pip (ensurepip
        # costs seconds of CPU); a development one keeps it for the demo, which shares it.
        local venv_args=()
        [[ $mode != wheels ]] || venv_args=(--without-pip)
        "${run[@]}" "$python" -m venv "${venv_args[@]}" "$venv" || status="venv failed"
    fi
    # uv installs into the job's venv, inside the root for a root job (the tools venv is in the
    # clone, so at the same path there; the root's cache is its own /root/.cache/uv). Its files
    # are copied, not linked: the root's venvs sit on a bind mount, where hard links to the
    # cache fail, and no venv shares inodes with the cache. Bytecode is compiled at install, as
    # pip does, so that no third-party warning first shows in a fresh interpreter of the suite.
    local install=("${run[@]}" "$uv" pip install --python "$venv/bin/python" --compile-bytecode
                   --link-mode copy)
    if [[ -z $status ]]; then
        # The line's requirements are resolved with the package's own, in one install. The
        # package is put in again every time: a development build has the version of the one
        # it replaces, which uv would keep.
        # shellcheck disable=SC2086  # the line's requirements are words
        "${install[@]}" --reinstall-package quorvalentiscade "$target" ${langchain_lines[$line]} \
            </dev/null || status="install failed"
    fi
    if [[ -z $status && $kind == sanitize ]]; then
        # Then the instrumented module in its place: a build of the tree, unstripped, with line
        # information for the reports, as a wheel of the job's own (uv would cache a build of
        # the directory by its pyproject.toml, not by src/). Warnings are errors in our builds
        # (a user's build of the sdist keeps them warnings, the option's default).
        SKBUILD_CMAKE_DEFINE=QUORVALENTISCADE_WERROR=ON \
            "${run[@]}" "$uv" build --wheel --python "$python" --out-dir "$dir/sanitized" \
            -C "cmake.define.SANITIZE=$sanitizers" -C cmake.build-type=RelWithDebInfo \
            -C install.strip=false . </dev/null &&
            "${install[@]}" --no-deps --reinstall-package quorvalentiscade \
                "$dir"/sanitized/quorvalentiscade-*.whl </dev/null ||
            status="instrumented build failed"
    fi
    if [[ -z $status ]]; then
        # The row counts only if the module bound the line it names; the releases it got go
        # into the job's log.
        local bound
        bound=$("${run[@]}" env "${test_env[@]}" "$venv/bin/python" -c \
                'import quorvalentiscade as q; print(q.langchain_line)' </dev/null) || bound=""
        "${run[@]}" "$uv" pip freeze --python "$venv/bin/python" </dev/null |
            grep -i '^langchain' || true
        # A venv made before for another line keeps that line's packages: remove it and rerun.
        [[ $bound == "$line" ]] ||
            status="bound LangChain ${bound:-nothing}, not $line (remove ${venv#"$repo_root"/}?)"
    fi
    install_ms=$(($(now_ms) - start))
    if [[ -z $status && $mode == setup ]]; then
        status=installed
    elif [[ -z $status ]]; then
        # The venv's console script, not `python -m pytest`: it puts its own bin directory
        # first on sys.path instead of the working directory, so a module built in the tree
        # can't shadow the installed one. Every process of the suite records which module file
        # it tests, and a run that tested one outside this venv does not count.
        local report=$dir/junit.xml origins=$dir/origins
        local pytest=("${run[@]}" env QUORVALENTISCADE_TEST_ORIGINS="$origins" "${test_env[@]}"
                      "$venv/bin/pytest" -n "$workers" --dist loadgroup --junitxml="$report"
                      "${pytest_args[@]}" "${tests[@]}")
        log "servers: $QUORVALENTISCADE_TEST_SERVERS; ${pytest[*]}"
        start=$(now_ms)
        rc=0
        if ((live)); then
            # Straight to the terminal's descriptor (the summary shows a live job's log for its
            # install only): reopening it, as `tee /dev/fd/3` would, truncates a log file there.
            "${pytest[@]}" </dev/null >&3 2>&1 || rc=$?
        else
            "${pytest[@]}" </dev/null 2>&1 || rc=$?
        fi
        pytest_ms=$(($(now_ms) - start))
        local summary outside
        summary=$("${run[@]}" "$venv/bin/python" scripts/junit_summary.py "$report" 2>/dev/null) ||
            summary="0 0 0"
        read -r passed failed_n skipped <<<"$summary"
        outside=$(sort -u "$origins" 2>/dev/null | awk -v venv="$venv/" 'index($0, venv) != 1' |
                  head -1) || true
        if ((rc == 5)); then
            status="no tests collected"
        elif [[ ! -s $origins ]]; then
            status="no module recorded"
        elif [[ -n $outside ]]; then
            status="tested a module outside the venv: $outside"
        elif ((rc == 0 && passed > 0)); then
            status=ok
        else
            status="pytest exit $rc"
        fi
    fi
    printf '%s\n' "$status" "$passed" "$failed_n" "$skipped" "$install_ms" "$pytest_ms" \
        >"$dir/result"
    printf '[%s] %s: %s (%s)\n' "$log_tag" "$label" "$status" \
        "$(fmt_ms $((install_ms + pytest_ms)))" >&3
}

# Builds the module for Python i from the tree, once, into $logs/build-3.X/wheel: every line's
# job of that Python installs this one file. Warnings are errors in development builds; a
# user's build of the sdist keeps them warnings (the option's default).
build_module() {
    local i=$1 minor=${python_minors[$1]}
    local dir=$logs/build-$minor run=()
    ((python_roots[i] == 0)) || run=(in_root)
    mkdir -p "$dir/tmp"
    export TMPDIR=$dir/tmp
    SKBUILD_CMAKE_DEFINE=QUORVALENTISCADE_WERROR=ON \
        "${run[@]}" "$uv" build --wheel --python "${pythons[$i]}" --out-dir "$dir/wheel" . </dev/null
}

if [[ $mode != wheels ]]; then
    start=$(now_ms)
    builds=()
    for i in "${!pythons[@]}"; do
        mkdir -p "$logs/build-${python_minors[$i]}"
        build_module "$i" >"$logs/build-${python_minors[$i]}/log" 2>&1 &
        builds+=($!)
        job_pids+=($!)
    done
    for i in "${!pythons[@]}"; do
        wait "${builds[$i]}" && continue
        log "=== the ${python_minors[$i]} build failed; its log: ==="
        cat "$logs/build-${python_minors[$i]}/log" >&2
    done
    job_pids=()
    log "built the module for ${python_minors[*]} in $(fmt_ms $(($(now_ms) - start)))"
fi

live=0
((jobs_total > 1)) || live=1
running=0
for k in "${!job_label[@]}"; do
    while ((running >= parallel)); do
        wait -n || true
        running=$((running - 1))
    done
    mkdir -p "$logs/$k"
    log "${job_label[$k]}: started, $mode, in ${job_venv[$k]#"$repo_root"/}"
    run_job "$k" "$live" >"$logs/$k/log" 2>&1 &
    job_pids+=($!)
    running=$((running + 1))
done
wait || true
job_pids=()

# --- what each job did ----------------------------------------------------------------------
verdicts=()
failed=()
show_log=()
total_passed=0 total_failed=0 total_skipped=0
for k in "${!job_label[@]}"; do
    status="job did not finish" passed=0 failed_n=0 skipped=0 install_ms=0 pytest_ms=0
    if [[ -f $logs/$k/result ]]; then
        { read -r status; read -r passed; read -r failed_n; read -r skipped; read -r install_ms
          read -r pytest_ms; } <"$logs/$k/result"
    fi
    name="$(printf '%-30s %-13s' "${job_label[$k]}" "${job_servers[$k]// /+}")"
    if [[ $mode == setup ]]; then
        if [[ $status == installed ]]; then
            log "$name: installed into ${job_venv[$k]#"$repo_root"/} ($(fmt_ms "$install_ms"))"
            continue
        fi
    elif ((pytest_ms)); then
        total_passed=$((total_passed + passed))
        total_failed=$((total_failed + failed_n))
        total_skipped=$((total_skipped + skipped))
        verdicts+=("$(printf '%s %-18s %5d passed %3d failed %3d skipped   install %6s  pytest %6s  total %6s' \
                      "$name" "$status" "$passed" "$failed_n" "$skipped" "$(fmt_ms "$install_ms")" \
                      "$(fmt_ms "$pytest_ms")" "$(fmt_ms $((install_ms + pytest_ms)))")")
        [[ $status != ok ]] || continue
    else
        verdicts+=("$(printf '%s %-18s' "$name" "$status")")
    fi
    failed+=("$k")
    # A live job's pytest output is on the terminal already; its log adds the install only.
    ((live && pytest_ms)) || show_log[$k]=1
done

# The whole log of each job that failed, one after the other, before the summary.
for k in "${!job_label[@]}"; do
    [[ -n ${show_log[$k]:-} ]] || continue
    log "=== log of ${job_label[$k]} ==="
    cat "$logs/$k/log" >&2
done

if [[ $mode == setup ]]; then
    ((${#failed[@]} == 0)) || die "set-up failed for $(describe_jobs "${failed[@]}")"
    exit 0
fi

log "=== summary ($mode) ==="
for line in "${verdicts[@]}"; do
    log "$line"
done
if ((${#failed[@]})); then
    log "FAILED on $(describe_jobs "${failed[@]}") (of $(describe_jobs "${!job_label[@]}"))"
else
    log "all passed on $(describe_jobs "${!job_label[@]}")"
fi
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
((${#failed[@]} == 0))
