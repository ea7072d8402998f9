# Sourced by the project's scripts: finding the supported interpreters, logging, timing.
# The including script sets `log_tag` before sourcing this file.

# The CPython minors the package supports; pyproject's requires-python and classifiers,
# and CMakeLists' find_package floor, say the same.
supported_minors=(3.10 3.11 3.12 3.13)

# The LangChain lines the suite runs against, each on every supported Python: the line's name
# -> the requirement(s) (space-separated) installed beside the package's own to select it. The
# test command runs one job per Python and line; adding a line is one row here.
declare -A langchain_lines=(
    [0.3]="langchain-core<0.4"
    [1.x]="langchain-core>=1"
)
# The line whose venvs keep the plain names (.venv-3.X, .venv-wheel-3.X) that the demo shares.
default_langchain_line=1.x

# The line names in order, oldest first.
langchain_line_names() { printf '%s\n' "${!langchain_lines[@]}" | sort -V; }

log() { printf '[%s] %s\n' "$log_tag" "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}

now_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    echo $((t / 1000))
}
# seconds with one decimal, from a duration in milliseconds
fmt_ms() { printf '%d.%ds' $(($1 / 1000)) $(($1 % 1000 / 100)); }

# "3.12" when the interpreter runs and is a CPython, else nothing.
python_minor() {
    "$1" -c 'import platform, sys
if platform.python_implementation() == "CPython":
    print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

# Fills `pythons` (real executables, one per supported minor, in supported_minors' order) and
# `python_minors` (the matching "3.X"). With PYTHON set, that interpreter only. pyenv's versions
# come first, the newest patch release of each minor; then python3.X on PATH. A pyenv shim for a
# version that is not enabled fails to run, so each candidate is asked what it is, and its
# sys.executable is what gets kept.
find_pythons() {
    pythons=()
    python_minors=()
    if [[ -n ${PYTHON:-} ]]; then
        local minor
        minor=$(python_minor "$PYTHON")
        [[ -n $minor ]] || die "PYTHON=$PYTHON does not run as a CPython interpreter"
        is_supported "$minor" || die "PYTHON=$PYTHON is $minor; supported: ${supported_minors[*]}"
        pythons=("$("$PYTHON" -c 'import sys; print(sys.executable)')")
        python_minors=("$minor")
        return
    fi
    local pyenv_root minor candidate
    pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    for minor in "${supported_minors[@]}"; do
        local found=""
        for candidate in $(printf '%s\n' "$pyenv_root"/versions/"$minor".*/bin/python"$minor" |
                           sort -rV) "$(command -v "python$minor" || true)"; do
            [[ -x $candidate ]] || continue
            if [[ $(python_minor "$candidate") == "$minor" ]]; then
                found=$("$candidate" -c 'import sys; print(sys.executable)')
                break
            fi
        done
        if [[ -n $found ]]; then
            pythons+=("$found")
            python_minors+=("$minor")
        fi
    done
}

is_supported() {
    local minor
    for minor in "${supported_minors[@]}"; do
        [[ $1 == "$minor" ]] && return 0
    done
    return 1
}

# Under CI every supported version must be there: a run that quietly tested fewer would pass
# without showing that the package works where it says it does.
require_all_pythons_under_ci() {
    [[ ${CI:-} == true ]] || return 0
    [[ -z ${PYTHON:-} ]] || die "CI tests every supported version; PYTHON=$PYTHON would narrow it"
    local minor missing=()
    for minor in "${supported_minors[@]}"; do
        [[ " ${python_minors[*]} " == *" $minor "* ]] || missing+=("$minor")
    done
    ((${#missing[@]} == 0)) ||
        die "CI needs every supported Python; not found: ${missing[*]} (looked in pyenv's versions and on PATH)"
}
