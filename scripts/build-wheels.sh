#!/usr/bin/env bash
# The release build: bash scripts/build-wheels.sh
#
# Writes to dist/ the sdist and, for every supported CPython found (PYTHON=... narrows it to
# one), a wheel built from that sdist and repaired by auditwheel to a manylinux tag. Each wheel
# is checked before it is kept: the tag auditwheel accepts, the module stripped and exporting
# only its entry symbols, and `twine check --strict` on everything in dist/. The wheels of the
# sid root's Pythons (3.14, 3.15) are built here on the host too, with the host's compiler and
# glibc against the root's headers: a module built inside the root needs the root's newer glibc
# and could not carry the tag.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo_root=$PWD
log_tag=build-wheels.sh
source scripts/common.sh

# libstdc++ linked in and libgcc left dynamic need nothing newer than glibc 2.17.
platform=manylinux_2_17_x86_64
# What the module exports: its init function, and the flag the interpreter-change check reads.
expected_symbols="PyInit_quorvalentiscade module_is_main"

# the root's interpreters (made or mended when run as root)
[[ $(id -u) -ne 0 ]] || bash scripts/sid-root.sh
find_pythons
((${#pythons[@]})) || die "no supported Python found (${supported_minors[*]}); set PYTHON=..."
require_all_pythons_under_ci
log "interpreters: ${pythons[*]}"

ensure_tools
# auditwheel runs patchelf from PATH
export PATH="$tools/bin:$PATH"

# Archive timestamps from the last commit, so the same tree gives byte-identical wheels (the
# module itself already is; the backend and auditwheel both honour this for the zip entries).
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || stat -c %Y pyproject.toml)
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dist=$repo_root/dist
rm -rf "$dist"
mkdir -p "$dist"

# --- sdist --------------------------------------------------------------------------------
start=$(now_ms)
"$uv" build --sdist --out-dir "$dist" . </dev/null >"$work/sdist.log" 2>&1 ||
    { cat "$work/sdist.log" >&2; die "building the sdist failed"; }
sdist=("$dist"/quorvalentiscade-*.tar.gz)
((${#sdist[@]} == 1)) || die "expected one sdist in dist/, found: ${sdist[*]}"
# Nothing generated or private may travel in it, and what a build needs must.
listing=$(tar tzf "${sdist[0]}" | sed 's|^[^/]*/||')
for needed in CMakeLists.txt pyproject.toml README.md LICENSE PKG-INFO src/module.cpp src/names.def; do
    grep -qx "$needed" <<<"$listing" || die "the sdist lacks $needed"
done
if stray=$(grep -E '(^|/)(build|dist|\.venv[^/]*|__pycache__|\.pytest_cache)/|\.so$|\.pyc$|\.whl$' \
           <<<"$listing"); then
    die "the sdist holds generated files: $stray"
fi
log "sdist $(basename "${sdist[0]}") ($(stat -c %s "${sdist[0]}") bytes, $(fmt_ms $(($(now_ms) - start))))"

# --- one wheel per interpreter, from the sdist ------------------------------------------------
# The interpreters' builds share nothing but the sdist, so they run side by side; each one's
# messages wait in $work/build-3.X.log and are shown in the interpreters' order.
# A host interpreter's wheel is uv's build, in an isolated environment of that interpreter.
host_builder() {  # python minor
    builder=("$uv" build --wheel --python "$1" --out-dir "$work/raw-$2")
}

# A root interpreter's wheel is pip's build, run on the host (uv would make its build
# environment from the root's /usr/bin/python3.X, which does not run on the host as it is): the
# interpreter through the root's own dynamic loader and libraries (with itself as
# sys.executable, so that pip's build subprocesses start it the same way), its standard library
# found by PYTHONHOME, and pip taken from the root's own wheel (Debian's interpreter has none
# installed). The compiler, cmake and the libraries linked are the host's. Debian splits
# pyconfig.h: the root's include/python3.X/pyconfig.h includes
# <x86_64-linux-gnu/python3.X/pyconfig.h>, which a directory of its own on the include path
# provides without putting the root's other headers (its glibc's) before the host's.
root_builder() {  # python minor
    local python=$1 minor=$2
    local runner=$work/python-$minor pip_dir=$work/pip-$minor include=$work/include-$minor
    local loader=$sid_root/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2
    local libs=$sid_root/usr/lib/x86_64-linux-gnu
    printf '#!/bin/sh\nexec %q --library-path %q --argv0 "$0" %q "$@"\n' \
        "$loader" "$libs" "$sid_root$python" >"$runner"
    chmod +x "$runner"
    local pip_wheel=("$sid_root"/usr/share/python-wheels/pip-*.whl)
    [[ -f ${pip_wheel[0]} ]] || die "the root has no pip wheel (python3-pip-whl)"
    "$tools/bin/python" -m zipfile -e "${pip_wheel[0]}" "$pip_dir"
    mkdir -p "$include/x86_64-linux-gnu"
    ln -sfn "$sid_root/usr/include/x86_64-linux-gnu/python$minor" \
        "$include/x86_64-linux-gnu/python$minor"
    builder=(env PYTHONHOME="$sid_root/usr" PYTHONPATH="$pip_dir" CXXFLAGS="-I$include"
             SSL_CERT_FILE="$host_ca_bundle" "$runner" -m pip wheel --no-deps --progress-bar off
             --wheel-dir "$work/raw-$minor")
}

build_wheel() {
    local python=$1 minor=$2 in_root=$3
    local tag=cp${minor/./} start raw wheel unpacked module symbols builder
    start=$(now_ms)
    if ((in_root)); then
        root_builder "$python" "$minor"
    else
        host_builder "$python" "$minor"
    fi
    # Our own build: warnings are errors here, as in development and CI (the option stays off
    # for anyone else compiling the sdist).
    SKBUILD_CMAKE_DEFINE=QUORVALENTISCADE_WERROR=ON \
        "${builder[@]}" "${sdist[0]}" </dev/null >"$work/wheel-$minor.log" 2>&1 ||
        { cat "$work/wheel-$minor.log" >&2; die "building the $minor wheel failed"; }
    raw=("$work/raw-$minor"/quorvalentiscade-*-"$tag"-"$tag"-linux_x86_64.whl)
    [[ -f ${raw[0]} ]] || die "the build made no $tag wheel: $(ls "$work/raw-$minor")"

    auditwheel repair --plat "$platform" --wheel-dir "$work/fixed-$minor" "${raw[0]}" \
        >"$work/repair-$minor.log" 2>&1 ||
        { cat "$work/repair-$minor.log" >&2; die "auditwheel could not repair the $minor wheel"; }
    wheel=("$work/fixed-$minor"/quorvalentiscade-*-"$tag"-"$tag"-*"$platform".whl)
    [[ -f ${wheel[0]} ]] || die "auditwheel made no $platform wheel: $(ls "$work/fixed-$minor")"
    auditwheel show "${wheel[0]}" >"$work/show-$minor.log" 2>&1 ||
        { cat "$work/show-$minor.log" >&2; die "auditwheel show rejects the $minor wheel"; }
    grep -q "\"$platform\"" "$work/show-$minor.log" ||
        { cat "$work/show-$minor.log" >&2; die "the $minor wheel is not $platform"; }

    unpacked=$work/unpacked-$minor
    "$tools/bin/python" -m zipfile -e "${wheel[0]}" "$unpacked"
    module=("$unpacked"/quorvalentiscade.cpython-"${minor/./}"-*.so)
    [[ -f ${module[0]} ]] || die "the $minor wheel holds no module for $tag"
    symbols=$(nm -D --defined-only "${module[0]}" | awk '{print $3}' | LC_ALL=C sort | xargs)
    [[ $symbols == "$expected_symbols" ]] ||
        die "the $minor module exports '$symbols', expected '$expected_symbols'"
    if readelf -S "${module[0]}" | grep -qE '\.(symtab|debug_)'; then
        die "the $minor module is not stripped"
    fi

    cp "${wheel[0]}" "$dist/"
    log "$minor $(basename "${wheel[0]}") ($(stat -c %s "${wheel[0]}") bytes, module" \
        "$(stat -c %s "${module[0]}") bytes, $(fmt_ms $(($(now_ms) - start))))"
}

builds=()
for i in "${!pythons[@]}"; do
    ( build_wheel "${pythons[$i]}" "${python_minors[$i]}" "${python_roots[$i]}" ) 2>"$work/build-${python_minors[$i]}.log" &
    builds+=($!)
done
failed_builds=()
for i in "${!pythons[@]}"; do
    wait "${builds[$i]}" || failed_builds+=("${python_minors[$i]}")
    cat "$work/build-${python_minors[$i]}.log" >&2
done
((${#failed_builds[@]} == 0)) || die "the wheels for ${failed_builds[*]} were not made"

# --- what a package index will be shown -----------------------------------------------------
COLUMNS=200 twine --no-color check --strict "$dist"/* </dev/null >&2
log "dist/ holds:"
for artifact in "$dist"/*; do
    log "  $(stat -c '%8s' "$artifact") bytes  $(basename "$artifact")"
done
