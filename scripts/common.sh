# Sourced by the project's scripts: finding the supported interpreters, logging, timing.
# The including script sets `log_tag` before sourcing this file.

# The CPython minors the package supports; pyproject's requires-python and classifiers,
# and CMakeLists' find_package floor, say the same.
supported_minors=(3.10 3.11 3.12 3.13 3.14 3.15)
# The minors whose interpreter is the Debian sid root's /usr/bin/python3.X, run inside the root
# (scripts/sid-root.sh makes it); the others are the host's (pyenv's versions, then PATH).
root_minors=(3.14 3.15)

# The sid root: where it lives, and where the host's CA bundle (host_ca_bundle) is copied
# inside it for pip and ssl.
sid_root=${QUORVALENTISCADE_SID_ROOT:-/var/lib/quorvalentiscade/sid-root}
sid_root_ca_bundle=/etc/host-ca-bundle.crt
host_ca_bundle=/etc/ssl/certs/ca-certificates.crt
# Runs a command inside the root, its paths the root's, in the same working directory when the
# root shows it (the clone is mounted at its own path), the environment kept but for what must
# name the root's own files.
in_root() {
    local dir=$PWD
    [[ -d $sid_root$dir ]] || dir=/
    chroot "$sid_root" /usr/bin/env --chdir="$dir" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        SSL_CERT_FILE="$sid_root_ca_bundle" PIP_CERT="$sid_root_ca_bundle" \
        REQUESTS_CA_BUNDLE="$sid_root_ca_bundle" "$@"
}
# Runs the calling script again in a mount namespace of its own (as root; a no-op when it is in
# one already, and for anyone else, who mounts nothing): what it mounts inside the root (proc, dev
# and the clone, by sid-root.sh) is then the run's own, never seen by the host or by a run of
# another clone sharing the root, and goes away with the run's last process, however it ends.
# The run holds the root's users lock shared while it lasts, so that `sid-root.sh --remove`
# never deletes the root from under it.  Usage: private_mounts SCRIPT ARGS...
private_mounts() {
    [[ $(id -u) -eq 0 ]] || return 0
    [[ ${QUORVALENTISCADE_MOUNT_NS:-} != "$(readlink /proc/self/ns/mnt)" ]] || return 0
    mkdir -p "$(dirname "$sid_root")"
    # shellcheck disable=SC2016  # expanded by the inner shell, inside the new namespace
    exec unshare --mount --propagation private -- bash -c '
        export QUORVALENTISCADE_MOUNT_NS=$(readlink /proc/self/ns/mnt)
        exec 8>>"$1.users"
        flock --shared 8
        shift
        exec bash "$@"' bash "$sid_root" "$@"
}
is_root_minor() { [[ " ${root_minors[*]} " == *" $1 "* ]]; }

# The LangChain lines the suite runs against, each on every supported Python: the line's name
# -> the requirement(s) (space-separated) installed beside the package's own to select it. The
# test command runs one job per Python and line; adding a line is one row here.
declare -A langchain_lines=(
    [0.3]="langchain-core<0.4"
    [1.x]="langchain-core>=1"
)
# The newest Python a line serves, where it stops short of the newest supported one: LangChain
# 0.3's own `import langchain.agents` fails on 3.14 and later.
declare -A langchain_line_newest=(
    [0.3]=3.13
)
# The line whose venvs keep the plain names (.venv-3.X, .venv-wheel-3.X) that the demo shares.
default_langchain_line=1.x

# The line names in order, oldest first.
langchain_line_names() { printf '%s\n' "${!langchain_lines[@]}" | sort -V; }
# Whether line $1 serves Python minor $2.
line_serves() {
    local newest=${langchain_line_newest[$1]:-}
    [[ -z $newest || $(printf '%s\n' "$2" "$newest" | sort -V | tail -1) == "$newest" ]]
}

# The database servers each job's live tests run against (QUORVALENTISCADE_TEST_SERVERS): MySQL
# on the oldest and newest Python of each line, MariaDB on every job. Key: "minor line".
declare -A test_servers=(
    ["3.10 0.3"]="mariadb mysql"
    ["3.13 0.3"]="mariadb mysql"
    ["3.10 1.x"]="mariadb mysql"
    ["3.15 1.x"]="mariadb mysql"
)
default_test_servers=mariadb
servers_of() { echo "${test_servers["$1 $2"]:-$default_test_servers}"; }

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

# "3.12" when the interpreter runs and is a CPython, else nothing; the interpreter is the
# command given (a path, or in_root and the path inside the root).
python_minor() {
    "$@" -c 'import platform, sys
if platform.python_implementation() == "CPython":
    print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

# Fills `pythons` (real executables, one per supported minor, in supported_minors' order),
# `python_minors` (the matching "3.X") and `python_roots` (1 where the interpreter is the sid
# root's, its path then the one inside the root). With PYTHON set, that interpreter only (a root
# interpreter by its path on the host, e.g. $sid_root/usr/bin/python3.15). For the host's
# minors pyenv's versions come first, the newest patch release of each minor; then python3.X on
# PATH. A pyenv shim for a version that is not enabled fails to run, so each candidate is asked
# what it is, and its sys.executable is what gets kept. The root's interpreters are found only
# when the root is there and this runs as root (chroot).
find_pythons() {
    pythons=()
    python_minors=()
    python_roots=()
    local minor candidate
    if [[ -n ${PYTHON:-} ]]; then
        if [[ $PYTHON == "$sid_root"/* ]]; then
            candidate=${PYTHON#"$sid_root"}
            minor=$(root_python_minor "$candidate")
            python_roots=(1)
        else
            candidate=$("$PYTHON" -c 'import sys; print(sys.executable)' 2>/dev/null) || true
            minor=$(python_minor "$PYTHON")
            python_roots=(0)
        fi
        [[ -n $minor ]] || die "PYTHON=$PYTHON does not run as a CPython interpreter"
        is_supported "$minor" || die "PYTHON=$PYTHON is $minor; supported: ${supported_minors[*]}"
        pythons=("$candidate")
        python_minors=("$minor")
        return
    fi
    local pyenv_root
    pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    for minor in "${supported_minors[@]}"; do
        local found=""
        if is_root_minor "$minor"; then
            if [[ $(root_python_minor "/usr/bin/python$minor") == "$minor" ]]; then
                pythons+=("/usr/bin/python$minor")
                python_minors+=("$minor")
                python_roots+=(1)
            fi
            continue
        fi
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
            python_roots+=(0)
        fi
    done
}

# python_minor of an interpreter inside the root, by its path there.
root_python_minor() {
    [[ $(id -u) -eq 0 && -x $sid_root$1 ]] || return 0
    python_minor in_root "$1"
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
        die "CI needs every supported Python; not found: ${missing[*]} (looked in pyenv's versions, on PATH and in the sid root $sid_root)"
}

# The project's tools, in a venv of their own ($repo_root/.venv-tools) so that the interpreters
# being built for and tested stay untouched: uv (the test command's installs and builds, the
# host wheels and the sdist), auditwheel with the patchelf it runs, and twine. Made, or remade
# when any of them is missing, from a host interpreter of `pythons` (else python3); sets
# `tools` and `uv`. uv is bounded to one minor series as pyproject bounds the build backend: a
# newer series may change its resolver's choices or the options the scripts pass.
ensure_tools() {
    tools=$repo_root/.venv-tools
    uv=$tools/bin/uv
    local tool lacking=0
    for tool in uv auditwheel patchelf twine; do
        [[ -x $tools/bin/$tool ]] || lacking=1
    done
    ((lacking)) || return 0
    log "making $tools"
    rm -rf "$tools"
    local tools_python i
    tools_python=$(command -v python3)
    for i in "${!pythons[@]}"; do
        if ((python_roots[i] == 0)); then tools_python=${pythons[$i]}; break; fi
    done
    # pip brings uv, and uv the rest: pip's resolver takes half a minute over the others.
    "$tools_python" -m venv "$tools"
    "$tools/bin/pip" install --quiet --progress-bar off "uv>=0.13,<0.14" </dev/null
    "$uv" pip install --quiet --python "$tools/bin/python" \
        "auditwheel>=6.1,<7" "patchelf>=0.17,<0.20" "twine>=6.1,<8" </dev/null
}
